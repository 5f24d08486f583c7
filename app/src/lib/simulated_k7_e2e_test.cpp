// The road from a plugged-in recorder to an answer, through the real program: a simulated K7 whose
// card is a folder of two spoken recordings (flite). One is on the card when the app starts and is
// synced as the user's "sync" does; the other is recorded while the app runs and is pulled by
// auto-sync. Both become meetings, are processed and encoded into the memory, and a question about
// one is answered with a citation to it. The recorder's list shows both synced, and a second start
// syncs nothing twice.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "proc/proc.h"
#include "running_app_test_support.h"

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

}  // namespace
