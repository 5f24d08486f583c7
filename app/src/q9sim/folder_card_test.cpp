// A Q9 whose SD card is a folder, through the real client over the in-memory central: what it
// holds, which recording it says is waiting, and how a file that appears is announced.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "json/writer.h"
#include "q9lib/client.h"
#include "q9sim/device.h"

namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next refresh looks at it.
void write(const fsys::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
// The length 16 is given because the header holds zero bytes: built from the bare literal, the
// string would end after "RIFF\x24", 5 bytes in, and lose the "WAVE" mark.
std::string wav(std::string_view tail) { return std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(tail); }

class Q9FolderCard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; tests within one process
    // share the folder, so it is emptied first. "card" is not created here, as a test may want it
    // missing.
    dir = fsys::path(::testing::TempDir()) / ("q9-card-" + std::to_string(::getpid()));
    fsys::remove_all(dir);
    fsys::create_directories(dir / "out");
  }
  void TearDown() override {
    client.reset();
    fsys::remove_all(dir);
  }
  // The card is attached before the link is up, so files already in the folder count as waiting
  // and are not announced. TX is subscribed before the client starts, so its first request can't
  // miss the ack. A failed ASSERT leaves only this helper, not the test that called it.
  void connect() {
    device->attach_folder(std::make_shared<k7sim::FolderCard>(
        dir / "card", q9sim::refuse_for_q9, [this](const std::string& name, const std::string& why) { reports.push_back(name + ": " + why); }));
    peripheral = q9sim::Device::make_peripheral(runtime::real_clock(), device, "q9", "Q9DEMO-T");
    const auto services = q9sim::uart_services();
    ASSERT_TRUE(peripheral->connect({}) && peripheral->discover_services({}) &&
                peripheral->subscribe(services[0].characteristics[1], {}));
    client = q9lib::Q9Client::start(peripheral, services[0].characteristics[0], std::move(peripheral->notifications({}).value()));
  }
  // Gives the waiting file's name, "" when none is waiting, and "?" when the request failed, so a
  // lost ack can't pass for an empty card.
  std::string pending() {
    auto ack = client->request(json::Object{{"cmd", "vessik_sim_check"}}, "vessik_sim_check", 4s);
    EXPECT_TRUE(ack) << ack.error();
    if (!ack) return "?";
    const auto* file = ack->find("file");
    const auto* is = ack->find("pending");
    return is != nullptr && is->is_bool() && is->as_bool() && file != nullptr ? file->as_string() : "";
  }

  fsys::path dir;
  std::vector<std::string> reports;
  std::shared_ptr<q9sim::Device> device = std::make_shared<q9sim::Device>();
  std::shared_ptr<platform::ble::memory::Peripheral> peripheral;
  std::unique_ptr<q9lib::Q9Client> client;
};

TEST_F(Q9FolderCard, OffersItsRecordingsOneAfterAnotherAndAnnouncesNewOnes) {
  fsys::create_directories(dir / "card");
  write(dir / "card" / "rec-01.wav", wav("first"));
  write(dir / "card" / "rec-02.mp3", "ID3\x04 second");
  write(dir / "card" / "notes.md", "# not a recording");
  write(dir / "card" / "bad.wav", "text");
  connect();
  // Sorted so that the check doesn't depend on the order in which the folder is read.
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"bad.wav: its bytes are not the audio its name says",
                                               "notes.md: not a recording (.wav, .mp3, .ogg, .opus)"}));

  // The first not yet fetched is the one waiting; fetching it moves on to the next.
  EXPECT_EQ(pending(), "rec-01.wav");
  auto got = client->get_file("rec-01.wav", dir / "out" / "rec-01.wav", [](q9lib::Q9Event) {});
  ASSERT_TRUE(got) << got.error();
  std::ifstream in(dir / "out" / "rec-01.wav", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), wav("first"));
  EXPECT_EQ(pending(), "rec-02.mp3");

  // A file that arrives is announced; one that goes leaves the card.
  auto events = client->subscribe_events();
  write(dir / "card" / "rec-03.wav", wav("third"));
  fsys::remove(dir / "card" / "rec-02.mp3");
  device->refresh_folder();
  bool announced = false;
  // Waits up to 50 times 100 ms, about 5 s; a timeout or another event only uses up one turn.
  for (int i = 0; i < 50 && !announced; ++i) {
    auto r = events.recv(100ms);
    if (auto* v = std::get_if<json::Value>(&r))
      announced = json::write(*v) == R"({"evt":"vessik_sim_pending","file":"rec-03.wav"})";
  }
  EXPECT_TRUE(announced);
  // rec-02.mp3 was never fetched, but its removal also took it out of the queue.
  EXPECT_EQ(pending(), "rec-03.wav");
  EXPECT_FALSE(client->get_file("rec-02.mp3", dir / "out" / "rec-02.mp3", [](q9lib::Q9Event) {}));
}

TEST_F(Q9FolderCard, AMissingFolderIsAnEmptyCardUntilItAppears) {
  connect();
  // The report concerns the folder itself, so the name before the colon is empty.
  EXPECT_EQ(reports, (std::vector<std::string>{": the folder does not exist (yet)"}));
  EXPECT_EQ(pending(), "");
  fsys::create_directories(dir / "card");
  write(dir / "card" / "rec-01.ogg", "OggS rest");
  device->refresh_folder();
  EXPECT_EQ(pending(), "rec-01.ogg");
}

}  // namespace
