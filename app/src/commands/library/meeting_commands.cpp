/*
 * Answers library queries about meetings and deletes their folders, working from the files on disk
 * each time; nothing is kept between calls. Lookups by id go through the directory listing, and
 * each folder's metadata is read first because every result is built around it. Listings log and
 * skip a folder whose metadata cannot be read, so one broken meeting does not hide the others.
 * Deletion builds its path from the id instead, and so checks the id and the resolved path before
 * removing anything.
 */
#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "commands/library/meetings.h"
#include "commands/library/todos.h"
#include "log/log.h"
#include "memory/encode.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::meetings {

namespace fsys = std::filesystem;
namespace sm = storage::meetings;

namespace {

constexpr std::string_view kMeetingCommandsTarget = "quorvane::commands::meetings";

// Folds every read error into nullopt, so callers treat an unreadable file like one that does not
// exist.
std::optional<std::string> read_text(const fsys::path& p) {
  auto t = sm::read_text_file(p);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// Compares the id with listed ids and never joins it onto a path, so an id such as "../meetings/a"
// finds nothing even though that path would resolve to a real folder.
std::optional<fsys::path> find_dir(std::string_view id) {
  for (auto& d : sm::list_meeting_dirs())
    if (d.id == id) return std::move(d.path);
  return std::nullopt;
}

struct ArchiveSuggestion {
  std::uint64_t count = 0;
  std::uint64_t estimated_bytes = 0;
  std::vector<std::string> meeting_ids;
};

}  // namespace

}  // namespace commands::meetings

// Stands outside commands::meetings because a template can only be specialized in a namespace
// enclosing its own, and comes before emit_archive_suggestion, which needs it to serialize the
// struct.
template <>
struct json::Record<commands::meetings::ArchiveSuggestion> {
  using R = commands::meetings::ArchiveSuggestion;
  static constexpr std::string_view name = "ArchiveSuggestion";
  static constexpr auto fields = std::tuple{json::required("count", &R::count), json::required("estimated_bytes", &R::estimated_bytes),
                                            json::required("meeting_ids", &R::meeting_ids)};
};

namespace commands::meetings {

std::string canonicalize_target_error(const std::filesystem::path& path, const std::error_code& error) {
  return fmt::format("canonicalize {}: {}", path.string(), error.message());
}
std::string canonicalize_root_error(const std::filesystem::path& path, const std::error_code& error) {
  return fmt::format("canonicalize {}: {}", path.string(), error.message());
}

// The limit counts bytes of text, not characters, and the ellipsis comes on top of it, adding
// three bytes in UTF-8. Text of exactly max_bytes is returned whole.
std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[cut] is the first byte dropped, and it exists because the text is longer than max_bytes.
  // If it is a UTF-8 continuation byte, the cut would split a character, so it moves back to that
  // character's lead byte. With 199 ASCII bytes, then a two-byte "é" and more, a limit of 200
  // lands on the second byte of "é" and cut becomes 199.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

// An unknown id and unreadable metadata both give nullopt, without a log entry.
std::optional<types::MeetingStatus> get_meeting_status(std::string_view id) {
  auto dir = find_dir(id);
  if (!dir) return std::nullopt;
  auto meta = sm::read_meta(*dir);
  if (!meta) return std::nullopt;
  return meta->status;
}

std::expected<types::MeetingListEntry, std::string> summarize(const fsys::path& folder) {
  auto meta = sm::read_meta(folder);
  if (!meta) return std::unexpected(std::move(meta.error()));
  types::MeetingListEntry e;
  e.transcript_available = sm::transcript_is_available(folder);
  // A summary wins even for a failed meeting; the pipeline error is shown only when a failed
  // meeting has no readable summary.
  if (auto summary = read_text(folder / "summary.md")) {
    e.summary_excerpt = excerpt(text::trim(*summary), 200);
  } else if (meta->status == types::MeetingStatus::failed) {
    e.summary_excerpt = sm::read_pipeline_error(folder);
  }
  // Moved last because the status is still needed above.
  e.meta = std::move(*meta);
  return e;
}

std::vector<types::MeetingListEntry> list_meetings() {
  std::vector<types::MeetingListEntry> rows;
  std::vector<std::pair<std::string, std::size_t>> order;  // sorted instead of the rows themselves
  for (const auto& d : sm::list_meeting_dirs()) {
    auto e = summarize(d.path);
    if (!e) {
      logging::warn(kMeetingCommandsTarget, "skipping meeting with bad meta", {{"dir", d.path.string()}, {"error", e.error()}});
      continue;
    }
    // The index is taken before the push, so it names the row about to be added. Keys such as
    // "2026-01-02T10:00" compare correctly as text while dates and times are zero-padded. An empty
    // date gives "T10:00", and since 'T' is greater than any digit, that row comes first in the
    // descending order.
    order.emplace_back(e->meta.date + "T" + e->meta.start_time, rows.size());
    rows.push_back(std::move(*e));
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<types::MeetingListEntry> out;
  out.reserve(rows.size());
  // Each index occurs once in order, so no row is moved from twice.
  for (const auto& [key, i] : order) out.push_back(std::move(rows[i]));
  return out;
}

// Returns nullopt both for unreadable metadata, which is logged, and for a status outside the
// three accepted ones, which is not.
std::optional<types::MeetingCard> meeting_card_for_dir(const fsys::path& folder) {
  auto meta = sm::read_meta(folder);
  if (!meta) {
    logging::warn(kMeetingCommandsTarget, "list_meetings_for_galaxy: skipping meeting with bad meta",
                  {{"dir", folder.string()}, {"error", meta.error()}});
    return std::nullopt;
  }
  using S = types::MeetingStatus;
  if (meta->status != S::processed && meta->status != S::failed && meta->status != S::complete) return std::nullopt;
  types::MeetingCard c;
  c.meeting_id = meta->meeting_id;
  c.title = meta->title;
  c.start_date = meta->date;
  c.duration_seconds = meta->duration_seconds;
  c.status = meta->status;
  // The three cluster vectors run in parallel: the same index refers to the same cluster in each,
  // so they must be filled together.
  for (const auto& cl : meta->clusters) {
    c.cluster_ids.push_back(cl.id);
    c.cluster_labels.push_back(cl.name);
    c.cluster_colors.push_back(cl.color);
  }
  // Six speakers give four names followed by "+ 2 more"; four or fewer give names alone.
  for (std::size_t i = 0; i < meta->speakers.size() && i < 4; ++i) c.attendees.push_back(meta->speakers[i].display_name);
  if (meta->speakers.size() > 4) c.attendees.push_back(fmt::format("+ {} more", meta->speakers.size() - 4));
  if (auto summary = read_text(folder / "summary.md")) c.summary_excerpt = excerpt(text::trim_start(*summary), 140);
  return c;
}

std::vector<types::MeetingCard> list_meetings_for_galaxy_impl() {
  std::vector<types::MeetingCard> cards;
  for (const auto& d : sm::list_meeting_dirs())
    if (auto c = meeting_card_for_dir(d.path)) cards.push_back(std::move(*c));
  // Only the date is compared, so meetings of the same day keep their listing order.
  std::stable_sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a.start_date > b.start_date; });
  return cards;
}

// Only a missing folder or unreadable metadata makes this fail; an absent transcript, summary or
// audio file leaves its field empty.
std::optional<types::MeetingDetail> get_meeting(std::string_view id) {
  auto dir = find_dir(id);
  if (!dir) {
    logging::warn(kMeetingCommandsTarget, "get_meeting: no meeting dir matches id", {{"id", id}});
    return std::nullopt;
  }
  auto meta = sm::read_meta(*dir);
  if (!meta) {
    logging::warn(kMeetingCommandsTarget, "get_meeting: meta read failed", {{"id", id}, {"error", meta.error()}});
    return std::nullopt;
  }
  types::MeetingDetail d;
  d.transcript_markdown = read_text(*dir / "transcript.md");
  d.summary_markdown = read_text(*dir / "summary.md");
  if (auto audio = sm::find_audio_path(*dir)) d.audio_path = text::lossy_utf8(audio->string());
  d.pipeline_error = sm::read_pipeline_error(*dir);
  d.voice_marks = sm::read_voice_marks(*dir);
  // Runs before meta is moved into the result, since the to-do rows take their title, date and
  // cluster names from it.
  for (const auto& row : todos::read_meeting_todos(*dir, meta->title, meta->date, meta->clusters))
    d.todos.push_back(json::to_value(row));
  d.meta = std::move(*meta);
  return d;
}

std::expected<void, std::string> delete_meeting_dir(const fsys::path& root, std::string_view id) {
  using R = std::expected<void, std::string>;
  // Keeps the id to a single path component, so joining it to the root cannot climb out or descend
  // further. An embedded NUL would end the path early when it reaches the system.
  const bool bad = id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
                   id.find('\\') != std::string_view::npos || id.find('\0') != std::string_view::npos;
  if (bad) return R(std::unexpect, fmt::format("invalid meeting id: {}", id));
  const fsys::path target = root / fsys::path(std::string(id));
  std::error_code ec;
  // status follows links, so a link to a directory passes here and is judged by where it resolves
  // below.
  const fsys::file_status st = fsys::status(target, ec);
  if (ec || !fsys::exists(st)) return R(std::unexpect, fmt::format("meeting not found: {}", id));
  if (!fsys::is_directory(st)) return R(std::unexpect, fmt::format("meeting path is not a directory: {}", target.string()));
  const fsys::path canon = fsys::canonical(target, ec);
  if (ec) return R(std::unexpect, canonicalize_target_error(target, ec));
  const fsys::path canon_root = fsys::canonical(root, ec);
  if (ec) return R(std::unexpect, canonicalize_root_error(root, ec));
  // Component by component: "meetings2" is not inside "meetings".
  auto [r_end, t_end] = std::mismatch(canon_root.begin(), canon_root.end(), canon.begin(), canon.end());
  // The root must be used up completely for the target to lie under it. For /r/meetings against
  // /r/outside the mismatch stops at "meetings", so r_end is not the end.
  if (r_end != canon_root.end())
    return R(std::unexpect, fmt::format("refusing to delete {}: resolved outside meetings root {}", canon.string(),
                                        canon_root.string()));
  if (t_end == canon.end())
    return R(std::unexpect, fmt::format("refusing to delete meetings root itself: {}", canon_root.string()));
  // Only a folder holding meta.md counts as a meeting. Passing ec makes a failed lookup yield
  // false instead of throwing, so it also ends in refusal.
  if (!fsys::is_regular_file(canon / "meta.md", ec))
    return R(std::unexpect, fmt::format("refusing to delete {}: no meta.md (not a meeting dir)", canon.string()));
  logging::warn(kMeetingCommandsTarget, "delete_meeting: removing", {{"id", id}, {"dir", canon.string()}});
  // remove_all does not follow links inside the folder: it removes the links themselves.
  fsys::remove_all(canon, ec);
  // An error here may leave the folder partly removed.
  if (ec) return R(std::unexpect, fmt::format("failed to remove {}: {}", canon.string(), ec.message()));
  return {};
}

// The folder goes first and memory second, so a failed folder removal leaves memory untouched,
// while an error from the memory step is returned with the folder already gone.
std::expected<void, std::string> delete_meeting(std::string_view id) {
  if (auto r = delete_meeting_dir(sm::meeting_root(), id); !r) return r;
  // The folder is gone for good (no trash is kept), so the memory forgets the meeting too: a
  // page and sentences of a meeting that no longer exists would go on answering for it.
  if (auto f = memory::hippocampus::forget_meeting(std::string(id)); !f) {
    logging::warn(kMeetingCommandsTarget, "delete_meeting: memory still holds the meeting", {{"id", id}, {"error", f.error().message}});
    return std::unexpected(fmt::format("meeting deleted, but the memory still holds it: {}", f.error().message));
  }
  return {};
}

// The event is sent only when this call did the warming; a meeting that was already hot returns
// success silently.
std::expected<storage::cold_tier::WarmupOutcome, std::string> warmup_meeting(const shell::AppHandle& app, std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("warmup_meeting: id must not be empty"));
  auto r = storage::cold_tier::warmup_meeting(id);
  if (!r) return std::unexpected(fmt::format("warmup_meeting({}): {}", id, r.error()));
  if (!r->already_hot) app.emit("quorvane://meeting-warmed", std::string(id));
  return r;
}

void emit_archive_suggestion(const shell::AppHandle& app) {
  // Taken once so that every meeting is classified against the same instant.
  const auto now = std::chrono::system_clock::now();
  ArchiveSuggestion s;
  for (const auto& d : sm::list_meeting_dirs()) {
    // Ids end up in the emitted text payload, so those that are not valid UTF-8 are left out and
    // not counted.
    if (!text::valid_utf8(d.id)) continue;
    auto tier = storage::cold_tier::classify_meeting(d.id, now);
    if (tier && *tier == storage::cold_tier::StorageTier::cold) s.meeting_ids.push_back(d.id);
  }
  // With no cold meetings no event is sent at all, so a listener never receives a count of zero.
  if (s.meeting_ids.empty()) return;
  s.count = s.meeting_ids.size();
  s.estimated_bytes = storage::cold_tier::archive_eligible_bytes();
  app.emit("quorvane://archive-suggestion", s);
}

}  // namespace commands::meetings
