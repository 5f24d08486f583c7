/*
 * Keeps one line of text in a meeting folder that names the child process working there, and
 * answers from it whether that process still lives. record writes the line and read_record parses
 * it for the queries. alive then compares the stored start time with the one the system reports
 * now. The line goes through release when the run ends, or through forget_if_ended when its
 * process is found gone. earlier_run wraps the same check as a queue job.
 */
#include "commands/library/sidecar_run.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "proc/proc.h"
#include "proc/procfs.h"

namespace commands::sidecar_run {

namespace {

struct Record {
  long long pid = 0;
  unsigned long long start = 0;
  Kind kind = Kind::pipeline;
};

std::optional<Record> read_record(const std::filesystem::path& folder) {
  auto text = fs::read_file_bounded(folder / kFileName, 256);
  if (!text) return std::nullopt;
  Record r;
  char kind[16] = {};
  // "4711 98765 summary" fills three fields, and "4711 98765" fills two and keeps the default
  // kind. %15s leaves room for the terminator in kind[16].
  const int got = std::sscanf(text->c_str(), "%lld %llu %15s", &r.pid, &r.start, kind);
  if (got < 2 || r.pid <= 0) return std::nullopt;
  if (got == 3 && std::string_view(kind) == "summary") r.kind = Kind::summary;
  return r;
}

}  // namespace

void record(const std::filesystem::path& folder, pid_t pid, Kind kind) {
  auto start = proc::start_time(pid);
  // Without a start time alive could not tell this process from a later one with the same pid, so
  // nothing is written.
  if (!start) return;
  const char* word = kind == Kind::summary ? "summary" : "pipeline";
  if (auto w = fs::atomic_write(folder / kFileName, fmt::format("{} {} {}\n", pid, *start, word), fs::FileMode::keep_or_default); !w)
    logging::warn("quorvane::commands::sidecar_run", "sidecar run not recorded", {{"folder", folder.string()}, {"error", w.error()}});
}

bool alive(const std::filesystem::path& folder) {
  auto r = read_record(folder);
  if (!r) return false;
  auto now = proc::start_time(static_cast<pid_t>(r->pid));
  return now && *now == r->start;
}

std::optional<Kind> recorded_kind(const std::filesystem::path& folder) {
  auto r = read_record(folder);
  if (!r) return std::nullopt;
  return r->kind;
}

void release(const std::filesystem::path& folder, pid_t pid) {
  if (proc::shutting_down()) return;  // ended by the app's stop: the next launch takes it up
  auto r = read_record(folder);
  if (!r || r->pid != pid) return;
  std::error_code ec;
  std::filesystem::remove(folder / kFileName, ec);
}

void forget_if_ended(const std::filesystem::path& folder) {
  std::error_code ec;
  // symlink_status does not follow links, so a link or directory of that name stays. A regular
  // file that does not parse counts as ended and goes.
  if (std::filesystem::symlink_status(folder / kFileName, ec).type() != std::filesystem::file_type::regular) return;
  if (!alive(folder)) std::filesystem::remove(folder / kFileName, ec);
}

namespace {
class EarlierRun final : public pipeline_queue::Job {
 public:
  explicit EarlierRun(std::filesystem::path folder) : folder_(std::move(folder)) {}
  bool finished() override {
    // Once true the answer is kept, so a record written later in the same folder cannot make this
    // job unfinished again.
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
