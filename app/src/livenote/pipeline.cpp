/*
 * Places each jot of a meeting on a transcript turn, or marks it loose, and saves the result.
 * run_placing_ink reads the saved note, has persist_anchors_fail_forward compute, save and
 * announce the anchors, then sets the status and starts the summary. reanchor_if_stale shares the
 * computing and saving but returns errors to its caller and sends no events. Matching goes by
 * words first; the sidecar is asked when a jot is left loose. The outside steps go through one set
 * of hooks guarded by a mutex, and callers work on copies.
 */
#include "livenote/pipeline.h"

#include <mutex>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/value.h"
#include "json/writer.h"
#include "livenote/anchor.h"
#include "livenote/semantic_anchor.h"
#include "livenote/storage.h"
#include "livenote/transcript.h"
#include "log/log.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace livenote::pipeline {
namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kPipelineTarget = "quorvane::livenote::pipeline";

std::mutex hooks_mu;
// Callers hold hooks_mu. The set is built on first use, so it does not depend on the order in
// which globals are initialised.
Hooks& installed() {
  static Hooks h;
  return h;
}

std::expected<void, std::string> default_set_status(const fsys::path& meta_md, std::string_view status) {
  const fsys::path folder = meta_md.parent_path();
  // The lock has to stay a named variable, so that it lasts until set_meta_key has returned. The
  // leading :: in the next line matters: plain storage means livenote::storage here.
  auto lock = storage::lock_meta(folder);
  return ::storage::meetings::set_meta_key(folder, "status", status);
}

// The limit is 256 << 20, or 268,435,456 bytes. A failed read gives an empty string, so callers
// cannot tell a missing transcript from an empty one.
std::string read_transcript(const fsys::path& folder) {
  auto t = fs::read_file_bounded(folder / "transcript.md", 256 << 20);
  return t ? text::lossy_utf8(*t) : std::string();
}

// One loose anchor for each jot, with jot_idx equal to its position; turn_idx and span keep their
// defaults.
std::vector<types::LiveNoteAnchor> all_loose(std::size_t n) {
  std::vector<types::LiveNoteAnchor> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].jot_idx = i;
    out[i].loose = true;
  }
  return out;
}

// Builds the block anew, carrying over jots and ink_visible; the old anchors go, and with them any
// label set on them. anchor_version becomes 3 when the result is complete and otherwise stays
// unset, which marks a note whose semantic pass was skipped.
types::LiveNoteMeta with_anchors(const types::LiveNoteMeta& note, std::vector<types::LiveNoteAnchor> anchors,
                                 bool complete) {
  types::LiveNoteMeta m;
  m.jots = note.jots;
  m.anchors = std::move(anchors);
  m.ink_visible = note.ink_visible;
  if (complete) m.anchor_version = 3;
  return m;
}

std::expected<void, std::string> save(const Hooks& h, const fsys::path& folder, const types::LiveNoteMeta& m) {
  return h.save ? h.save(folder, m) : storage::write_live_note(folder, m);
}

}  // namespace

void set_hooks(Hooks h) {
  std::lock_guard g(hooks_mu);
  installed() = std::move(h);
}

Hooks hooks() {
  // The copy is made under the lock and used after it is released, so a hook may itself call
  // hooks() or set_hooks() without a deadlock.
  std::lock_guard g(hooks_mu);
  return installed();
}

std::expected<ComputedAnchors, std::string> compute_anchors(const fsys::path& folder, const types::LiveNoteMeta& note) {
  const Hooks h = hooks();
  const auto turns = transcript::parse_turns(read_transcript(folder));
  auto lexical = anchor::compute_lexical(note.jots, turns);
  bool complete = true;
  const bool any_loose = std::any_of(lexical.begin(), lexical.end(), [](const auto& a) { return a.loose; });
  // With every jot placed by words, neither the sidecar nor the model is looked up and the result
  // counts as complete.
  if (any_loose) {
    std::optional<fsys::path> mordane = h.find_mordane ? h.find_mordane() : std::nullopt;
    // A sidecar or model missing here is an ordinary state and gives no warning. The path is then
    // looked up once more, and the second answer is the one used; a warning is logged if it has
    // gone in between.
    if (!mordane || !h.embedding_model_installed || !h.embedding_model_installed()) {
      complete = false;
    } else if (auto again = h.find_mordane(); !again) {
      logging::warn(kPipelineTarget, "livenote::pipeline: REQ-615 semantic embedder unavailable — lexical-only result",
                    {{"error", "mordane binary not found (semantic_anchor)"}});
      complete = false;
    } else {
      // complete stays true even when jots are still loose afterwards: it says that the pass was
      // run, not that it found a place.
      lexical = semantic_anchor::anchor_loose_jots(note.jots, turns, lexical, *again);
    }
  }
  ComputedAnchors out;
  out.complete = complete;
  out.anchors.reserve(lexical.size());
  // Position i stands for jot i, so both passes have to return one result per jot, in jot order.
  for (std::size_t i = 0; i < lexical.size(); ++i) {
    types::LiveNoteAnchor a;
    a.jot_idx = i;
    if (lexical[i].loose) {
      a.loose = true;
    } else {
      a.turn_idx = lexical[i].turn_idx;
      a.span = std::pair<std::uint64_t, std::uint64_t>{lexical[i].span.first, lexical[i].span.second};
    }
    out.anchors.push_back(std::move(a));
  }
  return out;
}

// Returns nothing because the caller goes on either way. A failed computation or a failed first
// save falls back to loose anchors with the same jots; a failed second save is logged and ends the
// attempt.
void persist_anchors_fail_forward(const fsys::path& folder, std::string_view meeting_id, const types::LiveNoteMeta& note) {
  const Hooks h = hooks();
  auto computed = compute_anchors(folder, note);
  if (!computed) {
    logging::error(kPipelineTarget, "livenote::pipeline: anchor computation failed — falling back to all-Loose",
                   {{"meeting_id", meeting_id}, {"error", computed.error()}});
    computed = ComputedAnchors{all_loose(note.jots.size()), false};
  }
  auto block = with_anchors(note, computed->anchors, computed->complete);
  if (auto s = save(h, folder, block); !s) {
    logging::error(kPipelineTarget,
                   "livenote::pipeline: failed to persist computed anchors — retrying once with an all-Loose fallback "
                   "write (jots are never lost; only the ink layer can degrade)",
                   {{"meeting_id", meeting_id}, {"error", s.error()}});
    // block is replaced, not just saved differently, so the events sent below describe what
    // reached the disk.
    block = with_anchors(note, all_loose(note.jots.size()), false);
    if (auto again = save(h, folder, block); !again) {
      logging::error(kPipelineTarget,
                     "livenote::pipeline: all-Loose fallback write ALSO failed — leaving live_note.anchors stale/absent "
                     "on disk; live_note.jots remains intact",
                     {{"meeting_id", meeting_id}, {"error", again.error()}});
      // No events here, since the front end would be told of anchors that were not saved.
      return;
    }
  }
  emit_ink_placed_events(meeting_id, block.anchors);
}

std::expected<void, std::string> run_placing_ink(const std::string& meeting_id) {
  auto folder = ::storage::meetings::meeting_dir(meeting_id);
  if (!folder) return std::unexpected(fmt::format("run_placing_ink: {}", folder.error()));
  const Hooks h = hooks();
  // A note that cannot be read becomes an empty one and takes the zero-jot branch below.
  const types::LiveNoteMeta note = storage::read_live_note(*folder).value_or(types::LiveNoteMeta{});
  if (!note.jots.empty()) {
    persist_anchors_fail_forward(*folder, meeting_id, note);
  } else {
    logging::warn(kPipelineTarget, "livenote::pipeline::run_placing_ink: called with zero jots — advancing without anchoring",
                  {{"meeting_id", meeting_id}});
  }
  // The status moves before the summary is started. If the start hook is missing or fails, the
  // error is returned with the status already at summarizing.
  auto set = h.set_status ? h.set_status(*folder / "meta.md", "summarizing") : default_set_status(*folder / "meta.md", "summarizing");
  if (!set) return set;
  if (!h.start_summary) return std::unexpected(std::string("run_placing_ink: the summary run is not available in this build"));
  return h.start_summary(meeting_id);
}

// Despite its name it does not look at anchor_version: a note with jots and a transcript that is
// not blank is recomputed on every call. A missing note, no jots or a blank transcript return
// early, before anything is written.
std::expected<types::LiveNoteMeta, std::string> reanchor_if_stale(const std::string& meeting_id) {
  auto folder = ::storage::meetings::meeting_dir(meeting_id);
  if (!folder) return std::unexpected(fmt::format("livenote_reanchor: {}", folder.error()));
  auto note = storage::read_live_note(*folder);
  if (!note) return types::LiveNoteMeta{};
  if (note->jots.empty()) return *note;
  if (text::trim(read_transcript(*folder)).empty()) return *note;
  auto computed = compute_anchors(*folder, *note);
  if (!computed) return std::unexpected(computed.error());
  auto block = with_anchors(*note, std::move(computed->anchors), computed->complete);
  if (auto s = save(hooks(), *folder, block); !s) return std::unexpected(s.error());
  return block;
}

std::string ink_placed_payload(std::string_view meeting_id, const types::LiveNoteAnchor& a) {
  json::Value o = json::Value::object();
  o.set("meetingId", json::Value(meeting_id));
  o.set("jotIdx", json::Value(a.jot_idx));
  o.set("anchored", json::Value(!a.loose));
  // turnIdx and span are written as null for a loose jot, so the payload has the same five keys
  // either way.
  o.set("turnIdx", !a.loose && a.turn_idx ? json::Value(*a.turn_idx) : json::Value(nullptr));
  if (!a.loose && a.span) {
    json::Value span = json::Value::array();
    span.push(json::Value(a.span->first));
    span.push(json::Value(a.span->second));
    o.set("span", std::move(span));
  } else {
    o.set("span", json::Value(nullptr));
  }
  return json::write(o);
}

void emit_ink_placed_events(std::string_view meeting_id, const std::vector<types::LiveNoteAnchor>& anchors) {
  const Hooks h = hooks();
  // Calling an empty std::function throws, so an unset hook ends here with a warning.
  if (!h.emit) {
    logging::warn(kPipelineTarget,
                  "livenote::pipeline: APP_HANDLE not registered — ink-placed events not emitted (test environment or "
                  "startup race; anchors are still persisted to disk)",
                  {{"meeting_id", meeting_id}});
    return;
  }
  for (const auto& a : anchors) h.emit("livenote:ink-placed", ink_placed_payload(meeting_id, a));
}

}  // namespace livenote::pipeline
