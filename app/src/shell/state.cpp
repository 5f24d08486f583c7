/*
 * Keeps one shared object per key in a list under a reader-writer lock: adding holds it
 * exclusively, so the scan for a duplicate and the append are one step, while lookups and the
 * listing can run side by side.
 */
#include "shell/state.h"

namespace shell {

bool StateRegistry::manage_erased(StateKey key, std::shared_ptr<void> object, std::string type_name) {
  std::unique_lock lock(mu_);
  for (const Entry& e : entries_)
    if (e.key == key) return false;
  entries_.push_back(Entry{key, std::move(object), std::move(type_name)});
  return true;
}

std::shared_ptr<void> StateRegistry::find_erased(StateKey key) const {
  std::shared_lock lock(mu_);
  for (const Entry& e : entries_)
    if (e.key == key) return e.object;
  return nullptr;
}

std::vector<std::string> StateRegistry::registration_order() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.type_name);
  return out;
}

}  // namespace shell
