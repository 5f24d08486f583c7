/*
 * Lists folders, picks out those that hold a meta.md, and reads single pages with checks on link
 * target, size and encoding. File system calls take an error code, so failures come back as values
 * or as skipped entries and not as exceptions.
 */
#include "memory/fsutil.h"

#include <fmt/format.h>

namespace memory::fsutil {

std::expected<std::vector<std::filesystem::path>, std::string> read_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  std::vector<std::filesystem::path> out;
  while (it != end) {
    out.push_back(it->path());
    it.increment(ec);
    // What was read so far is still returned, without an error.
    if (ec) break;  // the rest of the listing cannot be read
  }
  return out;
}

std::vector<std::filesystem::path> collect_dir_entry_paths(const std::vector<std::filesystem::path>& listing) {
  std::vector<std::filesystem::path> out;
  for (const auto& p : listing) {
    std::error_code ec;
    if (!std::filesystem::is_directory(p, ec) || ec) continue;
    (void)std::filesystem::status(p / "meta.md", ec);
    if (!ec && std::filesystem::exists(p / "meta.md", ec) && !ec) out.push_back(p);
  }
  return out;
}

}  // namespace memory::fsutil


#include "fs/fs.h"
#include "text/text.h"

namespace memory::fsutil {

std::expected<std::string, std::string> read_page_text(const std::filesystem::path& root,
                                                       const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  if (std::filesystem::is_symlink(st)) {
    const auto target = std::filesystem::weakly_canonical(path, ec);
    const auto base = std::filesystem::weakly_canonical(root, ec);
    // With the root /m, a target /x/p.md gives "../x/p.md", whose first part shows that it lies
    // outside.
    auto rel = target.lexically_relative(base);
    if (ec || rel.empty() || *rel.begin() == "..")
      return std::unexpected(std::string("symbolic link points outside the memory root"));
  }
  const auto size = std::filesystem::file_size(path, ec);
  // Exactly 16,777,216 bytes still pass. If the size cannot be read, read_file below decides.
  if (!ec && size > kMaxPageBytes)
    return std::unexpected(fmt::format("file too large ({} bytes, limit {} bytes)", size, kMaxPageBytes));
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!text::valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

}  // namespace memory::fsutil
