// The replacement dictionary: dictionary.json in the configuration folder, one process-wide copy
// in memory after the first load, saved atomically as pretty JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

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

// Writes the file atomically, creating the folder; on success the kept copy becomes `file`.
// Errors: "create config dir <folder>: <error>", "write dictionary.json: <error>".
std::expected<void, std::string> save(const DictFile& file);

std::expected<DictFile, json::Error> read_text(std::string_view text);
std::string write_text(const DictFile& file);                        // pretty, the file's form
std::string write_entry(const DictEntry& entry);                     // compact, for the front end
std::string write_entries(const std::vector<DictEntry>& entries);    // compact array

// A new id, strictly greater than every id issued by this process and every "dict-<hex>" id in
// `current`, so two edits in the same nanosecond (or after a clock step back) never collide.
std::string new_entry_id(const DictFile& current);

// Serialises whole load-change-save sequences, so two quick edits never lose each other.
inline std::mutex EDIT_LOCK;

// Under EDIT_LOCK: loads, lets `change` edit the record, and saves when it succeeded. `change`
// returns std::expected<R, std::string>; its error is returned without writing anything.
template <class F>
auto edit(F&& change) -> decltype(change(std::declval<DictFile&>())) {
  std::lock_guard lock(EDIT_LOCK);
  DictFile file = load();
  auto result = change(file);
  if (!result) return result;
  if (auto saved = save(file); !saved) return std::unexpected(saved.error());
  return result;
}

// Edits, each a whole load-change-save under EDIT_LOCK. Texts are trimmed first.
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
