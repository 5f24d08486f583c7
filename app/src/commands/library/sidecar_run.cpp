#include "commands/library/sidecar_run.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"

namespace commands::sidecar_run {

std::optional<unsigned long long> start_time(pid_t pid) {
  auto stat = fs::read_file_bounded(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields start after the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  unsigned long long start = 0;
  // Fields 3 (state) to 22 (starttime); 19 fields are skipped in between.
  if (std::sscanf(stat->c_str() + close + 1,
                  " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state, &start) != 2)
    return std::nullopt;
  if (state == 'Z' || state == 'X') return std::nullopt;
  return start;
}

void record(const std::filesystem::path& folder, pid_t pid) {
  auto start = start_time(pid);
  if (!start) return;
  if (auto w = fs::atomic_write(folder / kFileName, fmt::format("{} {}\n", pid, *start), fs::FileMode::keep_or_default); !w)
    logging::warn("quorvane::commands::sidecar_run", "sidecar run not recorded", {{"folder", folder.string()}, {"error", w.error()}});
}

bool alive(const std::filesystem::path& folder) {
  auto text = fs::read_file_bounded(folder / kFileName, 256);
  if (!text) return false;
  long long pid = 0;
  unsigned long long start = 0;
  if (std::sscanf(text->c_str(), "%lld %llu", &pid, &start) != 2 || pid <= 0) return false;
  auto now = start_time(static_cast<pid_t>(pid));
  return now && *now == start;
}

void release(const std::filesystem::path& folder, pid_t pid) {
  auto text = fs::read_file_bounded(folder / kFileName, 256);
  if (!text) return;
  long long recorded = 0;
  if (std::sscanf(text->c_str(), "%lld", &recorded) != 1 || recorded != pid) return;
  std::error_code ec;
  std::filesystem::remove(folder / kFileName, ec);
}

void forget_if_ended(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::symlink_status(folder / kFileName, ec).type() != std::filesystem::file_type::regular) return;
  if (!alive(folder)) std::filesystem::remove(folder / kFileName, ec);
}

namespace {
class EarlierRun final : public pipeline_queue::Job {
 public:
  explicit EarlierRun(std::filesystem::path folder) : folder_(std::move(folder)) {}
  bool finished() override {
    if (!done_) done_ = !alive(folder_);
    return done_;
  }

 private:
  std::filesystem::path folder_;
  bool done_ = false;
};
}  // namespace

pipeline_queue::JobPtr earlier_run(const std::filesystem::path& folder) { return std::make_unique<EarlierRun>(folder); }

}  // namespace commands::sidecar_run
