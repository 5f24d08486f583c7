// What a launch of the real program shows from outside: the asset protocol serving the files of
// its scope and nothing else, the launch lines (the speaker-model index shipped and checked, the
// models in use, the remote Burstcell configuration's outcome at info), the exact command replies
// of the engine and the memory, and a firmware check that replaces a damaged cached image although
// the recorder already runs the bundled version.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "k7audio/request.h"
#include "running_app_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

struct Http {
  int status = 0;
  std::string head, body;
};

class LaunchContract : public running_app::RunningApp {
 protected:
  LaunchContract() : RunningApp("launch-contract-home-") {}
  static void put(const fsys::path& p, const std::string& bytes) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // A GET of the asset scheme through the running app's bridge, the path percent-encoded whole
  // (as the front end's file URLs are).
  Http asset(const fsys::path& path, std::vector<std::string> extra = {}) {
    auto token_file = fs::read_file_bounded(home / "Library/Application Support/Quorvane/bridge.json", 4096);
    auto endpoint = token_file ? json::parse(*token_file) : std::unexpected(json::Error{"no bridge.json"});
    if (!endpoint) return {};
    const std::string url = "http://127.0.0.1:" + std::to_string(endpoint->find("port")->as_uint()) +
                            "/scheme/asset/localhost/" + k7audio::percent_encode_file_name(path.string());
    std::vector<std::string> args = {"-s", "--noproxy", "*", "-D", "-", "--max-time", "60", "-H",
                                     "Authorization: Bearer " + endpoint->find("token")->as_string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    auto r = proc::run("curl", args, {.timeout = 90s});
    Http out;
    if (!r) return out;
    const auto split = r->out.find("\r\n\r\n");
    out.head = r->out.substr(0, split);
    out.body = split == std::string::npos ? "" : r->out.substr(split + 4);
    if (out.head.size() > 9) out.status = std::stoi(out.head.substr(9, 3));
    return out;
  }
  const std::string* line_with(std::string_view text) {
    for (const auto& l : log)
      if (l.find(text) != std::string::npos) return &l;
    return nullptr;
  }
  static std::vector<std::string> keys(const json::Value& v) {
    std::vector<std::string> out;
    if (v.is_object())
      for (const auto& [k, _] : v.as_object()) out.push_back(k);
    return out;
  }
};

TEST_F(LaunchContract, AssetsLaunchLinesRepliesAndFirmware) {
  // The remote Burstcell configuration meets a closed loopback port, never the outside network.
  extra_env = {{"QUORVANE_BURSTCELL_CONFIG_BASE_1", "http://127.0.0.1:9/app"},
               {"QUORVANE_BURSTCELL_CONFIG_BASE_2", "http://127.0.0.1:9/app"}};
  // A cached copy of the bundled image, damaged, while the recorder runs that very version.
  const fsys::path cached = home / "Library/Application Support/Quorvane/firmware/k7-sim-1.2.30.bin";
  put(cached, "short");
  start();

  // The asset scope: files of the meetings folders, the caches and the user folders it names.
  std::string audio(10000, '\0');
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7 % 251);
  put(home / "Tovrin/meetings/m1/audio.wav", audio);
  put(home / "Quorvane/meetings/m2/transcript.md", "# Transcript\n");
  put(home / "Library/Caches/app.quorvane.desktop/k7-preview/S1/REC001.mp3", "mp3 bytes");
  put(home / "Pictures/p.jpg", "private");
  put(home / "notes.txt", "private");
  put(home / "Library/Caches/other/a.bin", "private");
  fsys::create_directories(home / "Desktop");
  fsys::create_symlink(home / "Pictures/p.jpg", home / "Desktop/p.jpg");  // a link out of the scope

  const Http whole = asset(home / "Tovrin/meetings/m1/audio.wav");
  EXPECT_EQ(whole.status, 200) << whole.head;
  EXPECT_EQ(whole.body, audio);
  EXPECT_NE(whole.head.find("Content-Type: audio/wav"), std::string::npos) << whole.head;
  const Http part = asset(home / "Tovrin/meetings/m1/audio.wav", {"-H", "Range: bytes=100-199"});
  EXPECT_EQ(part.status, 206) << part.head;
  EXPECT_EQ(part.body, audio.substr(100, 100));
  EXPECT_NE(part.head.find("Content-Range: bytes 100-199/10000"), std::string::npos) << part.head;
  EXPECT_EQ(asset(home / "Tovrin/meetings/m1/audio.wav", {"-H", "Range: bytes=10000-"}).status, 416);
  EXPECT_EQ(asset(home / "Quorvane/meetings/m2/transcript.md").body, "# Transcript\n");
  EXPECT_EQ(asset(home / "Library/Caches/app.quorvane.desktop/k7-preview/S1/REC001.mp3").body, "mp3 bytes");
  EXPECT_EQ(asset(home / "Tovrin/meetings/m1/none.wav").status, 404);
  EXPECT_EQ(asset(home / "Tovrin/meetings/m1/audio.wav", {"-X", "POST"}).status, 405);
  EXPECT_EQ(asset(home / "Tovrin/meetings/m1", {}).status, 404);  // a folder is no file
  for (const fsys::path& refused : {home / "Pictures/p.jpg", home / "notes.txt", home / "Library/Caches/other/a.bin",
                                    home / "Desktop/p.jpg", home / "Tovrin/meetings/m1/../../../notes.txt"}) {
    const Http r = asset(refused);
    EXPECT_EQ(r.status, 403) << refused;
    EXPECT_EQ(r.body.find("private"), std::string::npos) << refused;
  }

  // The command replies keep exactly the keys of their records.
  auto engine = json::parse(invoke("tvrn4b_engine_status"));
  ASSERT_TRUE(engine);
  EXPECT_EQ(keys(*engine), (std::vector<std::string>{"state", "model_present", "url"})) << json::write(*engine);
  auto memory = json::parse(invoke("memory_status"));
  ASSERT_TRUE(memory);
  EXPECT_EQ(keys(*memory), (std::vector<std::string>{"person_count", "topic_count", "meeting_count", "last_encoding_ts",
                                                     "last_encode_result", "sentence_rows", "raptor_rows", "entity_rows",
                                                     "brain_db_present"}))
      << json::write(*memory);

  // The firmware check loads the image whatever the versions: the damaged copy is replaced from
  // the resources, and the answer says the recorder needs nothing.
  until("k7_list_devices", "{}", [](const json::Value& v) { return v.is_array() && !v.as_array().empty(); }, 120s);
  const std::string checked = invoke("firmware_check", R"({"serial":"SIM-K7-0001"})");
  auto check = json::parse(checked);
  ASSERT_TRUE(check && check->is_object()) << checked;
  EXPECT_EQ(check->find("bundled_version")->as_string(), check->find("current_version")->as_string());
  EXPECT_FALSE(check->find("newer_bundled_version")->as_bool());
  EXPECT_FALSE(fsys::exists(cached) && fsys::file_size(cached) == 5u);

  // The launch lines: the refresh's outcome at info, the shipped speaker-model index checked with
  // nothing to fetch, and the models in use said once.
  const auto until_logged = [&](std::string_view text) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!line_with(text) && std::chrono::steady_clock::now() < end) {
      pump();
      std::this_thread::sleep_for(100ms);
    }
    return line_with(text);
  };
  const std::string* refresh = until_logged("REQ-475: no remote Burstcell config — using bundled default");
  ASSERT_TRUE(refresh) << ::testing::PrintToString(log);
  EXPECT_NE(refresh->find("INFO"), std::string::npos) << *refresh;
  EXPECT_TRUE(until_logged("cached firmware image failed verification — refetching"));
  EXPECT_FALSE(logged("speaker models: no manifest")) << ::testing::PrintToString(log);
  EXPECT_FALSE(logged("speaker model provision failed"));
  const std::string* speakers = line_with("startup: speaker models checked");
  ASSERT_TRUE(speakers);
  EXPECT_NE(speakers->find("downloading=false"), std::string::npos) << *speakers;
  const std::string* embedder = line_with("QUORVANE_WESPEAKER_MODEL set for mordane children");
  ASSERT_TRUE(embedder) << ::testing::PrintToString(log);
  EXPECT_NE(embedder->find("Resources/models/ecapa_embedding_192.mlpackage"), std::string::npos) << *embedder;
  const std::string* models = line_with("startup: model env exported");
  ASSERT_TRUE(models);
  EXPECT_NE(models->find("language_model=standin"), std::string::npos) << *models;
  EXPECT_NE(models->find("embedding_model=standin"), std::string::npos) << *models;
}

}  // namespace
