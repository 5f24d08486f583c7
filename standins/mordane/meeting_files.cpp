/*
 * Keeps a meeting folder's state on disk: each step edits the front matter of meta.md, and the
 * summary and to-do files are built from transcript turns. summarize_meeting runs the whole path:
 * status, read transcript.md, parse turns, write both files, finish. Errors travel up as
 * std::expected strings until fail records them and turns them into an exit status. Nothing from
 * meta.md is cached, so date and cluster are read from disk at each use.
 */
#include "meeting_files.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "faults.h"
#include "front_matter.h"
#include "fs/fs.h"
#include "json/writer.h"
#include "text/text.h"

namespace mordane {

// meta_ is built from the member folder_, since the parameter has been moved from by then; this
// relies on folder_ being declared before meta_.
MeetingFiles::MeetingFiles(std::string id, std::filesystem::path folder)
    : id_(std::move(id)), folder_(std::move(folder)), meta_(folder_ / "meta.md") {}

void MeetingFiles::note(std::string_view what) const {
  std::fprintf(stderr, "mordane: %s: %.*s\n", id_.c_str(), static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
}

std::expected<void, std::string> MeetingFiles::status(std::string_view s, int progress) {
  step_wait();
  note(s);
  if (auto e = edit_meta(meta_, {{"status", fmt::format("status: {}\n", s)}, {"progress", fmt::format("progress: {}\n", progress)}});
      !e)
    return e;
  // Comes after the edit, so a run held here already shows this status in meta.md.
  maybe_hang(s);
  return {};
}

void MeetingFiles::progress(int progress) {
  // A failed progress edit is only noted, so it does not end the run.
  if (auto e = edit_meta(meta_, {{"progress", fmt::format("progress: {}\n", progress)}}); !e) note(e.error());
}

int MeetingFiles::fail(const std::string& raw) {
  // meta.md must stay UTF-8 for its readers, whatever bytes a path in the error held.
  const std::string message = text::lossy_utf8(raw);
  note("failed: " + message);
  // If even this edit fails, the error object is still printed and 1 returned.
  if (auto e = edit_meta(meta_, {{"status", "status: failed\n"}}, message); !e) note("could not record the failure: " + e.error());
  std::fputs((json::write(json::Value(json::Object{{"error", message}})) + "\n").c_str(), stdout);
  return 1;
}

std::expected<void, std::string> MeetingFiles::write_summary(const std::vector<TranscriptLine>& said) {
  if (auto e = fs::atomic_write(folder_ / "summary.md", summary_markdown(said), fs::FileMode::keep_or_default); !e) return std::unexpected("write summary.md: " + e.error());
  if (auto e = fs::atomic_write(folder_ / "todos.md", todos_markdown(id_, first_cluster(), said, meeting_date()), fs::FileMode::keep_or_default); !e)
    return std::unexpected("write todos.md: " + e.error());
  return {};
}

std::expected<void, std::string> MeetingFiles::finished() {
  step_wait();
  note("complete");
  if (auto e = edit_meta(meta_, {{"status", "status: complete\n"}, {"progress", "progress: 100\n"}}, std::nullopt, true); !e)
    return e;
  maybe_hang("complete");
  return {};
}

std::string MeetingFiles::meeting_date() const {
  auto text = fs::read_file(meta_);
  if (!text) return {};
  auto entry = front_matter_entry(*text, "date");
  if (!entry) return {};
  // Without a colon, find gives npos, and npos + 1 wraps to 0, so the whole entry is taken.
  std::string v = text::trim(std::string_view(*entry).substr(std::min(entry->size(), entry->find(':') + 1)));
  // The size check keeps a lone quote mark from counting as both opening and closing.
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

std::string MeetingFiles::first_cluster() const {
  auto text = fs::read_file(meta_);
  if (!text) return "unsorted";
  auto entry = front_matter_entry(*text, "clusters");
  if (!entry) return "unsorted";
  auto at = entry->find("- id:");
  if (at == std::string::npos) return "unsorted";
  auto end = entry->find('\n', at);
  // The 5 skips "- id:". With no newline after it, end is npos and the oversized length is clamped
  // to the end of the entry.
  auto id = text::trim(std::string_view(*entry).substr(at + 5, end - at - 5));
  return id.empty() ? "unsorted" : id;
}

std::vector<TranscriptLine> turn_lines(std::string_view transcript) {
  std::vector<TranscriptLine> out;
  while (!transcript.empty()) {
    auto nl = transcript.find('\n');
    std::string_view line = transcript.substr(0, nl);
    // npos needs its own case: npos + 1 would remove nothing and the loop would not end.
    transcript.remove_prefix(nl == std::string_view::npos ? transcript.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto close = line.find("] **");
    if (!line.starts_with("[") || close == std::string_view::npos) continue;
    const auto name_end = line.find("**: ", close + 4);
    if (name_end == std::string_view::npos) continue;
    // For "[00:01:05] **Ana**: hello", close is 9 and name_end 16, giving "00:01:05", "Ana" from
    // 13 and "hello" from 20.
    out.push_back({std::string(line.substr(1, close - 1)), std::string(line.substr(close + 4, name_end - close - 4)),
                   text::trim(line.substr(name_end + 4))});
  }
  return out;
}

int summarize_meeting(const std::string& id, const std::filesystem::path& folder) {
  MeetingFiles files(id, folder);
  auto r = [&]() -> std::expected<void, std::string> {
    if (auto s = files.status("summarizing", 80); !s) return s;
    auto transcript = fs::read_file(folder / "transcript.md");
    if (!transcript) return std::unexpected("read transcript.md: " + transcript.error());
    if (auto e = files.write_summary(turn_lines(*transcript)); !e) return e;
    // A summary a crash cut short: the footer that marks a finished one never came.
    if (std::getenv("MORDANE_STANDIN_SUMMARY_CUT"))
      if (auto e = fs::atomic_write(folder / "summary.md", "# Summary\n\n- cut sh", fs::FileMode::keep_or_default); !e) return std::unexpected("write summary.md: " + e.error());
    // Tests of the app's reconciliation have the child stop short of "complete".
    if (const char* left = std::getenv("MORDANE_STANDIN_SUMMARY_STATUS")) return files.status(left, 90);
    // Reached only after both files are written, so "complete" is not set ahead of them.
    return files.finished();
  }();
  return r ? 0 : files.fail(r.error());
}

}  // namespace mordane
