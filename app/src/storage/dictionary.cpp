/*
 * Stores the user's text replacements in dictionary.json and keeps a copy of the list in memory
 * for readers. A load answers from that copy and reads the file only when there is none. Changes
 * run under a lock file shared between processes: begin_edit takes the lock and reads the file
 * afresh, the change is applied to that list, and finish_edit writes it and then refreshes the
 * copy. A file that cannot be read or parsed loads as an empty list, but an edit moves it aside
 * before writing.
 */
#include "storage/dictionary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "proc/proc.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "text/ascii.h"
#include "text/text.h"

namespace storage::dictionary {
namespace {

constexpr std::string_view kDictionaryTarget = "quorvane::storage::dictionary";

// Held only to copy the record in or out, never during file input or output.
std::mutex g_dict_cache_lock;
// Empty until the first load or successful write.
std::optional<DictFile> g_dict_cache;

// The highest id number this process has given out.
std::atomic<std::uint64_t> g_last_id{0};

// Reads the hexadecimal part of an id, so "dict-1f" gives 31. Another prefix, no digits, trailing
// characters or a value beyond 64 bits give nothing, and new_entry_id then ignores that id.
std::optional<std::uint64_t> id_number(std::string_view id) {
  constexpr std::string_view prefix = "dict-";
  if (!id.starts_with(prefix)) return std::nullopt;
  id.remove_prefix(prefix.size());
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v, 16);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return v;
}

// Larger than any list of replacements a person keeps; such a file is not read into memory.
constexpr std::size_t kMaxDictionaryBytes = 16u << 20;
// The lock sits in a file of its own because keep_aside renames the dictionary, and a lock on that
// file would move away with it.
constexpr std::string_view kDictLockName = "dictionary.json.lock";

// The difference decides what an edit does first: unreadable and unparsable files are kept aside,
// while an absent one leaves nothing to keep.
enum class DictFound { absent, unreadable, unparsable, parsed };

struct DictOnDisk {
  DictFound found = DictFound::absent;
  DictFile file;  // empty unless parsed
};

// One descriptor, opened without blocking: a FIFO or a device in the file's place reads as no
// file at all rather than hanging the reader.
DictOnDisk read_dict_disk(const std::filesystem::path& path) {
  DictOnDisk out;
  auto unreadable = [&](const std::string& error) {
    logging::warn(kDictionaryTarget, "dictionary.json unreadable; falling back to empty", {{"path", path.string()}, {"error", error}});
    out.found = DictFound::unreadable;
    return out;
  };
  proc::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // A missing file, or a path that runs through something that is not a folder, is the normal
  // state before the first save and gives no warning.
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? out : unreadable(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(std::strerror(errno));
  // Counts as absent, so an edit does not try to move it aside.
  if (!S_ISREG(st.st_mode)) return out;
  // Refuses an oversized file before any of it is read; exactly 16777216 bytes still pass.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxDictionaryBytes)
    return unreadable(fmt::format("{} is larger than {} bytes", path.string(), kMaxDictionaryBytes));
  auto text = fs::read_descriptor(fd.get(), kMaxDictionaryBytes);  // a file growing while it is read
  if (!text) return unreadable(fmt::format("{}: {}", path.string(), text.error()));
  auto file = read_text(*text);
  if (!file) {
    logging::warn(kDictionaryTarget, "dictionary.json failed to parse; falling back to empty",
                  {{"path", path.string()}, {"error", file.error().text()}});
    out.found = DictFound::unparsable;
    return out;
  }
  out.found = DictFound::parsed;
  out.file = std::move(*file);
  return out;
}

// A file that could not be read is moved aside as dictionary.json.corrupt-<time> before an edit
// writes the new list, so its entries stay recoverable by hand.
std::expected<void, std::string> keep_aside(const std::filesystem::path& path) {
  std::string stamp = meetings::iso8601_now();
  // Replaces the colons of the time, which not every file system allows in names: 09:30:00 becomes
  // 09-30-00.
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::filesystem::path aside = path;
  aside += ".corrupt-" + stamp;
  // A failed rename ends the edit here, because writing on would replace the only copy of the old
  // entries.
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return std::unexpected(fmt::format("keep {} aside: {}; nothing was saved", path.string(), std::strerror(errno)));
  logging::warn(kDictionaryTarget, "dictionary.json: unreadable file kept aside", {{"path", aside.string()}});
  return {};
}

// The caller must hold the file lock. The copy in memory changes only after the write has
// succeeded, so a failed write leaves readers with the previous list.
std::expected<void, std::string> write_unlocked(const std::filesystem::path& path, const DictFile& file) {
  const std::string text = write_text(file);
  if (auto written = fs::atomic_write(path, text); !written)
    return std::unexpected(fmt::format("write dictionary.json: {}", written.error()));
  std::lock_guard lock(g_dict_cache_lock);
  g_dict_cache = file;
  return {};
}

// Returns the path of the dictionary, not of the folder. It has to run before take_lock, since the
// lock file is created in that folder.
std::expected<std::filesystem::path, std::string> make_config_dir() {
  const std::filesystem::path path = dictionary_path();
  const std::filesystem::path dir = path.parent_path();
  if (auto made = fs::create_private_dirs(dir); !made)
    return std::unexpected(fmt::format("create config dir {}: {}", dir.string(), made.error()));
  return path;
}

std::expected<FileLock, std::string> take_lock(const std::filesystem::path& path) {
  return FileLock::take(path.parent_path() / kDictLockName, settings_lock_wait());
}

}  // namespace

std::filesystem::path dictionary_path() { return user_config::config_dir() / "dictionary.json"; }

// The mutex is released while the file is read, so two threads may both read it; the first to
// finish sets the copy and both return that one. An absent or broken file is remembered as an
// empty list too.
DictFile load() {
  {
    std::lock_guard lock(g_dict_cache_lock);
    if (g_dict_cache) return *g_dict_cache;
  }
  DictFile file = read_dict_disk(dictionary_path()).file;
  std::lock_guard lock(g_dict_cache_lock);
  // A save that finished while the file was being read holds the newer record: keep it.
  if (!g_dict_cache) g_dict_cache = std::move(file);
  return *g_dict_cache;
}

// Writes the given list as the whole content without looking at what is stored. A change that
// builds on the stored entries belongs in an edit, which reads them under the lock.
std::expected<void, std::string> save(const DictFile& file) {
  auto path = make_config_dir();
  if (!path) return std::unexpected(path.error());
  auto lock = take_lock(*path);
  if (!lock) return std::unexpected(lock.error());
  return write_unlocked(*path, file);
}

namespace detail {

// On success `held` owns the lock and must outlive the matching finish_edit, or another process
// could write in between. On failure neither `held` nor `broken` is touched.
std::expected<DictFile, std::string> begin_edit(std::optional<FileLock>& held, bool& broken) {
  auto path = make_config_dir();
  if (!path) return std::unexpected(path.error());
  auto lock = take_lock(*path);
  if (!lock) return std::unexpected(lock.error());
  held.emplace(std::move(*lock));
  // The file as it is now, not the kept copy: another process may have changed it.
  DictOnDisk disk = read_dict_disk(*path);
  broken = disk.found == DictFound::unreadable || disk.found == DictFound::unparsable;
  return std::move(disk.file);
}

// Relies on the lock from begin_edit and takes none itself. The broken file is moved first,
// because the write puts the new list under the same name.
std::expected<void, std::string> finish_edit(const DictFile& file, bool broken) {
  const std::filesystem::path path = dictionary_path();
  if (broken)
    if (auto kept = keep_aside(path); !kept) return kept;
  return write_unlocked(path, file);
}

}  // namespace detail

void set_lock_wait_for_testing(std::chrono::milliseconds wait) { set_settings_lock_wait_for_testing(wait); }

std::expected<DictFile, json::Error> read_text(std::string_view text) { return json::from_text<DictFile>(text); }
std::string write_text(const DictFile& file) { return json::to_pretty(file); }
std::string write_entry(const DictEntry& entry) { return json::to_text(entry); }
std::string write_entries(const std::vector<DictEntry>& entries) { return json::to_text(entries); }

// Starts from the clock in nanoseconds and moves past every number in the list and the last one
// given out, so a clock set back does not repeat an id. With a clock value of 100, an entry
// dict-c8 (200) raises the floor to 201; if 300 was given out last, the result is 301, or
// dict-12d.
std::string new_entry_id(const DictFile& current) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::uint64_t floor = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  for (const auto& e : current.entries)
    if (auto n = id_number(e.id); n && *n >= floor) floor = *n + 1;
  std::uint64_t last = g_last_id.load();
  std::uint64_t next;
  // When another thread takes a number first, the failed exchange loads its value into `last` and
  // the next round goes above it.
  do {
    next = std::max(floor, last + 1);
  } while (!g_last_id.compare_exchange_weak(last, next));
  return fmt::format("dict-{:x}", next);
}

namespace {

std::string not_found(std::string_view id) { return fmt::format("dictionary entry not found: {}", id); }

}  // namespace

// Adding a known `from` changes the existing entry instead of creating a second one. Case is
// ignored for ASCII letters, so "teh" finds a disabled "Teh", takes over the new spelling and
// target, enables it and keeps its id. Blank input is refused before any lock is taken.
std::expected<DictEntry, std::string> add(std::string_view from_text, std::string_view to_text) {
  const std::string from = text::trim(from_text);
  const std::string to = text::trim(to_text);
  if (from.empty()) return std::unexpected(std::string("`from` must be non-empty"));
  if (to.empty()) return std::unexpected(std::string("`to` must be non-empty"));
  return edit([&](DictFile& file) -> std::expected<DictEntry, std::string> {
    for (auto& e : file.entries) {
      if (!text::ascii_iequal(e.from, from)) continue;
      e.from = from;
      e.to = to;
      e.enabled = true;
      return e;
    }
    // The id is chosen from the list just read under the lock, so it also avoids ids that other
    // processes have saved.
    DictEntry entry{new_entry_id(file), from, to, true};
    file.entries.push_back(entry);
    return entry;
  });
}

// Leaves the id and the enabled state as they are, unlike add, which switches the entry on.
std::expected<void, std::string> update(std::string_view id, std::string_view from_text, std::string_view to_text) {
  const std::string from = text::trim(from_text);
  const std::string to = text::trim(to_text);
  if (from.empty() || to.empty()) return std::unexpected(std::string("`from` and `to` must be non-empty"));
  return edit([&](DictFile& file) -> std::expected<void, std::string> {
    for (auto& e : file.entries) {
      if (e.id != id) continue;
      e.from = from;
      e.to = to;
      return {};
    }
    return std::unexpected(not_found(id));
  });
}

std::expected<void, std::string> delete_entry(std::string_view id) {
  return edit([&](DictFile& file) -> std::expected<void, std::string> {
    // An unknown id is reported as an error, not treated as already deleted.
    if (std::erase_if(file.entries, [&](const DictEntry& e) { return e.id == id; }) == 0)
      return std::unexpected(not_found(id));
    return {};
  });
}

std::expected<void, std::string> set_enabled(std::string_view id, bool enabled) {
  return edit([&](DictFile& file) -> std::expected<void, std::string> {
    for (auto& e : file.entries) {
      if (e.id != id) continue;
      e.enabled = enabled;
      return {};
    }
    return std::unexpected(not_found(id));
  });
}

std::string serialize_dict_entry(const DictEntry& entry) { return json::to_text(entry); }
std::string serialize_dict_entry_pretty(const DictEntry& entry) { return json::to_pretty(entry); }

// The next load reads the file again. The id counter is kept, so ids go on rising across resets.
void reset_cache_for_testing() {
  std::lock_guard lock(g_dict_cache_lock);
  g_dict_cache.reset();
}

}  // namespace storage::dictionary
