/*
 * Loads and saves the user's settings and tells the speech side when its language setup changes.
 * Saving compares the new record with the stored one and, if the primary language or CJK engine
 * differs, calls a hook installed from outside.
 */
#include "commands/app/settings.h"

#include <mutex>

#include "json/record.h"
#include "log/log.h"
#include "storage/user_config.h"

namespace commands {
namespace {

std::mutex g_hook_lock;
std::function<void()> g_retarget;

}  // namespace

void set_retarget_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_lock);
  g_retarget = std::move(hook);
}

shell::JsonText get_user_config() { return shell::JsonText{storage::user_config::load_reply_json()}; }

std::expected<json::Value, std::string> set_user_config(const types::UserConfig& config) {
  // Must be read before the save, or there would be no old values to compare.
  const types::UserConfig before = storage::user_config::load();
  if (auto r = storage::user_config::save(config); !r) return std::unexpected(r.error());
  if (config.primary_language != before.primary_language || config.cjk_asr_engine != before.cjk_asr_engine) {
    // The hook is copied under the lock and called after its release, so a slow hook, or one that
    // calls set_retarget_hook, can't block on this mutex.
    std::function<void()> hook;
    {
      std::lock_guard lock(g_hook_lock);
      hook = g_retarget;
    }
    if (hook) {
      hook();
    } else {
      logging::info("quorvane::commands", "set_user_config: language changed; no speech daemon to retarget");
    }
  }
  return json::Value();
}

}  // namespace commands
