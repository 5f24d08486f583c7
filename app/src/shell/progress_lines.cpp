/*
 * Turns JSON progress payloads of differing shapes into single text lines and writes them to a
 * stream. The helper read maps the various key names onto one record, which line_for formats.
 * on_event adds the state: it limits how often lines appear, works out the average rate and
 * prints, all under one mutex. line_for itself uses no member state.
 */
#include "shell/progress_lines.h"

#include <array>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/value.h"

namespace shell::cli {

namespace {

// on_event ignores the event name, so a new source needs its name here and its payload keys in
// read.
constexpr std::array<std::string_view, 6> kProgressEvents = {
    "quorvane://model-progress",     "quorvane://lid-model-progress", "quorvane://coreml-model-progress",
    "tvrn4b-provision",              "vessik://download-progress",    "k7://file-progress"};

// The order of the keys is their priority. A key with a negative or non-integer value is passed
// over, but a zero counts as found.
std::optional<std::uint64_t> first_count(const json::Value& o, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const json::Value* v = o.find(key); v && v->kind() == json::Kind::UInt) return v->as_uint();
  return std::nullopt;
}

std::string first_text(const json::Value& o, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const json::Value* v = o.find(key); v && v->is_string() && !v->as_string().empty()) return v->as_string();
  return {};
}

std::string size_text(double bytes) {
  if (bytes >= 1e9) return fmt::format("{:.2f} GB", bytes / 1e9);
  if (bytes >= 1e6) return fmt::format("{:.1f} MB", bytes / 1e6);
  if (bytes >= 1e3) return fmt::format("{:.1f} kB", bytes / 1e3);
  return fmt::format("{} B", static_cast<std::uint64_t>(bytes));
}

// An empty optional means the payload had no such count, which differs from a reported zero.
struct Read {
  std::string what, phase;
  std::optional<std::uint64_t> bytes, total, pct;
};

std::optional<Read> read(std::string_view payload_json) {
  auto v = json::parse(payload_json);
  if (!v || !v->is_object()) return std::nullopt;
  Read r;
  r.what = first_text(*v, {"component_id", "model", "file_name", "fileName", "file"});
  r.phase = first_text(*v, {"phase", "state", "status"});
  r.bytes = first_count(*v, {"job_downloaded", "bytes_done", "downloaded", "bytes", "received", "bytesReceived"});
  r.total = first_count(*v, {"job_total", "bytes_total", "total", "total_bytes", "size", "totalBytes"});
  r.pct = first_count(*v, {"pct", "percent"});
  // A percentage in the payload wins over the computed one. The division rounds down, so 199 of
  // 200 gives 99, and a zero total is skipped.
  if (!r.pct && r.bytes && r.total && *r.total > 0) r.pct = *r.bytes * 100 / *r.total;
  // A name or a total alone says nothing about progress, so such a payload yields no line.
  if (!r.pct && !r.bytes && r.phase.empty()) return std::nullopt;
  return r;
}

}  // namespace

std::span<const std::string_view> progress_event_names() { return kProgressEvents; }

ProgressLines::ProgressLines(std::FILE* out, std::function<Clock::time_point()> now) : out_(out), now_(std::move(now)) {}

// A full line reads "progress: m1 downloading 25% 1.0 MB of 4.0 MB, 500.0 kB/s"; parts without a
// value are left out.
std::optional<std::string> ProgressLines::line_for(std::string_view payload_json, std::optional<double> bytes_per_second) {
  auto r = read(payload_json);
  if (!r) return std::nullopt;
  std::string line = "progress:";
  if (!r->what.empty()) line += " " + r->what;
  if (!r->phase.empty()) line += " " + r->phase;
  if (r->pct) line += fmt::format(" {}%", *r->pct);
  if (r->bytes) {
    line += " " + size_text(static_cast<double>(*r->bytes));
    if (r->total && *r->total > 0) line += " of " + size_text(static_cast<double>(*r->total));
  }
  if (bytes_per_second && *bytes_per_second > 0) line += ", " + size_text(*bytes_per_second) + "/s";
  return line;
}

void ProgressLines::on_event(std::string_view, std::string_view payload_json) {
  auto r = read(payload_json);
  if (!r) return;
  // Taken before the clock is read, so that times are stored in order, and held through printing.
  std::lock_guard lock(mu_);
  const auto now = now_();
  // The first payload sets the baseline, so bytes already present are not counted as speed: 400 MB
  // at first and 410 MB two seconds later give 5 MB/s.
  if (!first_at_) {
    first_at_ = now;
    first_bytes_ = r->bytes.value_or(0);
  }
  // A new phase ("verifying", "done") is always told; within one phase, once a second.
  const bool new_phase = r->phase != last_phase_;
  // last_line_ moves only when a line is printed, so skipped events do not prolong the wait.
  if (!new_phase && last_line_ && now - *last_line_ < std::chrono::seconds(1)) return;
  std::optional<double> rate;
  const double elapsed = std::chrono::duration<double>(now - *first_at_).count();
  // A count below the baseline gets no rate, because the unsigned subtraction would wrap.
  if (r->bytes && elapsed > 0 && *r->bytes >= first_bytes_) rate = static_cast<double>(*r->bytes - first_bytes_) / elapsed;
  auto line = line_for(payload_json, rate);
  if (!line) return;
  last_line_ = now;
  last_phase_ = r->phase;
  std::fputs((*line + "\n").c_str(), out_);
  std::fflush(out_);
}

}  // namespace shell::cli
