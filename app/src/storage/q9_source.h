// The Vessik Q9 as a file store addressed by device file names ("remote names"): a local cache
// of device files under a size budget (least recently stored evicted first), an offline journal
// of pushes made while no device is connected (replayed at the next connect), and a legacy mode
// that maps "/q9demo/..." names onto the data folder on the Mac. Which of them a call uses is
// read from the user configuration (`q9_data_source`) at every call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "types/user_config.h"

namespace storage::q9_source {

class Q9SourceError {
 public:
  enum class Kind { NotConnected, NotFound, Transfer, Cache };
  static Q9SourceError not_connected() { return {Kind::NotConnected, {}}; }
  static Q9SourceError not_found(std::string d) { return {Kind::NotFound, std::move(d)}; }
  static Q9SourceError transfer(std::string d) { return {Kind::Transfer, std::move(d)}; }
  static Q9SourceError cache(std::string d) { return {Kind::Cache, std::move(d)}; }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // What the front end is shown.
  std::string text() const;

 private:
  Q9SourceError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// One recording on the device as the listing shows it.
struct Q9SourceFile {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> meeting_id;
};
std::string serialize_source_file(const Q9SourceFile& f);

// One file of the source: a device file, or a legacy file named "/q9demo/<path below the root>".
struct Q9ListEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds since the epoch; 0 when unknown
};

using Bytes = std::vector<std::uint8_t>;

// The connected device, while its lock is held: the session holds the device lock (the client
// slot) from its opening to its end, so one session's exchanges never interleave with another's.
class DeviceSession {
 public:
  virtual ~DeviceSession() = default;
  // Copies device file `name` to `destination` (through a temporary of its own); the byte count.
  virtual std::expected<std::uint64_t, std::string> get_file(const std::string& name,
                                                             const std::filesystem::path& destination) = 0;
  // Pushes `bytes` under `name`; the name the device confirmed.
  virtual std::expected<std::string, std::string> put_bytes(const std::string& name, std::span<const std::uint8_t> bytes) = 0;
  // The device's file list.
  virtual std::expected<std::vector<Q9ListEntry>, Q9SourceError> list() = 0;
};

class DeviceLink {
 public:
  virtual ~DeviceLink() = default;
  // Waits for the device lock; none (lock released again) when no device is connected.
  virtual std::unique_ptr<DeviceSession> open() = 0;
};

// ---- folders and names ----

// <home>/Library/Caches/Quorvane: beside the app's own cache folder, in the user's caches. The
// home is the system's (never the app's override); "." when none is known.
std::filesystem::path caches_root();
std::filesystem::path cache_dir();    // caches root / q9-storage
std::filesystem::path pending_dir();  // caches root / q9-pending: the offline journal
std::filesystem::path legacy_root();  // <home>/Quorvane
// cache folder / the SHA-256 of the name in lowercase hex (no extension).
std::filesystem::path cache_path_for(std::string_view remote_name);
// "/q9demo/<rest>" -> legacy root / rest, when rest is a relative path of plain components (no
// "..", no empty or absolute part); anything else has no legacy path.
std::optional<std::filesystem::path> legacy_path_for(std::string_view remote_name);

// ---- operations ----

// The source every operation follows: `q9_data_source` of the settings, which their
// normalisation holds at "device" on every load. The other two are reached only by this override
// (tests; none gives the settings' value back).
types::DataSource data_source();
void override_data_source(std::optional<types::DataSource> source);

std::expected<Bytes, Q9SourceError> read(DeviceLink& link, const std::string& name);
std::expected<void, Q9SourceError> write(DeviceLink& link, const std::string& name, std::span<const std::uint8_t> bytes);
// Always from the device (never the cache); the cache is not filled.
std::expected<Bytes, Q9SourceError> fetch_from_q9(DeviceLink& link, const std::string& name);
std::expected<void, Q9SourceError> push_to_q9(DeviceLink& link, const std::string& name, std::span<const std::uint8_t> bytes);

// Stores the bytes as the name's cache file (atomically), marks it the newest and trims the
// cache folder to the budget. Store, touch, eviction and cache reads share one lock.
std::expected<void, std::string> cache_store(const std::string& name, std::span<const std::uint8_t> bytes);
std::expected<void, std::string> evict_lru_if_over_budget();
// Sets the file's modification time (the recency clock) to now, empty files included.
std::expected<void, std::string> touch(const std::filesystem::path& path);

// The device's listing, or the walk of the legacy root in mac_legacy mode.
std::expected<std::vector<Q9ListEntry>, Q9SourceError> list_all(DeviceLink& link);
std::vector<Q9ListEntry> list_legacy();

// Pushes the journalled entries in queuing order; the number pushed. Orphans (a ".meta" without
// its ".bytes" and the reverse) and dead writers' temporaries are swept first.
std::expected<std::size_t, Q9SourceError> drain_pending(DeviceLink& link);

}  // namespace storage::q9_source

template <>
struct json::Record<storage::q9_source::Q9SourceFile> {
  using T = storage::q9_source::Q9SourceFile;
  static constexpr std::string_view name = "Q9SourceFile";
  static constexpr auto fields =
      std::tuple{json::required("name", &T::name), json::required("size", &T::size), json::optional("meeting_id", &T::meeting_id)};
};
