// Zip archives through libzip with owned handles: opening for reading, writing entries streamed
// from files on disk (so large audio never sits whole in memory), reading entries in chunks and
// extracting them atomically. Shared by backups and cold-tier archives.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace storage::zip_io {

// The manifests we write are a few KiB; one past this is not ours.
inline constexpr std::size_t kManifestMaxBytes = std::size_t{1} << 20;

struct ArchiveCloser {
  void operator()(zip_t* z) const noexcept;  // discards unwritten changes
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// Opens an existing archive for reading. A file that cannot be opened gives the operating
// system's text; one that is not a zip archive gives "<prefix>: <libzip's text>".
std::expected<Archive, std::string> open_read(const std::filesystem::path& path, std::string_view not_zip_prefix);

// Creates (or truncates) an archive at `path`, mode 0600 at once; nothing is written before
// commit(), which writes into that file itself (no second temporary file beside it).
std::expected<Archive, std::string> create(const std::filesystem::path& path);

// Writes the archive (libzip streams every source now) and closes it. On failure the handle is
// discarded and the error is libzip's text.
std::expected<void, std::string> commit(Archive& archive);

// libzip's last error for this archive.
std::string last_error(zip_t* archive);

enum class Method { Store, Deflate };

// Adds a file from disk under `name`; its bytes are read when the archive is committed. Every
// entry carries the date 1980-01-01 00:00:00. `level` 0 is libzip's default.
std::expected<zip_int64_t, std::string> add_file(zip_t* archive, std::string_view name,
                                                 const std::filesystem::path& source, Method method, int level);
// Adds bytes held by the archive until it is committed.
std::expected<zip_int64_t, std::string> add_bytes(zip_t* archive, std::string_view name, std::string_view bytes,
                                                  Method method, int level);
// Copies entry `index` of another open archive (which must stay open until commit).
std::expected<zip_int64_t, std::string> add_from(zip_t* archive, zip_t* source, zip_uint64_t index,
                                                 std::string_view name);

// The raw name of entry `index` (bytes as stored), or none when it cannot be read.
std::expected<std::string, std::string> entry_name(zip_t* archive, zip_uint64_t index);
// Whether the entry was stored as a symbolic link (Unix mode bits in its external attributes).
bool is_link(zip_t* archive, zip_uint64_t index);

// Streams entry `index` through `sink` in chunks of at most 64 KiB; libzip checks the CRC at the
// end. `sink` returns false to stop with an error it has recorded. Returns the byte count.
std::expected<std::uint64_t, std::string> read_entry(zip_t* archive, zip_uint64_t index,
                                                     const std::function<bool(std::string_view)>& sink);
// The whole entry in memory (for small entries such as manifests), refused with "<name> is
// larger than <max_bytes> bytes" as soon as it passes `max_bytes`, whatever size it declares.
std::expected<std::string, std::string> read_entry_whole(zip_t* archive, zip_uint64_t index,
                                                         std::size_t max_bytes = kManifestMaxBytes);
// The size an entry declares (its uncompressed size in the central directory), or none.
std::optional<std::uint64_t> declared_size(zip_t* archive, zip_uint64_t index);

// Extracts entry `index` to `dest`: streamed into a uniquely named temporary file beside it,
// flushed, then renamed over `dest`. The parent folder must exist. `observe` sees every chunk
// (to hash what is extracted in the same pass). The extraction stops, leaving nothing, as soon as
// more than `max_bytes` came out ("entry is larger than it declares"), so a crafted entry cannot
// fill the disk.
std::expected<void, std::string> extract_to_file(zip_t* archive, zip_uint64_t index,
                                                 const std::filesystem::path& dest,
                                                 const std::function<void(std::string_view)>& observe = {},
                                                 std::uint64_t max_bytes = UINT64_MAX);

// A path or name as UTF-8 text, each invalid byte replaced by U+FFFD (for replies and logs).
std::string lossy_utf8(std::string_view bytes);

// Data-syncs a file or folder; errors are returned so callers can decide to ignore them.
std::expected<void, std::string> sync_path(const std::filesystem::path& path, bool directory);

}  // namespace storage::zip_io
