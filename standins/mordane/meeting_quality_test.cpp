// What a user gets from a real recording: a two-minute meeting in which three flite voices take
// turns is imported through `quorvane invoke`, processed by the sidecar the app starts, and the
// finished meeting is checked against the script: the words, the speakers, the turn lines the
// transcript readers take, the summary and the to-dos.
#include <gtest/gtest.h>

#include <cstdlib>

#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands/library/text_patterns.h"
#include "fs/fs.h"
#include "meeting_speech.h"
#include "proc/proc.h"
#include "test_support.h"

namespace {

namespace fsys = std::filesystem;

proc::Options invoke_options(const fsys::path& home, std::vector<std::pair<std::string, std::string>> env,
                             std::chrono::seconds limit) {
  proc::Options o;
  o.env = std::move(env);
  o.env.emplace_back("HOME", home.string());
  o.unset_env = {"QUORVANE_MEETING_ROOT", "QUORVANE_USER_HOME", "QUORVANE_DATA_ROOT", "QUORVANE_MORDANE_CLI",
                 "QUORVANE_IMPORT_NO_SPAWN", "MORDANE_STANDIN_STATUSES", "MORDANE_STANDIN_HANG_AT",
                 "MORDANE_STANDIN_RASTIK", "MORDANE_STANDIN_MODELS", "MORDANE_STANDIN_TIME_LIMIT_S"};
  o.cwd = home;
  o.timeout = limit;
  return o;
}

std::string invoke(const fsys::path& home, const std::vector<std::string>& args,
                   std::vector<std::pair<std::string, std::string>> env = {},
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<std::string> all = {"invoke"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = proc::run(QUORVANE_BINARY, all, invoke_options(home, std::move(env), limit));
  EXPECT_TRUE(r && r->ok()) << (r ? r->out + r->err : r.error().text);
  return r ? r->out : "";
}

TEST(MeetingQuality, ThreeVoicesForTwoMinutes) {
  rastik::testing::TempDir home;
  const auto script = mordane::testing::meeting_script(120);
  auto rec = mordane::testing::speak_meeting(home.path(), "meeting", script);
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_GT(rec->seconds, 110);

  // The one-shot import waits for the processing run it starts: two minutes of speech.
  const std::string reply = invoke(home.path(), {"import_audio", R"({"path":"meeting.wav"})"}, {}, std::chrono::seconds(900));
  const auto id_at = reply.find(R"("meeting_id":")");
  ASSERT_NE(id_at, std::string::npos) << reply;
  const std::string id = reply.substr(id_at + 14, reply.find('"', id_at + 14) - id_at - 14);
  std::string status;
  for (int i = 0; i < 600; ++i) {
    status = invoke(home.path(), {"get_meeting_status", fmt::format(R"({{"id":"{}"}})", id)});
    if (status.find("complete") != std::string::npos || status.find("failed") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const fsys::path folder = home.path() / "Tovrin" / "meetings" / id;
  ASSERT_NE(status.find("complete"), std::string::npos)
      << status << fs::read_file(folder / "meta.md").value_or("")
      << fs::read_file(home.path() / "Library" / "Logs" / "quorvane" / ("import-" + id + ".log")).value_or("");

  // Every line is a heading, blank, or a turn line in the readers' form; the words match.
  const std::string transcript = fs::read_file(folder / "transcript.md").value();
  std::string heard;
  std::vector<std::pair<std::string, std::string>> turns;  // speaker, text
  std::string_view rest = transcript;
  while (!rest.empty()) {
    std::string line(rest.substr(0, rest.find('\n')));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.empty() || line == "# Transcript") continue;
    std::string ts, speaker, text;
    ASSERT_TRUE(RE2::FullMatch(line, livenote::transcript::turn_re(), &ts, &speaker, &text)) << line;
    heard += text + " ";
    turns.emplace_back(speaker, text);
  }
  const double wer = rastik::testing::wordErrorRate(rec->reference, heard);
  std::printf("word error rate %.3f over %zu turn lines\n", wer, turns.size());
  EXPECT_LT(wer, 0.20) << heard;

  // Three speakers, found in meta.md and on the turn lines, each turn line one voice's.
  const std::string meta = fs::read_file(folder / "meta.md").value();
  EXPECT_NE(meta.find("  - id: spk_2\n"), std::string::npos) << meta;
  EXPECT_EQ(meta.find("  - id: spk_3\n"), std::string::npos) << meta;
  std::set<std::string> names;
  for (const auto& t : turns) names.insert(t.first);
  EXPECT_EQ(names, (std::set<std::string>{"Speaker 1", "Speaker 2", "Speaker 3"}));
  EXPECT_GE(turns.size(), script.size() * 9 / 10);

  // The summary's sentences are the transcript's.
  const std::string summary = fs::read_file(folder / "summary.md").value();
  int items = 0;
  for (auto at = summary.find("\n- "); at != std::string::npos; at = summary.find("\n- ", at + 1), ++items) {
    const std::string item = summary.substr(at + 3, summary.find('\n', at + 3) - at - 3);
    EXPECT_NE(transcript.find(item), std::string::npos) << item;
  }
  EXPECT_GE(items, 3) << summary;

  // Every action sentence is a to-do, the sentence as the recogniser wrote it, without its closing
  // mark ("I will call the supplier before Friday"): a promise is its speaker's, a request that
  // names nobody ("Please write down …") is nobody's yet, never the asker's.
  const std::string todos = fs::read_file(folder / "todos.md").value();
  std::vector<std::pair<std::string, std::string>> said;  // speaker, sentence
  for (const auto& [speaker, text] : turns) {
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t end = rest.find_first_of(".?!");
      while (end != std::string_view::npos && end + 1 < rest.size() && rest[end + 1] != ' ') end = rest.find_first_of(".?!", end + 1);
      std::string sentence(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      while (!sentence.empty() && (sentence.front() == ' ')) sentence.erase(0, 1);
      while (!sentence.empty() && (sentence.back() == ',' || sentence.back() == ' ')) sentence.pop_back();
      if (!sentence.empty()) said.emplace_back(speaker, sentence);
    }
  }
  for (const auto& action : mordane::testing::action_sentences()) {
    bool found = false;
    for (const auto& [speaker, sentence] : said) {
      if (rastik::testing::wordErrorRate(action, sentence) > 0.4) continue;
      const bool request = action.starts_with("Please ") || action.starts_with("Can you ") || action.starts_with("Could you ");
      found = found || todos.find(request ? fmt::format("- [ ] {}\n", sentence) : fmt::format("- [ ] {}: {}", speaker, sentence)) !=
                           std::string::npos;
    }
    EXPECT_TRUE(found) << action << "\n" << todos;
  }
}

// A reader that asks right after the status says "complete" gets the whole transcript, however
// slowly the sidecar goes: the stand-in pauses before each of its writes, while the status and the
// meeting are read without pause. One import is one processing run.
TEST(MeetingQuality, ACompleteMeetingIsReadWhole) {
  rastik::testing::TempDir home;
  auto rec = mordane::testing::speak_meeting(home.path(), "meeting", mordane::testing::meeting_script(20));
  ASSERT_TRUE(rec) << rec.error();
  const fsys::path runs = home.path() / "runs.log";
  // The one-shot import answers at once, then waits for the run it started: the reads go on
  // beside it.
  auto importer = proc::Child::spawn(QUORVANE_BINARY, {"invoke", "import_audio", R"({"path":"meeting.wav"})"},
                                     invoke_options(home.path(),
                                                    {{"MORDANE_STANDIN_STEP_MS", "400"}, {"MORDANE_STANDIN_LOG", runs.string()}},
                                                    std::chrono::seconds(900)));
  ASSERT_TRUE(importer) << importer.error();
  const std::string reply = importer->read_line(std::chrono::seconds(300)).value_or("");
  const auto id_at = reply.find(R"("meeting_id":")");
  ASSERT_NE(id_at, std::string::npos) << reply;
  const std::string id = reply.substr(id_at + 14, reply.find('"', id_at + 14) - id_at - 14);
  const fsys::path folder = home.path() / "Tovrin" / "meetings" / id;
  std::string status, meeting;
  for (int i = 0; i < 2000; ++i) {
    status = invoke(home.path(), {"get_meeting_status", fmt::format(R"({{"id":"{}"}})", id)});
    if (status.find("complete") != std::string::npos || status.find("failed") != std::string::npos) {
      meeting = invoke(home.path(), {"get_meeting", fmt::format(R"({{"id":"{}"}})", id)});
      break;
    }
  }
  ASSERT_NE(status.find("complete"), std::string::npos) << status << fs::read_file(folder / "meta.md").value_or("");
  EXPECT_EQ(importer->wait(), 0) << importer->drain_stderr();
  const std::string on_disk = fs::read_file(folder / "transcript.md").value_or("");
  ASSERT_NE(on_disk.find("\n[00:00:"), std::string::npos) << on_disk;
  std::string escaped;
  for (char c : on_disk) escaped += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_NE(meeting.find(R"("transcript_markdown":")" + escaped + "\""), std::string::npos) << meeting << "\n" << on_disk;
  // Exactly one run of the sidecar on the meeting, and the transcript was not rewritten after.
  const std::string log = fs::read_file(runs).value_or("");
  std::size_t starts = 0;
  for (auto at = log.find("start --meeting-id " + id); at != std::string::npos; at = log.find("start --meeting-id " + id, at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << log;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(fs::read_file(folder / "transcript.md").value_or(""), on_disk);
}

}  // namespace
