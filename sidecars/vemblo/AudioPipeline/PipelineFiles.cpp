/*
 * Finds folders under the user's home, makes identifiers and timestamps, and writes trace lines. A
 * stage asks traceTarget for a file, which exists only when tracing is switched on, and hands that
 * path to appendTraceLine.
 */
#include "PipelineFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "fs/fs.h"

namespace AudioPipeline {
namespace {

std::optional<std::filesystem::path> underHome(std::string_view sub) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / sub;
}

}  // namespace

std::optional<std::filesystem::path> userCachesFolder() { return underHome("Library/Caches"); }
std::optional<std::filesystem::path> userDocumentsFolder() { return underHome("Documents"); }

std::string newUuidUpper() {
  std::random_device device;
  // Drawn as unsigned because the standard distribution does not accept character types.
  std::uniform_int_distribution<unsigned> byte(0, 255);
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(byte(device));
  // Bytes 6 and 8 carry the version and variant bits: 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
  // The third group therefore starts with 4 and the fourth with 8, 9, A or B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::string isoNowUtc() {
  // Cutting to whole seconds keeps %S from printing a fraction.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

// No line break is added, so the caller includes one in `line`.
void appendTraceLine(const std::filesystem::path& file, std::string_view line) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t done = 0;
    // write() may accept only part of the data, so the rest is sent in further rounds.
    while (done < line.size()) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return;
  }
  std::filesystem::create_directories(file.parent_path(), ec);
  (void)fs::atomic_write(file, line);
}

std::optional<std::filesystem::path> traceTarget(const char* variable, std::string_view name) {
  const char* value = std::getenv(variable);
  if (!value || std::string_view(value) != "1") return std::nullopt;
  auto docs = userDocumentsFolder();
  if (!docs) return std::nullopt;
  return *docs / name;
}

}  // namespace AudioPipeline
