// The real program ends every child it started when it is told to stop: the speech daemons it
// keeps warm, the per-request children and a meeting's processing run, even stand-ins that ignore
// SIGTERM, are gone (ended and reaped) by the time it has exited; the next launch takes the
// meeting whose run was ended up again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fs/fs.h"
#include "proc/proc.h"
#include "storage/user_config.h"

namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// A stand-in that notes its pid in `<pids>/<role>` and ignores SIGTERM, as its sleep does:
// daemons print the server-mode status lines and wait; a per-request child just waits; the
// meeting run waits for `<pids>/release`, then writes `<pids>/finished` and exits.
std::string stubborn_script(const fsys::path& pids, const std::string& name) {
  return fmt::format(R"(#!/bin/sh
trap '' TERM
pids='{0}'
role='{1}'
case "$1" in
  --server) echo '{{"status":"loading"}}'; echo '{{"status":"ready"}}' ;;
  voiceprint-enroll) role=voiceprint-enroll ;;
  --meeting-id)
    echo $$ > "$pids/meeting-run"
    while [ ! -e "$pids/release" ] && [ -d "$pids" ]; do sleep 0.05; done
    echo done > "$pids/finished"
    exit 0 ;;
  *) [ '{1}' = mordane ] && {{ echo '{{}}'; exit 0; }} ;;
esac
echo $$ > "$pids/$role.tmp" && mv "$pids/$role.tmp" "$pids/$role"
sleep 600 &
wait
)",
                     pids.string(), name);
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class Shutdown : public ::testing::Test {
 protected:
  fsys::path base, home, pids, bin;
  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "shutdown_test.XXXXXX").string();
    base = ::mkdtemp(t.data());
    home = base / "home";
    pids = base / "pids";
    bin = base / "bin";
    for (const auto& d : {home, pids, bin}) fsys::create_directories(d);
    for (const char* name : {"rastik", "benquil", "ostrel", "wavolt", "mordane"}) {
      const fsys::path p = bin / name;
      std::ofstream(p) << stubborn_script(pids, name);
      fsys::permissions(p, fsys::perms::owner_all);
    }
  }
  void TearDown() override {
    std::ofstream(pids / "release") << "";
    // Whatever a failed test left running goes: only processes of our stand-ins, with what they
    // started.
    for (const auto& role : {"rastik", "benquil", "ostrel", "voiceprint-enroll", "wavolt"}) {
      auto text = fs::read_file(pids / role);
      if (!text || text->empty()) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(*text));
      if (fs::read_file(fmt::format("/proc/{}/cmdline", pid)).value_or("").find(bin.string()) != std::string::npos)
        ::kill(-pid, SIGKILL);
    }
    for (int i = 0; i < 200 && fsys::exists(pids / "meeting-run") && !fsys::exists(pids / "finished"); ++i)
      std::this_thread::sleep_for(20ms);
    std::error_code ec;
    fsys::remove_all(base, ec);  // a meeting run still waiting stops when its folder is gone
  }

  proc::Options app_options() const {
    proc::Options o;
    o.env = {{"HOME", home.string()}, {"QUORVANE_LOG", "info"}, {"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"},
             {"QUORVANE_MODEL_HUB_URL", "http://127.0.0.1:9"}, {"QUORVANE_MODEL_MIRROR_URL", "http://127.0.0.1:9/mirror"},
             {"TOVRIN_SOURCE_PROBE", "off"}};
    for (const char* name : {"rastik", "benquil", "ostrel", "wavolt", "mordane"}) {
      std::string up = name;
      for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      o.env.emplace_back("QUORVANE_" + up + "_CLI", (bin / name).string());
    }
    o.unset_env = {"QUORVANE_USER_HOME", "QUORVANE_MEETING_ROOT", "QUORVANE_DATA_ROOT", "HF_ENDPOINT"};
    return o;
  }
  std::string invoke(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"invoke", "--running"};
    all.insert(all.end(), args.begin(), args.end());
    auto o = app_options();
    o.timeout = 60s;
    auto r = proc::run(fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane", all, o);
    EXPECT_TRUE(r && r->ok()) << (r ? r->out + r->err : r.error().text);
    return r ? r->out : "";
  }
  // The pid a stand-in noted, once it has (the app starts some of them in the background).
  std::optional<pid_t> pid_of(const std::string& role) {
    for (int i = 0; i < 2400; ++i) {
      if (auto text = fs::read_file(pids / role); text && !text->empty()) return static_cast<pid_t>(std::stol(*text));
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // The app's output (into a file, so a full pipe can never hold it up) once it holds `what`.
  bool app_said(std::string_view what) {
    for (int i = 0; i < 2400; ++i) {
      if (fs::read_file(app_log).value_or("").find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  fsys::path app_log;
};

TEST_F(Shutdown, SigtermEndsTheWarmDaemonsEveryRequestChildAndTheMeetingRun) {
  const fsys::path exe = fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  // Round one keeps rastik warm; round two, on a Whisper language, ostrel.
  for (const auto& [language, asr] : {std::pair{"en", "rastik"}, std::pair{"ko", "ostrel"}}) {
    SCOPED_TRACE(language);
    for (const char* role : {"rastik", "benquil", "ostrel", "voiceprint-enroll", "wavolt", "meeting-run", "finished", "release"})
      fsys::remove(pids / role);
    ::setenv("HOME", home.c_str(), 1);
    storage::user_config::reset_cache_for_testing();
    types::UserConfig config = storage::user_config::load();
    config.primary_language = language;
    ASSERT_TRUE(storage::user_config::save(config));

    app_log = base / fmt::format("app-{}.log", language);
    auto options = app_options();
    options.output_file = app_log;
    auto app = proc::Child::spawn(exe, {}, options);
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE(app_said("is running; bridge on 127.0.0.1:")) << fs::read_file(app_log).value_or("");

    std::map<std::string, pid_t> ended;
    std::optional<proc::Child> waveform;
    if (std::string(language) == "en") {
      // A recording imported through the running app: its processing run starts.
      const fsys::path wav = base / "tone.wav";
      auto sox = proc::run("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", wav.string(), "synth", "6", "sine", "440"},
                           {.timeout = 60s});
      ASSERT_TRUE(sox && sox->ok());
      const std::string reply = invoke({"import_audio", fmt::format(R"({{"path":"{}"}})", wav.string())});
      const auto at = reply.find(R"("meeting_id":")");
      ASSERT_NE(at, std::string::npos) << reply;
      const std::string id = reply.substr(at + 14, reply.find('"', at + 14) - at - 14);
      // A request that runs wavolt, left waiting on it.
      auto o = app_options();
      auto started = proc::Child::spawn(exe, {"invoke", "--running", "audio_waveform_peaks",
                                              fmt::format(R"({{"meetingId":"{}","buckets":50}})", id)},
                                        o);
      ASSERT_TRUE(started) << started.error();
      waveform = std::move(*started);
      auto w = pid_of("wavolt");
      ASSERT_TRUE(w);
      ended["wavolt"] = *w;
    }
    // The second launch takes up the meeting whose run the first one's stop ended: its run starts
    // again.
    for (const std::string& role :
         {std::string(asr), std::string("benquil"), std::string("voiceprint-enroll"), std::string("meeting-run")}) {
      auto pid = pid_of(role);
      ASSERT_TRUE(pid) << role << "\n" << fs::read_file(home / "Library/Logs/quorvane/daemon.log").value_or("");
      ended[role] = *pid;
    }

    ::kill(app->pid(), SIGTERM);
    // Its children cannot hold it up: it exits well within the time they would take.
    std::optional<int> code;
    for (int i = 0; i < 2400 && !(code = app->try_wait()); ++i) std::this_thread::sleep_for(50ms);
    if (!code) {
      ADD_FAILURE() << "the app did not exit after SIGTERM\n" << fs::read_file(app_log).value_or("");
      app->kill(SIGKILL);
      code = app->wait();
    }
    EXPECT_EQ(code, 0);
    const std::string said = fs::read_file(app_log).value_or("");
    // Gone the moment the app has exited: ended, and reaped by the app rather than left to init.
    for (const auto& [role, pid] : ended) EXPECT_TRUE(gone(pid)) << role << " " << pid;
    EXPECT_NE(said.find(fmt::format("killed={}", ended.size())), std::string::npos) << said;
    if (waveform) waveform->wait();
    EXPECT_FALSE(fsys::exists(pids / "finished"));
  }
}

}  // namespace
