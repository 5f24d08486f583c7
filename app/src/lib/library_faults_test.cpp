// Faults of the library seen from outside, through the real program: the demo corpus as the
// running app's choice, a repeated key inside a record argument, and an import killed part-way.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "lib/startup.h"
#include "proc/proc.h"
#include "storage/library_state.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "running_app_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

class LibraryFaults : public ::testing::Test {
 protected:
  fsys::path base, home;
  const fsys::path exe = fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane";

  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "library_faults.XXXXXX").string();
    base = ::mkdtemp(t.data());
    home = base / "home";
    fsys::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("QUORVANE_USER_HOME");
    ::unsetenv("QUORVANE_MEETING_ROOT");
    ::setenv("QUORVANE_GATE_OVERRIDE", "unsupported_mac_os", 1);
    ::unsetenv("HF_ENDPOINT");
    proc::unset_child_env("HF_ENDPOINT");
    proc::set_child_env("QUORVANE_MODEL_HUB_URL", "http://127.0.0.1:9");
    proc::set_child_env("QUORVANE_MODEL_MIRROR_URL", "http://127.0.0.1:9/mirror");
    storage::user_config::reset_cache_for_testing();
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_GATE_OVERRIDE");
    storage::user_config::reset_cache_for_testing();
    std::error_code ec;
    fsys::remove_all(base, ec);
  }

  std::vector<std::pair<std::string, std::string>> env(std::vector<std::pair<std::string, std::string>> more = {}) const {
    more.emplace_back("HOME", home.string());
    more.emplace_back("QUORVANE_GATE_OVERRIDE", "unsupported_mac_os");
    more.emplace_back("QUORVANE_MODEL_HUB_URL", "http://127.0.0.1:9");
    more.emplace_back("QUORVANE_MODEL_MIRROR_URL", "http://127.0.0.1:9/mirror");
    return more;
  }
  // `quorvane invoke [args...]`: exit code and the reply line.
  std::pair<int, std::string> invoke(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> more = {}) {
    args.insert(args.begin(), "invoke");
    auto r = proc::run(exe, args, proc::Options{.env = env(std::move(more)), .timeout = 120s});
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    if (!r) return {-1, ""};
    // An error reply's text is told on stderr, after "quorvane invoke: ".
    std::string out = r->exit_code == 1 && r->out.empty() ? error_text(r->err) : r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {r->exit_code, out};
  }
  static std::string error_text(const std::string& err) {
    const std::string prefix = "quorvane invoke: ";
    const auto at = err.rfind("\n" + prefix);
    if (at != std::string::npos) return err.substr(at + 1 + prefix.size());
    return err.starts_with(prefix) ? err.substr(prefix.size()) : err;
  }
  static std::string text_of(const std::string& reply) {
    auto v = json::parse(reply);
    return v && v->is_string() ? v->as_string() : reply;
  }
  fsys::path meetings() const { return home / "Tovrin" / "meetings"; }
  // The folders a listing would show: not hidden.
  std::set<std::string> visible_meeting_folders() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fsys::directory_iterator it(meetings(), ec), end; !ec && it != end; it.increment(ec))
      if (!it->path().filename().string().starts_with(".")) out.insert(it->path().filename().string());
    return out;
  }
  std::set<std::string> stages() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fsys::directory_iterator it(meetings(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(storage::meetings::kImportStagePrefix))
        out.insert(it->path().filename().string());
    return out;
  }
  static void write(const fsys::path& p, const std::string& bytes) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // A WAV file of `seconds` of silence at 16 kHz mono.
  static std::string wav(std::uint32_t seconds) {
    const std::uint32_t data = seconds * 16000 * 2;
    std::string h = "RIFF";
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xff)); };
    auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xff)); };
    u32(36 + data);
    h += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    h += "data";
    u32(data);
    return h + std::string(data, '\0');
  }
};

// The demo corpus is the running app's choice: its commands see the demo folder until it is
// switched back; a process of its own answers for itself; nothing in user.json changes that.
TEST_F(LibraryFaults, DemoCorpusIsSeenByTheRunningAppsCommands) {
  const fsys::path source = base / "demo-source";
  for (int i = 0; i < 51; ++i)
    write(source / fmt::format("demo-{}", i) / "meta.md",
          fmt::format("---\nmeeting_id: demo-{}\ntitle: Demo {}\ndate: 2025-03-01\nstart_time: \"10:00\"\nduration_seconds: 60\n"
                      "duration_human: 1m\nspeakers: []\nclusters: []\nstatus: complete\nsource: imported\n---\nbody\n",
                      i, i));
  write(meetings() / "mine" / "meta.md",
        "---\nmeeting_id: mine\ntitle: Mine\ndate: 2025-03-01\nstart_time: \"10:00\"\nduration_seconds: 60\n"
        "duration_human: 1m\nspeakers: []\nclusters: []\nstatus: complete\nsource: imported\n---\nbody\n");
  write(meetings() / "mine" / "transcript.md", "# Transcript\n\n[00:00:00] **Speaker 1**: hello team\n");
  proc::Options o;
  o.env = env({{"QUORVANE_LOG", "info"}, {"QUORVANE_DEMO_MEETINGS_ROOT", source.string()}});
  auto child = proc::Child::spawn(exe, {}, o);
  ASSERT_TRUE(child) << child.error();
  const bool ready = running_app::until_running(*child);
  ASSERT_TRUE(ready) << child->drain_stderr();
  auto running = [&](std::string command, std::string args = "{}") { return invoke({"--running", std::move(command), std::move(args)}); };

  EXPECT_EQ(running("get_active_corpus"), (std::pair<int, std::string>{0, "\"real\""}));
  const fsys::path demo = home / "Tovrin" / "demo-meetings";
  EXPECT_EQ(running("set_active_corpus", R"({"corpus":"demo"})"),
            (std::pair<int, std::string>{0, R"({"active_corpus":"demo","meeting_count":51,"meeting_root":")" + demo.string() + "\"}"}));
  EXPECT_EQ(running("get_active_corpus"), (std::pair<int, std::string>{0, "\"demo\""}));
  auto listed = running("list_meetings");
  ASSERT_EQ(listed.first, 0) << listed.second;
  EXPECT_EQ(json::parse(listed.second)->as_array().size(), 51u);
  // Another process, forced in-process, starts on the real corpus and switches only itself.
  EXPECT_EQ(invoke({"--local", "get_active_corpus"}), (std::pair<int, std::string>{0, "\"real\""}));
  EXPECT_EQ(invoke({"--local", "set_active_corpus", R"({"corpus":"real"})"}).first, 0);
  EXPECT_EQ(running("get_active_corpus"), (std::pair<int, std::string>{0, "\"demo\""}));

  // A key given twice inside a record argument is refused, over the bridge as in-process.
  const std::string doubled = R"({"req":{"meeting_id":"mine","from":"body","from":"x","to":"y","scope":"all"}})";
  const std::string refusal = "invalid args `req` for command `replace_transcript_text`: duplicate field `from`";
  auto over_bridge = running("replace_transcript_text", doubled);
  EXPECT_EQ(over_bridge.first, 1);
  EXPECT_EQ(text_of(over_bridge.second), refusal);
  auto in_process = invoke({"--local", "replace_transcript_text", doubled});
  EXPECT_EQ(in_process.first, 1);
  EXPECT_EQ(text_of(in_process.second), refusal);
  EXPECT_EQ(running("set_active_corpus", R"({"corpus":"real"})").first, 0);
  EXPECT_EQ(running("replace_transcript_text", R"({"req":{"meeting_id":"mine","from":"hello","to":"hi","scope":"all"}})"),
            (std::pair<int, std::string>{0, R"({"transcript":1})"}));
  EXPECT_EQ(running("get_active_corpus"), (std::pair<int, std::string>{0, "\"real\""}));
  listed = running("list_meetings");
  ASSERT_EQ(listed.first, 0) << listed.second;
  EXPECT_EQ(json::parse(listed.second)->as_array().size(), 1u);

  ::kill(child->pid(), SIGTERM);
  while (child->read_line(60s)) {
  }
  EXPECT_EQ(child->wait(), 0);
  // What lasts is the installed folder; the stored setting still reads "real".
  EXPECT_EQ(storage::meetings::meeting_root(), meetings());
  EXPECT_EQ(storage::user_config::load().active_corpus, types::ActiveCorpus::real);
  EXPECT_TRUE(fsys::is_directory(demo / "demo-50"));
}

// An import killed while its meeting folder is being made leaves no meeting that a listing
// shows half-made, and the next start removes what it left; a stage of a live import stays.
TEST_F(LibraryFaults, KilledImportLeavesNothingTheNextStartKeeps) {
  const fsys::path audio = home / "standup.wav";
  write(audio, wav(30));
  fsys::create_directories(meetings());

  // Killed the moment its stage appears (watched through inotify, so no timing guess).
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, meetings().c_str(), IN_CREATE), 0);
  proc::Options o;
  o.env = env({{"QUORVANE_IMPORT_NO_SPAWN", "1"}});
  auto child = proc::Child::spawn(exe, {"invoke", "import_audio", R"({"path":")" + audio.string() + "\"}"}, o);
  ASSERT_TRUE(child) << child.error();
  bool caught = false;
  for (int i = 0; i < 600 && !caught; ++i) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(in, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len > 0 && std::string_view(e->name).starts_with(storage::meetings::kImportStagePrefix)) {
        ::kill(child->pid(), SIGKILL);
        caught = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(in);
  EXPECT_TRUE(caught);
  (void)child->wait();
  // Wherever the kill landed, a meeting is either whole or not there at all.
  for (const auto& name : visible_meeting_folders()) {
    EXPECT_TRUE(fsys::is_regular_file(meetings() / name / "meta.md")) << name;
    EXPECT_TRUE(fsys::is_symlink(meetings() / name / "audio.wav")) << name;
  }
  auto listed = invoke({"list_meetings"});
  ASSERT_EQ(listed.first, 0) << listed.second;
  EXPECT_EQ(json::parse(listed.second)->as_array().size(), visible_meeting_folders().size());

  // What a kill between the link and meta.md leaves, from a writer long gone; and a stage of an
  // import that still runs (this test's process).
  const std::string dead = fmt::format("{}99999999-mtg-imp-20250301-1000-standup", storage::meetings::kImportStagePrefix);
  fsys::create_directories(meetings() / dead);
  fsys::create_symlink(audio, meetings() / dead / "audio.wav");
  write(meetings() / dead / "meta.md.99999999.1700000000000000000.1.tmp", "---\n");
  const std::string live = fmt::format("{}{}-mtg-imp-20250301-1001-other", storage::meetings::kImportStagePrefix, ::getpid());
  fsys::create_directories(meetings() / live);

  // The next start.
  auto reached = std::make_shared<std::promise<void>>();
  auto future = reached->get_future();
  lib::Launch launch;
  launch.run_daemons = [reached] { reached->set_value(); };
  launch.start_embedding_model = [] {};
  auto started = lib::start([](int) {}, [] {}, std::move(launch));
  ASSERT_TRUE(started) << started.error();
  future.wait_for(60s);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(meetings() / dead)));
  EXPECT_TRUE(fsys::is_directory(meetings() / live));
  // Only the stage's link went; the user's own file is untouched.
  EXPECT_EQ(fs::read_file(audio).value_or(""), wav(30));
  std::set<std::string> left = stages();
  left.erase(live);
  EXPECT_TRUE(left.empty()) << *left.begin();

  // An import that runs to its end leaves no stage and one whole meeting.
  auto imported = invoke({"import_audio", R"({"path":")" + audio.string() + "\"}"}, {{"QUORVANE_IMPORT_NO_SPAWN", "1"}});
  ASSERT_EQ(imported.first, 0) << imported.second;
  const std::string id = json::parse(imported.second)->find("meeting_id")->as_string();
  EXPECT_TRUE(fsys::is_regular_file(meetings() / id / "meta.md"));
  EXPECT_EQ(fsys::read_symlink(meetings() / id / "audio.wav"), audio);
  EXPECT_EQ(stages(), std::set<std::string>{live});
}

}  // namespace
