#include "storage/meetings.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace storage::meetings {
namespace {

// An environment variable that is set and holds valid UTF-8; an invalid one counts as unset.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::valid_utf8(v)) return nullptr;
  return v;
}

bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

bool is_link(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec));
}

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return ".";
}

std::filesystem::path user_data_root() {
  const std::filesystem::path home = home_dir();
  const std::filesystem::path current = home / "Tovrin";
  const std::filesystem::path legacy = home / "Quorvane";
  if (is_dir(legacy) && !is_link(legacy) && is_dir(legacy / "meetings") && !is_dir(current / "meetings"))
    return legacy;
  return current;
}

std::filesystem::path meeting_root() {
  if (const char* root = env_text("QUORVANE_MEETING_ROOT")) return root;
  const types::UserConfig cfg = user_config::load();
  if (cfg.meeting_root && !cfg.meeting_root->empty()) return *cfg.meeting_root;
  return user_data_root() / "meetings";
}

std::string iso8601_from_unix(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::int64_t days = seconds / 86400;
  const std::int64_t rem = seconds % 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60);
}

std::string iso8601_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return iso8601_from_unix(secs.count());
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& dest, std::string_view bytes) {
  return fs::atomic_write(dest, bytes);
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(fmt::format("not found: {}", path.string()));
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", path.string(), bytes.error()));
  if (!text::valid_utf8(*bytes))
    return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  return std::move(*bytes);
}

}  // namespace storage::meetings
