// The card of a simulated recorder kept in a folder on disk: each file the recorder accepts is one
// recording, its modification time the recording time. The folder is looked at anew on every scan,
// so files added while the app runs appear; files it refuses (not audio, unreadable, a name the
// recorder cannot carry) and a folder that is missing or unreadable are reported once each.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace k7sim {

struct FolderFile {
  std::string name;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};
  friend bool operator==(const FolderFile&, const FolderFile&) = default;
};

class FolderCard {
 public:
  // Why a file is refused (none: it is a recording), given its name and its first bytes.
  using Accept = std::function<std::optional<std::string>(const std::string& name, std::span<const std::uint8_t> head)>;
  // Told once per refused file (or folder problem, with an empty name) and reason.
  using Report = std::function<void(const std::string& name, const std::string& why)>;

  FolderCard(std::filesystem::path folder, Accept accept, Report report);

  const std::filesystem::path& folder() const { return folder_; }
  // The recordings now in the folder, by name. A missing or unreadable folder gives none.
  std::vector<FolderFile> scan();
  // `count` bytes at `offset` of a recording; an error when the file is gone or no longer holds them.
  static std::expected<std::vector<std::uint8_t>, std::string> read(const FolderFile& file, std::uint64_t offset,
                                                                     std::size_t count);
  // The MD5 of a recording read whole; none when it cannot be read to its end or its size or
  // modification time is no longer what `file` says (it is still being written).
  static std::optional<std::array<std::uint8_t, 16>> md5_whole(const FolderFile& file);

 private:
  void report_once(const std::string& name, const std::string& why);

  std::filesystem::path folder_;
  Accept accept_;
  Report report_;
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> reported_;
};

// A file a K7 could have recorded: WAV, MP3 (or the recorder's own ".hda"), Opus, and nothing
// whose name the listing cannot carry (at most 27 bytes, printable ASCII).
std::optional<std::string> refuse_for_k7(const std::string& name, std::span<const std::uint8_t> head);

}  // namespace k7sim
