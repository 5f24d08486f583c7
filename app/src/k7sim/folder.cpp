/*
 * Lists the files of one directory that pass a caller's check, and reads or hashes a listed file
 * later. A scan walks the directory, takes each candidate's size, time and first bytes, asks the
 * accept callback, and returns what is left in name order. Refusals pass through a shared set of
 * name and reason pairs, so a repeated scan does not repeat them. The FolderFile it returns is a
 * snapshot: the static read and hash functions reopen the path and fail when the file no longer
 * matches. refuse_for_k7 is a ready-made check for the callback.
 */
#include "k7sim/folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "text/text.h"

namespace k7sim {

namespace fsys = std::filesystem;

namespace {

// The longest test below, "WAVE" at offset 8, needs 12 bytes.
constexpr std::size_t kHeadBytes = 16;

// Both scan and md5_whole convert through here, so an untouched file gives an equal time in both.
std::chrono::system_clock::time_point to_system(fsys::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

bool starts_with(std::span<const std::uint8_t> head, std::string_view magic, std::size_t at = 0) {
  // The length is tested first so that memcmp stays inside a short head: "WAVE" at 8 needs 12
  // bytes, and a 10-byte file stops here.
  if (head.size() < at + magic.size()) return false;
  return std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

bool is_wave(std::span<const std::uint8_t> h) { return starts_with(h, "RIFF") && starts_with(h, "WAVE", 8); }
// Either an ID3 tag or a frame sync of eleven set bits: FF FB passes because FB & E0 is E0.
bool is_mpeg(std::span<const std::uint8_t> h) {
  return starts_with(h, "ID3") || (h.size() >= 2 && h[0] == 0xFF && (h[1] & 0xE0) == 0xE0);
}
bool is_ogg(std::span<const std::uint8_t> h) { return starts_with(h, "OggS"); }
// Only the top five bits are compared, so first bytes 0x48 to 0x4F pass.
bool is_raw_opus(std::span<const std::uint8_t> h) { return !h.empty() && (h[0] & 0xF8) == 0x48; }

}  // namespace

FolderCard::FolderCard(fsys::path folder, Accept accept, Report report)
    : folder_(std::move(folder)), accept_(std::move(accept)), report_(std::move(report)) {}

void FolderCard::report_once(const std::string& name, const std::string& why) {
  {
    std::lock_guard lk(mu_);
    if (!reported_.emplace(name, why).second) return;
  }
  // Called with the lock released, so the callback may itself call scan.
  if (report_) report_(name, why);
}

std::vector<FolderFile> FolderCard::scan() {
  std::vector<FolderFile> out;
  std::error_code ec;
  const auto status = fsys::status(folder_, ec);
  if (ec || !fsys::exists(status)) {
    report_once("", "the folder does not exist (yet)");
    return out;
  }
  if (!fsys::is_directory(status)) {
    report_once("", "it is not a folder");
    return out;
  }
  fsys::directory_iterator it(folder_, ec);
  if (ec) {
    report_once("", fmt::format("the folder cannot be read: {}", ec.message()));
    return out;
  }
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) {
      report_once("", fmt::format("the folder cannot be read to its end: {}", ec.message()));
      break;
    }
    const fsys::directory_entry& e = *it;
    const std::string name = e.path().filename().string();
    if (name.starts_with(".")) continue;  // hidden files and the copies tools make while writing
    std::error_code fec;
    if (!e.is_regular_file(fec)) {
      report_once(name, "not a regular file");
      continue;
    }
    const auto size = e.file_size(fec);
    const auto modified = e.last_write_time(fec);
    if (fec) {
      report_once(name, fmt::format("cannot be read: {}", fec.message()));
      continue;
    }
    std::vector<std::uint8_t> head(kHeadBytes);
    std::ifstream in(e.path(), std::ios::binary);
    if (!in) {
      report_once(name, fmt::format("cannot be read: {}", std::strerror(errno)));
      continue;
    }
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // A file shorter than the buffer leaves a shorter head, so the check sees only bytes that were
    // read.
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (size == 0) {
      report_once(name, "empty");
      continue;
    }
    // Listing entries store the size in 32 bits: 4294967295 bytes still fit, one more does not.
    if (size > 0xFFFFFFFFull) {
      report_once(name, "larger than the 4 GiB a recorder listing can carry");
      continue;
    }
    if (auto why = accept_ ? accept_(name, head) : std::nullopt) {
      report_once(name, *why);
      continue;
    }
    out.push_back(FolderFile{name, e.path(), size, to_system(modified)});
  }
  // Directory order is unspecified. The comparison is by byte, so "VOICE.HDA" comes before
  // "talk.opus".
  std::sort(out.begin(), out.end(), [](const FolderFile& a, const FolderFile& b) { return a.name < b.name; });
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> FolderCard::read(const FolderFile& file, std::uint64_t offset,
                                                                       std::size_t count) {
  std::ifstream in(file.path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{} is gone from the card", file.name));
  std::error_code ec;
  const auto size = fsys::file_size(file.path, ec);
  // A file that grew is refused too, even if the wanted range is still there.
  if (ec || size != file.size) return std::unexpected(fmt::format("{} changed while it was being read", file.name));
  std::vector<std::uint8_t> out(count);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
  // The caller gets exactly `count` bytes or an error, never a short block.
  if (static_cast<std::size_t>(in.gcount()) != count) return std::unexpected(fmt::format("{} could not be read", file.name));
  return out;
}

std::optional<std::array<std::uint8_t, 16>> FolderCard::md5_whole(const FolderFile& file) {
  std::ifstream in(file.path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(1 << 16);
  std::uint64_t total = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    total += n;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  // Size and time are compared after the hashing, so a change made during the read is noticed as
  // well.
  std::error_code ec;
  const auto size = fsys::file_size(file.path, ec);
  if (ec || size != file.size || total != file.size) return std::nullopt;
  const auto modified = fsys::last_write_time(file.path, ec);
  if (ec || to_system(modified) != file.modified) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

std::optional<std::string> refuse_for_k7(const std::string& name, std::span<const std::uint8_t> head) {
  if (name.size() > 27) return "its name is longer than the 27 bytes a K7 listing carries";
  // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
  // unsigned they fail the upper one.
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return "its name is not printable ASCII, which a K7 listing cannot carry";
  // The last dot counts: "a.b.WAV" gives "wav". A name without a dot gives an empty extension and
  // is refused below.
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : text::to_lower(name.substr(dot + 1));
  bool audio = false;
  if (ext == "wav") audio = is_wave(head);
  else if (ext == "mp3") audio = is_mpeg(head);
  else if (ext == "opus" || ext == "ogg") audio = is_ogg(head);
  else if (ext == "hda") audio = is_wave(head) || is_mpeg(head) || is_ogg(head) || is_raw_opus(head);
  else return "not an audio file a K7 records (.wav, .mp3, .hda, .opus, .ogg)";
  if (!audio) return fmt::format("its bytes are not the {} audio its name says", ext);
  return std::nullopt;
}

}  // namespace k7sim
