// The launch sweeps and the demo corpus on a temporary home, with the mordane stand-in as the
// sidecar of the index repair.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "commands/library/demo_corpus.h"
#include "commands/library/maintenance.h"
#include "commands/library/sidecar_run.h"
#include "testing/commands/test_library.h"
#include "log/log.h"
#include "memory/frontmatter.h"
#include "memory/names.h"
#include "pipeline/pipeline_queue.h"
#include "storage/library_state.h"
#include "storage/user_config.h"
#include "yaml/node.h"
#include "yaml/scalar.h"

namespace {

namespace fsys = std::filesystem;
namespace mt = commands::maintenance;
using commands::testing::put;
using commands::testing::slurp;

std::string field(const logging::Event& e, std::string_view key) {
  for (const auto& f : e.fields)
    if (f.key == key) return f.value;
  return "<none>";
}

// A meeting cut short at `speaker_labeling` or `summarizing` whose summary.md ends with this line
// is expected to settle as complete; the interrupted ones without it are expected to be marked
// failed.
const std::string kFooter = "_LLM-summarized (Quorvane-prompt v3 + dedicated speaker-inference)_";

// Both arguments must bring their own "\n", or the closing "---" would run into the last key. The
// status is the last key when `extra` is empty, which lets a test match "status: failed\n---" to
// show that nothing was appended. Title and date are the same in each text made here, so a test
// that needs separate memory pages must change the title.
std::string meta(const std::string& status_line, const std::string& extra = "") {
  return "---\nmeeting_id: m\ntitle: T\ndate: 2025-03-01\nstart_time: \"10:00\"\nduration_seconds: 60\nduration_human: 1m\n"
         "speakers: []\nclusters: []\nsource: imported\n" + status_line + extra + "---\nbody\n";
}

// Points the sidecar at the test program and keeps background work from outliving its test. The
// sweeps can hand meetings to the process-wide pipeline queue, so a test may return while a run is
// still going.
class Sweeps : public commands::testing::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
  }
  void TearDown() override {
    // The wait comes before the variables are unset and the library is torn down, because a run
    // still at work uses both. It gives up after 30 seconds without failing the test, so a stuck
    // run cannot hang the whole suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pipeline_queue::is_busy() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const char* v : {"QUORVANE_MORDANE_CLI", "MORDANE_STANDIN_BAD_OUTPUT", "MORDANE_STANDIN_FAIL_EXIT", "MORDANE_STANDIN_HANG_AT",
                          "MORDANE_STANDIN_STATUSES"})
      ::unsetenv(v);
    Library::TearDown();
  }
};

// Works on strings alone, with no library on disk. The exact results pin that lines not concerned
// by the change keep their order and their text.
TEST(MetaRewrites, FailedAndCompleteKeepEveryOtherLine) {
  // One text with several traps: CRLF line ends, an indented `status` under another key, a second
  // "---" and a `status:` line in the body, and no newline at the end. Only the top-level `status:
  // transcribing` may change.
  const std::string text = "---\r\ntitle: a\r\nstatus: transcribing\r\nnested:\r\n  status: inner\r\n---\r\nbody\r\n---\r\nstatus: x";
  auto fm = mt::extract_frontmatter(text);
  ASSERT_TRUE(fm);
  // The carriage returns are dropped and the reading stops at the first closing "---", so the
  // body's own "---" and status stay out of the front matter.
  EXPECT_EQ(*fm, "title: a\nstatus: transcribing\nnested:\n  status: inner\n");
  // The three summary keys are missing here, so they are added after the last front matter line,
  // behind the nested block. The body is kept, with "\n" line ends and a newline added after its
  // last line.
  EXPECT_EQ(mt::mark_meta_failed_at(text, *fm, "2025-01-02T03:04:05Z"),
            "---\ntitle: a\nstatus: failed\nnested:\n  status: inner\nsummary_status: failed\n"
            "summary_error: \"batch_ingest interrupted (app close or crash)\"\nsummary_failed_at: 2025-01-02T03:04:05Z\n"
            "---\nbody\n---\nstatus: x\n");
  // A `summary_status` already there keeps its value `pending`; only the two keys that are missing
  // are appended.
  const std::string partial = "---\nstatus: processing\nsummary_status: pending\n---\n";
  EXPECT_EQ(mt::mark_meta_failed_at(partial, *mt::extract_frontmatter(partial), "S"),
            "---\nstatus: failed\nsummary_status: pending\nsummary_error: \"batch_ingest interrupted (app close or crash)\"\n"
            "summary_failed_at: S\n---\n");
  // An existing `progress` line is rewritten where it stands, 40 becoming 100 above the status.
  // Without one, as in the next text, the line is added at the end.
  const std::string with_progress = "---\nprogress: 40\nstatus: summarizing\n---\n";
  EXPECT_EQ(mt::mark_meta_complete(with_progress, *mt::extract_frontmatter(with_progress)), "---\nprogress: 100\nstatus: complete\n---\n");
  const std::string without = "---\nstatus: summarizing\n---\n";
  EXPECT_EQ(mt::mark_meta_complete(without, *mt::extract_frontmatter(without)), "---\nstatus: complete\nprogress: 100\n---\n");
  // No front matter in two ways: the first line with text is not "---", or the block is never
  // closed.
  EXPECT_FALSE(mt::extract_frontmatter("title: a\n---\n"));
  EXPECT_FALSE(mt::extract_frontmatter("\n\n---\ntitle: a\n"));
  // A line of spaces counts as blank before the opening "---". An empty but closed block gives an
  // empty string, which callers must tell apart from no value at all.
  EXPECT_EQ(mt::extract_frontmatter("\n  \n---\n---\n"), "");
}

// Runs the sweep once over a library holding each kind of meeting side by side, then checks the
// files, the run records, the logged totals and the queue's running slot. Sharing one library
// matters: the totals are only right if no meeting is counted under the wrong heading.
TEST_F(Sweeps, ZombieSweepSettlesOnlyMeetingsNothingIsProcessing) {
  struct Case {
    std::string id, status;
    bool footer;
    std::string expect;  // a line the meta.md must hold afterwards
  } cases[] = {
      {"transcribing", "transcribing", false, "status: failed\n"},
      {"burstcell", "burstcell", false, "status: failed\n"},
      {"naming", "naming", false, "status: failed\n"},
      {"speaker_labeling", "speaker_labeling", true, "status: complete\nprogress: 100\n"},
      {"summarizing", "summarizing", true, "status: complete\n"},
      {"waiting", "waiting_model", false, "status: waiting_model\n"},
      {"local", "local", false, "status: local\n"},
      {"failed", "failed", false, "status: failed\n---"},
      {"processed", "processed", false, "status: processed\n"},
      {"complete", "complete", false, "status: complete\n"},
      {"recording", "recording", false, "status: recording\n"},
  };
  // The folder name is the case id, so a failed expectation names its case. Only cases with
  // `footer` get a summary.md.
  for (const auto& c : cases) {
    put(root / c.id / "meta.md", meta("status: " + c.status + "\n"));
    if (c.footer) put(root / c.id / "summary.md", "# S\n\n" + kFooter + "\n");
  }
  put(root / "alive" / "meta.md", meta("status: transcribing\n"));
  commands::sidecar_run::record(root / "alive", ::getpid(), commands::sidecar_run::Kind::pipeline);  // this very process is "the sidecar"
  put(root / "dead" / "meta.md", meta("status: transcribing\n"));
  // This record carries no kind after its two numbers and the folder has no audio, so the meeting
  // ends as failed. The next test shows a "pipeline" record beside an audio file leading to a new
  // run instead.
  put(root / "dead" / ".sidecar-run", "999999999 1\n");
  // Settled meetings: a record whose run has ended goes; one of a run still at work stays.
  put(root / "complete" / ".sidecar-run", "999999999 1\n");
  // The test's own process id stands for a run still at work, so this record must survive although
  // its meeting is already processed.
  commands::sidecar_run::record(root / "processed", ::getpid(), commands::sidecar_run::Kind::pipeline);
  // The remaining folders must come through unharmed: a dot folder is not looked at, a meta.md
  // without front matter or without a status cannot be settled, and a folder without meta.md is no
  // meeting.
  put(root / ".hidden" / "meta.md", meta("status: transcribing\n"));
  put(root / "nofm" / "meta.md", "title: none\n");
  put(root / "nostatus" / "meta.md", "---\ntitle: x\n---\n");
  put(root / "nometa" / "summary.md", "x");

  // Created before the sweep so that it holds the events the sweep logs.
  logging::CaptureSink logs;
  mt::sweep_zombie_meetings();
  for (const auto& c : cases) EXPECT_NE(slurp(root / c.id / "meta.md").find(c.expect), std::string::npos) << c.id;
  EXPECT_NE(slurp(root / "transcribing" / "meta.md").find("summary_status: failed\nsummary_error: "), std::string::npos);
  // A meeting that had already failed is not rewritten, so it gains no summary keys with a false
  // time of failure.
  EXPECT_EQ(slurp(root / "failed" / "meta.md").find("summary_status"), std::string::npos);
  EXPECT_NE(slurp(root / "alive" / "meta.md").find("status: transcribing\n"), std::string::npos);
  EXPECT_NE(slurp(root / "dead" / "meta.md").find("status: failed\n"), std::string::npos);
  EXPECT_FALSE(fsys::exists(root / "dead" / ".sidecar-run"));
  EXPECT_FALSE(fsys::exists(root / "complete" / ".sidecar-run"));
  EXPECT_TRUE(fsys::exists(root / "processed" / ".sidecar-run"));
  EXPECT_TRUE(fsys::exists(root / "alive" / ".sidecar-run"));
  EXPECT_NE(slurp(root / ".hidden" / "meta.md").find("status: transcribing\n"), std::string::npos);
  EXPECT_EQ(slurp(root / "nofm" / "meta.md"), "title: none\n");
  // Without this flag the checks inside the loop would pass unnoticed if the closing event were
  // never logged.
  bool counted = false;
  for (const auto& e : logs.events())
    if (e.message == "startup zombie sweep complete") {
      counted = true;
      // The four are `transcribing`, `burstcell`, `naming` and `dead`. The two reconciled are the
      // footer cases, and the two errors are `nofm` and `nostatus`; `nometa` and `.hidden` enter
      // no count.
      EXPECT_EQ(field(e, "swept"), "4");
      EXPECT_EQ(field(e, "reconciled"), "2");
      EXPECT_EQ(field(e, "errors"), "2");
    }
  EXPECT_TRUE(counted);
  EXPECT_TRUE(logs.contains("sweep_zombie_meetings: sidecar still running; watching it"));
  // The live run is watched in the running slot as this launch's own would be; once its meeting
  // settles the slot is free again.
  EXPECT_EQ(pipeline_queue::snapshot().running, std::optional<std::string>("alive"));
  // The test plays the part of the sidecar: this process never ends its "run", so the watcher can
  // only let go of the slot by seeing a settled status in meta.md.
  put(root / "alive" / "meta.md", meta("status: failed\n"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pipeline_queue::is_busy() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pipeline_queue::is_busy());
}

// A meeting that never started, and one whose processing ended with the app that ran it (its
// record names a run that is gone), are processed again; a summary run cut short the same way
// leaves its meeting failed, as any other interrupted work.
TEST_F(Sweeps, PendingAndCutShortMeetingsAreQueuedAgainNotFailed) {
  // `p1` has no run record at all, while `p2` is midway with the record of a pipeline run that is
  // gone. Both have the audio a new run starts from.
  put(root / "p1" / "meta.md", meta("status: pending_pipeline\n"));
  put(root / "p1" / "audio.wav", "w");
  put(root / "p2" / "meta.md", meta("status: transcribing\n"));
  put(root / "p2" / "audio.wav", "w");
  put(root / "p2" / ".sidecar-run", "999999999 1 pipeline\n");
  // The same dead run but of the kind "summary": it is not queued again, its meeting is marked
  // failed and its record is removed.
  put(root / "s1" / "meta.md", meta("status: summarizing\n"));
  put(root / "s1" / ".sidecar-run", "999999999 1 summary\n");
  // The queue's own run is what is checked here, not the audio stages: the stand-in scripts them.
  ::setenv("MORDANE_STANDIN_STATUSES", "transcribing,complete", 1);
  mt::sweep_zombie_meetings();
  // Right after the sweep the queue may already be moving these meetings on, so only the absence
  // of `failed` can be checked here. Completion is waited for below.
  for (const char* id : {"p1", "p2"}) EXPECT_EQ(slurp(root / id / "meta.md").find("status: failed"), std::string::npos) << id;
  EXPECT_NE(slurp(root / "s1" / "meta.md").find("status: failed"), std::string::npos);
  EXPECT_FALSE(fsys::exists(root / "s1" / ".sidecar-run"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reads meta.md afresh on each call, since the status is written by another process while the
  // loop polls.
  auto done = [&](const char* id) { return slurp(root / id / "meta.md").find("status: complete") != std::string::npos; };
  while (!(done("p1") && done("p2")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(done("p1"));
  EXPECT_TRUE(done("p2"));
}

// Two unrelated launch repairs share one library and one log sink here, the marker sweep first and
// the encode repair after it.
TEST_F(Sweeps, BurstcellMarkersAndEncodeRepair) {
  const fsys::path cfg = storage::user_config::config_dir();
  // A marker needs the exact start "burstcell_active_" and the exact end ".json"; the part between
  // may be empty. The next two names break one condition each, a further suffix and a different
  // start, and must stay.
  for (const char* name : {"burstcell_active_.json", "burstcell_active_m1.json"}) put(cfg / name, "{}");
  for (const char* name : {"burstcell_active_m1.json.bak", "other_burstcell_active_m1.json"}) put(cfg / name, "{}");
  logging::CaptureSink logs;
  mt::sweep_orphan_burstcell_markers();
  EXPECT_FALSE(fsys::exists(cfg / "burstcell_active_.json"));
  EXPECT_FALSE(fsys::exists(cfg / "burstcell_active_m1.json"));
  EXPECT_TRUE(fsys::exists(cfg / "burstcell_active_m1.json.bak"));
  EXPECT_TRUE(fsys::exists(cfg / "other_burstcell_active_m1.json"));
  EXPECT_TRUE(logs.contains("swept 2 orphan Burstcell marker files at startup"));

  put(root / "done" / "meta.md", meta("status: complete\n"));
  put(root / "proc" / "meta.md", meta("status: processed\n"));
  put(root / "busy" / "meta.md", meta("status: transcribing\n"));
  put(root / "bad" / "meta.md", "no front matter");
  mt::reconcile_pending_encodes();
  int fired = 0;
  // The comparison adds 1 for each matching event. `done` and `proc` are finished and have no
  // page, which makes two; `busy` is not finished, and `bad` is only reported.
  for (const auto& e : logs.events()) fired += e.message == "reconcile_pending_encodes: fired encode for orphan-complete meeting";
  EXPECT_EQ(fired, 2);
  EXPECT_TRUE(logs.contains("reconcile_pending_encodes: meta.md has no frontmatter"));
}

// One scan serves both sweeps as the start-up runs them: a zombie the first settles is seen settled
// by the second, and a meeting whose page is in the memory store is left alone.
TEST_F(Sweeps, OneScanServesTheZombieAndEncodeSweeps) {
  // Its summary is already written, so the first sweep completes it. It then needs an encode,
  // which the second sweep can only know from the updated scan entry.
  put(root / "zombie" / "meta.md", meta("status: summarizing\n"));
  put(root / "zombie" / "summary.md", "# S\n\n" + kFooter + "\n");
  put(root / "failing" / "meta.md", meta("status: transcribing\n"));
  std::string encoded = meta("status: complete\n");
  // "title: T" is 8 characters long, the whole line. With the title left as "T" this meeting would
  // share title and date with `zombie`, and the page made for one could pass for the page of the
  // other.
  encoded.replace(encoded.find("title: T"), 8, "title: Encoded");  // a page of its own
  put(root / "encoded" / "meta.md", encoded);
  // The unclosed bracket makes the YAML invalid although both "---" lines are present, so the
  // entry has front matter but no status.
  put(root / "bad" / "meta.md", "---\nstatus: [complete\n---\n");
  // Looked up by meeting id, so the meta.md that supplies the title and date has to be written
  // first.
  auto page = ::memory::hippocampus::resolve_meeting_engram_path("encoded");
  ASSERT_TRUE(page);
  put(*page, "---\nkind: meeting\n---\n");

  logging::CaptureSink logs;
  auto scan = mt::scan_meetings();
  ASSERT_EQ(scan.meetings.size(), 4u);
  // The path worked out during the scan must equal the one resolved from the id, or the encode
  // repair would look for the page in the wrong place.
  for (const auto& m : scan.meetings)
    if (m.name == "encoded") { EXPECT_EQ(m.engram, page->string()); }
  // The order matters: the encode repair reads the statuses held in `scan`, not the files. Run
  // first, it would still see `zombie` as summarizing and pass it over until the next launch.
  mt::sweep_zombie_meetings(scan);
  EXPECT_NE(slurp(root / "zombie" / "meta.md").find("status: complete\n"), std::string::npos);
  mt::reconcile_pending_encodes(scan);
  std::vector<std::string> fired;
  for (const auto& e : logs.events())
    if (e.message == "reconcile_pending_encodes: fired encode for orphan-complete meeting") fired.push_back(field(e, "meeting_id"));
  EXPECT_EQ(fired, std::vector<std::string>{"zombie"});
  bool counted = false;
  for (const auto& e : logs.events())
    if (e.message == "reconcile_pending_encodes: complete") {
      counted = true;
      // The totals cover the four meetings: one fired, one already encoded and two not complete.
      EXPECT_EQ(field(e, "already_encoded"), "1");
      EXPECT_EQ(field(e, "not_complete"), "2");  // the one marked failed and the one that does not parse
    }
  EXPECT_TRUE(counted);
  EXPECT_TRUE(logs.contains("sweep_zombie_meetings: failed to rewrite meta.md"));
}

// The scan reads each meta.md as a whole-path read and libyaml's full tree would: the status and
// the meeting page's place for hostile front matters (repeated keys, aliases, tags, text that
// only looks like text), links to folders and files, a FIFO, bytes that are not UTF-8.
TEST_F(Sweeps, ScanReadsWhatTheFullParseReads) {
  // No expected values are listed beside the texts. The loop below works them out with the full
  // parser, so a new case needs only its front matter.
  const std::vector<std::pair<std::string, std::string>> fronts = {
      {"plain", "title: Plan\ndate: 2025-03-01\nstatus: complete\n"},
      {"twice", "title: First\ntitle: Second\ndate: 2025-03-01\nstatus: complete\nstatus: processed\n"},
      {"quoted", "title: 'yes'\ndate: \"2025-03-01\"\nstatus: 'complete'\n"},
      {"notext", "title: true\ndate: 2025-03-01\nstatus: complete\n"},
      {"yes", "title: yes\ndate: 2025-03-01\nstatus: complete\n"},
      {"number", "title: 12\ndate: 2025-03-01\nstatus: complete\n"},
      {"listed", "title: [a]\ndate: 2025-03-01\nstatus: complete\n"},
      {"null", "title:\ndate: 2025-03-01\nstatus: complete\n"},
      {"alias", "base: &t Plan\ntitle: *t\ndate: 2025-03-01\nstatus: complete\n"},
      {"tagged", "title: !!str 12\ndate: 2025-03-01\nstatus: !!str complete\n"},
      {"bomb", "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
               "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
               "title: Plan\ndate: 2025-03-01\nstatus: complete\n"},
      {"broken", "title: Plan\ndate: 2025-03-01\nstatus: complete\nbad: [\n"},
      {"comment", "title: Plan # c\ndate: 2025-03-01\nstatus: complete\n"},
      {"folded", "title: >-\n  Plan\n  B\ndate: 2025-03-01\nstatus: complete\n"},
      {"crlf", "title: Plan\r\ndate: 2025-03-01\r\nstatus: complete\r\n"},
      {"nested", "meta:\n  title: Inner\ntitle: Plan\ndate: 2025-03-01\nstatus: complete\n"},
      // Dates that put the page in a folder of its own, or outside the memory's folder.
      {"slashed", "title: Plan\ndate: 2025/03/01\nstatus: complete\n"},
      {"rooted", "title: Plan\ndate: /tmp/x\nstatus: processed\n"},
      {"crinside", "title: Plan\r\r\ndate: 2025-03-01\nstatus: complete\n"},
      {"scalar", "just text\n"}};
  for (const auto& [id, fm] : fronts) put(root / id / "meta.md", "---\n" + fm + "---\nbody\n");
  // The byte E9 on its own is not valid UTF-8. The meeting must stay in the scan with a read error
  // instead of vanishing from it.
  put(root / "latin1" / "meta.md", "---\ntitle: caf\xE9\nstatus: complete\n---\n");
  put(root / "real" / "meta.md", meta("status: complete\n"));
  // A link to a meeting folder counts as a folder, and a meta.md that is a link to a regular file
  // counts as regular; both are expected in the scan.
  fsys::create_directory_symlink(root / "real", root / "linked");
  put(root / "filelink" / "x.md", meta("status: processed\n"));
  fsys::create_symlink(root / "filelink" / "x.md", root / "filelink" / "meta.md");
  fsys::create_directories(root / "fifo");
  // Opening a FIFO for reading blocks until a writer appears, so a scan that did not check the
  // file type first would hang here.
  ASSERT_EQ(::mkfifo((root / "fifo" / "meta.md").c_str(), 0600), 0);

  auto scan = mt::scan_meetings();
  // Holds pointers into `scan.meetings`, so the scan must stay alive and unchanged while the map
  // is used.
  std::map<std::string, const mt::MetaRead*> by_name;
  for (const auto& m : scan.meetings) by_name[m.name] = &m;
  EXPECT_FALSE(by_name.count("fifo"));
  // Must stop the test on failure: `operator[]` would insert a null pointer for a missing name,
  // and the next lines dereference it.
  ASSERT_TRUE(by_name.count("linked") && by_name.count("filelink"));
  EXPECT_EQ(by_name["filelink"]->status, types::MeetingStatus::processed);
  ASSERT_TRUE(by_name.count("latin1"));
  EXPECT_NE(by_name["latin1"]->read_error.value_or("").find("stream did not contain valid UTF-8"), std::string::npos);
  for (const auto& [id, fm] : fronts) {
    ASSERT_TRUE(by_name.count(id)) << id;
    const mt::MetaRead& m = *by_name[id];
    // What the full reading gives: libyaml's tree, converted whole.
    std::string yaml_text = fm;
    // Drops each carriage return, not only those before a line end, so "Plan\r\r" is compared as
    // "Plan". `at` is set in the condition and the loop ends when none is left.
    for (std::size_t at; (at = yaml_text.find('\r')) != std::string::npos;) yaml_text.erase(at, 1);
    const yaml::Document doc = yaml::Document::parse_events(yaml_text);
    std::optional<types::MeetingStatus> status;
    // A status counts only when the text parses, its root is a mapping, and the value is a scalar
    // that reads as a string and names a known status. `broken` and `scalar` fail the first two
    // conditions.
    if (!doc.error() && doc.root() && doc.root()->kind == yaml::NodeKind::Mapping)
      if (const yaml::Node* n = doc.get(*doc.root(), "status");
          n && n->kind == yaml::NodeKind::Scalar && yaml::resolve(*n, yaml::Schema::Core).type == yaml::Scalar::Type::String)
        if (auto s = types::parse_status(n->value)) status = *s;
    EXPECT_EQ(m.status, status) << id;
    std::optional<std::string> engram;
    // A page is expected only for processed and complete meetings, and only if the front matter
    // gives a usable path; otherwise both sides must be empty.
    if (!doc.error() && (status == types::MeetingStatus::processed || status == types::MeetingStatus::complete))
      if (auto value = ::memory::hippocampus::frontmatter_value(doc))
        if (auto path = ::memory::hippocampus::meeting_engram_path(*value)) engram = path->string();
    EXPECT_EQ(m.engram, engram) << id;
  }
  // Guards against an empty comparison: were both readings to find nothing, the loop would still
  // pass. The title `true` is a boolean, not text, so `notext` has no page.
  EXPECT_TRUE(by_name["plain"]->engram);   // the table reaches both answers
  EXPECT_FALSE(by_name["notext"]->engram);
}

// Goes through one good run and three bad ones on the same library, deleting the two index files
// between runs to make the meetings orphans again.
TEST_F(Sweeps, IndexRepairRunsOneSidecarForTheOrphans) {
  // Each flag decides whether one of the files the repair looks at exists, so a call below reads
  // as the reason its meeting is picked or left.
  auto finished = [&](const std::string& id, bool transcript, bool summary, bool index, const std::string& status = "complete") {
    put(root / id / "meta.md", meta("status: " + status + "\n"));
    if (transcript) put(root / id / "transcript.md", "**A** [00:00:01]: hi\n");
    if (summary) put(root / id / "summary.md", "# S\n");
    if (index) put(root / id / "index.md", "old index\n");
  };
  logging::CaptureSink logs;
  // With no meetings yet, the repair reports that there is nothing to do.
  mt::reconcile_pending_indexes();
  EXPECT_TRUE(logs.contains("reconcile_pending_indexes: no orphan-complete meetings"));

  finished("o1", true, true, false);
  // `processed` counts as finished just as `complete` does. The other three are passed over for
  // one reason each: an index already there, no summary, and a status still at work.
  finished("o2", true, true, false, "processed");
  finished("has", true, true, true);
  finished("nosum", true, false, false);
  finished("busy", true, true, false, "summarizing");
  mt::reconcile_pending_indexes();
  // "hi" comes from the transcript, which shows that the index was built from this meeting's
  // files.
  EXPECT_NE(slurp(root / "o1" / "index.md").find("hi"), std::string::npos);
  EXPECT_TRUE(fsys::exists(root / "o2" / "index.md"));
  EXPECT_EQ(slurp(root / "has" / "index.md"), "old index\n");
  EXPECT_FALSE(fsys::exists(root / "nosum" / "index.md"));
  EXPECT_FALSE(fsys::exists(root / "busy" / "index.md"));
  int rebuilt = 0;
  for (const auto& e : logs.events()) rebuilt += e.message == "reconcile_pending_indexes: rebuilt index for orphan-complete meeting";
  EXPECT_EQ(rebuilt, 2);
  EXPECT_TRUE(logs.contains("reconcile_pending_indexes: complete"));

  // Garbage, no output with a failure, and a hang: nothing counts, nothing stalls.
  fsys::remove(root / "o1" / "index.md");
  fsys::remove(root / "o2" / "index.md");
  ::setenv("MORDANE_STANDIN_BAD_OUTPUT", "garbage", 1);
  // A fresh sink for each run: `logs` already holds the "complete" and "rebuilt" messages of the
  // good run, which would satisfy or spoil these checks.
  logging::CaptureSink garbage;
  mt::reconcile_pending_indexes();
  EXPECT_TRUE(garbage.contains("reconcile_pending_indexes: complete"));  // exit 0, nothing parsed
  EXPECT_FALSE(garbage.contains("reconcile_pending_indexes: rebuilt index for orphan-complete meeting"));
  ::setenv("MORDANE_STANDIN_BAD_OUTPUT", "nothing", 1);
  ::setenv("MORDANE_STANDIN_FAIL_EXIT", "3", 1);
  ::setenv("MORDANE_STANDIN_FAIL_STDERR", "  model missing \n", 1);
  // `remove` returns false for a file that does not exist, so this holds whether or not the last
  // run left an index.
  fsys::remove(root / "o1" / "index.md");
  fsys::remove(root / "o2" / "index.md");
  logging::CaptureSink failing;
  mt::reconcile_pending_indexes();
  EXPECT_TRUE(failing.contains("reconcile_pending_indexes: mordane index produced no results"));
  ::unsetenv("MORDANE_STANDIN_FAIL_EXIT");
  ::unsetenv("MORDANE_STANDIN_BAD_OUTPUT");
  ::setenv("MORDANE_STANDIN_HANG_AT", "start", 1);
  fsys::remove(root / "o1" / "index.md");
  fsys::remove(root / "o2" / "index.md");
  logging::CaptureSink hung;
  const auto t0 = std::chrono::steady_clock::now();
  // The short limit replaces the 30-minute default. The run hangs at its start, so only the limit
  // can end it; the 20 seconds allowed below leave room for stopping the process on a slow
  // machine.
  mt::reconcile_pending_indexes(std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_TRUE(hung.contains("reconcile_pending_indexes: mordane index produced no results"));
}

// ---- demo corpus ----

class Corpus : public commands::testing::Library {
 protected:
  fsys::path source;
  void SetUp() override {
    // The base set-up comes first because it provides `base` and `home`. The root override is then
    // removed, so the folder in use follows from the home folder and the chosen corpus.
    Library::SetUp();
    ::unsetenv("QUORVANE_MEETING_ROOT");
    storage::meetings::set_active_corpus(types::ActiveCorpus::real);  // the choice is process-wide
    source = base / "src" / "demodata" / "meetings";
    // 51 is the smallest source accepted; the test with 50 shows the refusal just below it.
    make_source(51);
    ::setenv("QUORVANE_DEMO_MEETINGS_ROOT", source.c_str(), 1);
  }
  void TearDown() override {
    storage::meetings::set_active_corpus(types::ActiveCorpus::real);
    ::unsetenv("QUORVANE_DEMO_MEETINGS_ROOT");
    Library::TearDown();
  }
  // Rebuilds the source from nothing, so a smaller `n` leaves no folders of an earlier call, and
  // the link can be created again without an "already exists" error. `n` must be at least 1, since
  // the link goes into `demo-0`.
  void make_source(int n) {
    fsys::remove_all(source);
    for (int i = 0; i < n; ++i) put(source / ("demo-" + std::to_string(i)) / "meta.md", meta("status: complete\n"));
    put(source / "notes" / "readme.txt", "not a meeting");
    put(base / "outside.txt", "secret");
    fsys::create_symlink(base / "outside.txt", source / "demo-0" / "link.txt");
  }
  fsys::path demo_root() { return home / "Tovrin" / "demo-meetings"; }
  fsys::path real_root() { return home / "Tovrin" / "meetings"; }
};

TEST_F(Corpus, SwitchInstallsTheDemoCorpusOnceAndBack) {
  EXPECT_EQ(call("get_active_corpus").json, "\"real\"");
  auto r = call("set_active_corpus", R"({"corpus":"demo"})");
  ASSERT_TRUE(r.ok) << r.json;
  // The commands now see the installed demo folder, and go on seeing it.
  EXPECT_EQ(r.json, R"({"active_corpus":"demo","meeting_count":51,"meeting_root":")" + demo_root().string() + R"("})");
  EXPECT_EQ(call("get_active_corpus").json, "\"demo\"");
  EXPECT_EQ(json::parse(call("list_meetings").json)->as_array().size(), 51u);
  EXPECT_TRUE(call("get_meeting", R"({"id":"demo-7"})").ok);
  // The choice is the running app's: user.json keeps the corpus its loading always resets.
  storage::user_config::reset_cache_for_testing();
  // With the cache dropped, this is a real read of user.json. It gives `real` while the command
  // still answers `demo`.
  EXPECT_EQ(storage::user_config::load().active_corpus, types::ActiveCorpus::real);
  EXPECT_EQ(call("get_active_corpus").json, "\"demo\"");
  EXPECT_EQ(mt::count_meeting_dirs(demo_root()), 51u);
  EXPECT_TRUE(fsys::exists(demo_root() / "notes" / "readme.txt"));  // copied, not counted
  EXPECT_FALSE(fsys::exists(demo_root() / "demo-0" / "link.txt"));  // links are not copied
  // The corpus is staged under a name with this prefix beside its target; a finished install must
  // leave no stage behind.
  for (const auto& e : fsys::directory_iterator(home / "Tovrin"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorvane-demo-install-"));

  // Installed: no copy the second time, even without a source.
  ::setenv("QUORVANE_DEMO_MEETINGS_ROOT", (base / "nowhere").c_str(), 1);
  // The target holds 51 meetings and so counts as installed, which is why a source path that does
  // not exist does no harm.
  ASSERT_TRUE(call("set_active_corpus", R"({"corpus":"demo"})").ok);
  put(real_root() / "m1" / "meta.md", meta("status: complete\n"));
  r = call("set_active_corpus", R"({"corpus":"real"})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"active_corpus":"real","meeting_count":1,"meeting_root":")" + real_root().string() + R"("})");
  EXPECT_EQ(call("get_active_corpus").json, "\"real\"");
  EXPECT_EQ(json::parse(call("list_meetings").json)->as_array().size(), 1u);
  EXPECT_TRUE(fsys::exists(demo_root()));
  // With QUORVANE_MEETING_ROOT the reply names that folder.
  ::setenv("QUORVANE_MEETING_ROOT", (base / "elsewhere").c_str(), 1);
  r = call("set_active_corpus", R"({"corpus":"demo"})");
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.json.find(R"("meeting_root":")" + (base / "elsewhere").string()), std::string::npos) << r.json;
  ::unsetenv("QUORVANE_MEETING_ROOT");
}

TEST_F(Corpus, TooSmallSourcesAndAMissingSourceChangeNothing) {
  make_source(50);
  EXPECT_EQ(error_of("set_active_corpus", R"({"corpus":"demo"})"), "demo source has 50 meetings; expected at least 51");
  // A refused switch must leave the choice where it was, or the app would show an empty demo
  // library.
  EXPECT_EQ(call("get_active_corpus").json, "\"real\"");
  ::unsetenv("QUORVANE_DEMO_MEETINGS_ROOT");
  auto cwd = fsys::current_path();
  // The fallback looks for demodata/meetings from the current folder. Moving away keeps a test
  // started inside the repository from finding the real one; the folder is restored afterwards
  // because it belongs to the whole process.
  fsys::current_path(base / "home");
  EXPECT_EQ(error_of("load_demo_data"), "could not find demo data; expected repo-local demodata/meetings or QUORVANE_DEMO_MEETINGS_ROOT");
  fsys::current_path(cwd);
  EXPECT_FALSE(fsys::exists(demo_root()));
  // A target with exactly 50 meetings is reinstalled from a stage.
  make_source(51);
  ::setenv("QUORVANE_DEMO_MEETINGS_ROOT", source.c_str(), 1);
  // 50 is one short of the minimum, so the target is taken as incomplete and replaced as a whole:
  // `old-0` goes and the last new folder, `demo-50`, arrives.
  for (int i = 0; i < 50; ++i) put(demo_root() / ("old-" + std::to_string(i)) / "meta.md", meta("status: complete\n"));
  ASSERT_TRUE(call("set_active_corpus", R"({"corpus":"demo"})").ok);
  EXPECT_FALSE(fsys::exists(demo_root() / "old-0"));
  EXPECT_TRUE(fsys::exists(demo_root() / "demo-50"));
}

TEST_F(Corpus, LoadDemoDataNeverReplacesTheUsersMeetings) {
  put(real_root() / "mine" / "meta.md", meta("status: complete\n"));
  const std::string error = error_of("load_demo_data");
  EXPECT_NE(error.find("holds 1 meeting(s) of yours"), std::string::npos) << error;
  EXPECT_TRUE(fsys::exists(real_root() / "mine" / "meta.md"));
  // With the user's meeting gone the load may go ahead, even though the folder is not empty. The
  // stray file is no meeting: it does not block the load and must outlive it.
  fsys::remove_all(real_root() / "mine");
  put(real_root() / "stray.txt", "keep");
  auto r = call("load_demo_data");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"meeting_count":51,"meeting_root":")" + real_root().string() + R"("})");
  EXPECT_EQ(mt::count_meeting_dirs(real_root()), 51u);
  EXPECT_EQ(slurp(real_root() / "stray.txt"), "keep");
  // The demo meetings went into the user's own folder, so loading them does not switch the corpus.
  EXPECT_EQ(call("get_active_corpus").json, "\"real\"");
  // The demo tree is replaced freely.
  ASSERT_TRUE(call("set_active_corpus", R"({"corpus":"demo"})").ok);
  ::setenv("QUORVANE_MEETING_ROOT", demo_root().c_str(), 1);
  // The override makes the demo folder the load's target. It now holds 52 meetings, yet the load
  // is not refused as it was for the user's folder, and the added meeting disappears.
  put(demo_root() / "extra" / "meta.md", meta("status: complete\n"));
  ASSERT_TRUE(call("load_demo_data").ok) << error_of("load_demo_data");
  EXPECT_FALSE(fsys::exists(demo_root() / "extra"));
  ::unsetenv("QUORVANE_MEETING_ROOT");
}

// Covers both sides of the wipe: what it removes and resets in a proper meetings folder, and which
// roots it must refuse before touching anything.
TEST_F(Corpus, DeleteAllLocalIsGuardedAndRemovesOnlyMeetings) {
  ASSERT_TRUE(call("set_profile_name", R"({"name":"Ana"})").ok);
  put(real_root() / "m1" / "meta.md", meta("status: complete\n"));
  put(real_root() / "m1" / "audio.wav", "a");
  put(real_root() / "keep.txt", "mine");
  ASSERT_TRUE(call("delete_all_local").ok);
  EXPECT_FALSE(fsys::exists(real_root() / "m1"));
  EXPECT_EQ(slurp(real_root() / "keep.txt"), "mine");
  // The wipe also resets the settings, so the profile name set above is gone.
  EXPECT_TRUE(storage::user_config::load().name.empty());
  fsys::remove_all(real_root());
  EXPECT_TRUE(call("delete_all_local").ok);  // nothing there: still resets
  // In the demo corpus it wipes the demo folder, and the corpus is back to its default.
  ASSERT_TRUE(call("set_active_corpus", R"({"corpus":"demo"})").ok);
  ASSERT_TRUE(call("delete_all_local").ok);
  EXPECT_EQ(mt::count_meeting_dirs(demo_root()), 0u);
  EXPECT_TRUE(fsys::exists(demo_root() / "notes" / "readme.txt"));  // not a meeting: left in place
  EXPECT_EQ(call("get_active_corpus").json, "\"real\"");

  // The link's path differs from the home path but leads to the same folder, so the guard has to
  // compare resolved locations, not text.
  fsys::create_symlink(home, base / "home-link");
  put(base / "a-file", "f");
  // `starts` is only the beginning of the message, since some of the refusals go on after it.
  struct Case {
    fsys::path root;
    std::string starts;
  } refused[] = {
      {home, "refusing to delete bare home dir: "},
      {base / "home-link", "refusing to delete bare home dir: "},
      {home / "Quorvane", "refusing to delete user-data umbrella "},
      {home / "Tovrin", "refusing to delete user-data umbrella "},
      {"/", "refusing to delete /: it holds the home folder"},
      {base, "refusing to delete " + base.string() + ": it holds the home folder"},
      {base / "a-file", "refusing to delete " + (base / "a-file").string() + ": not a folder"},
  };
  for (const auto& c : refused) {
    ::setenv("QUORVANE_MEETING_ROOT", c.root.c_str(), 1);
    const std::string e = error_of("delete_all_local");
    EXPECT_TRUE(e.starts_with(c.starts)) << c.root << ": " << e;
  }
  // The refusals must come before any deletion: the home folder and the plain file are still there
  // after all seven attempts.
  EXPECT_TRUE(fsys::exists(home));
  EXPECT_EQ(slurp(base / "a-file"), "f");
  ::setenv("QUORVANE_MEETING_ROOT", (home / "Quorvane" / "meetings").c_str(), 1);
  // A folder inside the umbrella is allowed where the umbrella itself was refused. Nothing but the
  // meeting was in it, so the emptied root goes too, unlike the roots above that still held a file
  // of another kind.
  put(home / "Quorvane" / "meetings" / "m" / "meta.md", "x");
  EXPECT_TRUE(call("delete_all_local").ok);
  EXPECT_FALSE(fsys::exists(home / "Quorvane" / "meetings"));
  ::unsetenv("QUORVANE_MEETING_ROOT");
}

// A meeting whose speaker names changed after its encode still carries the re-encode mark when
// that encode did not happen (a failure, a kill): the launch encodes it again, page or no page.
TEST_F(Sweeps, AMeetingMarkedForReencodeIsEncodedAgainAtLaunch) {
  for (const char* id : {"renamed", "settled"}) {
    std::string text = meta("status: complete\n");
    // Puts the id in the title so that each meeting has its own page. With the shared title "T"
    // both could resolve to one page, and the test could not tell them apart.
    text.replace(text.find("title: T"), 8, std::string("title: ") + id);
    put(root / id / "meta.md", text);
    auto page = ::memory::hippocampus::resolve_meeting_engram_path(id);
    ASSERT_TRUE(page);
    put(*page, "---\nkind: meeting\n---\n");
  }
  // The mark is the only difference that matters between the two: both are complete and both have
  // a page, so `renamed` alone in the result shows that the mark outweighs the page.
  put(root / "renamed" / std::string(pipeline_queue::REENCODE_MARK), "1\n");
  logging::CaptureSink logs;
  mt::reconcile_pending_encodes();
  std::vector<std::string> fired;
  for (const auto& e : logs.events())
    if (e.message == "reconcile_pending_encodes: fired encode for orphan-complete meeting") fired.push_back(field(e, "meeting_id"));
  EXPECT_EQ(fired, std::vector<std::string>{"renamed"});
}

}  // namespace
