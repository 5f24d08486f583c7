// The hand-off of a device recording into the meeting library: vessik_run_sim against the
// simulated Q9 through the dispatcher, and once end to end through the bridge and its event
// stream, on speech made with flite and encoded to Opus by ffmpeg.
#include "commands/vessik/vessik_link.h"

#include <gtest/gtest.h>
#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "commands/library/import.h"
#include "commands/vessik/vessik_capture.h"
#include "testing/commands/test_q9.h"
#include "json/reader.h"
#include "json/writer.h"
#include "proc/proc.h"
#include "q9sim/device.h"
#include "storage/meetings.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
namespace ble = platform::ble;
using commands::testing::put;
using commands::testing::slurp;
using commands::vessik::VessikState;

// A few words of speech as Opus.
std::string speech_opus_of(const std::string& words) {
  const fsys::path dir = fsys::temp_directory_path() / ("quorvane-q9speech-" + std::to_string(::getpid()));
  fsys::create_directories(dir);
  auto ok = [](std::expected<proc::Result, proc::StartError> r) { return r && r->ok(); };
  EXPECT_TRUE(ok(proc::run("flite", {"-voice", "rms", "-t", words, "-o", (dir / "a.wav").string()})));
  EXPECT_TRUE(ok(proc::run("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", (dir / "a.wav").string(), "-c:a",
                                      "libopus", "-b:a", "24k", (dir / "a.opus").string()})));
  std::string bytes = slurp(dir / "a.opus");
  fsys::remove_all(dir);
  return bytes;
}

// The same, made once per test process.
const std::string& speech_opus() {
  static const std::string made = speech_opus_of("the recorder is syncing");
  return made;
}

class VessikRunSim : public commands::testing::Q9Library {
 protected:
  void SetUp() override {
    Q9Library::SetUp();
    ASSERT_FALSE(speech_opus().empty());
    q9->set_chunk_bytes(1024);
    record({"vessik://sim-pending", "vessik://download-start", "vessik://download-progress"});
  }
  fsys::path vessik_dir() const { return home / "Library" / "Caches" / "quorvane-vessik"; }
  std::vector<std::string> state_pushes() { return sent("vessik_state"); }
  static std::string outcome(const std::string& id, const std::string& file) {
    return R"({"meeting_id":")" + id + R"(","q9_remote_name":")" + file +
           R"(","summary_lines":["Downloaded from q9.","Pipeline running."]})";
  }
  // The meeting id of a reply, after checking the rest of it.
  static std::string meeting_of(const shell::Reply& r, const std::string& file) {
    EXPECT_TRUE(r.ok) << r.json;
    auto v = json::parse(r.json);
    if (!v || v->find("meeting_id") == nullptr) return "";
    const std::string id = v->find("meeting_id")->as_string();
    EXPECT_EQ(r.json, outcome(id, file));
    return id;
  }
};

TEST_F(VessikRunSim, RefusedNamesFailBeforeAnythingHappens) {
  ASSERT_TRUE(call("vessik_connect").ok);
  const std::size_t lines = q9->received().size();
  for (const std::string name : {".rec.opus", "a/../rec.opus", "/rec.opus", "rec/", "rec*.opus", "rec.txt", "notes/.x.opus"}) {
    EXPECT_EQ(error_of("vessik_run_sim", json::write(json::Value(json::Object{{"file", name}}))),
              "vessik_run_sim: invalid filename \"" + name + "\"");
  }
  EXPECT_EQ(error_of("vessik_run_sim", R"({"file":"a\"b.opus"})"), R"(vessik_run_sim: invalid filename "a\"b.opus")");
  EXPECT_TRUE(error_of("vessik_run_sim", R"({"file":7})").starts_with("invalid args `file` for command `vessik_run_sim`"));
  EXPECT_EQ(q9->received().size(), lines);
  EXPECT_TRUE(seen().empty());
  EXPECT_FALSE(fsys::exists(vessik_dir()));
}

// A recording made days before it is brought in is dated by the device listing's time of it, not
// by its download: after a listing, with no listing read at all, and for a file recorded after the
// last listing.
TEST_F(VessikRunSim, DatedByTheListingsTime) {
  struct Case {
    std::string file;
    int days_ago;
    bool list_first;
  };
  ASSERT_TRUE(call("vessik_connect").ok);
  for (const Case& c : {Case{"rec-0011.opus", 3, false}, Case{"rec-0012.opus", 5, true}, Case{"rec-0013.opus", 2, false}}) {
    SCOPED_TRACE(c.file);
    const auto made = std::chrono::system_clock::now() - std::chrono::hours(24 * c.days_ago + 5);
    const auto made_s =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(made.time_since_epoch()).count());
    q9->put_file(c.file, bytes_of(speech_opus_of("recording " + c.file)), made_s);
    if (c.list_first) { ASSERT_TRUE(call("vessik_list_recordings").ok); }
    const std::string id = meeting_of(call("vessik_run_sim", json::write(json::Value(json::Object{{"file", c.file}}))), c.file);
    auto meta = storage::meetings::read_meta(root / id);
    ASSERT_TRUE(meta) << meta.error();
    const std::time_t t = static_cast<std::time_t>(made_s);
    std::tm local{};
    localtime_r(&t, &local);
    char want[32];
    std::strftime(want, sizeof want, "%Y-%m-%d %H:%M", &local);
    EXPECT_EQ(meta->date + " " + meta->start_time, want);
  }
}

TEST_F(VessikRunSim, MirrorCopyNeedsNoDevice) {
  // No mirror copy and no device: the download is announced, then refused.
  EXPECT_EQ(error_of("vessik_run_sim", R"({"file":"rec-0042.opus"})"), "vessik_run_sim: not connected");
  EXPECT_EQ(seen(), std::vector<std::string>{R"(vessik://download-start {"name":"rec-0042.opus","source":"q9"})"});
  EXPECT_TRUE(fsys::is_directory(vessik_dir() / "q9-downloads"));

  put(vessik_dir() / "q9-recordings" / "rec-0042.opus", speech_opus());
  const std::string id = meeting_of(call("vessik_run_sim", R"({"file":"rec-0042.opus"})"), "rec-0042.opus");
  ASSERT_TRUE(id.starts_with("mtg-imp-")) << id;
  EXPECT_TRUE(id.ends_with("-rec-0042")) << id;
  const std::string size = std::to_string(speech_opus().size());
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        R"(vessik://download-start {"name":"rec-0042.opus","source":"mirror"})",
                        R"(vessik://download-progress {"name":"rec-0042.opus","done":)" + size + R"(,"total":)" + size +
                            R"(,"source":"mirror"})"}));
  EXPECT_TRUE(q9->received().empty());
  // The meeting's audio is a copy in its own folder, not the mirror file, which others may rewrite.
  const fsys::path audio = root / id / "audio.opus";
  ASSERT_FALSE(fsys::is_symlink(audio));
  EXPECT_FALSE(fsys::equivalent(audio, vessik_dir() / "q9-recordings" / "rec-0042.opus"));
  EXPECT_EQ(slurp(audio), speech_opus());
  // The same audio again is the same meeting.
  EXPECT_EQ(meeting_of(call("vessik_run_sim", R"({"file":"rec-0042.opus"})"), "rec-0042.opus"), id);
}

TEST_F(VessikRunSim, DownloadsShowsSyncAndImports) {
  q9->put_file("rec-0007.opus", bytes_of(speech_opus()));
  ASSERT_TRUE(call("vessik_connect").ok);
  // A device that refuses its state messages does not stop the flow.
  q9->set_faults({.refuse_state = true});
  const std::string id = meeting_of(call("vessik_run_sim", R"({"file":"rec-0007.opus"})"), "rec-0007.opus");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(state_pushes(), (std::vector<std::string>{R"({"mode":"sync","sync_pct":5,"cmd":"vessik_state"})",
                                                      R"({"mode":"sync","sync_pct":70,"cmd":"vessik_state"})"}));
  const auto got = seen();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front(), R"(vessik://download-start {"name":"rec-0007.opus","source":"q9"})");
  const std::string total = std::to_string(speech_opus().size());
  EXPECT_EQ(got[1], R"(vessik://download-progress {"name":"rec-0007.opus","done":0,"total":)" + total + R"(,"source":"q9"})");
  EXPECT_EQ(got.back(),
            R"(vessik://download-progress {"name":"rec-0007.opus","done":)" + total + R"(,"total":)" + total + R"(,"source":"q9"})");
  EXPECT_EQ(slurp(vessik_dir() / "q9-downloads" / "rec-0007.opus"), speech_opus());
  EXPECT_EQ(slurp(root / id / "audio.opus"), speech_opus());
  // In the meeting folder itself, a hard link to the download: no cache holds the only copy.
  ASSERT_FALSE(fsys::is_symlink(root / id / "audio.opus"));
  EXPECT_TRUE(fsys::equivalent(root / id / "audio.opus", vessik_dir() / "q9-downloads" / "rec-0007.opus"));

  // The device later holds other bytes under the same name: the new download replaces the
  // downloaded file, and the earlier meeting keeps the audio it was made from.
  q9->set_faults({});
  q9->put_file("rec-0007.opus", bytes_of(speech_opus() + std::string(64, '\0')));
  (void)call("vessik_run_sim", R"({"file":"rec-0007.opus"})");
  EXPECT_EQ(fsys::file_size(vessik_dir() / "q9-downloads" / "rec-0007.opus"), speech_opus().size() + 64);
  EXPECT_EQ(slurp(root / id / "audio.opus"), speech_opus());

  // A failed download names the file and the cause, and leaves no partial file.
  q9->set_faults({.wrong_sum = true});
  EXPECT_EQ(error_of("vessik_run_sim", R"({"file":"rec-0007.opus"})"),
            "get_file(rec-0007.opus) failed: download size or checksum mismatch");
  q9->wait_idle();
  EXPECT_FALSE(fsys::exists(vessik_dir() / "q9-downloads" / "rec-0007.q9part"));
  q9->set_faults({});
  EXPECT_EQ(error_of("vessik_run_sim", R"({"file":"rec-none.opus"})"), "get_file(rec-none.opus) failed: get failed: no such file");
  // What the import refuses comes back as its class code; the sanitiser classes the text, which
  // names the downloaded file's folder.
  q9->put_file("rec-0008.ogg", bytes_of(speech_opus()));
  EXPECT_EQ(error_of("vessik_run_sim", R"({"file":"rec-0008.ogg"})"), "download_failed");
  EXPECT_TRUE(call("vessik_sim_check").ok);  // the link still works
  // Clearing the caches takes no meeting's audio with it.
  fsys::remove_all(vessik_dir());
  EXPECT_EQ(slurp(root / id / "audio.opus"), speech_opus());
}

// The recordings view tells which meeting each recording became, for downloads and captures
// whose audio the meeting folder holds itself (no link to follow), and only while that audio is
// still the recording's.
TEST_F(VessikRunSim, RecordingsShowTheMeetingTheyBecame) {
  state->list_window = 300ms;
  const std::string speech = speech_opus();
  q9->put_file("rec-0002.opus", bytes_of(speech));
  q9->put_file("rec-0003.opus", bytes_of(speech + "x"));
  q9->put_file("rec-0004.opus", {});
  // A Mac capture made while no device was near, then found on the device under its content name.
  const fsys::path capture = home / "capture.opus";
  const std::string captured_bytes = speech + std::string(32, '\0');
  put(capture, captured_bytes);
  auto ingested = commands::vessik::ingest_capture(*state, capture, captured_bytes);
  ASSERT_TRUE(ingested) << ingested.error();
  q9->put_file(ingested->q9_remote_name, bytes_of(captured_bytes));
  ASSERT_TRUE(call("vessik_connect").ok);
  const std::string downloaded = meeting_of(call("vessik_run_sim", R"({"file":"rec-0002.opus"})"), "rec-0002.opus");
  ASSERT_FALSE(downloaded.empty());
  ASSERT_FALSE(fsys::is_symlink(root / downloaded / "audio.opus"));
  // A meeting whose audio was replaced since names the recording no more; nor does a 0-byte one.
  put(root / "mtg-replaced" / "meta.md", "---\nmeeting_id: mtg-replaced\nsource_filename: \"rec-0003.opus\"\n---\n");
  put(root / "mtg-replaced" / "audio.opus", speech);
  put(root / "mtg-empty" / "meta.md", "---\nmeeting_id: mtg-empty\nsource_filename: \"rec-0004.opus\"\n---\n");
  put(root / "mtg-empty" / "audio.opus", "");
  auto rows = [&] {
    TimeHeldUntilListed held(*this);
    auto r = call("vessik_list_recordings");
    EXPECT_TRUE(r.ok) << r.json;
    std::map<std::string, std::string> out;
    if (auto v = json::parse(r.json); v && v->is_array())
      for (const auto& row : v->as_array())
        out[row.find("name")->as_string()] = row.find("meeting_id")->is_string() ? row.find("meeting_id")->as_string() : "null";
    return out;
  };
  auto got = rows();
  EXPECT_EQ(got["rec-0002.opus"], downloaded);
  EXPECT_EQ(got[ingested->q9_remote_name], ingested->meeting_id);
  EXPECT_EQ(got["rec-0003.opus"], "null");
  EXPECT_EQ(got["rec-0004.opus"], "null");
  EXPECT_EQ(got.size(), 4u);
  // Two meetings of one recording: the newer one is shown, whatever order the folders list in.
  fsys::create_directories(root / "mtg-zz-again");
  fsys::copy_file(root / downloaded / "audio.opus", root / "mtg-zz-again" / "audio.opus");
  fsys::copy_file(root / downloaded / "meta.md", root / "mtg-zz-again" / "meta.md");
  EXPECT_EQ(rows()["rec-0002.opus"], "mtg-zz-again");
}

// GET /events on the bridge, read by libcurl on a thread of its own until stopped.
class EventStream {
 public:
  EventStream(int port, const std::string& token) : url_("http://127.0.0.1:" + std::to_string(port) + "/events") {
    thread_ = std::thread([this, token] {
      CURL* c = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
      curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        auto* self = static_cast<EventStream*>(u);
        std::lock_guard lk(self->mu_);
        self->text_.append(p, s * n);
        return s * n;
      });
      curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, +[](void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<EventStream*>(u)->stop_.load() ? 1 : 0;
      });
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
      curl_easy_perform(c);
      curl_slist_free_all(headers);
      curl_easy_cleanup(c);
    });
  }
  ~EventStream() {
    stop_ = true;
    thread_.join();
  }
  // Waits until the stream holds `wanted`.
  bool wait_for(const std::string& wanted) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu_);
        if (text_.find(wanted) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string url_;
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(VessikRunSim, EndToEndThroughTheBridge) {
  q9->put_file("rec-0100.opus", bytes_of(speech_opus()));
  ASSERT_EQ(bridge_call("vessik_connect", R"({"deviceId":"id-1"})").first, 200);
  EventStream stream(bridge->port(), bridge->token());
  ASSERT_TRUE(stream.wait_for(": ready"));
  auto fired = bridge_call("vessik_debug_fire", "{}");
  ASSERT_EQ(fired, (std::pair<int, std::string>{200, "\"rec-0100.opus\""}));
  EXPECT_TRUE(stream.wait_for("event: vessik://sim-pending\ndata: {\"file\":\"rec-0100.opus\"}"));
  auto run = bridge_call("vessik_run_sim", R"({"file":"rec-0100.opus"})");
  ASSERT_EQ(run.first, 200) << run.second;
  const std::string id = json::parse(run.second)->find("meeting_id")->as_string();
  EXPECT_TRUE(stream.wait_for("event: vessik://download-start\ndata: {\"name\":\"rec-0100.opus\",\"source\":\"q9\"}"));
  const std::string total = std::to_string(speech_opus().size());
  EXPECT_TRUE(stream.wait_for("event: vessik://download-progress\ndata: {\"name\":\"rec-0100.opus\",\"done\":" + total +
                              ",\"total\":" + total + ",\"source\":\"q9\"}"));
  auto listed = bridge_call("list_meetings", "{}");
  ASSERT_EQ(listed.first, 200);
  EXPECT_NE(listed.second.find("\"" + id + "\""), std::string::npos) << listed.second;
}

}  // namespace
