// A simulated K7 recorder for tests: it holds recordings, answers every opcode the client sends with
// real frames, streams listings and file reads in the protocol's frame sizes, and injects faults on
// request. It plugs into the in-memory USB bus (UsbLink) and the in-memory BLE central (BleLink).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "k7/contract.h"
#include "k7sim/folder.h"
#include "platform/ble.h"
#include "platform/usb.h"
#include "runtime/clock.h"

namespace k7sim {

using k7::contract::K7DeviceTime;
using k7::contract::K7WireMessage;

struct Recording {
  std::string name{};
  std::vector<std::uint8_t> bytes{};
  std::uint16_t year = 2025;
  std::uint8_t month = 3, day = 7, hour = 9, minute = 5;
  // A recording on a folder card: read from this file by offset, `bytes` unused.
  std::optional<FolderFile> file{};
  // The MD5 of the recording: a card file's taken when it was listed, that of `bytes` filled in
  // by add_recording.
  std::array<std::uint8_t, 16> file_md5{};
};

enum class ListingForm { Marked, Legacy };
// A companion Bluetooth device near the recorder (the skimlet feature).
struct Companion {
  std::string name;
  std::array<std::uint8_t, 6> mac{};
  std::uint8_t rssi = 0xC4;
  std::uint32_t cod = 0x240418;
  std::uint8_t battery_pct = 80;
};

// Faults, each consumed as it fires unless said otherwise.
struct Faults {
  std::size_t drop_replies = 0;             // the next n replies are not sent
  std::size_t corrupt_replies = 0;          // the next n replies go out with a broken magic
  bool stall = false;                       // no reply at all while set
  std::size_t foreign_seq_replies = 0;      // the next n replies are preceded by a frame with another seq
  std::size_t wrong_seq_replies = 0;        // the next n replies carry another seq instead of the request's
  std::vector<std::uint8_t> junk_before_next;  // raw bytes sent before the next reply
  std::set<std::uint16_t> firmware_error_for;  // these opcodes answer 0xFFFF (kept)
  std::optional<std::uint64_t> disconnect_after_file_bytes;  // drop the link once this much was read
  // R_FILE_ANY waits, once this much was read, until release_file_reads(): a read paused where a
  // test wants it rather than wherever the threads happen to be.
  std::optional<std::uint64_t> hold_file_reads_after_bytes;
  std::optional<std::uint8_t> usb_pad_value;  // pad byte value (0x00 when unset)
  bool usb_omit_pad = false;                  // leave out the pad byte
  bool filelist_silent_after_first = false;   // R_FILELIST sends only its first frame
  std::optional<std::size_t> filelist_max_entries;  // R_FILELIST lists at most this many (kept)
  std::optional<std::uint32_t> filenum_override;    // R_FILENUM reports this (kept)
  bool partlist_empty = false;                      // R_PARTLIST pages hold no entries (kept)
  std::size_t filelist_endless_frames = 0;          // R_FILELIST streams this many full frames
  std::optional<std::size_t> file_bytes_limit;      // R_FILE_ANY ends every file after this many bytes (kept)
  std::size_t live_start_rejects = 0;               // the next n W_RT_AUDIO_CTRL starts answer ack 0x01
  std::size_t live_short_replies = 0;               // the next n R_RT_AUDIO_STREAM replies are 5 bytes
};

// The recorder's live audio: interleaved stereo 16-bit frames served while the stream is on, paced
// at the format's rate (times `speed`), R_RT_AUDIO_STREAM handing out what has accrued.
struct LiveAudio {
  std::uint32_t format_code = 1;  // 0-1: 16 kHz, 2-3: 32 kHz, 4-5: 48 kHz
  std::vector<std::int16_t> frames;  // left, right, left, right, ...
  double speed = 1.0;
  std::size_t max_frames_per_reply = 1024;
  bool loop = false;  // the frames repeat for as long as the stream is on, as a microphone never runs dry
};

class Recorder {
 public:
  Recorder();

  // Device facts.
  void set_serial(std::string serial);
  void set_firmware(std::uint8_t major, std::uint8_t minor, std::uint8_t patch);
  void set_power(std::uint8_t charge_status, std::uint8_t battery_pct);
  void set_storage(std::uint32_t free_mb, std::uint32_t total_mb);
  void set_time(K7DeviceTime t);
  K7DeviceTime time() const;
  void set_listing_form(ListingForm form);
  void set_new_file(std::optional<std::string> name);
  void set_raw_reply(std::uint16_t opcode, std::vector<std::uint8_t> payload);  // overrides an opcode's answer
  void add_recording(Recording r);
  // Takes the recordings from a folder card from now on, in place of those added: the files there
  // now are recordings already made; a file that appears later is a recording being made, shown
  // by R_NEWFILE until its size and modification time have held for two polls and it reads whole,
  // then listed. A file that is gone or changed while it is read drops the link, as pulling the
  // cable would.
  void attach_folder(std::shared_ptr<FolderCard> card);
  void set_live_audio(LiveAudio audio);
  // Asked for the live audio each time the stream is switched on (in place of what
  // set_live_audio gave), so the stream can follow what the card holds then.
  void set_live_feed(std::function<LiveAudio()> feed);
  bool live_stream_on() const;
  std::uint64_t live_frames_served() const;
  // Companions in range: a scan finds them, a connect pairs one.
  void add_companion(Companion c);
  std::vector<Recording> recordings() const;

  void set_faults(Faults f);
  Faults faults() const;
  // Lets the R_FILE_ANY reads held by `hold_file_reads_after_bytes` go on.
  void release_file_reads();

  // The protocol core: one request in, the wire bytes of the answer out (each element is sent as
  // one transfer or notification burst).
  std::vector<std::vector<std::uint8_t>> answer(const K7WireMessage& request);

  // Observations.
  std::vector<K7WireMessage> requests() const;
  std::uint64_t file_bytes_served() const;

  // Called when a fault drops the link.
  void on_disconnect(std::function<void()> f);

 private:
  std::vector<K7WireMessage> replies_for(const K7WireMessage& request);
  std::vector<std::uint8_t> listing_bytes(std::size_t max_entries) const;

  mutable std::mutex mu_;
  std::condition_variable released_;
  std::string serial_ = "K7SIM0001";
  std::uint8_t fw_[3] = {1, 2, 30};
  std::uint8_t charge_ = 1, battery_ = 87;
  std::uint32_t free_mb_ = 3000, total_mb_ = 8000;
  K7DeviceTime time_{2025, 3, 7, 9, 5, 2};
  ListingForm form_ = ListingForm::Marked;
  std::optional<std::string> new_file_;
  std::size_t max_chunk_ = 24576;
  std::map<std::uint16_t, std::vector<std::uint8_t>> raw_;
  std::vector<Recording> recordings_;
  void sync_folder(bool advance_recording);
  std::shared_ptr<FolderCard> card_;
  std::optional<FolderFile> card_recording_;  // the file being "recorded"
  int card_recording_held_ = 0;  // polls since it last changed
  bool drop_link_ = false;  // set by a reply that must end the link
  std::vector<Companion> nearby_, found_;
  struct Paired {
    Companion device;
    std::uint8_t conn_seq;
  };
  std::vector<Paired> paired_;
  std::optional<std::array<std::uint8_t, 6>> connected_;
  std::uint8_t next_conn_seq_ = 1;
  std::vector<std::uint8_t> skimlet_reply(const K7WireMessage& request);
  Faults faults_;
  LiveAudio live_;
  std::function<LiveAudio()> live_feed_;
  bool live_on_ = false;
  std::chrono::steady_clock::time_point live_since_{};
  std::uint64_t live_served_ = 0;  // frames handed out since the stream went on
  std::uint64_t live_total_served_ = 0;
  std::vector<std::uint8_t> live_stream_reply();
  std::vector<K7WireMessage> requests_;
  std::uint64_t served_ = 0;
  std::function<void()> on_disconnect_;
};

// USB identity of a simulated recorder: vendor 0x3887 with a Tovrin product string, one bulk
// interface whose alternate setting 1 carries IN 0x81 and OUT 0x01 (setting 0 has IN only).
platform::usb::DeviceInfo usb_identity(std::string serial, std::string product = "Tovrin K7",
                                       std::uint8_t address = 5);
platform::usb::ConfigDescriptor usb_config(std::uint16_t max_packet_size = 512);

// Connects a recorder to an in-memory USB device.
class UsbLink : public platform::usb::memory::DevicePeer, public std::enable_shared_from_this<UsbLink> {
 public:
  static std::shared_ptr<platform::usb::memory::Device> plug(platform::usb::memory::Bus& bus, runtime::Clock& clock,
                                                             std::shared_ptr<Recorder> recorder,
                                                             platform::usb::DeviceInfo identity);
  void on_out(platform::usb::memory::Device& device, std::uint8_t endpoint,
              std::span<const std::uint8_t> bytes) override;

 private:
  std::shared_ptr<Recorder> recorder_;
  std::mutex mu_;
  std::vector<std::uint8_t> pending_;
};

// Connects a recorder to an in-memory BLE peripheral advertising `name` (none for an unnamed one).
class BleLink : public platform::ble::memory::PeripheralPeer {
 public:
  static std::shared_ptr<platform::ble::memory::Peripheral> make_peripheral(runtime::Clock& clock,
                                                                            std::shared_ptr<Recorder> recorder,
                                                                            std::string id,
                                                                            std::optional<std::string> name,
                                                                            bool advertise_nus = true,
                                                                            std::optional<std::int16_t> rssi = -50,
                                                                            std::size_t mtu = 244);
  void on_write(platform::ble::memory::Peripheral& peripheral, const platform::ble::Uuid& characteristic,
                std::span<const std::uint8_t> bytes) override;

 private:
  std::shared_ptr<Recorder> recorder_;
  std::size_t mtu_ = 244;
  std::mutex mu_;
  std::vector<std::uint8_t> pending_;
};

// GATT services of a recorder: the NUS service with RX (write) and TX (notify).
std::vector<platform::ble::Service> nus_services();

// Moves a FakeClock on by `step` per real millisecond while some thread sleeps on it, so that a
// 10 s limit passes in about half a real second.
class TimeDriver {
 public:
  explicit TimeDriver(runtime::FakeClock& clock, std::chrono::milliseconds step = std::chrono::milliseconds(20));
  ~TimeDriver();

 private:
  std::jthread thread_;
};

// Deterministic bytes that look like a recording: a WAV header and a tone.
std::vector<std::uint8_t> make_wav(std::size_t data_bytes, std::uint32_t seed = 1);

}  // namespace k7sim
