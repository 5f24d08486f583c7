// A simulated Vessik Q9 for tests and benchmarks: a device model behind the in-memory BLE
// backend. It reads the JSON lines written to its UART RX characteristic and answers on TX with
// the real lines of the protocol (acks, the device state, file downloads in strict base64, the
// simulated-recording commands and the pending event), cut into notifications of its link size.
// Faults are switched on by hand. Downloads are streamed from a thread of the device's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "k7sim/folder.h"
#include "q9lib/testing/wifi_endpoint.h"
#include "platform/ble.h"
#include "runtime/clock.h"

namespace q9sim {

struct Faults {
  std::size_t drop_lines = 0;         // the next n lines the device sends are lost
  bool stall = false;                 // the device answers nothing while set
  std::optional<std::uint64_t> disconnect_after_chunks{}; // the link drops after this many chunks
  std::size_t split_every = 0;        // cut lines into notifications this long (0: the link size)
  bool wrong_chunk_id = false;        // chunks carry an id other than the begin event's
  bool wrong_sum = false;             // the end event's sum is off by one
  std::optional<std::uint64_t> reported_size{}; // the begin event claims this size
  bool chunk_before_begin = false;    // a chunk is sent before the begin event
  bool bad_base64 = false;            // chunk data in a non-canonical base64 form
  bool omit_end = false;              // no end event
  std::optional<std::string> hold_ack_of{}; // this command's next ack waits for release_held_ack()
  std::optional<std::uint64_t> lose_chunk{}; // this chunk (counted from 0) never reaches the app
  bool refuse_state = false;          // "vessik_state" is refused
  // The object store and the event log.
  bool pieces_reversed = false;       // an object's pieces are sent last first
  std::optional<std::uint64_t> drop_piece{}; // this piece of an object is never sent
  std::optional<std::int64_t> bytes_off{};  // the get ack's "bytes" is off by this much
  bool corrupt_object = false;        // the first byte of a downloaded object is flipped
  std::optional<std::string> omit_ok_of{};  // this command's acks carry no "ok"
  bool refuse_chunk = false;          // "obj_put_chunk" is refused
  std::optional<std::uint64_t> ota_sync_short{}; // an OTA sync reports this many bytes fewer
  bool cas_stale = false;             // every "ref_cas" finds the ref moved under it
  // The Wi-Fi side: "wifi_end" is refused whatever arrived; the "wifi_begin" ack's fields are
  // replaced by these (a foreign host, a port past 16 bits, a missing ssid).
  bool refuse_wifi_end = false;
  bool corrupt_on_store = false;      // a file taken over Wi-Fi is stored with its first byte flipped
  std::optional<json::Object> wifi_begin_ack{};
};

// One entry of the device's event log.
struct LogEvent {
  std::string id;
  std::string kind;  // "obj_put", "ref_moved"
  std::string name;  // the ref, or the object's sha
  std::string value;
};

class Device : public platform::ble::memory::PeripheralPeer {
 public:
  Device();
  ~Device() override;

  // Files on the device's SD card, by device file name; `mtime` (seconds since the epoch, 0 for
  // none) is the modification time its listing gives.
  void put_file(std::string name, std::vector<std::uint8_t> bytes, std::uint64_t mtime = 0);
  void set_faults(Faults f);
  Faults faults() const;
  // Takes the recordings from a folder card as well: the files there now are on the SD card and
  // waiting for the Mac ("vessik_sim_check" reports the first not yet fetched); a file that
  // appears at a later refresh is announced with "vessik_sim_pending"; a removed one leaves the card.
  void attach_folder(std::shared_ptr<k7sim::FolderCard> card);
  void refresh_folder();
  // Bytes of each chunk's payload before encoding.
  void set_chunk_bytes(std::size_t n);
  // Called before every line of a download is sent; a benchmark uses it to keep the link's
  // flow control (the device may not run arbitrarily far ahead of its reader).
  void set_pacer(std::function<void()> pacer);

  // The object store: objects by SHA text, refs by name.
  std::map<std::string, std::vector<std::uint8_t>> objects() const;
  std::map<std::string, std::string> refs() const;
  void put_object(std::vector<std::uint8_t> bytes);
  // Raw bytes per chunk asked for in the "obj_put_begin" ack (none: the key is left out).
  void set_obj_chunk(std::optional<json::Value> chunk);
  // Firmware: the "get_version" ack's fields, and what the "ota_begin" ack offers.
  void set_version(json::Object fields);
  void set_ota_offer(json::Object fields);
  // The image the device received by the last "ota_end" (raw frames or legacy chunks).
  std::vector<std::uint8_t> ota_image() const;
  std::vector<std::uint64_t> ota_syncs() const;

  // The access point the device opens on "wifi_begin": its HTTP endpoint runs in-process on
  // 127.0.0.1 (tests switch its misbehaviour with set_mode). SSID and password come from here.
  q9lib::testing::WifiEndpoint& wifi_endpoint();
  // Files that arrived over Wi-Fi and passed "wifi_end", in order.
  std::vector<std::string> wifi_received() const;

  // Sends the ack held back by Faults::hold_ack_of.
  void release_held_ack();
  // Sends one raw line (a "\n" is added) as the device would.
  void send_line(std::string line);
  // Waits until a running download has sent its last line.
  void wait_idle();

  // Bytes notified so far.
  std::uint64_t bytes_sent() const { return bytes_sent_.load(); }
  // Every line the app wrote, in order.
  std::vector<std::string> received() const;
  std::vector<json::Value> received_commands() const;

  // The in-memory peripheral this device answers behind. Its RSSI is `rssi` (none: no RSSI).
  static std::shared_ptr<platform::ble::memory::Peripheral> make_peripheral(
      runtime::Clock& clock, std::shared_ptr<Device> device, std::string id, std::optional<std::string> name,
      std::optional<std::int16_t> rssi = -48, std::size_t link_size = 182);

  void on_write(platform::ble::memory::Peripheral& peripheral, const platform::ble::Uuid& characteristic,
                std::span<const std::uint8_t> bytes) override;

 private:
  void handle(const json::Value& command);
  void send(const json::Value& message);
  void send_raw(std::string line);
  void ack(json::Object reply);
  void stream_file(std::string path);
  void handle_store(const std::string& cmd, const json::Value& command);
  void handle_ota(const std::string& cmd, const json::Value& command);
  void handle_wifi(const std::string& cmd, const json::Value& command);
  void log_event(std::string kind, std::string name, std::string value);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> files_;
  std::map<std::string, std::uint32_t> sums_;  // the card keeps each file's checksum
  std::map<std::string, std::uint64_t> mtimes_;
  std::optional<std::string> pending_;
  std::shared_ptr<k7sim::FolderCard> card_;
  std::map<std::string, k7sim::FolderFile> card_files_;
  std::vector<std::string> card_pending_;  // arrived, not yet fetched, oldest first
  bool card_primed_ = false;               // the first look, whose files are not announced, is done
  std::optional<std::string> first_pending() const;  // under mu_
  Faults faults_;
  std::size_t chunk_bytes_ = 180;
  std::function<void()> pacer_;
  std::optional<std::string> held_;
  std::string partial_;
  std::vector<std::string> received_;
  std::weak_ptr<platform::ble::memory::Peripheral> peripheral_;
  std::size_t link_size_ = 182;
  std::mutex send_mu_;  // lines go out whole, one after the other
  std::jthread streamer_;
  std::uint64_t transfers_ = 0;
  std::map<std::string, std::vector<std::uint8_t>> objects_;
  std::map<std::string, std::string> refs_;
  std::optional<json::Value> obj_chunk_ = json::Value(200);
  struct Upload {
    std::string id, sha;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<Upload> upload_;
  std::vector<LogEvent> log_;
  std::map<std::string, std::string> acked_;  // by client
  json::Object version_{{"app", "q9-buddy"}, {"version", "1.4.2"}, {"git_sha", "a1b2c3d"}, {"build_date", "2026-11-30"},
                        {"running", "ota_0"}, {"next", "ota_1"}};
  json::Object ota_offer_{{"chunk", 239}, {"raw", true}};
  bool ota_raw_ = false;
  std::vector<std::uint8_t> ota_rx_, ota_done_;
  std::vector<std::uint64_t> ota_syncs_;
  std::uint16_t ota_next_seq_ = 0;
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::unique_ptr<q9lib::testing::WifiEndpoint> endpoint_;
  std::string ssid_ = "Q9DEMO-AP", password_ = "q9-sim-pass";
  struct WifiTransfer {
    std::string id, name;
    std::uint64_t size = 0;
    std::uint32_t sum = 0;
  };
  std::optional<WifiTransfer> wifi_;
  std::vector<std::string> wifi_received_;
};

// A file a Q9 could hold as a recording: a device file name it accepts, with WAV, MP3 or Ogg audio.
std::optional<std::string> refuse_for_q9(const std::string& name, std::span<const std::uint8_t> head);

// The GATT services of a Q9: the UART service with RX (write) and TX (notify).
std::vector<platform::ble::Service> uart_services();

// Moves a fake clock on by `step` every real millisecond, for code that polls the clock rather
// than sleeping on it (the exchange's waits), so a limit of seconds passes in a fraction.
class Ticker {
 public:
  explicit Ticker(runtime::FakeClock& clock, std::chrono::milliseconds step = std::chrono::milliseconds(10));

  // Holds time still until resume(), for a step whose real duration depends on how a loaded
  // machine schedules the device's thread against this one.
  void pause() { paused_ = true; }
  void resume() { paused_ = false; }

 private:
  std::atomic<bool> paused_{false};
  std::jthread thread_;
};

}  // namespace q9sim
