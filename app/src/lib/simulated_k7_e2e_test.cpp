// The road from a plugged-in recorder to an answer, through the real program: a simulated K7 whose
// card is a folder of two spoken recordings (flite). One is on the card when the app starts and is
// synced as the user's "sync" does; the other is recorded while the app runs and is pulled by
// auto-sync. Both become meetings, are processed and encoded into the memory, and a question about
// one is answered with a citation to it. The recorder's list shows both synced, and a second start
// syncs nothing twice.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "proc/proc.h"
#include "running_app_test_support.h"
#include "text/named_days.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

constexpr const char* kSerial = "SIM-K7-0001";

using running_app::speak;

class SimulatedK7Road : public running_app::RunningApp {
 protected:
  SimulatedK7Road() : RunningApp("sim-k7-home-") {}
  std::vector<std::string> k7_meetings() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(home / "Tovrin" / "meetings", ec))
      if (e.path().filename().string().starts_with("mtg-k7-")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  const json::Value* device_row(const json::Value& devices) const {
    if (!devices.is_array()) return nullptr;
    for (const auto& d : devices.as_array())
      if (const auto* s = d.find("serial"); s && s->is_string() && s->as_string() == kSerial) return &d;
    return nullptr;
  }
  std::size_t file_count(const json::Value& devices) const {
    const auto* row = device_row(devices);
    const auto* n = row ? row->find("file_count") : nullptr;
    return n && n->is_number() ? static_cast<std::size_t>(n->as_uint()) : 0;
  }
};

TEST_F(SimulatedK7Road, TwoRecordingsBecomeMeetingsAndAGroundedAnswer) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  speak(card / "REC001.wav", home / "scratch",
        {{"slt", "Good morning. The new warehouse in Denver opens in March."},
         {"rms", "We need twelve new drivers for the Denver warehouse before it opens."},
         {"slt", "Thank you. The warehouse budget is ready."}});
  // Something the recorder does not hold as a recording: listed nowhere, logged.
  ASSERT_TRUE(std::ofstream(card / "notes.txt") << "not audio");

  // 1. The app finds the recorder on the bus and lists the recording already on it.
  start();
  EXPECT_TRUE(logged("a simulated recorder is in use")) << ::testing::PrintToString(log);
  EXPECT_TRUE(logged("left off the card")) << ::testing::PrintToString(log);
  until("k7_list_devices", "{}", [&](const json::Value& v) { return file_count(v) == 1; }, 120s);

  // 2. The user's sync pulls it; a recording made while the app runs is pulled by auto-sync.
  EXPECT_EQ(invoke("k7_sync_now", json::write(json::Object{{"serial", kSerial}}))
                .substr(0, 4), "null");
  ASSERT_EQ(k7_meetings().size(), 1u);
  speak(home / "scratch" / "REC002.wav", home / "scratch",
        {{"rms", "The marketing team asked for posters for the spring campaign."},
         {"slt", "I will call the printer about the posters on Monday."},
         {"rms", "Good. The campaign starts in April."}});
  fsys::rename(home / "scratch" / "REC002.wav", card / "REC002.wav");
  until("k7_list_devices", "{}",
        [&](const json::Value& v) { return file_count(v) == 2 && logged("k7 usb-auto-sync: file staged"); }, 120s);
  const auto meetings = k7_meetings();
  ASSERT_EQ(meetings.size(), 2u);
  EXPECT_TRUE(meetings[0].ends_with("-k70001-rec001")) << meetings[0];
  EXPECT_TRUE(meetings[1].ends_with("-k70001-rec002")) << meetings[1];

  // 3. Both are processed to the end.
  for (const auto& id : meetings) {
    const auto end = std::chrono::steady_clock::now() + 600s;
    std::string status;
    while ((status = status_of(id)) != "complete" && status != "failed" && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(500ms);
    ASSERT_EQ(status, "complete") << id << "\n" << ::testing::PrintToString(log);
  }

  // 4. The memory answers a question about the first, citing it.
  auto cites = [&](const json::Value& v) {
    const auto* themes = v.find("themes");
    if (themes == nullptr || !themes->is_array()) return false;
    for (const auto& t : themes->as_array())
      if (const auto* cs = t.find("citations"); cs && cs->is_array())
        for (const auto& c : cs->as_array())
          if (const auto* m = c.find("meeting_id"); m && m->is_string() && m->as_string() == meetings[0]) return true;
    return false;
  };
  auto answer = until("recall_memory", json::write(json::Object{{"query", "When does the Denver warehouse open?"}, {"anchorDate", ""}}),
                      cites, 300s);
  EXPECT_TRUE(cites(answer)) << json::write(answer) << "\n" << ::testing::PrintToString(log);

  // 5. The recorder's list shows both synced.
  auto files = json::parse(invoke("k7_get_files", json::write(json::Object{{"serial", kSerial}})));
  ASSERT_TRUE(files && files->is_array()) << (files ? json::write(*files) : "");
  ASSERT_EQ(files->as_array().size(), 2u) << json::write(*files);
  for (const auto& f : files->as_array()) EXPECT_EQ(json::write(*f.find("synced")), "true") << json::write(f);
  stop();

  // 6. A second start finds both in the library and pulls neither again.
  const std::size_t second_from = log.size();
  start();
  until("k7_list_devices", "{}", [&](const json::Value& v) { return file_count(v) == 2; }, 120s);
  EXPECT_EQ(invoke("k7_sync_now", json::write(json::Object{{"serial", kSerial}})).substr(0, 4), "null");
  files = json::parse(invoke("k7_get_files", json::write(json::Object{{"serial", kSerial}})));
  ASSERT_TRUE(files && files->is_array());
  for (const auto& f : files->as_array()) EXPECT_EQ(json::write(*f.find("synced")), "true") << json::write(f);
  EXPECT_EQ(k7_meetings(), meetings);
  EXPECT_FALSE(logged("k7://meeting-importing-started emitted", second_from)) << ::testing::PrintToString(log);
  stop();
}

// Meetings know who spoke and when. Three recordings made on three days are synced the moment
// the recorder appears; each meeting is dated as recorded. The user names the speakers (a bulk
// rename in two meetings) and confirms one of them: the memory's person pages follow with what
// each said, and a fourth recording of the confirmed voice arrives already named.
class KnownVoicesRoad : public SimulatedK7Road {
 protected:
  // The recording's time on the card, in local time as the recorder lists it.
  static void recorded_at(const fsys::path& file, int month, int day, int hour, int minute) {
    const auto at = civil::local_time(fmt::format("2026-{:02}-{:02}", month, day), hour, minute).value();
    fsys::last_write_time(file, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(at)));
  }
  static std::string front_value(const std::string& meta, const std::string& key) {
    auto at = meta.find("\n" + key + ": ");
    if (at == std::string::npos) return "<none>";
    at += key.size() + 3;
    return meta.substr(at, meta.find('\n', at) - at);
  }
  std::string meta_of(const std::string& id) const {
    std::ifstream in(home / "Tovrin" / "meetings" / id / "meta.md");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::string read(const fsys::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void complete(const std::string& id) {
    const auto end = std::chrono::steady_clock::now() + 600s;
    std::string status;
    while ((status = status_of(id)) != "complete" && status != "failed" && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(250ms);
    ASSERT_EQ(status, "complete") << id << "\n" << meta_of(id);
  }
  // Waits for `ok` on a file's text (the memory and the voiceprints are written in the background).
  bool eventually(const fsys::path& p, const std::function<bool(const std::string&)>& ok, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pump();
      if (ok(read(p))) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
  fsys::path memory() const { return home / "Quorvane" / "memory"; }
};

TEST_F(KnownVoicesRoad, DatedAsRecordedNamedInMemoryAndKnownVoicesNamed) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  const std::vector<std::array<std::string, 4>> days = {
      {"OPS1214.wav", "The warehouse in Denver opens in March.", "We still need twelve drivers for it.", "I will post the driver jobs today."},
      {"OPS1215.wav", "The printer quoted us for the spring posters.", "The quote is too high for the budget.", "I will ask a second printer tomorrow."},
      {"OPS1216.wav", "Our largest customer renewed for two years.", "They want a discount on the second year.", "I will draft the discount terms."}};
  const int when[3][4] = {{12, 14, 10, 0}, {12, 15, 11, 30}, {12, 16, 9, 15}};
  for (std::size_t i = 0; i < days.size(); ++i) {
    speak(card / days[i][0], home / "scratch", {{"slt", days[i][1]}, {"rms", days[i][2]}, {"slt", days[i][3]}});
    recorded_at(card / days[i][0], when[i][0], when[i][1], when[i][2], when[i][3]);
  }

  // 1. Synced as soon as the recorder is there, before anything has read its listing.
  start();
  until("k7_list_devices", "{}", [&](const json::Value& v) {
    const auto* row = device_row(v);
    const auto* state = row ? row->find("state") : nullptr;
    return state && state->is_string() && state->as_string() == "idle";
  }, 120s);
  EXPECT_EQ(invoke("k7_sync_now", json::write(json::Object{{"serial", kSerial}})).substr(0, 4), "null");
  const auto meetings = k7_meetings();
  ASSERT_EQ(meetings.size(), 3u) << ::testing::PrintToString(log);

  // 2. Each meeting is dated when it was recorded.
  for (const auto& id : meetings) complete(id);
  const std::vector<std::pair<std::string, std::string>> dated = {{"2026-12-14", "\"10:00\""}, {"2026-12-15", "\"11:30\""}, {"2026-12-16", "\"09:15\""}};
  std::vector<std::string> by_day(3);
  for (const auto& id : meetings)
    for (std::size_t i = 0; i < 3; ++i)
      if (id.ends_with("-k70001-ops121" + std::to_string(4 + i))) by_day[i] = id;
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(by_day[i].empty()) << days[i][0];
    const std::string meta = meta_of(by_day[i]);
    EXPECT_EQ(front_value(meta, "date"), dated[i].first) << meta;
    EXPECT_EQ(front_value(meta, "start_time"), dated[i].second) << meta;
  }
  // Generic speaker labels are no persons of the memory.
  ASSERT_TRUE(eventually(memory() / "log.md", [&](const std::string& t) { return t.find(by_day[2]) != std::string::npos; }, 300s));
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(memory() / "person", ec))
    EXPECT_FALSE(e.path().filename().string().starts_with("speaker")) << e.path();

  // 3. The user names the speakers: Marco in two meetings, Ana in one (bulk renames).
  auto rename = [&](const std::string& id, const std::string& from, const std::string& to) {
    const auto r = invoke("rename_speaker", json::write(json::Object{{"req", json::Object{{"meeting_id", id}, {"from", from}, {"to", to}, {"mode", "bulk"}}}}));
    EXPECT_EQ(r.find("error"), std::string::npos) << r;
  };
  rename(by_day[0], "Speaker 1", "Marco Diaz");
  rename(by_day[1], "Speaker 1", "Marco Diaz");
  rename(by_day[0], "Speaker 2", "Ana Ruiz");

  // 4. The memory follows: each person's page holds what they said.
  const fsys::path marco = memory() / "person" / "marco-diaz.md", ana = memory() / "person" / "ana-ruiz.md";
  EXPECT_TRUE(eventually(marco, [](const std::string& t) {
    return t.find("driver jobs") != std::string::npos && t.find("second printer") != std::string::npos;
  }, 300s)) << read(marco) << ::testing::PrintToString(log);
  EXPECT_TRUE(eventually(ana, [](const std::string& t) { return t.find("12 drivers") != std::string::npos; }, 300s)) << read(ana);
  EXPECT_EQ(read(marco).find("said nothing on record"), std::string::npos) << read(marco);

  // 5. One confirmation: Marco's voiceprint is enrolled from his turns.
  auto contacts = json::parse(invoke("get_contacts"));
  ASSERT_TRUE(contacts && contacts->is_array()) << (contacts ? json::write(*contacts) : "");
  std::string mac_id;
  for (const auto& c : contacts->as_array())
    if (const auto* n = c.find("full_name"); n && n->is_string() && n->as_string() == "Marco Diaz") mac_id = c.find("mac_id")->as_string();
  ASSERT_FALSE(mac_id.empty()) << json::write(*contacts);
  EXPECT_EQ(invoke("confirm_speaker_label", json::write(json::Object{{"macId", mac_id}, {"confirmedSpeakerId", "Marco Diaz"}}))
                .substr(0, 4), "null");
  const fsys::path prints = home / "Tovrin" / "contacts" / "voiceprints";
  const auto end = std::chrono::steady_clock::now() + 300s;
  while (std::chrono::steady_clock::now() < end && (!fsys::is_directory(prints, ec) || fsys::is_empty(prints, ec)))
    std::this_thread::sleep_for(250ms);
  ASSERT_FALSE(fsys::is_empty(prints, ec)) << read(home / "Library" / "Logs" / "quorvane" / "voiceprint-enroll.log");

  // 6. A fourth recording of Marco and someone new arrives named, without help.
  speak(home / "scratch" / "OPS1217.wav", home / "scratch",
        {{"slt", "Good news, the Denver drivers are all hired."},
         {"awb", "Then the first trucks can leave next Monday."},
         {"slt", "I will tell the customers about the new dates."}});
  recorded_at(home / "scratch" / "OPS1217.wav", 12, 17, 14, 0);
  fsys::rename(home / "scratch" / "OPS1217.wav", card / "OPS1217.wav");
  until("k7_list_devices", "{}", [&](const json::Value& v) { return file_count(v) == 4 && k7_meetings().size() == 4; }, 120s);
  std::string fourth;
  for (const auto& id : k7_meetings())
    if (std::find(meetings.begin(), meetings.end(), id) == meetings.end()) fourth = id;
  ASSERT_FALSE(fourth.empty());
  complete(fourth);
  const std::string meta = meta_of(fourth) + read(home / "Library" / "Logs" / "quorvane" / ("import-" + fourth + ".log")) +
                           read(home / "Library" / "Logs" / "quorvane" / "voiceprint-enroll.log");
  EXPECT_EQ(front_value(meta, "date"), "2026-12-17");
  const std::string speakers = meta.substr(meta.find("\nspeakers:"), meta.find("\nclusters:") - meta.find("\nspeakers:"));
  EXPECT_NE(speakers.find("Marco Diaz"), std::string::npos) << meta;
  EXPECT_NE(speakers.find("Speaker 2"), std::string::npos) << meta;
  EXPECT_NE(meta.find("contact_name: \"Marco Diaz\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("mac_id: \"" + mac_id + "\""), std::string::npos) << meta;
  stop();
}

// The recorder as the diagnostics and the firmware check see it, and the modes of what its sync
// and an import put into meeting folders (the user's files: 0666 less the user's umask).
TEST_F(SimulatedK7Road, DiagnosticsFirmwareAndFileModesOfASimulatedK7) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  // Long enough for the processing to take it (five seconds at least).
  speak(card / "REC001.wav", home / "scratch",
        {{"slt", "The budget for the new warehouse is ready and the numbers look good for March."},
         {"rms", "We need twelve new drivers before the opening in Denver."}});
  speak(home / "scratch" / "picked.wav", home / "scratch", {{"rms", "An imported note."}});
  // A umask other than the usual one, so a mode fixed in the code does not pass for the user's.
  const mode_t test_umask = ::umask(002);
  const unsigned expected_mode = 0666 & ~002u;
  start();
  ::umask(test_umask);

  const std::string smoke = invoke("k7_usb_smoke");
  auto smoke_reply = json::parse(smoke);
  ASSERT_TRUE(smoke_reply) << smoke;
  EXPECT_EQ(json::write(*smoke_reply), R"({"ok":true,"fw_version":"1.2.30","serial":"SIM-K7-0001"})");
  // Once the recorder's session is up, the smoke goes through that session and leaves it working:
  // a listing over it and the sync below still reach the recorder.
  until("k7_list_devices", "{}", [&](const json::Value& v) { return file_count(v) == 1; }, 120s);
  const std::string smoke_on_session = invoke("k7_usb_smoke");
  EXPECT_EQ(smoke_on_session, smoke) << ::testing::PrintToString(log);
  const std::string relisted = invoke("k7_refresh_files", json::write(json::Object{{"serial", kSerial}}));
  EXPECT_NE(relisted.find("REC001.wav"), std::string::npos) << relisted;
  // Its firmware against the index the app ships.
  const std::string checked = invoke("firmware_check", json::write(json::Object{{"serial", kSerial}}));
  auto check = json::parse(checked);
  ASSERT_TRUE(check && check->is_object()) << checked;
  EXPECT_EQ(check->find("model")->as_string(), "K7");
  EXPECT_EQ(check->find("current_version")->as_string(), "1.2.30");
  EXPECT_EQ(check->find("bundled_version")->as_string(), "1.2.30");
  EXPECT_EQ(check->find("image_size")->as_uint(), 141u);
  EXPECT_FALSE(check->find("newer_bundled_version")->as_bool());
  EXPECT_FALSE(check->find("ota_enabled")->as_bool());

  EXPECT_EQ(invoke("k7_sync_now", json::write(json::Object{{"serial", kSerial}})).substr(0, 4), "null");
  const auto synced = k7_meetings();
  ASSERT_EQ(synced.size(), 1u);
  const auto imported = json::parse(invoke("import_audio", json::write(json::Object{{"path", (home / "scratch" / "picked.wav").string()}})));
  ASSERT_TRUE(imported) << ::testing::PrintToString(log);
  const fsys::path meetings = home / "Tovrin" / "meetings";
  std::string imported_id;
  for (const auto& e : fsys::directory_iterator(meetings))
    if (e.path().filename().string() != synced[0] && fsys::exists(e.path() / "meta.md")) imported_id = e.path().filename().string();
  ASSERT_FALSE(imported_id.empty());
  auto mode_of = [](const fsys::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(mode_of(meetings / synced[0] / "REC001.wav"), expected_mode);
  EXPECT_EQ(mode_of(meetings / synced[0] / "meta.md"), expected_mode);
  EXPECT_EQ(mode_of(meetings / imported_id / "meta.md"), expected_mode);
  // Processing rewrites meta.md; it keeps its mode.
  const auto end = std::chrono::steady_clock::now() + 600s;
  while (status_of(synced[0]) != "complete" && status_of(synced[0]) != "failed" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(500ms);
  EXPECT_EQ(mode_of(meetings / synced[0] / "meta.md"), expected_mode);
  // What the processing wrote, and the waveform the front end asks for, get the same mode.
  std::ifstream import_log(home / "Library" / "Logs" / "quorvane" / ("import-" + synced[0] + ".log"));
  ASSERT_EQ(status_of(synced[0]), "complete") << import_log.rdbuf();
  const auto peaks = invoke("audio_waveform_peaks", json::write(json::Object{{"meetingId", synced[0]}, {"buckets", 64}}));
  ASSERT_EQ(peaks.find("error"), std::string::npos) << peaks;
  for (const char* name : {"transcript.md", "summary.md", "todos.md", "segments.rttm", ".waveform.json"})
    EXPECT_EQ(mode_of(meetings / synced[0] / name), expected_mode) << name;
  stop();
}

// A live note recorded from the recorder's live stream: the simulated recorder streams its card's
// newest recording as its microphone, and the note is recorded, processed and finished.
TEST_F(SimulatedK7Road, ALiveNoteFromTheRecorderStreamRecordsAndCompletes) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  speak(card / "REC001.wav", home / "scratch",
        {{"slt", "The new warehouse in Denver opens in March."}, {"rms", "We need twelve new drivers."}});
  // The note's files are the user's: 0666 less the user's umask (one other than the usual).
  const mode_t test_umask = ::umask(002);
  start();
  ::umask(test_umask);
  until("k7_list_devices", "{}", [&](const json::Value& v) { return file_count(v) == 1; }, 120s);
  auto started = json::parse(invoke("livenote_start", json::write(json::Object{{"deviceId", std::string("K7Stream:") + kSerial}})));
  ASSERT_TRUE(started && started->find("meetingId")) << (started ? json::write(*started) : "no reply");
  const std::string id = started->find("meetingId")->as_string();
  EXPECT_EQ(json::write(*started->find("isTovrin")), "true");
  // Recorded until the stream has carried seven seconds of audio (16 kHz mono segments): more than
  // the shortest recording the processing takes.
  const fsys::path segments = home / "Tovrin" / "meetings" / id;
  auto recorded_bytes = [&] {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(segments, ec))
      if (e.path().filename().string().starts_with("segment_")) bytes += e.file_size(ec);
    return bytes;
  };
  const auto recording_limit = std::chrono::steady_clock::now() + 120s;
  while (recorded_bytes() < 44u + 7u * 16000u * 2u && std::chrono::steady_clock::now() < recording_limit)
    std::this_thread::sleep_for(200ms);
  ASSERT_GE(recorded_bytes(), 44u + 7u * 16000u * 2u);
  EXPECT_EQ(invoke("livenote_stop", json::write(json::Object{{"meetingId", id}})).substr(0, 4), "null");
  const auto end = std::chrono::steady_clock::now() + 600s;
  std::string status;
  while ((status = status_of(id)) != "complete" && status != "failed" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(500ms);
  auto text_of = [](const fsys::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  ASSERT_EQ(status, "complete") << text_of(segments / "meta.md") << "\n"
                                << text_of(home / "Library/Logs/quorvane" / ("import-" + id + ".log"));
  std::error_code ec;
  EXPECT_GT(fsys::file_size(segments / "audio.wav", ec), 44u + 7u * 16000u * 2u);
  struct stat st {};
  ASSERT_EQ(::lstat((segments / "audio.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  // What was streamed is the card's recording.
  std::ifstream transcript(segments / "transcript.md");
  const std::string said((std::istreambuf_iterator<char>(transcript)), {});
  std::string heard = said;
  for (char& c : heard) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(heard.find("denver"), std::string::npos) << said;
  EXPECT_NE(heard.find("drivers"), std::string::npos) << said;
  // Once its runs are over, the meeting folder keeps no record of a run still at work.
  bool recorded = true;
  for (int i = 0; i < 600 && (recorded = fsys::exists(segments / ".sidecar-run")); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(recorded);
  stop();
}

}  // namespace
