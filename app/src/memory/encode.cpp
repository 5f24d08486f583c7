#include "memory/encode.h"

#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "runtime/thread_set.h"
#include "memory/brain_schema.h"
#include "memory/consolidation.h"
#include "memory/encode_journal.h"
#include "memory/encode_pages.h"
#include "memory/engram_text.h"
#include "memory/extract.h"
#include "memory/frontmatter.h"
#include "memory/fsutil.h"
#include "memory/git.h"
#include "memory/merge.h"
#include "memory/names.h"
#include "memory/projection.h"
#include "memory/sentence_index.h"
#include "memory/storage.h"
#include "runtime/pool.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "text/text.h"
#include "types/meeting_meta.h"
#include "yaml/quote.h"

namespace memory::hippocampus {

namespace {

namespace fsys = std::filesystem;
using encode_pages::apply_updates;
using encode_pages::kEncodeTarget;
using encode_pages::meeting_id_line;
using encode_pages::meeting_page;
using encode_pages::meta_hash_line;
using encode_pages::new_page_budget;
using encode_pages::NewPageBudget;
using encode_pages::PageDefaults;
using encode_pages::UpdateStep;
using encode_pages::write_entity_stubs;

std::vector<types::SpeakerMeta> speakers_of(const json::Value& fm) {
  std::vector<types::SpeakerMeta> out;
  const json::Value* list = fm.find("speakers");
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->as_array()) {
    types::SpeakerMeta s;
    const std::string* name = string_member(e, "display_name");
    s.name = name ? *name : "Unknown";
    s.slug = slugify(s.name);
    if (const std::string* id = string_member(e, "id")) s.speaker_id = *id;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<types::ClusterMeta> clusters_of(const json::Value& fm) {
  std::vector<types::ClusterMeta> out;
  const json::Value* list = fm.find("clusters");
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->as_array()) {
    types::ClusterMeta c;
    if (const std::string* id = string_member(e, "id"))
      c.id = *id;
    else if (e.is_string())
      c.id = e.as_string();
    if (c.id.empty()) continue;
    const std::string* name = string_member(e, "name");
    c.name = name ? *name : c.id;
    const std::string* color = string_member(e, "color");
    c.color = color ? *color : "#888888";
    out.push_back(std::move(c));
  }
  return out;
}

// summary.md as the meeting's summary text: its front matter, its title heading and the
// summariser's closing italic line taken off, the rest (its bullets) as written.
std::string summary_text(std::string_view summary_md) {
  if (!::text::valid_utf8(summary_md)) return {};
  std::vector<std::string> lines;
  const std::string body = strip_frontmatter(summary_md);
  std::size_t pos = 0;
  while (pos <= body.size()) {
    const std::size_t nl = std::min(body.find('\n', pos), body.size());
    lines.push_back(::text::trim(std::string_view(body).substr(pos, nl - pos)));
    pos = nl + 1;
  }
  std::size_t first = 0, last = lines.size();
  while (first < last && lines[first].empty()) ++first;
  if (first < last && lines[first].starts_with("# ")) ++first;
  while (first < last && lines[last - 1].empty()) --last;
  while (first < last && lines[last - 1].size() > 2 && lines[last - 1].starts_with("_") && lines[last - 1].ends_with("_")) {
    --last;
    while (first < last && lines[last - 1].empty()) --last;
  }
  std::string out;
  for (std::size_t i = first; i < last; ++i) out += (i > first ? "\n" : "") + lines[i];
  return ::text::trim(out);
}

}  // namespace

// The meeting pages (relative to the root) that carry this meeting's id, whatever their names.
std::expected<std::vector<std::string>, std::string> pages_of_meeting(const fsys::path& root, const std::string& meeting_id) {
  std::vector<std::string> out;
  const fsys::path dir = root / "meeting";
  std::error_code ec;
  if (!fsys::is_directory(dir, ec)) return out;
  auto entries = fsutil::read_dir(dir);
  if (!entries) return std::unexpected(fmt::format("force_reencode: read meeting dir: {}", entries.error()));
  const std::string marker = meeting_id_line(meeting_id);
  for (const auto& path : *entries) {
    if (path.extension() != ".md") continue;
    auto text = fsutil::read_page_text(root, path);
    // Whole-line match: "m1" must not take the pages of "m10".
    if (text && text->find("\n" + marker + "\n") != std::string::npos) out.push_back("meeting/" + path.filename().string());
  }
  return out;
}

std::string meta_hash(std::string_view meta_bytes, std::string_view summary_bytes) {
  return sha256_hex_of_parts({meta_bytes, summary_bytes});
}

namespace {

// ---- one encoding, step by step ----

// How an encoding failed: what its caller is told, and the detail of the FAIL entry log.md keeps
// of it. A failure while the pages are written has no entry (the journal takes the pages back); a
// failed commit has its own. The details are the log's own words, which can differ from the
// caller's.
struct EncodeFailure {
  MemoryError error;
  std::optional<std::string> log_detail;
};
template <class T>
using Step = std::expected<T, EncodeFailure>;

std::unexpected<EncodeFailure> failed(MemoryFailure kind, std::string error,
                                      std::optional<std::string> log_detail = std::nullopt) {
  return std::unexpected(EncodeFailure{{kind, std::move(error)}, std::move(log_detail)});
}
// A failure that log.md holds in the words its caller is told.
std::unexpected<EncodeFailure> failed_as_logged(MemoryFailure kind, std::string cause) {
  std::string detail = cause;
  return failed(kind, std::move(cause), std::move(detail));
}

// What meta.md and summary.md say of a meeting, and the page it is encoded into.
struct MeetingSource {
  fsys::path folder;
  std::string summary_bytes;
  std::string hash;  // of meta.md and summary.md together: an unchanged meeting is not encoded again
  json::Value fm;
  std::string title, date;
  std::uint64_t duration = 0;
  std::string page_name;  // the file under meeting/
  std::string page_rel() const { return "meeting/" + page_name; }
  fsys::path page_path(const fsys::path& root) const { return root / "meeting" / page_name; }
};

Step<MeetingSource> read_meeting(const std::string& meeting_id) {
  MeetingSource m;
  auto folder = meeting_dir_for(meeting_id);
  if (!folder) return failed_as_logged(MemoryFailure::NotFound, folder.error());
  m.folder = std::move(*folder);
  auto meta_bytes = ::fs::read_file(m.folder / "meta.md");
  if (!meta_bytes)
    return failed_as_logged(MemoryFailure::StoreUnreadable,
                            fmt::format("encode_meeting: read meta.md for {}: {}", meeting_id, meta_bytes.error()));
  m.summary_bytes = ::fs::read_file(m.folder / "summary.md").value_or(std::string());
  m.hash = meta_hash(*meta_bytes, m.summary_bytes);

  auto split = storage::parse_frontmatter_and_body(::text::lossy_utf8(*meta_bytes));
  if (!split) return failed_as_logged(MemoryFailure::StoreUnreadable, split.error());
  auto fm = parse_frontmatter_yaml(split->first);
  if (!fm) return failed_as_logged(MemoryFailure::StoreUnreadable, fmt::format("meta.md yaml: {}", fm.error()));
  m.fm = std::move(*fm);

  const std::string* title_p = string_member(m.fm, "title");
  const std::string* date_p = string_member(m.fm, "date");
  m.title = title_p ? *title_p : "Untitled";
  m.date = date_p ? *date_p : "0000-00-00";
  if (const json::Value* d = m.fm.find("duration_seconds")) {
    if (d->kind() == json::Kind::UInt) m.duration = d->as_uint();
  }
  m.page_name = engram_filename_for_meeting(m.date, m.title);
  return m;
}

// True when the meeting's page already carries the meeting's hash: nothing changed since.
bool already_encoded(const fsys::path& root, const std::string& meeting_id, const MeetingSource& m) {
  auto existing = fsutil::read_page_text(root, m.page_path(root));
  if (!existing || existing->find(meta_hash_line(m.hash)) == std::string::npos) return false;
  logging::debug(kEncodeTarget, "encode_meeting: no-op (§14.7)", {{"meeting_id", meeting_id}, {"meta_hash", m.hash}});
  return true;
}

// The transcript, or empty when there is nothing to make pages of: none, not UTF-8, or nothing
// spoken in it (a silent recording's heading alone). `written` tells the last apart: a
// transcript that is there and says nothing.
std::string meeting_transcript(const fsys::path& folder, const std::string& meeting_id, bool& written) {
  std::string transcript;
  written = false;
  if (auto t = ::fs::read_file(folder / "transcript.md"); !t) {
    logging::warn(kEncodeTarget, "encode_meeting: transcript.md missing", {{"meeting_id", meeting_id}, {"error", t.error()}});
  } else if (!::text::valid_utf8(*t)) {
    // The same line as a missing one: the encoding goes on without it either way, and the
    // error says which it was.
    logging::warn(kEncodeTarget, "encode_meeting: transcript.md missing",
                  {{"meeting_id", meeting_id}, {"error", "stream did not contain valid UTF-8"}});
  } else {
    transcript = std::move(*t);
  }
  written = !transcript.empty();
  if (!::text::trim(transcript).empty() && raptor::sentence_chunk(transcript, meeting_id, 0).empty()) transcript.clear();
  return transcript;
}

// A meeting whose processing finished, with a transcript in which nobody spoke: there is
// nothing to wait for, so it is no failure to retry at every launch.
bool finished_without_speech(const MeetingSource& m, bool transcript_written, const std::string& transcript) {
  if (!transcript_written || !transcript.empty()) return false;
  const std::string* status = string_member(m.fm, "status");
  if (!status) return false;
  auto s = ::types::parse_status(*status);
  return s && (*s == ::types::MeetingStatus::processed || *s == ::types::MeetingStatus::complete);
}

// What the memory keeps of a meeting in which nobody spoke: its page, saying so.
extract::EngramUpdates no_speech_updates() {
  extract::EngramUpdates u;
  u.meeting_engram.frontmatter = json::Value::object();
  u.meeting_engram.body = std::string(kNoSpeechBody);
  return u;
}

// The stored person and topic pages the meeting names, as the model is to see them (empty for
// one not there yet).
std::map<std::string, std::string> stored_pages(const fsys::path& root, const extract::MeetingMeta& meeting) {
  std::map<std::string, std::string> existing;
  auto read_existing = [&](const std::string& rel) {
    // Keys come from meta.md: only store page paths are read.
    std::string text;
    if (check_page_path(rel))
      if (auto t = fsutil::read_page_text(root, root / rel)) text = std::move(*t);
    existing[rel] = std::move(text);
  };
  for (const auto& s : meeting.speakers) read_existing("person/" + s.slug + ".md");
  for (const auto& c : meeting.clusters) read_existing("topic/" + c.id + ".md");
  return existing;
}

Step<extract::SubprocessLlmClient> engine_client(const std::string& meeting_id) {
  auto client = extract::SubprocessLlmClient::create();
  if (client) return std::move(*client);
  const std::string err = client.error().display();
  logging::error(kEncodeTarget, "encode_meeting: LLM client init failed", {{"meeting_id", meeting_id}, {"error", err}});
  return failed(MemoryFailure::EngineUnavailable, fmt::format("encode_meeting: LLM client init failed: {}", err),
                "SubprocessLlmClient: " + err);
}

Step<extract::EngramUpdates> extract_updates(const std::string& transcript, const extract::MeetingMeta& meeting,
                                             const std::map<std::string, std::string>& existing,
                                             const extract::LlmClient& client) {
  auto updates = extract::extract_engram_updates(transcript, meeting, existing, client);
  if (updates) return std::move(*updates);
  const std::string& meeting_id = meeting.meeting_id;
  if (updates.error().kind == extract::ExtractError::Kind::EmptyTranscript) {
    logging::warn(kEncodeTarget, "encode_meeting: transcript empty; will retry on next pipeline-complete",
                  {{"meeting_id", meeting_id}});
    return failed(MemoryFailure::TranscriptNotReady,
                  fmt::format("encode_meeting {}: transcript empty — retry on next pipeline-complete", meeting_id),
                  "EmptyTranscript — transcript.md not ready");
  }
  const std::string err = updates.error().display();
  logging::error(kEncodeTarget, "encode_meeting: extraction failed; no commit made", {{"meeting_id", meeting_id}, {"error", err}});
  return failed(MemoryFailure::EngineFailed, fmt::format("encode_meeting: extraction failed for {}: {}", meeting_id, err),
                "extract_engram_updates: " + err);
}

// One encoding's pages on their way into the store: every page is noted in the journal before it
// is written, so an encoding stopped part-way is taken back.
struct PageWrites {
  const fsys::path& root;
  const std::string& meeting_id;
  const MeetingSource& source;
  const extract::MeetingMeta& meeting;
  const std::string& transcript;
  const extract::EngramUpdates& updates;
  EncodeJournal& journal;
  NewPageBudget& budget;
  EncodeResult& result;
  std::vector<std::string> date_warnings;
};

// A forced encoding replaces the meeting's pages; noted first, so a failure from here on puts
// them back as they were.
Step<void> remove_meeting_pages(PageWrites& w) {
  auto old_pages = pages_of_meeting(w.root, w.meeting_id);
  if (!old_pages) return failed(MemoryFailure::StoreUnreadable, old_pages.error());
  for (const auto& rel : *old_pages) {
    if (rel == w.source.page_rel()) continue;  // written over next
    w.journal.note(rel);
    std::error_code rm;
    bool removed = false;
    {
      const git::TreeWrite removing;
      removed = fsys::remove(w.root / rel, rm);
    }
    if (removed)
      logging::warn(kEncodeTarget, "force_reencode_meeting: deleted existing engram", {{"path", (w.root / rel).string()}});
    else
      logging::warn(kEncodeTarget, "force_reencode_meeting: failed to delete engram",
                    {{"path", (w.root / rel).string()}, {"error", rm ? rm.message() : std::string("not found")}});
  }
  return {};
}

Step<void> write_meeting_page(PageWrites& w) {
  const std::string* excerpt = string_member(w.updates.meeting_engram.frontmatter, "summary_excerpt");
  const std::string page = meeting_page(w.meeting_id, w.source.title, w.source.date, w.source.duration, w.meeting.speakers,
                                        w.meeting.clusters, excerpt ? *excerpt : std::string(), w.source.hash,
                                        strip_frontmatter(w.updates.meeting_engram.body));
  std::error_code ec;
  fsys::create_directories(w.root / "meeting", ec);
  if (ec) return failed(MemoryFailure::StoreWriteFailed, fmt::format("encode_meeting: create meeting dir: {}", ec.message()));
  w.journal.note(w.source.page_rel());
  if (auto r = storage::atomic_write(w.source.page_path(w.root), page); !r)
    return failed(MemoryFailure::StoreWriteFailed, fmt::format("encode_meeting: write meeting engram: {}", r.error()));
  w.result.files_written.push_back(w.source.page_rel());
  return {};
}

// The person and topic pages the model's updates touch, with their sentences in brain.db when
// it opens.
Step<void> write_person_and_topic_pages(PageWrites& w) {
  std::error_code ec;
  fsys::create_directories(w.root / "person", ec);
  if (ec) return failed(MemoryFailure::StoreWriteFailed, fmt::format("encode_meeting: create person dir: {}", ec.message()));
  std::optional<sqlite::Db> db;
  {
    std::error_code ignored;
    fsys::create_directories(storage::app_support_dir(), ignored);
    if (auto opened = storage::open_brain_db(storage::brain_db_path())) {
      db = std::move(*opened);
      apply_brain_db_schema(*db);
    }
  }
  sqlite::Db* dbp = db ? &*db : nullptr;
  const PageDefaults defaults{w.meeting_id, w.source.date, &w.meeting.speakers, &w.meeting.clusters};
  auto apply = [&](const std::vector<extract::EngramUpdate>& updates, const UpdateStep& step) {
    return apply_updates(w.root, updates, step, w.meeting_id, w.source.title, w.source.date, w.transcript, dbp, defaults,
                         w.result.files_written, w.date_warnings, w.budget, w.journal);
  };
  if (auto r = apply(w.updates.person_updates, {"person", EngramKind::Person, "write person",
                                                "encode_meeting: emitted proposals for existing engram", true});
      !r)
    return failed(MemoryFailure::StoreWriteFailed, r.error());
  fsys::create_directories(w.root / "topic", ec);
  if (ec) return failed(MemoryFailure::StoreWriteFailed, fmt::format("encode_meeting: create topic dir: {}", ec.message()));
  if (auto r = apply(w.updates.topic_updates, {"topic", EngramKind::Topic, "write topic",
                                               "encode_meeting: emitted proposals for existing topic engram", false});
      !r)
    return failed(MemoryFailure::StoreWriteFailed, r.error());
  return {};
}

// The commit of what the encoding wrote, with its PASS entry in log.md; a commit that fails takes
// back the pages and the entry.
Step<std::optional<std::string>> commit_pages(PageWrites& w) {
  std::lock_guard git_lock(git::GIT_MUTEX);
  auto repo = git::init_if_absent(w.root);
  if (!repo) return failed(MemoryFailure::StoreWriteFailed, repo.error());
  const std::string message =
      fmt::format("encode: {} ({} {})\n\ntouched: {} person, {} topic, 1 meeting\nwarnings: {}", w.meeting_id,
                  w.source.date, w.source.title, w.updates.person_updates.size(), w.updates.topic_updates.size(),
                  w.updates.warnings.size());
  recover_stopped_encodes(w.root);  // what an encoding stopped part-way left is not ours to commit
  // The PASS entry goes into the commit it reports, so the work tree is clean after it; a commit
  // that fails takes the entry back (and only it: earlier lines stay).
  std::string joined;
  for (const auto& f : w.result.files_written) joined += (joined.empty() ? "" : " ") + f;
  std::error_code size_ec;
  const auto log_size = fsys::file_size(w.root / "log.md", size_ec);
  if (auto a = append_log_line(w.root, log_entry(w.meeting_id, "PASS", joined)); !a)
    logging::warn(kEncodeTarget, "encode_meeting: PASS line not appended to log.md", {{"meeting_id", w.meeting_id}, {"error", a.error()}});
  auto commit = git::commit_with_message(*repo, message);
  if (!commit) {
    // Only what this encoding wrote goes back to HEAD (new pages go); other writers' files stay.
    w.journal.roll_back();
    if (!size_ec) fsys::resize_file(w.root / "log.md", log_size, size_ec);
    return failed(MemoryFailure::StoreWriteFailed, fmt::format("encode_meeting git commit failed: {}", commit.error()),
                  "git commit error: " + commit.error());
  }
  w.journal.committed();
  return std::move(*commit);
}

// After the commit: the extraction's warnings, the entity stubs when asked for, and what the
// meeting's new-page limits left out.
void after_commit(PageWrites& w, const extract::LlmClient* client) {
  EncodeResult& result = w.result;
  result.warnings = w.updates.warnings;
  result.warnings.insert(result.warnings.end(), w.date_warnings.begin(), w.date_warnings.end());
  if (client && !w.transcript.empty() && ::storage::user_config::load().entity_extraction)
    write_entity_stubs(w.root, *client, w.transcript, w.meeting_id, w.source.title, w.source.date, w.meeting.speakers,
                       result, w.budget, w.journal);
  const NewPageBudget& budget = w.budget;
  if (budget.person_dropped + budget.topic_dropped > 0) {
    logging::warn(kEncodeTarget, "encode_meeting: new pages past the meeting's limit dropped",
                  {{"meeting_id", w.meeting_id}, {"person_dropped", budget.person_dropped},
                   {"topic_dropped", budget.topic_dropped}, {"person_limit", budget.person_limit},
                   {"topic_limit", budget.topic_limit}});
    result.warnings.push_back(fmt::format(
        "encode_meeting: {} new person and {} new topic page(s) past the limits of {} and {} were not written",
        budget.person_dropped, budget.topic_dropped, budget.person_limit, budget.topic_limit));
  }
}

// The pages written, committed and reported, one encoding at a time.
Step<void> write_and_commit(const fsys::path& root, const std::string& meeting_id, bool force, const MeetingSource& source,
                            const extract::MeetingMeta& meeting, const std::string& transcript,
                            const extract::EngramUpdates& updates, const extract::LlmClient* client, EncodeResult& result) {
  std::unique_lock encode_lock(ENCODE_MUTEX);
  // Declared under the lock: a failure takes the pages back before the next encoding starts.
  EncodeJournal journal(root);
  NewPageBudget budget = new_page_budget();
  PageWrites w{root, meeting_id, source, meeting, transcript, updates, journal, budget, result, {}};
  if (force)
    if (auto r = remove_meeting_pages(w); !r) return r;
  if (auto r = write_meeting_page(w); !r) return r;
  if (auto r = write_person_and_topic_pages(w); !r) return r;
  if (auto index = build_index_md(root)) {
    journal.note("index.md");
    (void)storage::atomic_write(root / "index.md", *index);
  }
  auto commit = commit_pages(w);
  if (!commit) return std::unexpected(std::move(commit.error()));
  result.commit_oid = std::move(*commit);
  after_commit(w, client);
  return {};
}

}  // namespace

MemoryResult<EncodeResult> HippocampusFs::encode_meeting_impl(std::string_view id_view, bool force) const {
  const std::string meeting_id(id_view);
  auto checked_root = storage::checked_memory_root();
  if (!checked_root) return memory_error(MemoryFailure::StoreUnreadable, checked_root.error());
  const fsys::path root = *checked_root;
  auto encoded = [&]() -> Step<EncodeResult> {
    auto source = read_meeting(meeting_id);
    if (!source) return std::unexpected(std::move(source.error()));
    EncodeResult result;
    result.meeting_id = meeting_id;
    if (!force && already_encoded(root, meeting_id, *source)) {
      result.was_no_op = true;
      return result;
    }
    bool transcript_written = false;
    const std::string transcript = meeting_transcript(source->folder, meeting_id, transcript_written);
    const extract::MeetingMeta meeting{meeting_id,
                                       source->title,
                                       source->date,
                                       source->duration,
                                       speakers_of(source->fm),
                                       clusters_of(source->fm),
                                       summary_text(source->summary_bytes)};
    if (finished_without_speech(*source, transcript_written, transcript)) {
      // The page says nothing was heard, and carries the meeting's hash: the next trigger or
      // launch finds it encoded. No engine is asked about nothing.
      logging::info(kEncodeTarget, "encode_meeting: no speech heard; meeting page only", {{"meeting_id", meeting_id}});
      if (auto w = write_and_commit(root, meeting_id, force, *source, meeting, transcript, no_speech_updates(), nullptr, result);
          !w)
        return std::unexpected(std::move(w.error()));
    } else {
      const auto existing = stored_pages(root, meeting);
      auto client = engine_client(meeting_id);
      if (!client) return std::unexpected(std::move(client.error()));
      auto updates = extract_updates(transcript, meeting, existing, *client);
      if (!updates) return std::unexpected(std::move(updates.error()));
      result.llm_tokens = updates->total_tokens;
      if (auto w = write_and_commit(root, meeting_id, force, *source, meeting, transcript, *updates, &*client, result); !w)
        return std::unexpected(std::move(w.error()));
    }
    // The sentences go into brain.db once the pages are committed; a failure there is mended by
    // a rebuild and fails nothing.
    if (auto ix = index_meeting_in_brain_db(meeting_id, transcript, static_cast<double>(source->duration)); !ix) {
      logging::warn(kEncodeTarget, "encode_meeting: brain.db indexing failed (recoverable — run rebuild_brain_db)",
                    {{"meeting_id", meeting_id}, {"error", ix.error().message}});
      (void)append_log_line(root, log_entry(meeting_id, "WARN_BRAINDB", ix.error().message));
    }
    return result;
  }();
  // The one failure path: the caller is told, and log.md keeps the failure's entry.
  if (!encoded && encoded.error().log_detail) (void)log_encode_failure(root, meeting_id, *encoded.error().log_detail);
  // Whatever log.md gained and no page commit took (the START of a no-op, a failure, a
  // WARN_BRAINDB) goes into the history now, under its own name: the tree is left clean.
  const char* outcome = !encoded ? "FAIL" : encoded->was_no_op ? "no-op" : "after encode";
  if (auto l = commit_log_lines(root, fmt::format("log: {} {}", meeting_id, outcome)); !l)
    logging::warn(kEncodeTarget, "encode_meeting: log.md not committed", {{"meeting_id", meeting_id}, {"error", l.error()}});
  if (!encoded) return std::unexpected(std::move(encoded.error().error));
  return std::move(*encoded);
}

MemoryResult<std::vector<std::string>> forget_meeting(const std::string& meeting_id) {
  if (auto ok = ::storage::meetings::check_meeting_id(meeting_id); !ok) return memory_error(MemoryFailure::BadInput, ok.error());
  auto checked_root = storage::checked_memory_root();
  if (!checked_root) return memory_error(MemoryFailure::StoreUnreadable, checked_root.error());
  const fsys::path root = *checked_root;
  std::vector<std::string> removed;
  {
    // No encoding writes pages meanwhile, so the commit holds this change alone.
    std::lock_guard encode_lock(ENCODE_MUTEX);
    auto pages = pages_of_meeting(root, meeting_id);
    if (!pages) return memory_error(MemoryFailure::StoreUnreadable, "forget_meeting: " + pages.error());
    if (!pages->empty()) {
      std::lock_guard git_lock(git::GIT_MUTEX);
      auto repo = git::init_if_absent(root);
      if (!repo) return memory_error(MemoryFailure::StoreWriteFailed, "forget_meeting: " + repo.error());
      for (const auto& rel : *pages) {
        std::error_code ec;
        {
          const git::TreeWrite removing;
          fsys::remove(root / rel, ec);
        }
        if (ec) {
          git::reset_hard_head(*repo, removed);
          return memory_error(MemoryFailure::StoreWriteFailed, fmt::format("forget_meeting: remove {}: {}", rel, ec.message()));
        }
        removed.push_back(rel);
      }
      std::vector<std::string> paths = removed;
      if (auto index = build_index_md(root)) {
        if (storage::atomic_write(root / "index.md", *index)) paths.push_back("index.md");
      }
      std::string joined;
      for (const auto& f : removed) joined += (joined.empty() ? "" : " ") + f;
      if (append_log_line(root, log_entry(meeting_id, "FORGET", joined))) paths.push_back("log.md");
      auto c = git::commit_paths(*repo, paths, fmt::format("forget: {}\n\nremoved: {}", meeting_id, joined));
      if (!c) {
        git::reset_hard_head(*repo, paths);
        return memory_error(MemoryFailure::StoreWriteFailed, "forget_meeting: git commit: " + c.error());
      }
    }
  }
  if (auto db = HippocampusFs().forget_meeting_in_brain_db(meeting_id); !db) return std::unexpected(std::move(db.error()));
  logging::info(kEncodeTarget, "forget_meeting: meeting left the memory", {{"meeting_id", meeting_id}, {"pages", removed.size()}});
  return removed;
}

std::shared_ptr<std::mutex> HippocampusHandle::lock_for(const std::string& meeting_id) {
  std::lock_guard lock(map_mu_);
  auto& slot = locks_[meeting_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

runtime::WorkerPool& HippocampusHandle::tasks() const { return tasks_ ? *tasks_ : runtime::async_pool(); }

namespace {

// The encodes under way, which the app's stop waits for before it ends the children they wait on.
struct EncodesUnderWay {
  std::mutex mu;
  std::size_t count = 0;
  bool closed = false;
};
EncodesUnderWay& encodes() {
  static auto* e = new EncodesUnderWay();  // never destroyed: encodes may end during exit
  return *e;
}

// One encode under way, from its start to its end; none starts once the stop has begun.
class EncodeUnderWay {
 public:
  EncodeUnderWay() {
    auto& e = encodes();
    std::lock_guard lock(e.mu);
    if (e.closed) return;
    ++e.count;
    counted_ = true;
  }
  ~EncodeUnderWay() {
    if (!counted_) return;
    auto& e = encodes();
    std::lock_guard lock(e.mu);
    --e.count;
  }
  EncodeUnderWay(const EncodeUnderWay&) = delete;
  EncodeUnderWay& operator=(const EncodeUnderWay&) = delete;
  bool admitted() const { return counted_; }

 private:
  bool counted_ = false;
};

}  // namespace

void close_encodes() {
  auto& e = encodes();
  std::lock_guard lock(e.mu);
  e.closed = true;
}

std::size_t encodes_under_way() {
  auto& e = encodes();
  std::lock_guard lock(e.mu);
  return e.count;
}

MemoryResult<EncodeResult> encode_with_lock(HippocampusHandle& handle, const std::string& meeting_id, bool force) {
  // The app's way out waits for running work: an encode cut off by the exit would meet the
  // digests and the database already torn down under it, whoever asked for it.
  const runtime::WorkGuard work_of_encode(fmt::format("the encode of meeting {}", meeting_id));
  // The stop waits for this encode before it ends the children it runs.
  const EncodeUnderWay under_way;
  if (!under_way.admitted())
    return memory_error(MemoryFailure::Stopping, "the app is stopping; the encode did not start");
  auto mu = handle.lock_for(meeting_id);
  std::lock_guard lock(*mu);
  MemoryResult<EncodeResult> r = memory_error(MemoryFailure::Interrupted, "");
  try {
    auto future = runtime::blocking_pool().submit(
        [&handle, meeting_id, force] { return handle.store().encode_meeting_impl(meeting_id, force); });
    r = future.get();
  } catch (const std::exception& e) {
    r = memory_error(MemoryFailure::Interrupted, fmt::format("encode_with_lock: join error: {}", e.what()));
  }
  if (r && !r->was_no_op) {
    auto work = std::make_shared<runtime::WorkGuard>(fmt::format("the person dossiers of meeting {}", meeting_id));
    handle.tasks().spawn([id = meeting_id, commit = r->commit_oid, work] { run_dossier_projection_for_meeting(id, commit); });
  }
  return r;
}

MemoryResult<EncodeResult> force_reencode_meeting(HippocampusHandle& handle, const std::string& meeting_id) {
  logging::warn(kEncodeTarget, "force_reencode_meeting: destructive re-encode bypassing idempotency check",
                {{"meeting_id", meeting_id}});
  if (auto ok = ::storage::meetings::check_meeting_id(meeting_id); !ok) return memory_error(MemoryFailure::BadInput, ok.error());
  if (auto root = storage::checked_memory_root(); !root) return memory_error(MemoryFailure::StoreUnreadable, root.error());
  // The meeting's pages are replaced inside the encoding, once the new ones are ready: an
  // encoding that fails leaves them as they were committed.
  return encode_with_lock(handle, meeting_id, true);
}

}  // namespace memory::hippocampus
