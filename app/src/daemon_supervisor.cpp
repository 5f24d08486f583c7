/*
 * Stores the daemon record as JSON and loads it back, at a path the caller passes in, reporting
 * failed reads, parses and writes through return values.
 */
#include "daemon_supervisor.h"

#include <cstdlib>
#include <system_error>

#include "fs/fs.h"
#include "text/text.h"

namespace daemon_supervisor {
namespace {

// A variable set to an empty string counts as unset. The last resort, ".", makes the result
// relative to the working directory.
std::filesystem::path cache_home() {
  if (const char* h = std::getenv("QUORVANE_USER_HOME"); h && *h) return h;
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto dir = fs::private_fallback_dir()) return *dir;
  return ".";
}

}  // namespace

std::filesystem::path pid_file_path() {
  return cache_home() / "Library" / "Caches" / "quorvane" / "daemon-pids.json";
}

std::optional<DaemonPids> read_pid_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  auto pids = json::from_text<DaemonPids>(*text);
  if (!pids) return std::nullopt;
  return *pids;
}

bool write_pid_file(const std::filesystem::path& path, const DaemonPids& pids) {
  std::error_code ec;
  // An existing folder leaves ec clear though the call returns false, so ec is tested instead.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return false;
  return fs::atomic_write(path, json::to_text(pids)).has_value();
}

// Once bytes are replaced, the text no longer names the same file.
std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace daemon_supervisor
