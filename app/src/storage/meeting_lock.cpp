#include "storage/meeting_lock.h"

#include <map>
#include <string>

namespace storage::meetings {

MeetingLock lock_meeting(std::string_view id) {
  static std::mutex registry_mu;
  // Weak entries: a meeting's mutex lives only while someone holds or waits for it.
  static std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> registry;
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard g(registry_mu);
    auto it = registry.find(id);
    if (it != registry.end()) m = it->second.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      registry.insert_or_assign(std::string(id), m);
    }
    // Drop entries nobody uses any more, so the map does not grow with every meeting ever seen.
    for (auto e = registry.begin(); e != registry.end();) e = e->second.expired() ? registry.erase(e) : std::next(e);
  }
  return MeetingLock(std::move(m));
}

}  // namespace storage::meetings
