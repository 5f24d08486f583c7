/*
 * Pins down the helpers behind the Vessik commands by comparing returned values and exact error
 * texts, with no device involved. The meeting tests follow an outcome from files in a folder,
 * through front matter and line splitting, to the document and ids built from it. The rest cover
 * the state object, cache paths, capture ids, remote names and JSON payloads. Tests that read
 * meeting files work in throwaway directories. Two tests change environment variables, which the
 * whole process shares, so they rely on no other test in the process running at the same time.
 */
#include "commands/vessik/vessik.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "json/reader.h"
#include "json/writer.h"
#include "text/hex.h"

namespace {

namespace fsys = std::filesystem;
namespace v = commands::vessik;
using namespace std::chrono;

// The process id keeps parallel test processes apart and the counter keeps directories within one
// process apart, so a test can hold several at once. The directory lives exactly as long as the
// object.
class VessikDir {
 public:
  VessikDir() {
    path_ = fsys::temp_directory_path() / ("vessik-test-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
    fsys::create_directories(path_);
  }
  ~VessikDir() {
    // The error_code overload reports a failed removal instead of throwing; an exception leaving a
    // destructor would end the test run.
    std::error_code ec;
    fsys::remove_all(path_, ec);
  }
  const fsys::path& path() const { return path_; }
  // Binary mode keeps "\r\n" and invalid bytes exactly as given. The stream is a temporary, so it
  // is flushed and closed at the end of the statement, before the code under test reads the file.
  void write(const std::string& name, std::string_view text) const { std::ofstream(path_ / name, std::ios::binary) << text; }

 private:
  static inline int n_ = 0;
  fsys::path path_;
};

TEST(MeetingOutcome, SummaryWinsElseTheBodyOfMeta) {
  VessikDir d;
  // The body starts after the second fence. Line endings become "\n", a missing final newline is
  // added, and the indentation, trailing spaces and later "---" survive, because only the first
  // pair of fences is front matter.
  d.write("meta.md", "---\r\ntitle: x\r\nduration_seconds: 900\r\n---\r\nBody one\r\n  indented  \n---\nlast");
  auto body = v::read_meeting_outcome(d.path());
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->text, "Body one\n  indented  \n---\nlast\n");
  EXPECT_EQ(body->duration_seconds, 900u);
  // Once summary.md exists it replaces the body of meta.md and is returned byte for byte: the
  // "\r\n" stays and no final newline is added.
  d.write("summary.md", "# Summary\r\nkept as is");
  EXPECT_EQ(v::read_meeting_outcome(d.path())->text, "# Summary\r\nkept as is");

  VessikDir open, plain, blank;
  // A first-line fence that is never closed swallows the rest of the file, so the text is empty
  // and not an error.
  open.write("meta.md", "---\ntitle: x\nbody?\n");
  EXPECT_EQ(v::read_meeting_outcome(open.path())->text, "");
  plain.write("meta.md", "no front matter\nsecond\n");
  EXPECT_EQ(v::read_meeting_outcome(plain.path())->text, "no front matter\nsecond\n");
  // Front matter must begin on the very first line. The blank line before the fence makes the
  // whole file body text.
  blank.write("meta.md", "\n---\na: b\n---\nx\n");
  EXPECT_EQ(v::read_meeting_outcome(blank.path())->text, "\n---\na: b\n---\nx\n");
}

// Read errors name the file that failed, and a summary.md that exists but cannot be read is an
// error, not a reason to fall back to meta.md.
TEST(MeetingOutcome, ReadFailures) {
  VessikDir d;
  auto missing = v::read_meeting_outcome(d.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read " + (d.path() / "meta.md").string() + ": ")) << missing.error();
  // This meta.md is readable, so the failure below can only come from the summary, where the byte
  // 0xff never occurs in valid UTF-8.
  d.write("meta.md", "---\n---\n");
  d.write("summary.md", "bad \xff utf-8");
  auto bad = v::read_meeting_outcome(d.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("read " + (d.path() / "summary.md").string() + ": ")) << bad.error();
  // An id from outside must be one plain component before it becomes a path.
  for (const char* id : {"../etc", "a/b", "..", ""}) EXPECT_FALSE(v::read_meeting_outcome_for(id)) << id;
  // The by-id reader takes its root folder from this variable, which lets the test point it at the
  // temporary directory.
  setenv("QUORVANE_MEETING_ROOT", d.path().c_str(), 1);
  fsys::create_directories(d.path() / "m1");
  std::ofstream(d.path() / "m1" / "meta.md") << "---\nduration_seconds: 5\n---\nhi\n";
  auto ok = v::read_meeting_outcome_for("m1");
  // Unset before the assertion: a failing ASSERT returns from the test at once and would leave the
  // variable set for later tests.
  unsetenv("QUORVANE_MEETING_ROOT");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->text, "hi\n");
}

// The value must be a whole number that fits 32 bits: 4294967295 is accepted, while one more gives
// no value and does not wrap to 0. Spaces around the line and a leading "+" are allowed, but a
// space before the colon makes it a different key. Unlike the body reader, this parser accepts a
// fence after other text and a block that is never closed.
TEST(MeetingOutcome, DurationFromFrontMatter) {
  const struct {
    std::string meta;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"---\nduration_seconds: 900\n---\n", 900},
      {"---\nduration_seconds: +900\n---\n", 900},
      {"---\n  duration_seconds:4294967295  \n---\n", 4294967295u},
      {"---\nduration_seconds: 4294967296\n---\n", std::nullopt},
      {"---\nduration_seconds: 12.5\n---\n", std::nullopt},
      {"---\nduration_seconds: -3\n---\n", std::nullopt},
      {"---\nduration_seconds:\n---\n", std::nullopt},
      {"---\nduration_seconds: +\n---\n", std::nullopt},
      {"---\nduration_seconds : 5\n---\n", std::nullopt},
      {"---\ntitle: a\n---\nduration_seconds: 5\n", std::nullopt},
      {"body\n---\nduration_seconds: 7\n", 7},  // the first fence anywhere opens a block
      {"---\nduration_seconds: x\nduration_seconds: 5\n---\n", std::nullopt},  // the first key decides
  };
  for (const auto& c : cases) EXPECT_EQ(v::parse_duration_seconds(c.meta), c.want) << c.meta;
}

TEST(MeetingOutcome, OutcomeLines) {
  using L = std::array<std::string, 3>;
  // Blank lines and headings take no slot, list markers are removed, and the fourth usable line,
  // "fifth", is dropped because there are only three slots. Missing lines are padded with empty
  // strings, as the next check shows.
  EXPECT_EQ(v::split_outcome_lines("# Heading\n\n- Agreed on the budget\n2. Ship on Friday\nNext: review\nfifth\n"),
            (L{"Agreed on the budget", "Ship on Friday", "Next: review"}));
  EXPECT_EQ(v::split_outcome_lines("only one\n"), (L{"only one", "", ""}));
  // A marker counts only when a space follows it, so a lone "-" and "1.5. y" stay whole. Only one
  // bullet is removed, which leaves "- x" from "* - x".
  EXPECT_EQ(v::split_outcome_lines("-\n* - x\n1.5. y\n"), (L{"-", "- x", "1.5. y"}));
  // A number marker needs at least one digit, so ". a" is kept. One bullet followed by one number
  // are both removed: "+ 3. c" becomes "c".
  EXPECT_EQ(v::split_outcome_lines(". a\n12. b\n+ 3. c\n"), (L{". a", "b", "c"}));
  const std::string sixty(60, 'x');
  EXPECT_EQ(v::split_outcome_lines(sixty)[0], std::string(48, 'x'));
  // Two-byte characters show that the cap counts characters: a cap of 48 bytes would keep only 24
  // of them.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(v::split_outcome_lines(wide)[0].size(), 96u);  // 48 characters of two bytes
}

TEST(MeetingOutcome, DocumentIdsAndRefs) {
  // Trailing blank lines are trimmed and one newline is put back. The next case is whitespace
  // only, including the three-byte ideographic space, and adds nothing after the rule.
  EXPECT_EQ(v::build_sidecar_markdown("m-1", "Line\n\n  \n"), "# Quorvane outcome\n\nMeeting: `m-1`\n\n---\n\nLine\n");
  EXPECT_EQ(v::build_sidecar_markdown("m-1", " \n\xe3\x80\x80"), "# Quorvane outcome\n\nMeeting: `m-1`\n\n---\n\n");
  // Letters are lowered, each run of other characters becomes one hyphen, and hyphens at the ends
  // are dropped. A title with nothing left becomes "note".
  EXPECT_EQ(v::short_id_from_meeting("Team Sync (Q3)"), "team-sync-q3");
  EXPECT_EQ(v::short_id_from_meeting("?!&"), "note");
  // The slug "2024-05-01-weekly-planning" is too long, so its last 12 characters are kept, not its
  // first.
  EXPECT_EQ(v::short_id_from_meeting("2024-05-01 Weekly planning"), "kly-planning");
  EXPECT_EQ(v::short_id_from_meeting("abc-defghij klmno"), "efghij-klmno");
  EXPECT_EQ(v::short_id_from_meeting("x_abcdefghijk"), "-abcdefghijk");  // the cut may begin with a hyphen
  // A ref is "m_" plus the first eight hex digits of the SHA-256 of the raw title, hence ten
  // characters. The same meeting must give the same ref on each call.
  const std::string ref = v::ref_name_for_meeting("Team Sync (Q3)");
  EXPECT_EQ(ref.size(), 10u);
  EXPECT_EQ(ref, v::ref_name_for_meeting("Team Sync (Q3)"));
  EXPECT_EQ(v::ref_name_for_meeting("abc"), "m_ba7816bf");  // SHA-256("abc") begins ba7816bf
}

// Returns a copy, since the parsed document is a temporary that is gone when the statement ends.
json::Object obj(std::string_view text) { return json::parse(text).value().as_object(); }

// Unknown keys pass through untouched. Only mode, battery_pct and sync_pct are checked, and mode
// must match a listed word exactly, case included.
TEST(VessikState, Sanitise) {
  EXPECT_TRUE(v::sanitize_vessik_state({}).value().empty());
  EXPECT_EQ(json::write(json::Value(v::sanitize_vessik_state(obj(R"({"x":[1],"y":"z"})")).value())), R"({"x":[1],"y":"z"})");
  EXPECT_TRUE(v::sanitize_vessik_state(obj(R"({"mode":"room"})")));
  EXPECT_EQ(v::sanitize_vessik_state(obj(R"({"mode":"walking"})")).error(),
            R"(vessik_state.mode "walking" not in ["idle", "room", "skimlet", "ear", "standby", "geomi", "sync"])");
  EXPECT_TRUE(v::sanitize_vessik_state(obj(R"({"mode":"Room"})")).error().starts_with(R"(vessik_state.mode "Room" not in)"));
  EXPECT_EQ(v::sanitize_vessik_state(obj(R"({"mode":null})")).error(), "vessik_state.mode must be a string, got null");
  EXPECT_EQ(v::sanitize_vessik_state(obj(R"({"mode":3})")).error(), "vessik_state.mode must be a string, got 3");
  // Percentages are rounded to the nearest whole number, halves upward here (55.5 gives 56), then
  // held within 0 to 100. 9223372036854775808 is 2^63, one past the largest signed 64-bit value,
  // so it must be clamped before any conversion to an integer.
  const struct {
    const char* in;
    long long out;
  } pcts[] = {{"57", 57}, {"-5", 0}, {"250", 100}, {"55.5", 56}, {"99.4", 99}, {"-0.4", 0}, {"0.5", 1},
              {"9223372036854775808", 100}, {"1e30", 100}, {"100", 100}};
  for (const auto& p : pcts) {
    auto r = v::sanitize_vessik_state(obj(std::string(R"({"battery_pct":)") + p.in + "}"));
    ASSERT_TRUE(r) << p.in;
    EXPECT_EQ(json::write(json::Value(*r)), "{\"battery_pct\":" + std::to_string(p.out) + "}") << p.in;
  }
  EXPECT_EQ(v::sanitize_vessik_state(obj(R"({"battery_pct":"50"})")).error(), R"(vessik_state.battery_pct must be a number, got "50")");
  EXPECT_EQ(v::sanitize_vessik_state(obj(R"({"sync_pct":null})")).error(), "vessik_state.sync_pct must be a number, got null");
  // The first fault alone: mode before battery, battery before sync.
  EXPECT_TRUE(v::sanitize_vessik_state(obj(R"({"battery_pct":"a","mode":1})")).error().starts_with("vessik_state.mode"));
  EXPECT_TRUE(v::sanitize_vessik_state(obj(R"({"sync_pct":"a","battery_pct":"b"})")).error().starts_with("vessik_state.battery_pct"));
  // Cleaned values are replaced in place, so the keys keep the order in which they came.
  EXPECT_EQ(json::write(json::Value(v::sanitize_vessik_state(obj(R"({"sync_pct":20.2,"a":1,"battery_pct":3})")).value())),
            R"({"sync_pct":20,"a":1,"battery_pct":3})");
}

TEST(VessikState, CompletedMeetingRecord) {
  // 3725 s is 3600 + 2 * 60 + 5: one hour, two minutes, and the leftover seconds dropped. The hour
  // part is left out when it is zero, an unknown duration reads as 0 M, and 90000 s stays 25 H
  // because hours never turn into days.
  EXPECT_EQ(v::quiet_standby_line(3725), "ROOM / 1 H 2 M / SYNCED");
  EXPECT_EQ(v::quiet_standby_line(125), "ROOM / 2 M / SYNCED");
  EXPECT_EQ(v::quiet_standby_line(std::nullopt), "ROOM / 0 M / SYNCED");
  EXPECT_EQ(v::quiet_standby_line(90000), "ROOM / 25 H 0 M / SYNCED");
  const auto rec = v::build_vessik_state_for_completed_meeting({"A", "B", "C"}, v::quiet_standby_line(3725));
  EXPECT_EQ(json::write(json::Value(rec)),
            R"({"mode":"standby","outcome1":"A","outcome2":"B","outcome3":"C","standby_quiet":"ROOM / 1 H 2 M / SYNCED","sync_pct":100})");
}

TEST(VessikCache, FoldersAndPathsFromCheckedNames) {
  const char* old = std::getenv("HOME");
  // Copied before setenv, which may change or free the string that getenv pointed to.
  const std::string saved = old ? old : "";
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(v::cache_root().value(), "/home/tester/Library/Caches/Quorvane");
  EXPECT_EQ(v::q9_cache_dir().value(), "/home/tester/Library/Caches/Quorvane/q9");
  EXPECT_EQ(v::q9_cache_path("folder/a.md").value(), "/home/tester/Library/Caches/Quorvane/q9/folder/a.md");
  // One name for each refusal: climbing out, an absolute path, climbing out from a subfolder, a
  // leading dot, and a wrong extension.
  for (const char* bad : {"../x.md", "/etc/a.md", "a/../../b.md", ".x.md", "a.txt"})
    EXPECT_EQ(v::q9_cache_path(bad).error(), "invalid Q9 file name") << bad;
  EXPECT_EQ(v::capture_audio_path("20240229T235959Z-00ab12").value(),
            "/home/tester/Library/Caches/Quorvane/q9-captures/20240229T235959Z-00ab12.opus");
  // Besides a path prefix, upper-case hex and a five-digit suffix are refused.
  for (const char* bad : {"../20240229T235959Z-00ab12", "20240229T235959Z-00AB12", "20240229T235959Z-00ab1", "x"})
    EXPECT_FALSE(v::capture_audio_path(bad)) << bad;
  EXPECT_TRUE(v::capture_copy_path(std::string(64, 'a')));
  // "../" plus 61 letters is also 64 characters long, so a length check alone would let it
  // through.
  EXPECT_FALSE(v::capture_copy_path("../" + std::string(61, 'a')));
  // A HOME that was absent is removed again, not left as an empty string.
  if (old) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

TEST(VessikCapture, CivilTimeAndIds) {
  EXPECT_EQ(v::civil_utc_from_unix_secs(0), (v::CivilUtc{1970, 1, 1, 0, 0, 0}));
  const auto secs = [](sys_days d) { return static_cast<std::uint64_t>(duration_cast<seconds>(d.time_since_epoch()).count()); };
  // 2000 is a leap year because it divides by 400, and 86399 is the last second of its leap day.
  // 2100 divides by 100 but not by 400, so below, the day after 28 February is 1 March.
  EXPECT_EQ(v::civil_utc_from_unix_secs(secs(year{2000} / February / 29) + 86399), (v::CivilUtc{2000, 2, 29, 23, 59, 59}));
  EXPECT_EQ(v::civil_utc_from_unix_secs(secs(year{2000} / March / 1)), (v::CivilUtc{2000, 3, 1, 0, 0, 0}));
  EXPECT_EQ(v::civil_utc_from_unix_secs(secs(year{2100} / February / 28) + 86400), (v::CivilUtc{2100, 3, 1, 0, 0, 0}));
  // Every day from a leap day to the next year agrees with the calendar library.
  for (sys_days d = year{2024} / February / 29; d < sys_days(year{2025} / March / 2); d += days(1)) {
    const year_month_day ymd(d);
    // 3661 is 3600 + 60 + 1, which puts a one in each time field and would expose swapped or lost
    // units.
    const auto c = v::civil_utc_from_unix_secs(secs(d) + 3661);
    ASSERT_EQ(c, (v::CivilUtc{static_cast<std::uint64_t>(static_cast<int>(ymd.year())), static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day()), 1, 1, 1}));
  }
  EXPECT_EQ(v::format_civil_utc({2024, 2, 29, 9, 5, 7}), "2024-02-29T09:05:07Z");
  const sys_time<nanoseconds> t = sys_days(year{2024} / February / 29) + hours(23) + minutes(59) + seconds(59);
  // The first time gives the stamp and the second the suffix: the low 24 bits of its nanoseconds
  // within the second, as six hex digits. 0x1ABCDEF has seven digits, so the leading 1 is lost and
  // "abcdef" remains.
  const std::string id = v::vessik_capture_id_at(t, t + nanoseconds(0x1ABCDEF));
  EXPECT_EQ(id, "20240229T235959Z-abcdef");
  EXPECT_TRUE(v::is_capture_id(id));
  EXPECT_EQ(v::vessik_capture_id_at(t, t + nanoseconds(5)).substr(0, 16), id.substr(0, 16));
  // Times before 1970 are held at the epoch, so the unsigned seconds cannot wrap.
  EXPECT_EQ(v::vessik_capture_id_at(system_clock::time_point(seconds(-3)), system_clock::time_point(seconds(-3))),
            "19700101T000000Z-000000");
  const std::string now = v::vessik_capture_id();
  // 16 characters of stamp, a hyphen and six hex digits make 23.
  EXPECT_EQ(now.size(), 23u);
  EXPECT_TRUE(v::is_capture_id(now)) << now;
}

TEST(VessikNames, RemoteNamesAndHex) {
  const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Names are held to 31 characters by shortening the title: "rec-" and ".opus" take 9, leaving
  // 22. At least one title character stays even when the extension alone exceeds the limit, as in
  // the last case. Kinds other than "note" become "rec", and extensions are lowered and lose a
  // leading dot.
  const struct {
    const char* kind;
    std::string title;
    std::string ext;
    std::string want;
  } cases[] = {
      {"note", "abc", "md", "note-abc.md"},
      {"rec", hex64, "opus", "rec-" + hex64.substr(0, 22) + ".opus"},
      {"photo", "a", "jpg", "rec-a.jpg"},
      {"note", "abc", ".MD", "note-abc.md"},
      {"note", "--Hello, World--", "md", "note-hello-world.md"},
      {"note", "?!", "md", "note-x.md"},
      {"note", "\xc3\xa9\xc3\xa9", "md", "note-x.md"},
      {"note", "abc", "", "note-abc."},
      {"note", std::string(22, 'a') + " bbb", "md", "note-" + std::string(22, 'a') + ".md"},  // cut on the hyphen: it goes
      {"rec", "abc", std::string(40, 'e'), "rec-a." + std::string(40, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(v::vessik_remote_name(c.kind, c.title, c.ext), c.want) << c.title;
  EXPECT_EQ(v::vessik_remote_name("rec", hex64, "opus").size(), 31u);
  // The bare slug keeps hyphens at its ends. The bytes of a non-ASCII letter join the neighbouring
  // separators in one run, so ", Ü" gives a single hyphen.
  EXPECT_EQ(v::slugify_ascii("  Hi, Ünïcode!"), "-hi-n-code-");
  const std::uint8_t b[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(util::hex_encode(b), "00abff");
  EXPECT_EQ(util::hex_encode({}), "");
}

TEST(VessikPayloads, CompactJsonInKeyOrder) {
  // The quotes inside the path must be escaped. In the device entry an unknown rssi is written as
  // null, so the key is always there for the reader.
  EXPECT_EQ(v::serialize_ota_progress({"/tmp/fw \"1\".bin", 16384, 100000}), R"({"path":"/tmp/fw \"1\".bin","done":16384,"total":100000})");
  EXPECT_EQ(v::serialize_device_entry({"id-1", "Q9DEMO", std::nullopt, false}),
            R"({"device_id":"id-1","name":"Q9DEMO","rssi":null,"connected":false})");
  EXPECT_EQ(v::serialize_device_entry({"id-1", "Q9DEMO", std::int16_t{-61}, true}),
            R"({"device_id":"id-1","name":"Q9DEMO","rssi":-61,"connected":true})");
}

}  // namespace
