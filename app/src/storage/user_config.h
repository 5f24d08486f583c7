// The settings store: user.json in the configuration folder, read with fallbacks, held in memory
// for the process, normalised on every load and save, and saved atomically as pretty JSON.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "json/value.h"
#include "types/user_config.h"

namespace storage::user_config {

// <home>/Library/Application Support/Quorvane; QUORVANE_USER_HOME replaces the home folder.
std::filesystem::path config_dir();
std::filesystem::path config_path();  // config_dir()/user.json

// Never fails: a missing, unreadable or unparsable file gives the defaults (the last two with a
// warning). After the first call it serves the kept copy without touching the disk.
types::UserConfig load();

// Normalises a copy and writes it; on success the kept copy becomes that normalised record.
// A file that failed to parse is kept as user.json.corrupt-<time> rather than overwritten.
std::expected<void, std::string> save(const types::UserConfig& config);

// The resets applied on every load and save.
void normalize(types::UserConfig& config);

// Serialises read-modify-write updates of user.json; always taken before the cache lock.
inline std::mutex UPDATE_LOCK;

// Each takes UPDATE_LOCK, loads, sets one field, saves, and returns the record as it set it.
std::expected<types::UserConfig, std::string> update_meeting_root(std::string path);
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
