// Where the memory lives and how its files are written and split: the engram store root, the app
// support folder with brain.db, the dossier root, the legacy people books, the store's atomic
// write and the front-matter split. Every path is recomputed from the environment at each call,
// so the store follows QUORVANE_MEMORY_ROOT without a restart; no path function creates anything.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "sqlite/sqlite.h"

namespace memory::storage {

// QUORVANE_MEMORY_ROOT when set (unchanged, also when empty), else <home>/Quorvane/memory.
std::filesystem::path memory_root();
// memory_root(), refusing an empty value: an empty root would silently mean the current folder.
std::expected<std::filesystem::path, std::string> checked_memory_root();

// (QUORVANE_USER_HOME or <home>)/Library/Application Support/Quorvane: the configuration folder,
// storage::user_config::config_dir().
std::filesystem::path app_support_dir();
// app_support_dir()/brain.db.
std::filesystem::path brain_db_path();
// QUORVANE_BRAIN_ROOT/cortex when set, else <home>/Quorvane/brain/cortex.
std::filesystem::path brain_cortex_root();
// <parent of memory root>/index/people; <home>/Quorvane/index/people when the root has no parent.
std::filesystem::path phase2b_people_index_root();

// How long a brain.db connection waits for another writer before it reports the database busy.
inline constexpr int kBrainDbBusyTimeoutMs = 60'000;

// Opens (creating) the database read-write with URI names and without SQLite's per-connection
// mutex. No pragma, no schema: callers apply those. A connection that meets another writer's
// lock waits for it (up to kBrainDbBusyTimeoutMs, logging once that it waits) instead of failing
// with "database is locked".
sqlite::Result<sqlite::Db> open_brain_db(const std::filesystem::path& path);

// Creates the destination's folders, then replaces the file atomically (fs::atomic_write).
std::expected<void, std::string> atomic_write(const std::filesystem::path& dest, std::string_view bytes);

// Splits "---\n<yaml>\n---\n<body>" into the YAML text (each line followed by "\n") and the body
// (lines after the closing fence joined with "\n").
std::expected<std::pair<std::string, std::string>, std::string> parse_frontmatter_and_body(std::string_view text);

}  // namespace memory::storage
