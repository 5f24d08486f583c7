// The replacement dictionary: dictionary.json in the configuration folder, one process-wide copy
// in memory after the first load, saved atomically as pretty JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "storage/file_lock.h"

namespace storage::dictionary {

struct DictEntry {
  std::string id;    // "dict-" + lowercase hex nanoseconds since 1970 at creation
  std::string from;  // trimmed, never empty
  std::string to;    // trimmed, never empty
  bool enabled = true;
  friend bool operator==(const DictEntry&, const DictEntry&) = default;
};

struct DictFile {
  std::uint32_t version = 1;
  std::vector<DictEntry> entries;  // in the order they were added
  friend bool operator==(const DictFile&, const DictFile&) = default;
};

// config_dir()/dictionary.json.
std::filesystem::path dictionary_path();

// Never fails: no file gives the empty dictionary, an unreadable or invalid one too (with a
// warning). The file is read once per process; later loads copy the kept record.
DictFile load();

// Writes the file atomically under the lock file, creating the folder; on success the kept copy
// becomes `file`. Errors: "create config dir <folder>: <error>", the lock's error,
// "write dictionary.json: <error>".
std::expected<void, std::string> save(const DictFile& file);

std::expected<DictFile, json::Error> read_text(std::string_view text);
std::string write_text(const DictFile& file);                        // pretty, the file's form
std::string write_entry(const DictEntry& entry);                     // compact, for the front end
std::string write_entries(const std::vector<DictEntry>& entries);    // compact array

// A new id, strictly greater than every id issued by this process and every "dict-<hex>" id in
// `current`, so two edits in the same nanosecond (or after a clock step back) never collide.
std::string new_entry_id(const DictFile& current);

// Serialises whole load-change-save sequences within this process; the lock file
// dictionary.json.lock does so between the processes of one home (the running app, a local
// `quorvane invoke`).
inline std::mutex EDIT_LOCK;

namespace detail {
// Under the lock file (kept in `held`): the dictionary as the file holds it now. `broken` is set
// when that file could not be read or parsed; finish_edit then keeps it aside before writing.
std::expected<DictFile, std::string> begin_edit(std::optional<FileLock>& held, bool& broken);
std::expected<void, std::string> finish_edit(const DictFile& file, bool broken);
}  // namespace detail

// Read-apply-write: under EDIT_LOCK and the lock file, reads dictionary.json anew, lets `change`
// edit that record, and writes it when the change succeeded, so an entry another process saved
// meanwhile is kept. `change` returns std::expected<R, std::string>; its error is returned
// without writing anything. A file that could not be read is kept aside as
// dictionary.json.corrupt-<time> before the new list is written.
template <class F>
auto edit(F&& change) -> decltype(change(std::declval<DictFile&>())) {
  std::lock_guard lock(EDIT_LOCK);
  std::optional<FileLock> held;
  bool broken = false;
  auto file = detail::begin_edit(held, broken);
  if (!file) return std::unexpected(file.error());
  auto result = change(*file);
  if (!result) return result;
  if (auto saved = detail::finish_edit(*file, broken); !saved) return std::unexpected(saved.error());
  return result;
}

// How long an edit or save waits for the lock held by a live process before it gives up.
void set_lock_wait_for_testing(std::chrono::milliseconds wait);

// Edits, each one `edit`. Texts are trimmed first.
// Errors: "`from` must be non-empty", "`to` must be non-empty" (add),
// "`from` and `to` must be non-empty" (update), "dictionary entry not found: <id>", save errors.
// An entry whose `from` matches under ASCII case folding is updated in place by add.
std::expected<DictEntry, std::string> add(std::string_view from, std::string_view to);
std::expected<void, std::string> update(std::string_view id, std::string_view from, std::string_view to);
std::expected<void, std::string> delete_entry(std::string_view id);  // removes every entry with the id
std::expected<void, std::string> set_enabled(std::string_view id, bool enabled);

// The compact object of command replies and the indented form used inside dictionary.json.
std::string serialize_dict_entry(const DictEntry& entry);
std::string serialize_dict_entry_pretty(const DictEntry& entry);

// Forgets the kept copy (tests, a changed home).
void reset_cache_for_testing();

}  // namespace storage::dictionary

template <>
struct json::Record<storage::dictionary::DictEntry> {
  using T = storage::dictionary::DictEntry;
  static constexpr std::string_view name = "DictEntry";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),
      json::required("from", &T::from),
      json::required("to", &T::to),
      json::required("enabled", &T::enabled),
  };
};

template <>
struct json::Record<storage::dictionary::DictFile> {
  using T = storage::dictionary::DictFile;
  static constexpr std::string_view name = "DictFile";
  static constexpr auto fields = std::tuple{
      json::required("version", &T::version),
      json::required("entries", &T::entries),
  };
};
