// A recorder whose card is a folder: what it holds, how a file that appears becomes a recording,
// and what a read of a file that went away does, through the real client over the in-memory bus.
#include <gtest/gtest.h>

#include <fstream>

#include "k7/client.h"
#include "k7/usb_transport.h"
#include "k7sim/folder.h"
#include "k7sim/recorder.h"
#include "log/log.h"
#include "proc/proc.h"

namespace {

namespace fsys = std::filesystem;
using k7::client::K7Client;
using k7::contract::K7WireMessage;
using k7::usb_transport::UsbTransport;
namespace op = k7::contract::opcode;

void write(const fsys::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

class FolderCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fsys::path(::testing::TempDir()) / ("k7-card-" + std::to_string(::getpid()));
    fsys::remove_all(dir);
    fsys::create_directories(dir);
  }
  void TearDown() override {
    client_.reset();
    fsys::remove_all(dir);
  }
  std::shared_ptr<k7sim::FolderCard> card(const fsys::path& folder) {
    return std::make_shared<k7sim::FolderCard>(folder, k7sim::refuse_for_k7, [this](const std::string& name, const std::string& why) {
      reports.push_back(name + ": " + why);
    });
  }
  K7Client<UsbTransport>& open() {
    dev = k7sim::UsbLink::plug(bus, clock, rec, k7sim::usb_identity("K7SIM0001"));
    auto t = UsbTransport::open_device_info(bus, dev->info(), k7::device::TovrinModel::K7, clock);
    EXPECT_TRUE(t) << t.error().display();
    client_ = std::make_unique<K7Client<UsbTransport>>(std::move(*t));
    return *client_;
  }
  // The name R_NEWFILE reports (empty: nothing being recorded).
  std::string newfile() {
    auto r = client_->send_command(K7WireMessage{op::R_NEWFILE, ++seq, {}});
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::string(r->payload.begin(), std::find(r->payload.begin(), r->payload.end(), 0)) : "?";
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    auto l = client_->list_files_all_inner();
    EXPECT_TRUE(l) << l.error().display();
    if (l)
      for (const auto& e : *l) out.push_back(e.file_name + ":" + std::to_string(e.file_size));
    return out;
  }

  fsys::path dir;
  std::vector<std::string> reports;
  runtime::FakeClock clock;
  platform::usb::memory::Bus bus;
  std::shared_ptr<k7sim::Recorder> rec = std::make_shared<k7sim::Recorder>();
  std::shared_ptr<platform::usb::memory::Device> dev;
  std::unique_ptr<K7Client<UsbTransport>> client_;
  std::uint32_t seq = 100;
  k7sim::TimeDriver driver{clock};
};

TEST_F(FolderCardTest, HoldsTheAudioAndReportsTheRestOnce) {
  const auto wav = k7sim::make_wav(64);
  write(dir / "REC001.wav", wav);
  write(dir / "VOICE.HDA", {0xFF, 0xFB, 0x90, 0x00, 1, 2, 3});  // MPEG audio, as the recorder keeps it
  write(dir / "talk.opus", text_bytes("OggS\0\0\0\0"));
  write(dir / ".REC002.wav.part", wav);                         // a copy being written: not looked at
  write(dir / "notes.txt", text_bytes("hello"));
  write(dir / "fake.wav", text_bytes("this is text, not a wave"));
  write(dir / "empty.mp3", {});
  write(dir / "a-name-far-too-long-for-k7.wav", wav);
  fsys::create_directories(dir / "sub");
  auto c = card(dir);
  std::vector<std::string> names;
  for (const auto& f : c->scan()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"REC001.wav", "VOICE.HDA", "talk.opus"}));
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "a-name-far-too-long-for-k7.wav: its name is longer than the 27 bytes a K7 listing carries",
                         "empty.mp3: empty",
                         "fake.wav: its bytes are not the wav audio its name says",
                         "notes.txt: not an audio file a K7 records (.wav, .mp3, .hda, .opus, .ogg)",
                         "sub: not a regular file"}));
  c->scan();
  EXPECT_EQ(reports.size(), 5u);  // told once, not at every poll

  reports.clear();
  auto missing = card(dir / "nowhere");
  EXPECT_TRUE(missing->scan().empty());
  missing->scan();
  EXPECT_EQ(reports, (std::vector<std::string>{": the folder does not exist (yet)"}));
}

TEST_F(FolderCardTest, AFileThatAppearsIsRecordedUntilItStopsGrowingThenListed) {
  const auto first = k7sim::make_wav(1000, 1);
  write(dir / "REC001.wav", first);
  fsys::last_write_time(dir / "REC001.wav", fsys::file_time_type::clock::now() - std::chrono::hours(30));
  rec->attach_folder(card(dir));
  open();
  EXPECT_EQ(listed(), (std::vector<std::string>{"REC001.wav:1044"}));
  EXPECT_EQ(newfile(), "");
  // The listed date is the file's time.
  auto l = client_->list_files_all_inner();
  ASSERT_TRUE(l);
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::file_clock::to_sys(fsys::last_write_time(dir / "REC001.wav")));
  std::tm local{};
  localtime_r(&t, &local);
  EXPECT_EQ((*l)[0].day, local.tm_mday);
  EXPECT_EQ((*l)[0].hour, local.tm_hour);

  write(dir / "REC002.wav", k7sim::make_wav(100, 2));
  EXPECT_EQ(newfile(), "REC002.wav");  // being recorded: not listed yet
  EXPECT_EQ(listed(), (std::vector<std::string>{"REC001.wav:1044"}));
  const auto second = k7sim::make_wav(5000, 2);
  write(dir / "REC002.wav", second);
  EXPECT_EQ(newfile(), "REC002.wav");  // still growing
  EXPECT_EQ(newfile(), "REC002.wav");  // held for one poll: perhaps only a pause in the copy
  EXPECT_EQ(newfile(), "");            // held for two polls and reads whole: stopped
  EXPECT_EQ(listed(), (std::vector<std::string>{"REC001.wav:1044", "REC002.wav:5044"}));
  // The listing's MD5 is the file's, as md5sum gives it.
  for (const auto& [name, bytes] : {std::pair{"REC001.wav", first}, std::pair{"REC002.wav", second}}) {
    auto sum = proc::run("md5sum", {(dir / name).string()}, proc::Options{.timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(sum && sum->ok());
    auto l = client_->list_files_all_inner();
    ASSERT_TRUE(l);
    auto row = std::find_if(l->begin(), l->end(), [&](const auto& e) { return e.file_name == name; });
    ASSERT_NE(row, l->end());
    EXPECT_EQ(row->md5_hex, sum->out.substr(0, 32)) << name;
  }

  // Read by offset, in the recorder's chunks, it is the file's bytes.
  std::vector<std::uint8_t> got;
  while (got.size() < second.size()) {
    auto r = client_->send_command(
        K7WireMessage{op::R_FILE_ANY, ++seq, k7::client::build_r_file_any_payload("REC002.wav", static_cast<std::uint32_t>(got.size()), 2048)});
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_FALSE(r->payload.empty());
    got.insert(got.end(), r->payload.begin(), r->payload.end());
  }
  EXPECT_EQ(got, second);

  // A file that goes leaves the listing; a file removed before it stopped was no recording.
  fsys::remove(dir / "REC001.wav");
  write(dir / "REC003.wav", k7sim::make_wav(10, 3));
  EXPECT_EQ(newfile(), "REC003.wav");
  fsys::remove(dir / "REC003.wav");
  EXPECT_EQ(newfile(), "");
  EXPECT_EQ(listed(), (std::vector<std::string>{"REC002.wav:5044"}));
}

// A copy that arrives in pieces, with pauses of a poll between them, is never listed part-way.
TEST_F(FolderCardTest, AFileCopiedInPiecesIsListedOnlyWhole) {
  rec->attach_folder(card(dir));
  open();
  const auto whole = k7sim::make_wav(30000, 4);
  const std::size_t piece = whole.size() / 3 + 1;
  std::ofstream out(dir / "REC009.wav", std::ios::binary);
  for (std::size_t at = 0; at < whole.size(); at += piece) {
    out.write(reinterpret_cast<const char*>(whole.data() + at), static_cast<std::streamsize>(std::min(piece, whole.size() - at)));
    out.flush();
    EXPECT_EQ(newfile(), "REC009.wav");
    EXPECT_EQ(newfile(), "REC009.wav");  // one poll without growth is not the end
    EXPECT_TRUE(listed().empty());
  }
  out.close();
  EXPECT_EQ(newfile(), "");
  EXPECT_EQ(listed(), (std::vector<std::string>{"REC009.wav:" + std::to_string(whole.size())}));
}

TEST_F(FolderCardTest, AFileRemovedWhileItIsReadDropsTheLink) {
  write(dir / "REC001.wav", k7sim::make_wav(20000));
  rec->attach_folder(card(dir));
  open();
  bool dropped = false;
  rec->on_disconnect([&] {
    dropped = true;
    dev->unplug();
  });
  auto r = client_->send_command(K7WireMessage{op::R_FILE_ANY, ++seq, k7::client::build_r_file_any_payload("REC001.wav", 0, 8192)});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->payload.size(), 8192u);
  fsys::remove(dir / "REC001.wav");
  r = client_->send_command(K7WireMessage{op::R_FILE_ANY, ++seq, k7::client::build_r_file_any_payload("REC001.wav", 8192, 8192)});
  EXPECT_FALSE(r);  // no short or empty reply that a puller could take for the file's end
  EXPECT_TRUE(dropped);
}

}  // namespace
