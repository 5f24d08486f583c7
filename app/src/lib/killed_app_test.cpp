// Nothing outlives a killed app: every child it starts for a piece of work (the meeting's
// processing and what that starts, the memory's encodes) ends with it, the next app of the home
// takes the meeting up again and completes it, and a stop waits for every encode, whoever asked
// for it. Through the real program, with a spoken recording (flite) and the stand-in sidecars.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "proc/proc.h"
#include "running_app_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

// A process of this machine as the kernel tells it: its arguments and environment.
struct Seen {
  pid_t pid;
  std::vector<std::string> argv;
};

std::vector<std::string> nul_separated(const fsys::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  std::string item;
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

class KilledApp : public running_app::RunningApp {
 protected:
  KilledApp() : RunningApp("killed_app.") {}

  // The processes that run for this home (their HOME is it), the warm speech daemons left out:
  // those outlive the app by design and the next launch retires them.
  std::vector<Seen> jobs_of_home() const {
    std::vector<Seen> out;
    std::error_code ec;
    for (fsys::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(it->path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
      const auto env = nul_separated(it->path() / "environ");
      if (std::find(env.begin(), env.end(), "HOME=" + home.string()) == env.end()) continue;
      auto argv = nul_separated(it->path() / "cmdline");
      if (std::find(argv.begin(), argv.end(), "--server") != argv.end()) continue;
      out.push_back({static_cast<pid_t>(std::stol(name)), std::move(argv)});
    }
    return out;
  }
  static std::string describe(const std::vector<Seen>& seen) {
    std::string out;
    for (const auto& s : seen) {
      out += std::to_string(s.pid);
      for (const auto& a : s.argv) out += " " + a;
      out += "\n";
    }
    return out;
  }
  // A job of the home whose arguments contain `word` (a program's name or a subcommand).
  bool running(std::string_view word) const {
    for (const auto& s : jobs_of_home())
      for (const auto& a : s.argv)
        if (a == word || fsys::path(a).filename() == word) return true;
    return false;
  }
  // Waits, at most `limit`, until `done` holds, keeping the app's output flowing.
  template <class Done>
  bool eventually(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pump();
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Ends the app with `sig` and waits for its end (a stop takes its time to end its children).
  void end_app(int sig) {
    ::kill(app->pid(), sig);
    (void)eventually([&] { return app->try_wait().has_value(); }, 120s);
    app->kill(SIGKILL);
    app->wait();
    app.reset();
  }
  void start_with(std::vector<std::pair<std::string, std::string>> faults) {
    extra_env = {{"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"}};
    extra_env.insert(extra_env.end(), faults.begin(), faults.end());
    start();
  }
  std::string import(const fsys::path& wav) {
    const auto reply = json::parse(invoke("import_audio", json::write(json::Object{{"path", wav.string()}})));
    if (!reply || !reply->find("meeting_id")) return {};
    return reply->find("meeting_id")->as_string();
  }
  // The home as a first launch finds it, the recordings and the card aside: each round's app has
  // only its own meeting to work on.
  void fresh_home() {
    std::error_code ec;
    for (fsys::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name != "scratch" && name != "card" && !name.starts_with("talk")) fsys::remove_all(it->path());
    }
  }
  // The memory's log says the meeting's encode has begun.
  bool encode_begun(const std::string& id) const {
    std::istringstream in(fs::read_file(home / "Quorvane/memory/log.md").value_or(""));
    for (std::string line; std::getline(in, line);)
      if (line.find(id) != std::string::npos && line.find("START") != std::string::npos) return true;
    return false;
  }
  // The memory's page of the meeting, once written.
  bool encoded(const std::string& id) const {
    std::error_code ec;
    for (fsys::directory_iterator it(home / "Quorvane/memory/meeting", ec), end; !ec && it != end; it.increment(ec))
      if (fs::read_file(it->path()).value_or("").find("meeting_id: \"" + id + "\"") != std::string::npos) return true;
    return false;
  }
  // A spoken recording; each `variant` is another file (the import knows a file it has seen).
  void record_speech(const fsys::path& wav, int variant) {
    const fsys::path spoken = home / "scratch" / "spoken.wav";
    if (!fsys::exists(spoken))
      running_app::speak(spoken, home / "scratch", {{"slt", "The Denver warehouse opens in March. Ana signs the lease on Friday."}});
    auto padded = proc::run("sox", {spoken.string(), wav.string(), "pad", "0", fmt::format("0.{}", variant + 1)}, {.timeout = 60s});
    ASSERT_TRUE(padded && padded->ok()) << (padded ? padded->err : padded.error().text);
  }
  // The status in the meeting's meta.md as it is on disk.
  std::string meta_status(const std::string& id) const {
    std::istringstream meta(fs::read_file(home / "Tovrin/meetings" / id / "meta.md").value_or(""));
    std::string line;
    while (std::getline(meta, line))
      if (line.starts_with("status: ")) return line.substr(8);
    return {};
  }
};

// Killed mid-import and mid-encode: no job of the home is left 2 s later, and the meeting is
// completed (processed, and its page written) by the next app. Two kills of each here (the loop by
// hand is --gtest_repeat), and a stop mid-import, which ends the processing too and leaves the
// meeting to the next app the same way.
TEST_F(KilledApp, NoJobOutlivesAKilledAppAndTheNextCompletesTheMeeting) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  int variant = 0;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> faults;  // what holds the first app's work up
    const char* job;  // the job it is ended in
    bool imported;    // the meeting's processing was done before the end
    int signal = SIGKILL;
    int rounds = 2;
  };
  const std::vector<Case> cases = {
      {"mid-import", {{"MORDANE_STANDIN_STEP_MS", "1500"}}, "mordane-pipeline", false},
      {"mid-encode", {{"MORDANE_STANDIN_ENGRAMS_DELAY_MS", "600000"}}, "engrams", true},
      {"stopped mid-import", {{"MORDANE_STANDIN_STEP_MS", "1500"}}, "mordane-pipeline", false, SIGTERM, 1},
  };
  int kills = 0, left_behind = 0;
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(::testing::Message() << c.what << ", kill " << round + 1);
      const fsys::path wav = home / fmt::format("talk{}.wav", variant);
      record_speech(wav, variant++);
      ASSERT_FALSE(HasFatalFailure());
      fresh_home();
      start_with(c.faults);
      const std::string id = import(wav);
      ASSERT_FALSE(id.empty()) << invoke("list_meetings");
      // Mid-encode is the meeting's own encode under way (begun, in the memory's log), not another
      // piece of the memory's work.
      auto begun = [&] {
        return running(c.job) && (!c.imported || (meta_status(id) == "complete" && encode_begun(id)));
      };
      ASSERT_TRUE(eventually(begun, 180s)) << c.what << " never began\n" << tail_of_log();
      end_app(c.signal);
      kills += c.signal == SIGKILL;
      const bool none_left = eventually([&] { return jobs_of_home().empty(); }, 2s);
      if (!none_left) ++left_behind;
      EXPECT_TRUE(none_left) << "left running 2 s after the kill:\n" << describe(jobs_of_home());
      if (c.imported)
        EXPECT_EQ(meta_status(id), "complete");
      else
        EXPECT_NE(meta_status(id), "complete");

      start_with({});
      EXPECT_TRUE(eventually([&] { return encoded(id); }, 240s))
          << "status " << status_of(id) << "\n" << tail_of_log();
      EXPECT_EQ(status_of(id), "complete");
      stop();
    }
  }
  std::printf("killed the app %d times; %d times a job of the home was left 2 s later\n", kills, left_behind);
}

// A stop waits for an encode that a command asked for, as for the queue's own: SIGTERM while
// force_reencode_meeting runs lets that encode finish before the children are ended, and the
// memory's log shows it passed, with no failure of an encode cut short.
TEST_F(KilledApp, AStopWaitsForAnEncodeACommandAskedFor) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  const fsys::path wav = home / "talk.wav";
  record_speech(wav, 0);
  ASSERT_FALSE(HasFatalFailure());
  const fsys::path memory_log = home / "Quorvane/memory/log.md";
  std::string id;
  auto passes = [&] {
    std::istringstream in(fs::read_file(memory_log).value_or(""));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(id) != std::string::npos && line.find("PASS") != std::string::npos;
    return n;
  };
  // The meeting is processed and encoded by a first app.
  start_with({});
  id = import(wav);
  ASSERT_FALSE(id.empty()) << invoke("list_meetings");
  ASSERT_TRUE(eventually([&] { return passes() == 1; }, 240s)) << fs::read_file(memory_log).value_or("(no log.md)") << tail_of_log();
  stop();

  // In the next, whose engine takes a moment for each answer, the command's encode is the only
  // one: the engine run it waits on is under way when the stop comes.
  start_with({{"MORDANE_STANDIN_ENGRAMS_DELAY_MS", "1500"}});
  auto call = proc::Child::spawn(exe, {"invoke", "--running", "force_reencode_meeting", json::write(json::Object{{"meetingId", id}})},
                                 {.env = {{"HOME", home.string()}}});
  ASSERT_TRUE(call) << call.error();
  ASSERT_TRUE(eventually([&] { return logged("force_reencode_meeting: destructive re-encode") && running("engrams"); }, 60s))
      << "the command's encode never began\n" << tail_of_log();
  ::kill(app->pid(), SIGTERM);
  std::optional<int> code;
  EXPECT_TRUE(eventually([&] { return (code = app->try_wait()).has_value(); }, 120s)) << tail_of_log();
  pump();
  EXPECT_EQ(code, 0) << app->drain_stderr();
  app.reset();
  call->wait();
  const std::string written = fs::read_file(memory_log).value_or("");
  EXPECT_EQ(written.find("exited None"), std::string::npos) << written;
  EXPECT_EQ(passes(), 2) << written;
}

}  // namespace
