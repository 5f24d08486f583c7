/*
 * Holds one optional app handle behind a mutex. The setter tests and stores under the same lock,
 * so of two racing callers just one gets true. Readers receive a copy made under the lock, which a
 * later clear or replacement leaves alone.
 */
#include "shell/current_app.h"

#include <mutex>
#include <utility>

namespace shell {
namespace {

std::mutex g_current_app_mu;
// Never destroyed: threads that outlive the app's statics may still ask.
std::optional<AppHandle>& current_app_cell() {
  static auto* cell = new std::optional<AppHandle>();
  return *cell;
}

}  // namespace

bool set_current_app(const AppHandle& handle) {
  std::lock_guard lock(g_current_app_mu);
  if (current_app_cell()) return false;
  current_app_cell() = handle;
  return true;
}

std::optional<AppHandle> current_app() {
  std::lock_guard lock(g_current_app_mu);
  return current_app_cell();
}

void clear_current_app() {
  std::lock_guard lock(g_current_app_mu);
  current_app_cell().reset();
}

void replace_current_app_for_testing(std::optional<AppHandle> handle) {
  std::lock_guard lock(g_current_app_mu);
  current_app_cell() = std::move(handle);
}

}  // namespace shell
