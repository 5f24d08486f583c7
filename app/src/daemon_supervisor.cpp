#include "daemon_supervisor.h"

#include <cstdlib>
#include <system_error>

#include "fs/fs.h"
#include "text/text.h"

namespace daemon_supervisor {
namespace {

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
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return false;
  return fs::atomic_write(path, json::to_text(pids)).has_value();
}

std::string path_text(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  if (text::valid_utf8(raw)) return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    // Take the longest valid prefix character by character; a bad byte becomes U+FFFD.
    std::size_t n = 1;
    for (std::size_t len = 4; len >= 1; --len)
      if (i + len <= raw.size() && text::valid_utf8(std::string_view(raw).substr(i, len))) {
        n = len;
        break;
      }
    std::string_view ch = std::string_view(raw).substr(i, n);
    if (n == 1 && static_cast<unsigned char>(ch[0]) >= 0x80)
      out += "\xEF\xBF\xBD";
    else
      out += ch;
    i += n;
  }
  return out;
}

}  // namespace daemon_supervisor
