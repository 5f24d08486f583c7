// The whole road through the real program on a fresh home and default settings, as a user runs
// it: the app starts and downloads its speaker models from a loopback server, a recording is
// imported and processed, the memory encodes the meeting, and a backup is made. Afterwards
// nothing the app wrote for itself under the home folder (outside the meeting folders, which are
// the user's) may be readable or writable by the group or others.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/library/import.h"
#include "commands/speakers/speaker_index.h"
#include "testing/commands/test_model_server.h"
#include "fs/fs.h"
#include "fs/test_files.h"
#include "json/reader.h"
#include "json/writer.h"
#include "proc/proc.h"

namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Every path below `home` (links not followed) with group or other bits, except what lies inside
// a meeting folder (a folder of the meetings root holding meta.md).
std::vector<std::string> open_paths(const fsys::path& home, const fsys::path& meetings_root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(home, ec); !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
    const fsys::path p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode) && p.parent_path() == meetings_root && fsys::exists(p / "meta.md")) {
      it.disable_recursion_pending();  // a meeting folder: the user's
      continue;
    }
    if ((st.st_mode & 077) != 0) out.push_back(fmt::format("{:o} {}", st.st_mode & 07777, fsys::relative(p, home).string()));
  }
  return out;
}

TEST(PrivateHome, AFullRoadLeavesNothingOpenToOthersOutsideTheMeetingFolders) {
  const fsys::path exe = fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  std::string t = (fsys::temp_directory_path() / "quorvane-private-XXXXXX").string();
  const fsys::path base = ::mkdtemp(t.data());
  const fsys::path home = base / "home";
  fsys::create_directories(home);
  ::chmod(home.c_str(), 0700);

  // The app's own resources (the stand-in language and embedding models the defaults use), with
  // an index of speaker models served from loopback.
  const fsys::path shipped = exe.parent_path().parent_path() / "Resources";
  ASSERT_TRUE(fsys::is_directory(shipped / "models")) << shipped;
  fsys::copy(shipped, base / "res", fsys::copy_options::recursive);
  commands::testing::ModelServer server;
  const std::string model(6000, 'w');
  // A folder no sidecar reads, so the made-up bytes change nothing of the processing.
  server.put("/speaker-models/spare-model/weights.bin", model);
  fs::testing::put(base / "sum", model);
  commands::speaker_provision::SpeakerIndex index;
  index.dirs["spare-model"] = {{"spare-model/weights.bin", model.size(), *commands::import::sha256_file(base / "sum")}};
  ASSERT_TRUE(fs::atomic_write(base / "res" / "models" / "speaker-models.index.json", json::to_text(index)));

  // The user's recording lies outside the home.
  auto spoken = proc::run("flite", {"-voice", "slt", "-t", "Good morning team. The budget review is on Friday. Ann will send the updated numbers to "
                                    "everyone before then, and Bo will book the large room for the launch review on Tuesday.", "-o",
                                    (base / "standup.wav").string()});
  ASSERT_TRUE(spoken && spoken->ok());

  proc::Options o;
  o.env = {{"HOME", home.string()},
           {"QUORVANE_LOG", "info"},
           {"QUORVANE_RESOURCES_DIR", (base / "res").string()},
           {"QUORVANE_SPEAKER_MODELS_URL", server.base() + "/speaker-models"},
           // Every other download source is a closed loopback port: nothing leaves the machine.
           {"QUORVANE_MODEL_STORE_URL", "http://127.0.0.1:9/store"},
           {"QUORVANE_MODEL_HUB_URL", "http://127.0.0.1:9"},
           {"QUORVANE_MODEL_MIRROR_URL", "http://127.0.0.1:9/mirror"},
           {"QUORVANE_MODELSCOPE_ENDPOINT", "http://127.0.0.1:9/ms"}};
  // Nothing of the test's own settings: the road runs on the defaults.
  o.unset_env = {"QUORVANE_MEETING_ROOT", "QUORVANE_USER_HOME", "QUORVANE_DATA_ROOT", "QUORVANE_MORDANE_CLI",
                 "QUORVANE_IMPORT_NO_SPAWN", "QUORVANE_CONTACTS_ROOT", "MORDANE_STANDIN_STATUSES", "MORDANE_STANDIN_HANG_AT",
                 "MORDANE_STANDIN_RASTIK", "MORDANE_STANDIN_MODELS", "MORDANE_STANDIN_TIME_LIMIT_S", "QUORVANE_MEMORY_ROOT",
                 "QUORVANE_TVRN4B_URL", "QUORVANE_LLM_MODEL", "QUORVANE_GATE_OVERRIDE", "HF_ENDPOINT"};
  auto app = proc::Child::spawn(exe, {}, o);
  ASSERT_TRUE(app) << app.error();
  bool started = false;
  while (auto line = app->read_line(120s))
    if (line->find("startup: start-up task done") != std::string::npos) {
      started = true;
      break;
    }
  ASSERT_TRUE(started) << app->drain_stderr();
  auto invoke = [&](const std::string& command, const std::string& args) {
    proc::Options io = o;
    io.timeout = 120s;
    auto r = proc::run(exe, {"invoke", "--running", command, args}, io);
    EXPECT_TRUE(r && r->ok()) << command << ": " << (r ? r->out + r->err : r.error().text);
    while (app->read_line(0ms)) {  // keeps the app's output flowing
    }
    return r ? r->out : std::string();
  };
  const fsys::path model_file = home / "Library/Application Support/Quorvane/models/spare-model/weights.bin";
  for (int i = 0; i < 1200 && !fsys::exists(model_file); ++i) {
    while (app->read_line(0ms)) {
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(fsys::exists(model_file));

  json::Value import_args = json::Value::object();
  import_args.set("path", (base / "standup.wav").string());
  auto imported = json::parse(invoke("import_audio", json::write(import_args)));
  ASSERT_TRUE(imported && imported->find("meeting_id")) << (imported ? json::write(*imported) : "");
  const std::string id = imported->find("meeting_id")->as_string();
  const std::string id_arg = R"({"id":")" + id + R"("})";
  std::string status;
  for (int i = 0; i < 600; ++i) {
    status = invoke("get_meeting_status", id_arg);
    if (status.find("complete") != std::string::npos || status.find("failed") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(status.find("complete"), std::string::npos) << status << "\n" << invoke("get_meeting", id_arg);
  // The memory encodes the processed meeting on its own: pages, the repository's commit and the
  // indexed sentences.
  std::string memory;
  for (int i = 0; i < 600; ++i) {
    memory = invoke("memory_status", "{}");
    auto v = json::parse(memory);
    const json::Value* result = v ? v->find("last_encode_result") : nullptr;
    const json::Value* rows = v ? v->find("sentence_rows") : nullptr;
    if (result && result->is_string() && result->as_string() == "FAIL") break;
    if (result && result->is_string() && result->as_string() == "PASS" && rows && rows->is_number() && rows->number() > 0)
      break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(memory.find(R"("last_encode_result":"PASS")"), std::string::npos) << memory;
  EXPECT_NE(invoke("create_backup", R"({"includeAudio":true})").find(".zip"), std::string::npos);

  ::kill(app->pid(), SIGTERM);
  while (app->read_line(60s)) {
  }
  EXPECT_EQ(app->wait(), 0);

  EXPECT_TRUE(fsys::exists(home / "Library/Application Support/Quorvane/brain.db"));
  EXPECT_TRUE(fsys::exists(home / "Quorvane/memory/.git/HEAD"));
  EXPECT_TRUE(fsys::is_directory(home / "Quorvane/memory/meeting")) << "no meeting page was encoded";
  EXPECT_FALSE(fsys::is_empty(home / "Library/Logs/quorvane"));
  const auto open = open_paths(home, home / "Tovrin" / "meetings");
  std::string listed;
  for (const auto& p : open) listed += p + "\n";
  EXPECT_TRUE(open.empty()) << open.size() << " paths open to others:\n" << listed;
  std::error_code ec;
  fsys::remove_all(base, ec);
}

}  // namespace
