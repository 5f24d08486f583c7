// The settings store: user.json in the configuration folder, read with fallbacks, normalised on
// every load and save, and saved atomically as pretty JSON.
//
// More than one process may use one home at a time (the running app, a `quorvane invoke --local`,
// the processing sidecar's helpers), so the file, not a copy in memory, is the truth: every save
// takes the lock file user.json.lock beside it (flock, shared by every process of this home and
// released by the kernel when its holder dies), reads the current file, applies its change and
// writes atomically. The copy kept in memory is served only while the file on disk is the one it
// was read from (same inode, size and modification time, looked at again whenever the watch on
// its folders, fs::ChangeWatch, reports a change or cannot promise one would be reported), so an
// edit by another process or by hand is seen at the next load.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "json/value.h"
#include "types/user_config.h"

namespace storage::user_config {

// A new random install id, in the lower-case form analytics sends.
std::string new_install_id();

// <home>/Library/Application Support/Quorvane; QUORVANE_USER_HOME replaces the home folder.
std::filesystem::path config_dir();
std::filesystem::path config_path();  // config_dir()/user.json

// Never fails: a missing, unreadable or unparsable file gives the defaults (the last two with a
// warning, once per state of the file). Serves the kept copy while the file is unchanged on disk.
types::UserConfig load();
// The same settings in the compact form of the get_user_config reply, written once for each state
// of the file and kept beside the copy.
std::string load_reply_json();

// Replaces the whole configuration: under the lock, normalises a copy and writes it; on success
// the kept copy becomes that normalised record. A file that fails to parse is kept as
// user.json.corrupt-<time> rather than overwritten.
std::expected<void, std::string> save(const types::UserConfig& config);

// The read-modify-write every change of some settings goes through: under the lock, reads the
// file as it is now, lets `change` set its fields and writes the result, so a change made by
// another process meanwhile is kept. `change` returns false to write nothing. Returns the record
// as `change` left it (not the normalised copy stored), or the error text.
std::expected<types::UserConfig, std::string> modify(const std::function<bool(types::UserConfig&)>& change);

// `modify` for a value the app fills in by itself (an install id, a first-run default): over a
// file that does not read or parse it writes nothing and returns an error, so only a change the
// user asked for ever sets the broken file aside.
std::expected<types::UserConfig, std::string> fill_in(const std::function<bool(types::UserConfig&)>& change);

// How long a save waits for the lock held by a live process before it gives up with an error
// naming the holder (QUORVANE_SETTINGS_LOCK_WAIT_MS, default 1 s). A negative wait: the setting.
void set_lock_wait_for_testing(std::chrono::milliseconds wait);

// The resets applied on every load and save.
void normalize(types::UserConfig& config);

// Serialises the saves of this process; always taken before the lock file and the cache lock.
inline std::mutex UPDATE_LOCK;

// Each is one `modify` that sets one field, and returns the record as it set it.
std::expected<types::UserConfig, std::string> update_meeting_root(std::string path);
// Also gives the install id when there is none: a consent chosen before the first start is the
// user's, which the first start's region default must not replace.
std::expected<types::UserConfig, std::string> update_analytics_enabled(bool enabled);
std::expected<types::UserConfig, std::string> update_name(std::string name);
std::expected<types::UserConfig, std::string> regenerate_analytics_install_id();
std::expected<types::UserConfig, std::string> update_active_corpus(types::ActiveCorpus corpus);
std::expected<types::UserConfig, std::string> update_calendar_enabled(bool enabled);

// Builds a record from a JSON array of values by position (the settings argument's array form).
std::expected<types::UserConfig, json::Error> visit_user_config_seq(const json::Value& array);

// Forgets the kept copy so the next load reads the disk again (tests and a changed home).
void reset_cache_for_testing();

}  // namespace storage::user_config
