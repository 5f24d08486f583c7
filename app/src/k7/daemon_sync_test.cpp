// The recorder commands through the real dispatcher, against simulated recorders on the in-memory
// USB bus and BLE central, staging into real folders under a temporary home.
#include <fmt/chrono.h>

#include "fs/fs.h"
#include "k7/daemon_staging.h"
#include "k7/daemon_sync.h"
#include "testing/k7/daemon_test_rig.h"
#include "k7/files_cache.h"
#include "k7/transport.h"
#include "k7sim/audio.h"
#include "shell/bridge.h"
#include "storage/meetings.h"
#include "storage/whispers.h"

using namespace k7::daemon;
using k7::contract::K7DeviceState;
using Bytes = std::vector<std::uint8_t>;
namespace fsys = std::filesystem;

namespace {

// Sends commands as JSON through the rig's dispatcher and gets each answer back as one string, so
// a test can compare a whole reply at once. What a command really did is then read from the
// recorder's request log and from the folders on disk.
class K7Sync : public k7rig::DaemonRig {
 protected:
  // A failed reply carries its text as a JSON string, so it is parsed to drop the quotes and
  // prefixed with "ERR ". A good reply stays raw JSON, which is why a command with nothing to
  // return compares equal to "null".
  std::string answer(const shell::Reply& r) { return r.ok ? r.json : "ERR " + json::parse(r.json)->as_string(); }
  std::string call(const std::string& command, const std::string& serial, std::optional<std::string> file = {}) {
    json::Value args = json::Value::object();
    args.set("serial", serial);
    if (file) args.set("fileName", *file);
    return answer(invoke(command, json::write(args)));
  }
  // Counts the read requests for one file by taking the name out of each payload: 8 bytes come
  // before it and 1 after. For "A.WAV" the payload is 14 bytes, and 14 - 9 leaves the 5 of the
  // name. A change to the request layout must be followed here, or nothing matches.
  std::size_t file_reads(const std::shared_ptr<k7sim::Recorder>& rec, std::string_view name) {
    std::size_t n = 0;
    for (const auto& r : rec->requests())
      if (r.opcode == k7::contract::opcode::R_FILE_ANY &&
          std::string_view(reinterpret_cast<const char*>(r.payload.data()) + 8, r.payload.size() - 9) == name)
        ++n;
    return n;
  }
  // Directory iteration has no fixed order, so the paths are sorted; two snapshots can then be
  // compared with == to show that no folder was added or replaced.
  std::vector<fsys::path> meeting_folders() {
    std::vector<fsys::path> out;
    for (const auto& e : fsys::directory_iterator(meetings())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Sets just the time of day; the date stays at the simulator's default, so recordings made here
// are ordered by hour and minute, then by name.
k7sim::Recording rec_at(std::string name, Bytes bytes, int hour, int minute) {
  k7sim::Recording r{std::move(name), std::move(bytes)};
  r.hour = static_cast<std::uint8_t>(hour);
  r.minute = static_cast<std::uint8_t>(minute);
  return r;
}

// An unknown serial is not an error for the reading commands: the status reads "offline" and the
// file list is empty.
TEST_F(K7Sync, RegistryCommands) {
  EXPECT_EQ(call("k7_get_status", "K7X"), R"({"serial":"K7X","state":"offline"})");
  EXPECT_EQ(answer(invoke("k7_list_devices", "{}")), "[]");
  EXPECT_EQ(call("k7_get_files", "K7X"), "[]");
  auto rec = plug_usb("K7A", K7DeviceState::busy);
  {
    // The lock covers just the seeding of the registry; the block ends before the next command is
    // sent.
    std::lock_guard l(ctx->registry->mutex);
    ctx->registry->devices["K7A"].files.push_back({"NOW.hda", 0, 0, 0, 0, 0, 0, "", false, true});  // in flight
    ctx->registry->devices["BLE-1"] = k7::contract::DeviceEntry::make("BLE-1", "Tovrin K7");
  }
  EXPECT_EQ(call("k7_get_status", "K7A"), R"({"serial":"K7A","state":"busy","transport_kind":"usb"})");
  const auto listed = json::parse(answer(invoke("k7_list_devices", "{}")))->as_array();
  ASSERT_EQ(listed.size(), 2u);
  // Rows are collected in a set because the order of the devices is not part of the check. Each
  // row is compared as exact text, so the BLE-1 row also shows that transport_kind is left out
  // when it is not set.
  std::set<std::string> rows;
  for (const auto& v : listed) rows.insert(json::write(v));
  EXPECT_TRUE(rows.contains(R"({"serial":"K7A","model":"Tovrin K7","state":"busy","transport_kind":"usb","file_count":1})"));
  EXPECT_TRUE(rows.contains(R"({"serial":"BLE-1","model":"Tovrin K7","state":"not_paired","file_count":0})"));
  EXPECT_TRUE(sink.contains("k7_list_devices: invoked"));

  // The model must match as a whole but in any letter case: "TOVRIN K7" passes, while "Tovrin K7
  // mini" fails although it begins with the right name.
  for (auto [model, yes] : std::vector<std::pair<std::string, bool>>{
           {"TOVRIN K7", true}, {"Tovrin K7 mini", false}, {"", false}, {"Tovrin R5", false}})
    EXPECT_EQ(model_is_ble_capable_k7(model), yes) << model;
  {
    // The streaming mark lasts as long as the guard, so the same question asked after this block
    // must answer false.
    LiveAudioGuard guard("K7A");
    EXPECT_TRUE(is_live_audio_streaming("K7A"));
  }
  EXPECT_FALSE(is_live_audio_streaming("K7A"));
}

// The recordings are added out of order on purpose: by time B and A tie at 9:00, MORNING is 8:00
// and NOTE 7:00. The tie goes to the later name, so the queue must read b, a, morning, note.
TEST_F(K7Sync, SyncNowStagesEveryUnsyncedRecordingNewestFirst) {
  auto rec = plug_usb("SN-00A1B2C3");
  rec->add_recording(rec_at("MORNING.WAV", k7sim::make_wav(30000, 1), 8, 0));
  rec->add_recording(rec_at("B.WAV", k7sim::make_wav(20000, 2), 9, 0));
  rec->add_recording(rec_at("A.WAV", k7sim::make_wav(10000, 3), 9, 0));
  rec->add_recording(rec_at("NOTE.hda", k7sim::with_voice_marks(k7sim::mpeg_like(9000), {700}), 7, 0));
  list_into_registry("SN-00A1B2C3", rec);

  EXPECT_EQ(call("k7_sync_now", "SN-00A1B2C3"), "null");
  auto q = queue();
  ASSERT_EQ(q.size(), 4u);
  const std::vector<std::string> order = {"b", "a", "morning", "note"};
  // A meeting id ends with the last six characters of the serial in lower case and the file's
  // slug, as in "a1b2c3-morning" for SN-00A1B2C3.
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_TRUE(q[i].ends_with("a1b2c3-" + order[i])) << q[i];
  for (const auto& r : rec->recordings()) {
    // Finds a recording's folder by the end of its id. The slugs used here must therefore not be
    // endings of one another, or the wrong folder would be compared.
    const auto folder = meetings() / *std::find_if(q.begin(), q.end(), [&](const std::string& id) {
      return id.ends_with(file_slug(r.name));
    });
    const std::string raw = fs::read_file(folder / r.name).value_or("");
    if (r.name == "NOTE.hda") {
      // The recorder sends 9016 bytes for this file: 9000 of audio and a 16-byte trailer with the
      // voice mark. The trailer is split off into voice-marks.json.
      EXPECT_EQ(raw.size(), 9000u);  // the trailer stays out of the raw file
      EXPECT_TRUE(fsys::exists(folder / "voice-marks.json"));
    } else {
      EXPECT_EQ(raw, std::string(r.bytes.begin(), r.bytes.end()));
    }
    // USB reads ask for 8192 bytes at a time until the listed size is reached.
    EXPECT_EQ(file_reads(rec, r.name), (r.bytes.size() + 8191) / 8192) << r.name;
    auto meta = storage::meetings::read_meta(folder);
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->source_device, "Tovrin K7");
  }
  EXPECT_EQ(seen("k7://sync-complete").size(), 4u);
  EXPECT_EQ(seen("k7://meeting-importing-started").size(), 4u);
  // NOTE.hda is the oldest recording and so the last one pulled, which makes the last progress
  // event its own.
  EXPECT_EQ(seen("k7://file-progress").back().payload.find("bytes_transferred")->as_uint(), 9016u);  // the whole file, trailer included
  EXPECT_EQ(state_of("SN-00A1B2C3"), K7DeviceState::idle);
  const auto files = json::parse(call("k7_get_files", "SN-00A1B2C3"))->as_array();
  for (const auto& f : files) EXPECT_TRUE(f.find("synced")->as_bool());

  // Nothing is left to pull: no request goes out.
  const auto before = rec->requests().size();
  EXPECT_EQ(call("k7_sync_now", "SN-00A1B2C3"), "null");
  EXPECT_EQ(rec->requests().size(), before);
  // Naming a file that is already staged is an error, whereas sync-now with nothing left to do
  // answers "null" as a success.
  EXPECT_EQ(call("k7_sync_file", "SN-00A1B2C3", "A.WAV"), "ERR already_synced");
}

// A recording longer than the pull's write buffers (1 MiB each, handed to a writer in turn, the
// whole blocks written past the page cache and the tail through it) arrives byte for byte.
TEST_F(K7Sync, LongRecordingsArriveWhole) {
  auto rec = plug_usb("SN-00A1B2C3");
  // 5 << 19 is 2.5 MiB, so the file fills two 1 MiB buffers and part of a third. The extra 1234
  // bytes and the 44-byte WAV header leave an end that is no whole block, so both ways of writing
  // are used.
  rec->add_recording(rec_at("LONG.WAV", k7sim::make_wav((5u << 19) + 1234, 7), 10, 0));
  list_into_registry("SN-00A1B2C3", rec);
  EXPECT_EQ(call("k7_sync_file", "SN-00A1B2C3", "LONG.WAV"), "null");
  auto q = queue();
  ASSERT_EQ(q.size(), 1u);
  const auto r = rec->recordings().front();
  const std::string raw = fs::read_file(meetings() / q[0] / "LONG.WAV").value_or("");
  EXPECT_EQ(raw.size(), r.bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 2.5 MiB each.
  EXPECT_TRUE(raw == std::string(r.bytes.begin(), r.bytes.end()));
  // The division rounds up: 2622718 bytes are 320 full reads of 8192 and a last one for the
  // remaining 1278, so 321 requests. A higher count would mean that parts were read twice.
  EXPECT_EQ(file_reads(rec, "LONG.WAV"), (r.bytes.size() + 8191) / 8192);
}

TEST_F(K7Sync, SyncFileRefusals) {
  auto rec = plug_usb("K7A");
  rec->add_recording({"Rec1.hda", k7sim::mpeg_like(100)});
  list_into_registry("K7A", rec);
  EXPECT_EQ(call("k7_sync_file", "NOPE", "Rec1.hda"), "ERR not_connected");
  // File names are matched by exact case, so "rec1.hda" does not find the listed "Rec1.hda".
  EXPECT_EQ(call("k7_sync_file", "K7A", "rec1.hda"), "ERR file_not_found: rec1.hda");
  {
    std::lock_guard l(ctx->registry->mutex);
    // The registry's state decides, not the presence of a session: all three commands must refuse
    // an offline recorder even though its USB session could still be used.
    ctx->registry->devices["K7A"].state = K7DeviceState::offline;  // the USB session still exists
  }
  EXPECT_EQ(call("k7_sync_file", "K7A", "Rec1.hda"), "ERR not_connected");
  EXPECT_EQ(call("k7_sync_now", "K7A"), "ERR not_connected");
  EXPECT_EQ(call("k7_refresh_files", "K7A"), "ERR not_connected");
  EXPECT_TRUE(queue().empty());
}

// Follows one recording through two short reads and a good retry, then a second one through a lost
// connection. The event counts add up over the whole test, so a step put in between changes the
// numbers expected later.
TEST_F(K7Sync, FailedPullsMarkThePlaceholderAndAnswerTheReason) {
  auto rec = plug_usb("K7A");
  rec->add_recording({"DROP.WAV", k7sim::make_wav(50000)});
  rec->add_recording({"SHORT.WAV", k7sim::make_wav(1000)});
  list_into_registry("K7A", rec);
  // Changes the size in the registry's listing, not the recording itself. Index 1 is SHORT.WAV
  // because the listing keeps the order in which the recordings were added.
  auto listed_size = [&](std::uint64_t n) {
    std::lock_guard l(ctx->registry->mutex);
    ctx->registry->devices["K7A"].files[1].file_size = n;
  };
  // A failed USB pull leaves the recorder offline, and every further sync would answer
  // not_connected; this stands in for the recorder being seen again.
  auto reconnect = [&] {
    std::lock_guard l(ctx->registry->mutex);
    ctx->registry->devices["K7A"].state = K7DeviceState::idle;
  };
  // SHORT.WAV is 1044 bytes long, 1000 of audio and a 44-byte header. With 5000 listed, the pull
  // runs out of data after 1044 and must fail instead of staging what came.
  listed_size(5000);  // the listing promises more than comes
  // A recorder that reads short: a failed pull, so the recorder is offline until seen again.
  const std::string short_reason = call("k7_sync_file", "K7A", "SHORT.WAV");
  EXPECT_EQ(short_reason, "ERR io: short read: the recorder sent 1044 of 5000 bytes of SHORT.WAV");
  EXPECT_EQ(state_of("K7A"), K7DeviceState::offline);
  const auto first_try = meeting_folders();
  ASSERT_EQ(first_try.size(), 1u);
  // Seen again and retried, still short: the one failed placeholder is taken again, never a second.
  reconnect();
  EXPECT_EQ(call("k7_sync_file", "K7A", "SHORT.WAV"), short_reason);
  EXPECT_EQ(meeting_folders(), first_try);
  EXPECT_EQ(state_of("K7A"), K7DeviceState::offline);
  // The started event is sent for each attempt, even when the retry takes over the existing
  // placeholder.
  EXPECT_EQ(seen("k7://meeting-importing-started").size(), 2u);
  auto failed_meta = storage::meetings::read_meta(first_try[0]);
  ASSERT_TRUE(failed_meta) << failed_meta.error();
  EXPECT_EQ(failed_meta->status, types::MeetingStatus::failed);
  for (const auto& e : fsys::directory_iterator(first_try[0])) EXPECT_EQ(e.path().filename(), "meta.md");
  // Once the listing is right, the retry stages into that same placeholder: one recording, one meeting.
  reconnect();
  // The listed size now equals the real one, so the same pull can finish.
  listed_size(1044);
  EXPECT_EQ(call("k7_sync_file", "K7A", "SHORT.WAV"), "null");
  EXPECT_EQ(meeting_folders(), first_try);
  // The queued id is the name of the first attempt's folder, so whatever already refers to the
  // placeholder stays valid.
  EXPECT_EQ(queue(), std::vector<std::string>{first_try[0].filename().string()});
  auto staged = storage::meetings::read_meta(first_try[0]);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->status, types::MeetingStatus::pending_pipeline);
  EXPECT_TRUE(fsys::exists(first_try[0] / "SHORT.WAV"));

  // A recorder that goes away in the middle of a file.
  k7sim::Faults f;
  // Of the 50044 bytes, 20000 lies within the third read (16384 to 24576), so the link goes after
  // some chunks have already arrived.
  f.disconnect_after_file_bytes = 20000;
  rec->set_faults(f);
  const std::string drop_reason = call("k7_sync_file", "K7A", "DROP.WAV");
  ASSERT_TRUE(drop_reason.starts_with("ERR ")) << drop_reason;
  EXPECT_EQ(state_of("K7A"), K7DeviceState::offline);
  const auto failed = seen("k7://sync-failed");
  // Two short reads and this lost connection make three; the good retry in between adds none.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ("ERR " + failed[2].payload.find("reason")->as_string(), drop_reason);
  EXPECT_EQ(seen("k7://meeting-importing-failed").size(), 3u);
  // The placeholder now reads as a failed import; no audio and no pull file is left.
  const auto folders = meeting_folders();
  ASSERT_EQ(folders.size(), 2u);
  for (const auto& folder : folders) {
    if (folder == first_try[0]) continue;
    auto meta = storage::meetings::read_meta(folder);
    ASSERT_TRUE(meta) << folder;
    EXPECT_EQ(meta->status, types::MeetingStatus::failed);
    for (const auto& e : fsys::directory_iterator(folder)) EXPECT_EQ(e.path().filename(), "meta.md");
  }
  // A pull file left beside the meeting folders would show up here as an entry that is no
  // directory.
  for (const auto& e : fsys::directory_iterator(meetings())) EXPECT_TRUE(e.is_directory()) << e.path();
  EXPECT_EQ(queue().size(), 1u);
}

TEST_F(K7Sync, HostileListingsAreNeverPulled) {
  auto rec = plug_usb("K7A");
  rec->add_recording({"GOOD.WAV", k7sim::make_wav(500)});
  list_into_registry("K7A", rec);
  {
    std::lock_guard l(ctx->registry->mutex);
    auto& files = ctx->registry->devices["K7A"].files;
    // Covers a parent path, a separator, a bare "..", an embedded NUL, an overlong name and a
    // backslash. The NUL name is built with its length of 8, since a plain literal would end at
    // the NUL and become "n".
    for (std::string bad : {std::string("../x.wav"), std::string("a/b.wav"), std::string("..", 2),
                            std::string("n\0ul.wav", 8), std::string(4000, 'z'), std::string("back\\slash.wav")})
      files.push_back({bad, 10, 2025, 1, 1, 0, 0, "", false, std::nullopt});
    files.push_back(files.front());  // the same name twice
  }
  // Refused names are left out of the queue and do not count as failures, so the good recording is
  // still pulled and the answer is "null".
  EXPECT_EQ(call("k7_sync_now", "K7A"), "null");
  EXPECT_EQ(queue().size(), 1u);
  std::size_t reads = 0;
  for (const auto& r : rec->requests()) reads += r.opcode == k7::contract::opcode::R_FILE_ANY;
  // GOOD.WAV is 544 bytes and needs one read. A total of one therefore shows both that the
  // duplicate row was not pulled again and that no refused name ever reached the recorder.
  EXPECT_EQ(reads, 1u);
  EXPECT_TRUE(sink.contains("k7 sync: listed file name refused, not queued"));
  EXPECT_EQ(meeting_folders().size(), 1u);
  // Asked for by name, a hostile name is refused before anything is made.
  EXPECT_EQ(call("k7_sync_file", "K7A", "../x.wav"), "ERR refusing recorder file name: name contains '/': ../x.wav")
      << "text of fs::check_component";
  EXPECT_EQ(meeting_folders().size(), 1u);
}

TEST_F(K7Sync, RefreshFilesMergesSavesAndAnnounces) {
  auto rec = plug_usb("K7A");
  rec->add_recording({"ONE.WAV", k7sim::make_wav(100)});
  rec->add_recording({"TWO.WAV", k7sim::make_wav(100)});
  {
    std::lock_guard l(ctx->registry->mutex);
    auto& e = ctx->registry->devices["K7A"];
    // The kept row depends on in_flight naming it; LIVE.WAV is not on the recorder yet. OLD.WAV is
    // neither in flight nor on the recorder, so the refresh must drop it.
    e.in_flight = "LIVE.WAV";
    e.files.push_back({"LIVE.WAV", 0, 0, 0, 0, 0, 0, "", false, true});
    e.files.push_back({"OLD.WAV", 1, 0, 0, 0, 0, 0, "", false, std::nullopt});
  }
  const auto reply = json::parse(call("k7_refresh_files", "K7A"))->as_array();
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0].find("file_name")->as_string(), "LIVE.WAV");  // the in-flight row stays first
  EXPECT_EQ(reply[1].find("file_name")->as_string(), "ONE.WAV");
  // The two calls may run in either order: a refresh of an unchanged recorder gives the same list
  // again, so the stored list equals the reply whichever comes first.
  EXPECT_EQ(call("k7_get_files", "K7A"), json::write(json::Value(json::parse(call("k7_refresh_files", "K7A"))->as_array())));
  auto cached = k7::files_cache::load("K7A");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 2u);  // no in-flight row on disk
  EXPECT_EQ(seen("k7://files-changed").back().payload.find("files")->as_array().size(), 3u);

  // A recorder that does not answer: the error, and the old list in place.
  k7sim::Faults f;
  f.stall = true;
  rec->set_faults(f);
  const std::string err = call("k7_refresh_files", "K7A");
  EXPECT_TRUE(err.starts_with("ERR Couldn't read the recordings on this device: timeout: ")) << err;
  // The listing is replaced only after a successful read, so the three rows from before the
  // timeout are still there.
  EXPECT_EQ(json::parse(call("k7_get_files", "K7A"))->as_array().size(), 3u);

  // Known over BLE only: no USB session, nothing touched.
  {
    std::lock_guard l(ctx->registry->mutex);
    auto e = k7::contract::DeviceEntry::make("BLE-1", "Tovrin K7");
    // The entry is idle, so the refusal comes from the lack of a USB session and not from the
    // state.
    e.state = K7DeviceState::idle;
    ctx->registry->devices["BLE-1"] = e;
  }
  EXPECT_EQ(call("k7_refresh_files", "BLE-1"), "ERR not_connected");
}

TEST_F(K7Sync, BlePullsAreCheckedAndRetried) {
  auto rec = std::make_shared<k7sim::Recorder>();
  rec->add_recording({"GOOD.hda", k7sim::mpeg_like(5000)});
  // Zero bytes begin with neither an MPEG frame sync nor "ID3", so every attempt arrives complete
  // and still fails the integrity check.
  rec->add_recording({"SCRAMBLED.hda", Bytes(3000, 0)});
  auto p = k7sim::BleLink::make_peripheral(clock, rec, "peri-1", std::string("Tovrin K7"));
  auto client = k7::transport::connect_peripheral(p, clock);
  ASSERT_TRUE(client) << client.error().display();
  {
    std::lock_guard l(ctx->ble->session->mutex);
    ctx->ble->session->client.emplace(std::move(*client));
    // The client and its key are set together under the session's lock; the key says which
    // recorder the one client slot belongs to.
    ctx->ble->session->device_key = "peri-1";
  }
  {
    std::lock_guard l(ctx->registry->mutex);
    auto e = k7::contract::DeviceEntry::make("peri-1", "Tovrin K7");
    e.state = K7DeviceState::idle;
    e.transport_kind = "ble";
    ctx->registry->devices["peri-1"] = e;
    auto other = k7::contract::DeviceEntry::make("peri-2", "Tovrin K7");
    other.state = K7DeviceState::idle;
    // peri-2 lists the same name and size as peri-1. If the key were not compared, the pull would
    // succeed with the other recorder's bytes.
    other.files.push_back({"GOOD.hda", 5000, 0, 0, 0, 0, 0, "", false, std::nullopt});
    ctx->registry->devices["peri-2"] = other;
  }
  list_into_registry("peri-1", rec);

  EXPECT_EQ(call("k7_sync_file", "peri-1", "GOOD.hda"), "null");
  // 5000 bytes at 2034 a request are two full reads and one of 932.
  EXPECT_EQ(file_reads(rec, "GOOD.hda"), 3u);  // 2034-byte requests
  const std::string err = call("k7_sync_file", "peri-1", "SCRAMBLED.hda");
  EXPECT_EQ(err,
            "ERR io: Bluetooth transfer was corrupted (integrity check failed after 3 attempts) — connect USB for a "
            "reliable transfer");
  EXPECT_EQ(file_reads(rec, "SCRAMBLED.hda"), 3u * 2);  // three whole attempts
  EXPECT_EQ(state_of("peri-1"), K7DeviceState::idle);   // the link is alive
  // The slot holds peri-1's recorder: a pull for another key does not reach it.
  EXPECT_EQ(call("k7_sync_file", "peri-2", "GOOD.hda"), "ERR not_connected");
  // Unlike the corrupted transfer, which leaves peri-1 idle, a pull that finds no link for its key
  // marks the recorder offline.
  EXPECT_EQ(state_of("peri-2"), K7DeviceState::offline);
  {
    std::lock_guard l(ctx->ble->session->mutex);
    // The client is dropped while the simulated peripheral and recorder of this test still exist.
    ctx->ble->session->client.reset();
  }
}

TEST_F(K7Sync, OnceThroughTheBridge) {
  auto rec = plug_usb("K7A");
  rec->add_recording({"BRIDGE.WAV", k7sim::make_wav(2000)});
  list_into_registry("K7A", rec);
  auto bridge = shell::bridge::Bridge::start(handle(), shell::bridge::Options{home / "config"});
  ASSERT_TRUE(bridge) << bridge.error();
  // Talks to the bridge over loopback with its own port and token; the proxy is switched off so
  // that proxy settings cannot divert the request. Curl gives up after 60 seconds, before the
  // 90-second limit on the process, and if the process fails its error text is returned and
  // appears in the failed comparison.
  auto post = [&](const std::string& command, const std::string& body) {
    auto r = proc::run("curl", {"-s", "--noproxy", "*", "--max-time", "60", "-H", "Authorization: Bearer " + (*bridge)->token(),
                                "-H", "Content-Type: application/json", "-X", "POST", "--data-binary", body,
                                fmt::format("http://127.0.0.1:{}/invoke/{}", (*bridge)->port(), command)},
                       proc::Options{.timeout = std::chrono::seconds(90)});
    return r ? r->out : r.error().text;
  };
  EXPECT_EQ(post("k7_sync_file", R"({"serial":"K7A","fileName":"BRIDGE.WAV"})"), "null");
  EXPECT_EQ(post("k7_get_status", R"({"serial":"K7A"})"), R"({"serial":"K7A","state":"idle","transport_kind":"usb"})");
  EXPECT_EQ(queue().size(), 1u);
  (*bridge).reset();
}

// Works on plain values without a recorder. The entry is local to the test, so the registry lock
// that merging otherwise needs is not taken.
TEST(K7Listing, QueueMergeAndDrop) {
  auto row = [](std::string name, int hour, int minute, bool synced = false, std::optional<bool> recording = {}) {
    return k7::contract::K7FileEntry{name, 10, 2025, 3, 7, static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                                     "", synced, recording};
  };
  auto names = [](const std::vector<k7::contract::K7FileEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.file_name);
    return out;
  };
  const std::vector<k7::contract::K7FileEntry> listing = {row("A", 9, 0), row("B", 9, 0), row("OLD", 8, 0),
                                                          row("DONE", 10, 0, true), row("LIVE", 11, 0, false, true),
                                                          row("STAGED", 12, 0), row("Z", 9, 0, false, false)};
  // DONE is already synced, LIVE is still recording and STAGED is in the set, so all three fall
  // out although they are the newest. Z counts as finished, since a recording flag of false is
  // treated like an absent one.
  EXPECT_EQ(names(sync_now_queue(listing, {"STAGED"})), (std::vector<std::string>{"Z", "B", "A", "OLD"}));

  DeviceEntry e = DeviceEntry::make("K", "Tovrin K7");
  e.in_flight = "LIVE";
  e.files = {row("LIVE", 11, 0, false, true), row("GONE", 1, 0)};
  // GONE is not in the fresh listing and goes; LIVE is missing there too but is the in-flight
  // recording, so its row is kept in front.
  merge_fresh_listing(e, {row("A", 9, 0)}, "K");
  EXPECT_EQ(names(e.files), (std::vector<std::string>{"LIVE", "A"}));
  merge_fresh_listing(e, {row("LIVE", 11, 0), row("A", 9, 0)}, "K");  // the recorder lists it now
  EXPECT_EQ(names(e.files), (std::vector<std::string>{"LIVE", "A"}));
  // Once the recorder lists LIVE itself, its own row replaces the kept one: the name appears once
  // and the recording mark is gone.
  EXPECT_EQ(e.files[0].recording, std::nullopt);
  e.in_flight.reset();
  // The recording flag alone does not save a row. With in_flight empty, X is dropped like any
  // other and an empty listing clears the list.
  e.files.insert(e.files.begin(), row("X", 0, 0, false, true));
  merge_fresh_listing(e, {}, "K");
  EXPECT_TRUE(e.files.empty());
  std::vector<k7::contract::K7FileEntry> plain = {row("A", 1, 1)};
  // The result tells whether a row was removed; with none in flight it is false and the list stays
  // as it was.
  EXPECT_FALSE(drop_in_flight_rows(plain));
  EXPECT_EQ(plain.size(), 1u);
}

// These names lead to whispers instead of meetings: other folders, a fixed audio name and a
// failure event of their own.
TEST_F(K7Sync, WhisperPullsAndTheirFailures) {
  auto rec = plug_usb("K7A");
  rec->add_recording({"memo-Wip1.hda", k7sim::mpeg_like(3000)});
  rec->add_recording({"memo-Wip2.hda", k7sim::mpeg_like(100)});
  list_into_registry("K7A", rec);
  {
    std::lock_guard l(ctx->registry->mutex);
    // Index 1 is the second memo, which holds 100 bytes; listing 999 makes its pull end short.
    ctx->registry->devices["K7A"].files[1].file_size = 999;  // reads short
  }
  EXPECT_EQ(call("k7_sync_file", "K7A", "memo-Wip1.hda"), "null");
  const auto staged = seen("k7://sync-complete");
  ASSERT_EQ(staged.size(), 1u);
  const std::string id = staged[0].payload.find("note_id")->as_string();
  EXPECT_TRUE(id.starts_with("wsp-20250101-0000-memo-wip1")) << id;
  EXPECT_EQ(fs::read_file(home / "whispers" / id / "audio.mp3")->size(), 3000u);

  EXPECT_TRUE(call("k7_sync_file", "K7A", "memo-Wip2.hda").starts_with("ERR io: short read"));
  // The first whisper's background processing may report its own failure (no sidecar here).
  std::vector<std::string> failed;
  for (const auto& e : seen("w://failed"))
    if (e.payload.find("whisper_id")->as_string().ends_with("memo-wip2")) failed.push_back(e.payload.find("whisper_id")->as_string());
  ASSERT_EQ(failed.size(), 1u);
  const std::string failed_id = failed[0];
  auto meta = storage::whispers::read_meta(home / "whispers" / failed_id);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->status, storage::whispers::WhisperStatus::failed);
  EXPECT_TRUE(seen("k7://meeting-importing-failed").empty());
  EXPECT_TRUE(queue().empty());  // whispers are not meetings
}

// Synced at once after the recorder appears (its listing not read yet in this session): the sync
// reads the listing first, and every meeting is dated when it was recorded, as the recorder lists
// it; a listed time that is no date falls back to the time of staging, said once.
TEST_F(K7Sync, SyncRightAfterTheRecorderAppearsDatesMeetingsAsRecorded) {
  auto rec = plug_usb("SN-00A1B2C3");
  auto at = [](std::string name, int month, int day, int hour, int minute) {
    k7sim::Recording r{std::move(name), k7sim::make_wav(8000, static_cast<int>(month + day))};
    r.year = 2026;
    r.month = static_cast<std::uint8_t>(month);
    r.day = static_cast<std::uint8_t>(day);
    r.hour = static_cast<std::uint8_t>(hour);
    r.minute = static_cast<std::uint8_t>(minute);
    return r;
  };
  rec->add_recording(at("OPS1214.WAV", 12, 14, 10, 0));
  rec->add_recording(at("OPS1215.WAV", 12, 15, 11, 30));
  rec->add_recording(at("BAD.WAV", 13, 0, 9, 0));
  // The registry has no rows yet, and asking for the files does not make the recorder list them.
  // Without this starting point the sync would have no need to read the listing first.
  ASSERT_TRUE(json::parse(call("k7_get_files", "SN-00A1B2C3"))->as_array().empty());

  EXPECT_EQ(call("k7_sync_now", "SN-00A1B2C3"), "null");
  const auto q = queue();
  ASSERT_EQ(q.size(), 3u);
  const std::tm now = local_time(ctx->clock().system_now());
  const std::string today = fmt::format("{:%Y-%m-%d}", now);
  // Keyed by slug. Month 13 with day 0 is no date, so BAD expects today's; its empty time means
  // that the start time is not checked.
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"ops1214", {"2026-12-14", "10:00"}}, {"ops1215", {"2026-12-15", "11:30"}}, {"bad", {today, ""}}};
  for (const auto& id : q) {
    // The id is a key: it keeps the pull's time.
    EXPECT_TRUE(id.starts_with(fmt::format("mtg-k7-{:%Y%m%d}-", now))) << id;
    auto meta = storage::meetings::read_meta(meetings() / id);
    ASSERT_TRUE(meta) << meta.error();
    // The slug is what follows the last dash, "ops1214" for instance; an id with an unexpected
    // slug makes at() throw and fails the test.
    const auto& w = want.at(id.substr(id.rfind('-') + 1));
    EXPECT_EQ(meta->date, w.first) << id;
    if (!w.second.empty()) { EXPECT_EQ(meta->start_time, w.second) << id; }
  }
  std::size_t warned = 0;
  for (const auto& e : sink.events()) warned += e.message.find("the recorder lists no valid time for this recording") != std::string::npos;
  EXPECT_EQ(warned, 1u);
  EXPECT_TRUE(sink.contains("k7 sync: listing read before the sync"));

  // One chosen file of a recorder just plugged in: its listing is read too.
  auto other = plug_usb("K7B");
  other->add_recording(at("ONE.WAV", 2, 29, 8, 15));  // 2026 has no 29 February
  other->add_recording(at("TWO.WAV", 12, 16, 23, 59));
  EXPECT_EQ(call("k7_sync_file", "K7B", "TWO.WAV"), "null");
  // The queue grows at its end, so the last id belongs to the file just pulled.
  auto meta = storage::meetings::read_meta(meetings() / queue().back());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->date, "2026-12-16");
  EXPECT_EQ(meta->start_time, "23:59");
  EXPECT_EQ(listed_time({"ONE.WAV", 1, 2026, 2, 29, 8, 15, "", false, std::nullopt}), std::nullopt);
  // 2028 is a leap year, so the same 29 February that is refused for 2026 is accepted.
  EXPECT_TRUE(listed_time({"ONE.WAV", 1, 2028, 2, 29, 8, 15, "", false, std::nullopt}));
  // Each row breaks a single field and leaves the others valid: year 0, month 0, day 32, 31 April,
  // hour 24 and minute 60. A check that goes missing thus shows up as one failing row.
  for (auto [y, mo, d, h, mi] : std::vector<std::array<int, 5>>{{0, 1, 1, 0, 0}, {2026, 0, 1, 0, 0}, {2026, 1, 32, 0, 0}, {2026, 4, 31, 0, 0}, {2026, 1, 1, 24, 0}, {2026, 1, 1, 0, 60}})
    EXPECT_EQ(listed_time({"X", 1, static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d),
                           static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi), "", false, std::nullopt}),
              std::nullopt)
        << y << "-" << mo << "-" << d << " " << h << ":" << mi;
}

}  // namespace
