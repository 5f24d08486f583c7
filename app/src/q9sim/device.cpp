// One simulated Q9: its command handlers (store, OTA, Wi-Fi, downloads) share the device's state under one lock.
#include "q9sim/device.h"

#include <algorithm>

#include <fmt/format.h>

#include "bytes.h"
#include "json/reader.h"
#include "json/writer.h"
#include "q9lib/client.h"
#include "q9lib/fields.h"
#include "q9lib/names.h"
#include "text/text.h"

namespace q9sim {
namespace {

namespace ble = platform::ble;
using q9lib::text_at;
using q9lib::uint_at;

// A burst of a download holds about this many bytes of lines.
constexpr std::size_t kBurstBytes = 4096;

// Parsed on first use and kept, since the sending paths ask for it per piece. The constant must
// parse, because the result is dereferenced unchecked.
const ble::Uuid& tx_uuid() {
  static const ble::Uuid u = *ble::Uuid::parse(q9lib::kUartTx);
  return u;
}


}  // namespace

// The app writes commands to the RX characteristic, with or without a response, and gets replies
// as notifications on TX.
std::vector<ble::Service> uart_services() {
  const auto svc = *ble::Uuid::parse(q9lib::kUartService);
  return {ble::Service{svc,
                       true,
                       {ble::Characteristic{*ble::Uuid::parse(q9lib::kUartRx), svc,
                                            ble::props::WRITE | ble::props::WRITE_WITHOUT_RESPONSE, {}},
                        ble::Characteristic{tx_uuid(), svc, ble::props::NOTIFY, {}}}}};
}

Device::Device() = default;

Device::~Device() {
  if (!streamer_.joinable()) return;
  // The obj_get loop looks at this request between pieces. A file download ignores its token, so
  // the join below waits until that file has been sent.
  streamer_.request_stop();
  // The streaming thread holds the peripheral while it sends, and the peripheral holds the
  // device: when everyone else has let go, that thread is the device's last holder and ends it
  // here. It touches nothing of the device after that and ends on its own.
  if (streamer_.get_id() == std::this_thread::get_id())
    streamer_.detach();
  else
    streamer_.join();
}

// Ties the two objects together: the peripheral gets the device as its peer, while the device
// keeps a reference that must be locked before use and may come back empty.
std::shared_ptr<ble::memory::Peripheral> Device::make_peripheral(runtime::Clock& clock, std::shared_ptr<Device> device,
                                                                 std::string id, std::optional<std::string> name,
                                                                 std::optional<std::int16_t> rssi, std::size_t link_size) {
  ble::Properties props;
  props.local_name = std::move(name);
  props.rssi = rssi;
  props.services.push_back(*ble::Uuid::parse(q9lib::kUartService));
  auto p = std::make_shared<ble::memory::Peripheral>(clock, std::move(id), std::move(props), uart_services());
  {
    std::lock_guard lk(device->mu_);
    device->peripheral_ = p;
    // 20 bytes is what a notification carries at the default ATT MTU of 23. A size of 0 must not
    // get through, because the loops that split lines advance by this number.
    device->link_size_ = link_size == 0 ? 20 : link_size;
  }
  p->set_peer(device);
  return p;
}

// Replaces the content, checksum and time of a file in one locked step. The bytes are stored as a
// shared constant vector, so a download already running keeps the old content. An mtime of 0 means
// the time is not known and removes an earlier one.
void Device::put_file(std::string name, std::vector<std::uint8_t> bytes, std::uint64_t mtime) {
  std::lock_guard lk(mu_);
  sums_[name] = q9lib::fnv1a(bytes);
  if (mtime > 0) mtimes_[name] = mtime;
  else mtimes_.erase(name);
  // The name is moved last, after the other maps have used it as a key.
  files_[std::move(name)] = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}
// The caller must hold mu_. A recording chosen by vessik_sim_fire goes before those waiting from
// the card.
std::optional<std::string> Device::first_pending() const {
  if (pending_) return pending_;
  if (!card_pending_.empty()) return card_pending_.front();
  return std::nullopt;
}

void Device::attach_folder(std::shared_ptr<k7sim::FolderCard> card) {
  {
    std::lock_guard lk(mu_);
    card_ = std::move(card);
  }
  // Called after the lock is released, because refresh_folder takes mu_ itself.
  refresh_folder();
}

// Brings the stored files in line with the folder in three steps: load new and changed files, drop
// those that are gone, then announce the new ones. The lock is taken for short stretches, so that
// scanning and reading the folder do not hold up commands.
void Device::refresh_folder() {
  std::shared_ptr<k7sim::FolderCard> card;
  bool first;
  {
    std::lock_guard lk(mu_);
    card = card_;
    // True on the first call alone. Files found then are marked as pending without an event; later
    // arrivals are announced too.
    first = !std::exchange(card_primed_, true);
  }
  if (!card) return;
  const auto files = card->scan();
  std::vector<std::string> announce;
  for (const auto& f : files) {
    std::map<std::string, k7sim::FolderFile>::iterator known;
    {
      std::lock_guard lk(mu_);
      known = card_files_.find(f.name);
      // An entry equal to the one seen last time is unchanged and is not read again.
      if (known != card_files_.end() && known->second == f) continue;
    }
    auto bytes = k7sim::FolderCard::read(f, 0, static_cast<std::size_t>(f.size));
    if (!bytes) continue;  // changed while read: taken at the next refresh
    // put_file locks mu_ itself, so the guard for the card's tables comes after it.
    put_file(f.name, std::move(*bytes));
    std::lock_guard lk(mu_);
    // A known file with new content is replaced above but does not become pending a second time.
    const bool is_new = card_files_.find(f.name) == card_files_.end();
    card_files_[f.name] = f;
    if (is_new) {
      card_pending_.push_back(f.name);
      if (!first) announce.push_back(f.name);
    }
  }
  {
    std::lock_guard lk(mu_);
    for (auto it = card_files_.begin(); it != card_files_.end();) {
      const bool still = std::any_of(files.begin(), files.end(), [&](const k7sim::FolderFile& f) { return f.name == it->first; });
      if (still) {
        ++it;
        continue;
      }
      // The name belongs to the map entry, so the other tables are cleared before the entry itself
      // is erased.
      files_.erase(it->first);
      sums_.erase(it->first);
      std::erase(card_pending_, it->first);
      it = card_files_.erase(it);
    }
  }
  // Sent last and without the lock, since send takes mu_ on its way out. By now the files can
  // already be fetched.
  for (const auto& name : announce) send(json::Object{{"evt", "vessik_sim_pending"}, {"file", name}});
}

// Returns the reason for a refusal, or nothing when the file is acceptable. The extension, in
// upper or lower case, decides which opening bytes are expected.
std::optional<std::string> refuse_for_q9(const std::string& name, std::span<const std::uint8_t> head) {
  if (!q9lib::is_valid_remote_name(name)) return "its name is not one a Q9 accepts";
  auto magic = [&](std::string_view m, std::size_t at = 0) {
    // A head too short to hold the mark counts as no match, so an empty file is refused.
    return head.size() >= at + m.size() && std::equal(m.begin(), m.end(), head.begin() + static_cast<std::ptrdiff_t>(at));
  };
  const std::string lower = text::to_lower(name);
  bool audio;
  // RIFF holds other formats as well, so the type at offset 8 is checked too, which takes at least
  // 12 bytes of head.
  if (lower.ends_with(".wav")) audio = magic("RIFF") && magic("WAVE", 8);
  else if (lower.ends_with(".mp3")) audio = magic("ID3") || (head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0);
  else if (lower.ends_with(".ogg") || lower.ends_with(".opus")) audio = magic("OggS");
  else return "not a recording (.wav, .mp3, .ogg, .opus)";
  if (!audio) return "its bytes are not the audio its name says";
  return std::nullopt;
}

// Replaces the whole set. A download or object stream already running keeps the copy it took at
// its start, apart from drop_lines and split_every, which are read per line.
void Device::set_faults(Faults f) {
  std::lock_guard lk(mu_);
  faults_ = std::move(f);
}
Faults Device::faults() const {
  std::lock_guard lk(mu_);
  return faults_;
}
void Device::set_chunk_bytes(std::size_t n) {
  std::lock_guard lk(mu_);
  // A chunk of 0 bytes would keep the loop in stream_file from advancing.
  chunk_bytes_ = n == 0 ? 1 : n;
}
// The stream takes a copy when it starts and calls it on its own thread with neither lock held.
void Device::set_pacer(std::function<void()> pacer) {
  std::lock_guard lk(mu_);
  pacer_ = std::move(pacer);
}

// Gives a copy of the lines as they came in, with their newline, including those that did not
// parse.
std::vector<std::string> Device::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::vector<json::Value> Device::received_commands() const {
  std::vector<json::Value> out;
  // Goes through received(), which locks, so mu_ must not be held here. Lines that are not JSON
  // are left out.
  for (const auto& line : received())
    if (auto v = json::parse(line)) out.push_back(std::move(*v));
  return out;
}

// Turns writes of any size back into lines: {"cmd":"he and llo"} plus a newline, sent as two
// writes, become one command. Commands are collected under the lock and run after it is released,
// because handle locks mu_ again.
void Device::on_write(ble::memory::Peripheral&, const ble::Uuid&, std::span<const std::uint8_t> bytes) {
  std::vector<json::Value> commands;
  {
    std::lock_guard lk(mu_);
    // A raw firmware frame is one write of its own: "Q9O", the sequence number, the payload.
    if (ota_raw_ && partial_.empty() && bytes.size() >= 5 && bytes[0] == 'Q' && bytes[1] == '9' && bytes[2] == 'O') {
      const std::uint16_t seq = bytes::le16(bytes.data() + 3);
      // A frame out of sequence is dropped without a reply. The host learns of the gap from the
      // byte count that ota_sync returns.
      if (seq == ota_next_seq_) {
        ota_rx_.insert(ota_rx_.end(), bytes.begin() + 5, bytes.end());
        ++ota_next_seq_;
      }
      return;
    }
    partial_.append(bytes.begin(), bytes.end());
    std::size_t lf;
    while ((lf = partial_.find('\n')) != std::string::npos) {
      std::string line = partial_.substr(0, lf);
      partial_.erase(0, lf + 1);
      // Recorded before parsing, so tests also see lines that the device ignores.
      received_.push_back(line + "\n");
      if (auto v = json::parse(line); v && v->is_object()) commands.push_back(std::move(*v));
    }
  }
  for (const auto& c : commands) handle(c);
}

// All replies and events outside file downloads leave through here. The line must already end in a
// newline. It is cut to the size of the link, so 50 bytes at a cut of 20 go out as 20, 20 and 10.
void Device::send_raw(std::string line) {
  std::shared_ptr<ble::memory::Peripheral> p;
  std::size_t cut;
  {
    std::lock_guard lk(mu_);
    // A dropped line vanishes whole and is not counted in bytes_sent_.
    if (faults_.drop_lines > 0) {
      --faults_.drop_lines;
      return;
    }
    p = peripheral_.lock();
    cut = faults_.split_every != 0 ? faults_.split_every : link_size_;
  }
  if (!p) return;
  // Held until the last piece is out, so that lines from the streaming thread and from command
  // handlers do not mix. mu_ is already free at this point.
  std::lock_guard lk(send_mu_);
  bytes_sent_ += line.size();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  for (std::size_t pos = 0; pos < bytes.size(); pos += cut) p->notify(tx_uuid(), bytes.subspan(pos, std::min(cut, bytes.size() - pos)));
}

void Device::send_line(std::string line) { send_raw(std::move(line) + "\n"); }

void Device::send(const json::Value& message) { send_raw(json::write(message) + "\n"); }

// Sends a reply, after two faults have had their chance: leaving out "ok", and holding the reply
// back. Both pick their target by the command name in "ack".
void Device::ack(json::Object reply) {
  {
    std::lock_guard lk(mu_);
    const json::Value* name = nullptr;
    for (const auto& [k, v] : reply)
      if (k == "ack") name = &v;
    if (faults_.omit_ok_of && name != nullptr && name->is_string() && name->as_string() == *faults_.omit_ok_of)
      std::erase_if(reply, [](const json::Member& m) { return m.first == "ok"; });
    if (faults_.hold_ack_of && name != nullptr && name->is_string() && name->as_string() == *faults_.hold_ack_of) {
      // Cleared at once, so just one reply is held and the next one for the same command goes out.
      // held_ has room for a single line.
      faults_.hold_ack_of.reset();
      held_ = json::write(json::Value(std::move(reply))) + "\n";
      return;
    }
  }
  send(json::Value(std::move(reply)));
}

void Device::release_held_ack() {
  std::optional<std::string> line;
  {
    std::lock_guard lk(mu_);
    // Taking the line out under the lock means it is sent once, even when this is called again.
    line = std::exchange(held_, std::nullopt);
  }
  if (line) send_raw(std::move(*line));
}

// Dispatches one parsed command. The branches copy what they need under mu_ and reply after
// releasing it, because ack and send lock it again. An object without a text "cmd" gets no reply.
void Device::handle(const json::Value& command) {
  const std::string* cmd = text_at(command, "cmd");
  if (cmd == nullptr) return;
  {
    std::lock_guard lk(mu_);
    // A stalled device stays silent, though on_write has already recorded the line.
    if (faults_.stall) return;
  }
  if (*cmd == "hello") {
    ack(json::Object{{"ack", "hello"}, {"ok", true}, {"device", "q9sim"}});
  } else if (*cmd == "vessik_state") {
    bool refuse;
    {
      std::lock_guard lk(mu_);
      refuse = faults_.refuse_state;
    }
    if (refuse) {
      ack(json::Object{{"ack", "vessik_state"}, {"ok", false}, {"error", "busy"}});
    } else {
      ack(json::Object{{"ack", "vessik_state"}, {"ok", true}});
    }
  } else if (*cmd == "vessik_sim_check") {
    std::optional<std::string> pending;
    {
      std::lock_guard lk(mu_);
      pending = first_pending();
    }
    // "file" is present in both cases and is empty when nothing is pending.
    ack(json::Object{{"ack", "vessik_sim_check"}, {"ok", true}, {"pending", pending.has_value()}, {"file", pending.value_or("")}});
  } else if (*cmd == "vessik_sim_fire") {
    std::optional<std::string> chosen;
    {
      std::lock_guard lk(mu_);
      chosen = first_pending();
      // Otherwise the first recording on the card, as the firmware picks one.
      for (const auto& [name, bytes] : files_)
        if (!chosen && name.starts_with("rec-") && name.ends_with(".opus")) chosen = name;
      // Remembered, so a following vessik_sim_check reports the same file.
      if (chosen) pending_ = chosen;
    }
    if (!chosen) {
      ack(json::Object{{"ack", "vessik_sim_fire"}, {"ok", false}, {"error", "no recording"}});
      return;
    }
    ack(json::Object{{"ack", "vessik_sim_fire"}, {"ok", true}, {"file", *chosen}});
    send(json::Object{{"evt", "vessik_sim_pending"}, {"file", *chosen}});
  } else if (*cmd == "get") {
    const std::string* path = text_at(command, "path");
    bool found;
    {
      std::lock_guard lk(mu_);
      // A missing path is tested before the lookup, and gets the same answer as an unknown file.
      found = path != nullptr && files_.count(*path) != 0;
      if (found) std::erase(card_pending_, *path);  // fetched by the Mac
    }
    if (!found) {
      ack(json::Object{{"ack", "get"}, {"ok", false}, {"error", "no such file"}});
      return;
    }
    // Sent before the thread starts, so the reply comes ahead of get_begin.
    ack(json::Object{{"ack", "get"}, {"ok", true}});
    // One download at a time, streamed from the device's own thread.
    if (streamer_.joinable()) streamer_.join();
    // The name is copied into the thread, because the command it came from is gone before the
    // stream ends.
    streamer_ = std::jthread([this, name = *path](std::stop_token) { stream_file(name); });
  } else if (cmd->starts_with("obj_") || cmd->starts_with("ref_") || cmd->starts_with("events_") || *cmd == "diag") {
    handle_store(*cmd, command);
  } else if (cmd->starts_with("ota_") || *cmd == "get_version") {
    handle_ota(*cmd, command);
  } else if (cmd->starts_with("wifi_") || *cmd == "list" || *cmd == "status") {
    handle_wifi(*cmd, command);
  } else {
    ack(json::Object{{"ack", *cmd}, {"ok", false}, {"error", "unknown command"}});
  }
}

namespace {

std::string sha_of(std::span<const std::uint8_t> bytes) { return q9lib::sha256_hex(bytes); }

// Accepts a two-character prefix and eight lowercase hex digits: "m_0123abcd" passes, "m_0123ABCD"
// and "m_123" do not.
bool is_ref_name(std::string_view name) {
  // Meetings have "m_" refs, whisper notes "w_".
  if (name.size() != 10 || !(name.starts_with("m_") || name.starts_with("w_"))) return false;
  for (char c : name.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The flag is separate because an empty result can be valid data. When ok is false the returned
// bytes must not be used.
std::vector<std::uint8_t> decoded(const std::string* data, bool& ok) {
  std::string out;
  ok = data != nullptr && text::base64_decode_strict(*data, out);
  return {out.begin(), out.end()};
}

}  // namespace

// Appends to the event log and tells the app about the new head. Takes mu_, so it is called with
// the lock free.
void Device::log_event(std::string kind, std::string name, std::string value) {
  std::string head;
  std::uint64_t count;
  {
    std::lock_guard lk(mu_);
    // The id comes from the length of the log under the same lock as the append: the first entry
    // is e-1, the next e-2.
    head = fmt::format("e-{}", log_.size() + 1);
    log_.push_back(LogEvent{head, std::move(kind), std::move(name), std::move(value)});
    count = log_.size();
  }
  send(json::Object{{"evt", "events_changed"}, {"head", head}, {"count", count}});
}

// Serves the object store, the refs and the event log. An object arrives as begin, chunks and end,
// and is stored under its SHA-256; refs are names that point to a value and move by compare and
// swap.
void Device::handle_store(const std::string& cmd, const json::Value& command) {
  const std::string* id = text_at(command, "id");
  if (cmd == "obj_put_begin") {
    const std::string* sha = text_at(command, "sha");
    const auto size = uint_at(command, "size");
    if (id == nullptr || sha == nullptr || !size) {
      ack(json::Object{{"ack", cmd}, {"ok", false}, {"error", "bad begin"}});
      return;
    }
    json::Object reply{{"ack", cmd}, {"ok", true}};
    {
      std::lock_guard lk(mu_);
      // One upload at a time: a new begin throws away an unfinished one.
      upload_ = Upload{*id, *sha, *size, {}};
      // The reply names a chunk size only when a test has set one.
      if (obj_chunk_) reply.emplace_back("chunk", *obj_chunk_);
    }
    ack(std::move(reply));
  } else if (cmd == "obj_put_chunk") {
    bool ok = false;
    auto bytes = decoded(text_at(command, "data"), ok);
    std::string error;
    {
      std::lock_guard lk(mu_);
      // The first failing check names the error, and the bytes are added only when all of them
      // pass. With a size of 100 and 90 bytes held, a chunk of 20 is refused and the 90 stay.
      if (faults_.refuse_chunk) error = "flash busy";
      else if (!upload_ || id == nullptr || *id != upload_->id) error = "unknown transfer";
      else if (!ok) error = "bad base64";
      else if (upload_->bytes.size() + bytes.size() > upload_->size) error = "too many bytes";
      else upload_->bytes.insert(upload_->bytes.end(), bytes.begin(), bytes.end());
    }
    if (!error.empty()) ack(json::Object{{"ack", cmd}, {"ok", false}, {"error", error}});
    else ack(json::Object{{"ack", cmd}, {"ok", true}});
  } else if (cmd == "obj_put_end") {
    std::optional<Upload> up;
    {
      std::lock_guard lk(mu_);
      // A matching end takes the upload out whatever follows, so after a mismatch the host has to
      // begin again. An end with another id leaves it in place.
      if (upload_ && id != nullptr && *id == upload_->id) up = std::exchange(upload_, std::nullopt);
    }
    if (!up) {
      ack(json::Object{{"ack", cmd}, {"ok", false}, {"err", "unknown transfer"}});
      return;
    }
    if (up->bytes.size() != up->size || sha_of(up->bytes) != up->sha) {
      ack(json::Object{{"ack", cmd}, {"ok", false}, {"err", "sha mismatch"}});
      return;
    }
    bool fresh;
    {
      std::lock_guard lk(mu_);
      // Content that is already stored is kept and still acknowledged as ok, but logs no second
      // event.
      fresh = objects_.emplace(up->sha, up->bytes).second;
    }
    ack(json::Object{{"ack", cmd}, {"ok", true}, {"sha", up->sha}});
    if (fresh) log_event("obj_put", up->sha, std::to_string(up->size));
  } else if (cmd == "obj_get") {
    const std::string* sha = text_at(command, "sha");
    std::optional<std::vector<std::uint8_t>> bytes;
    Faults f;
    {
      std::lock_guard lk(mu_);
      if (sha != nullptr)
        if (auto it = objects_.find(*sha); it != objects_.end()) bytes = it->second;
      // The stream works with the faults as they are now; later changes do not reach it.
      f = faults_;
    }
    if (!bytes) {
      ack(json::Object{{"ack", cmd}, {"ok", false}, {"err", "not found"}});
      return;
    }
    // Streamed from the device's own thread, a few pieces at a time: the link's flow control
    // keeps the device from running arbitrarily far ahead of the app. Eight pieces a pause keeps the
    // app's 256-event window ahead of the device even when a loaded machine leaves its reader
    // unscheduled for a while.
    if (streamer_.joinable()) streamer_.join();
    streamer_ = std::jthread([this, f, cmd, out = *bytes](std::stop_token stop) mutable {
      // Changes the thread's own copy, so the stored object stays intact.
      if (f.corrupt_object && !out.empty()) out[0] ^= 0xFF;
      constexpr std::size_t kPiece = 180;
      std::vector<std::uint64_t> order;
      // Numbers the pieces by position: 400 bytes give 0, 1 and 2, with 180, 180 and 40 bytes. An
      // empty object has none, and just the reply follows.
      for (std::uint64_t i = 0; i * kPiece < out.size(); ++i) order.push_back(i);
      if (f.pieces_reversed) std::reverse(order.begin(), order.end());
      std::size_t sent = 0;
      for (std::uint64_t seq : order) {
        // Ends without the final reply, as the device is going away.
        if (stop.stop_requested()) return;
        // The piece is missing from the stream while the total below still counts it, so the
        // receiver can notice the gap.
        if (f.drop_piece && *f.drop_piece == seq) continue;
        const std::size_t from = seq * kPiece;
        const std::string_view piece(reinterpret_cast<const char*>(out.data()) + from, std::min(kPiece, out.size() - from));
        send(json::Object{{"evt", "obj_chunk"}, {"seq", seq}, {"data", text::base64_encode(piece)}});
        if (++sent % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const std::int64_t total = static_cast<std::int64_t>(out.size()) + f.bytes_off.value_or(0);
      ack(json::Object{{"ack", cmd}, {"ok", true}, {"bytes", total}});
    });
  } else if (cmd == "ref_get") {
    const std::string* name = text_at(command, "name");
    if (name == nullptr || !is_ref_name(*name)) {
      ack(json::Object{{"ack", cmd}, {"ok", false}, {"error", "bad ref name"}});
      return;
    }
    std::optional<std::string> value;
    {
      std::lock_guard lk(mu_);
      if (auto it = refs_.find(*name); it != refs_.end()) value = it->second;
    }
    json::Object reply{{"ack", cmd}, {"ok", true}};
    // A ref that does not exist is no error: the reply is ok and has no "value".
    if (value) reply.emplace_back("value", *value);
    ack(std::move(reply));
  } else if (cmd == "ref_cas") {
    const std::string* name = text_at(command, "name");
    const std::string* old_value = text_at(command, "old");
    const std::string* new_value = text_at(command, "new");
    if (name == nullptr || !is_ref_name(*name) || old_value == nullptr || new_value == nullptr) {
      ack(json::Object{{"ack", cmd}, {"ok", false}, {"error", "bad ref name"}});
      return;
    }
    std::string current;
    bool moved = false;
    {
      std::lock_guard lk(mu_);
      // A missing ref reads as empty, so an empty "old" creates it.
      current = refs_.count(*name) ? refs_[*name] : std::string();
      // Changes just the local copy, to make the expectation look stale; the stored ref is not
      // touched.
      if (faults_.cas_stale) current += "-moved";
      // Compared and set under one lock, so of two hosts that expect the same old value only one
      // can win.
      if (current == *old_value) {
        refs_[*name] = *new_value;
        moved = true;
      }
    }
    if (!moved) {
      // The firmware reports a stale expectation as an outcome, not as a refusal.
      ack(json::Object{{"ack", cmd}, {"outcome", "stale_old"}, {"current", current}});
      return;
    }
    ack(json::Object{{"ack", cmd}, {"ok", true}, {"outcome", "swapped"}});
    log_event("ref_moved", *name, *new_value);
  } else if (cmd == "events_status" || cmd == "events_tail" || cmd == "events_ack") {
    const std::string* client = text_at(command, "client");
    if (client == nullptr) {
      ack(json::Object{{"ack", cmd}, {"ok", false}, {"error", "client required"}});
      return;
    }
    json::Object reply{{"ack", cmd}};
    {
      std::lock_guard lk(mu_);
      if (cmd == "events_status") {
        const std::string head = log_.empty() ? std::string() : log_.back().id;
        // "drained" repeats the head when this client has acknowledged the newest event, and is
        // empty otherwise. With e-3 as head and e-2 acknowledged it is empty.
        const std::string acked = acked_.count(*client) ? acked_[*client] : std::string();
        reply.insert(reply.end(), {{"ok", true}, {"head", head}, {"count", log_.size()},
                                   {"drained", acked == head ? head : std::string()}, {"acked", acked}});
      } else if (cmd == "events_tail") {
        const std::string* since = text_at(command, "since");
        // Without "max" the limit is 0 and the list comes back empty.
        const std::uint64_t max = uint_at(command, "max").value_or(0);
        std::size_t from = 0;
        if (since != nullptr && !since->empty()) {
          // An unknown "since" leaves the start at the end of the log, so nothing is returned.
          // With e-1 to e-3 logged, since e-1 and max 1, from becomes 1 and e-2 is returned.
          from = log_.size();
          for (std::size_t i = 0; i < log_.size(); ++i)
            if (log_[i].id == *since) from = i + 1;
        }
        json::Array events;
        for (std::size_t i = from; i < log_.size() && events.size() < max; ++i)
          events.push_back(json::Object{{"id", log_[i].id}, {"kind", log_[i].kind}, {"name", log_[i].name}, {"value", log_[i].value}});
        reply.insert(reply.end(), {{"ok", true}, {"events", std::move(events)}});
      } else {
        const std::string* event_id = text_at(command, "event_id");
        const bool known = event_id != nullptr &&
                           std::any_of(log_.begin(), log_.end(), [&](const LogEvent& e) { return e.id == *event_id; });
        // Only an id found in the log is accepted, so acked_ names an event that exists.
        if (known) {
          acked_[*client] = *event_id;
          reply.emplace_back("ok", true);
        } else {
          reply.insert(reply.end(), {{"ok", false}, {"error", "unknown event"}});
        }
      }
    }
    ack(std::move(reply));
  } else if (cmd == "diag") {
    json::Object reply{{"ack", cmd}, {"ok", true}};
    {
      std::lock_guard lk(mu_);
      reply.emplace_back("objects", objects_.size());
      reply.emplace_back("refs", refs_.size());
      reply.emplace_back("events", log_.size());
      reply.emplace_back("fw", "q9sim");
    }
    ack(std::move(reply));
  } else {
    ack(json::Object{{"ack", cmd}, {"ok", false}, {"error", "unknown command"}});
  }
}

// Takes a firmware image: ota_begin clears the buffers, data comes as base64 chunks here or as raw
// frames in on_write, ota_sync reports progress, and ota_end checks the digest. Both kinds of data
// end in ota_rx_.
void Device::handle_ota(const std::string& cmd, const json::Value& command) {
  if (cmd == "get_version") {
    json::Object reply{{"ack", cmd}};
    {
      std::lock_guard lk(mu_);
      reply.insert(reply.end(), version_.begin(), version_.end());
    }
    ack(std::move(reply));
  } else if (cmd == "ota_begin") {
    const json::Value* raw = command.find("raw");
    json::Object reply{{"ack", cmd}, {"ok", true}};
    {
      std::lock_guard lk(mu_);
      const json::Value offer(ota_offer_);
      const json::Value* offered = offer.find("raw");
      // Raw mode needs a JSON true on both sides; a missing field or another type counts as no.
      ota_raw_ = raw != nullptr && raw->is_bool() && raw->as_bool() && offered != nullptr && offered->is_bool() && offered->as_bool();
      // The device grants raw frames only to a host that asked for them.
      for (const auto& [k, v] : ota_offer_) reply.emplace_back(k, k == "raw" ? json::Value(ota_raw_) : v);
      ota_rx_.clear();
      ota_syncs_.clear();
      ota_next_seq_ = 0;
    }
    ack(std::move(reply));
  } else if (cmd == "ota_chunk") {
    bool ok = false;
    auto bytes = decoded(text_at(command, "data"), ok);
    {
      std::lock_guard lk(mu_);
      if (ok) ota_rx_.insert(ota_rx_.end(), bytes.begin(), bytes.end());
    }
    ack(json::Object{{"ack", cmd}, {"ok", ok}});
  } else if (cmd == "ota_sync") {
    std::uint64_t n;
    {
      std::lock_guard lk(mu_);
      // The cap keeps the unsigned subtraction from wrapping: with 100 bytes held, a shortfall of
      // 30 reports 70 and one of 150 reports 0.
      n = ota_rx_.size() - std::min<std::uint64_t>(ota_rx_.size(), faults_.ota_sync_short.value_or(0));
      // Records the true count, not the shortened one from the reply.
      ota_syncs_.push_back(ota_rx_.size());
    }
    ack(json::Object{{"ack", cmd}, {"ok", true}, {"n", n}});
  } else if (cmd == "ota_end") {
    const std::string* sha = text_at(command, "sha256");
    bool good;
    {
      std::lock_guard lk(mu_);
      good = sha != nullptr && sha_of(ota_rx_) == *sha;
      // Only an image with the right digest replaces the finished one, so a failed update leaves
      // the previous result readable.
      if (good) ota_done_ = ota_rx_;
      // Switched off after a failure too, so later writes are read as text until a new ota_begin.
      ota_raw_ = false;
    }
    if (good) ack(json::Object{{"ack", cmd}, {"ok", true}, {"partition", "ota_1"}, {"reboot_in_ms", 750}});
    else ack(json::Object{{"ack", cmd}, {"ok", false}, {"error", "image digest mismatch"}});
  } else {
    ack(json::Object{{"ack", cmd}, {"ok", false}, {"error", "unknown command"}});
  }
}

std::map<std::string, std::vector<std::uint8_t>> Device::objects() const {
  std::lock_guard lk(mu_);
  return objects_;
}
std::map<std::string, std::string> Device::refs() const {
  std::lock_guard lk(mu_);
  return refs_;
}
// Stores an object directly, without the event that an upload would log.
void Device::put_object(std::vector<std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  // std::move is just a cast here, so the digest is computed before the assignment empties the
  // vector.
  objects_[sha_of(bytes)] = std::move(bytes);
}
void Device::set_obj_chunk(std::optional<json::Value> chunk) {
  std::lock_guard lk(mu_);
  obj_chunk_ = std::move(chunk);
}
void Device::set_version(json::Object fields) {
  std::lock_guard lk(mu_);
  version_ = std::move(fields);
}
void Device::set_ota_offer(json::Object fields) {
  std::lock_guard lk(mu_);
  ota_offer_ = std::move(fields);
}
std::vector<std::uint8_t> Device::ota_image() const {
  std::lock_guard lk(mu_);
  return ota_done_;
}
std::vector<std::uint64_t> Device::ota_syncs() const {
  std::lock_guard lk(mu_);
  return ota_syncs_;
}

// Sends one file as get_begin, get_chunk lines and get_end with the checksum, on the streaming
// thread. Lines are cut to the link size and gathered into bursts. The faults bend single steps so
// that tests can see how the receiver copes.
void Device::stream_file(std::string path) {
  // Shared, not copied: a long recording is streamed from the card's one copy.
  std::shared_ptr<const std::vector<std::uint8_t>> file;
  std::uint32_t sum = 0;
  Faults f;
  std::size_t chunk;
  std::function<void()> pacer;
  std::string id;
  {
    std::lock_guard lk(mu_);
    file = files_[path];
    sum = sums_[path];
    f = faults_;
    chunk = chunk_bytes_;
    pacer = pacer_;
    id = fmt::format("dl-{}", ++transfers_);
  }
  // Lines of the file go out in bursts, as a link delivers several notifications per
  // connection event; the pacer runs before each burst.
  std::shared_ptr<ble::memory::Peripheral> link = peripheral_.lock();
  std::vector<std::vector<std::uint8_t>> burst;
  std::size_t burst_bytes = 0;
  const auto flush = [&] {
    if (burst.empty()) return;
    // Runs before send_mu_ is taken, so a pacer that waits does not block other replies.
    if (pacer) pacer();
    std::lock_guard lk(send_mu_);
    bytes_sent_ += burst_bytes;
    // The exchange leaves burst empty for the next lines. Without a link the bytes are counted and
    // then thrown away.
    if (link) link->notify_burst(tx_uuid(), std::exchange(burst, {}));
    burst.clear();
    burst_bytes = 0;
  };
  const auto queue_line = [&](std::string line) {
    std::size_t cut;
    {
      std::lock_guard lk(mu_);
      // Reads the live faults rather than the copy: the drop counter is shared with send_raw and
      // counts lines of both kinds.
      if (faults_.drop_lines > 0) {
        --faults_.drop_lines;
        return;
      }
      cut = faults_.split_every != 0 ? faults_.split_every : link_size_;
    }
    for (std::size_t pos = 0; pos < line.size(); pos += cut) {
      const std::size_t n = std::min(cut, line.size() - pos);
      burst.emplace_back(line.begin() + static_cast<std::ptrdiff_t>(pos), line.begin() + static_cast<std::ptrdiff_t>(pos + n));
    }
    burst_bytes += line.size();
    // Checked after the whole line is queued, so a burst can go over the limit by part of a line
    // but does not split one.
    if (burst_bytes >= kBurstBytes) flush();
  };
  const auto& bytes = *file;
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto chunk_line = [&](std::string_view chunk_id, std::string_view data) {
    std::string encoded = text::base64_encode(data);
    // "Zg==" written as "Zh==": the same byte with non-zero bits left over.
    // The character before the padding with non-zero bits left over ("Zg==" as "Zh=="-like
    // "ZB=="), or, without padding, a length that is not a multiple of four.
    if (f.bad_base64 && encoded.ends_with("=")) encoded[encoded.find('=') - 1] = 'B';
    else if (f.bad_base64) encoded += "=";
    // Written out directly: the id and base64 text need no escaping, and a long recording is
    // hundreds of thousands of these lines.
    return fmt::format(R"({{"evt":"get_chunk","id":{},"data":"{}"}})", json::write(json::Value(chunk_id)), encoded);
  };
  // An extra copy of the first chunk; the loop below sends it again in its proper place.
  if (f.chunk_before_begin) queue_line(chunk_line(id, all.substr(0, std::min<std::size_t>(chunk, all.size()))) + "\n");
  queue_line(json::write(json::Value(json::Object{
                 {"evt", "get_begin"}, {"id", id}, {"name", path}, {"size", f.reported_size.value_or(bytes.size())}})) +
             "\n");
  std::uint64_t sent = 0;
  for (std::size_t pos = 0; pos < all.size(); pos += chunk) {
    // The queued lines go out first, so the app really gets that many chunks before the link
    // drops. With 0 the link drops right after get_begin.
    if (f.disconnect_after_chunks && sent == *f.disconnect_after_chunks) {
      flush();
      if (link) link->drop_link();
      return;
    }
    if (f.lose_chunk && sent == *f.lose_chunk) {
      // Counted as sent so that the loop moves past it; the checksum still covers the whole file.
      ++sent;
      continue;
    }
    queue_line(chunk_line(f.wrong_chunk_id ? id + "x" : id, all.substr(pos, std::min(chunk, all.size() - pos))) + "\n");
    ++sent;
  }
  if (!f.omit_end)
    queue_line(json::write(json::Value(json::Object{
                   {"evt", "get_end"}, {"id", id}, {"sum", static_cast<std::uint64_t>(sum + (f.wrong_sum ? 1u : 0u))}})) +
               "\n");
  // Sends the rest that never reached the burst limit; for a short file that is the whole
  // download.
  flush();
}

// Waits for the current stream to finish. streamer_ is not guarded by mu_, so this must not
// overlap with a write that starts another one.
void Device::wait_idle() {
  if (streamer_.joinable()) streamer_.join();
}

// Moves the fake clock on by step about once per real millisecond until stopped, so a step of 50
// ms runs fake time up to fifty times faster. The thread starts in the initializer list, so the
// members it reads must be ready before thread_, and the clock has to outlive it.
Ticker::Ticker(runtime::FakeClock& clock, std::chrono::milliseconds step)
    : thread_([&clock, step, this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (!paused_) clock.advance(step);
        }
      }) {}

}  // namespace q9sim

namespace q9sim {

q9lib::testing::WifiEndpoint& Device::wifi_endpoint() {
  std::lock_guard lk(mu_);
  // Created on first use, so devices that never see a Wi-Fi transfer do without one. This takes
  // mu_, so callers must not hold it.
  if (!endpoint_) endpoint_ = std::make_unique<q9lib::testing::WifiEndpoint>();
  return *endpoint_;
}

std::vector<std::string> Device::wifi_received() const {
  std::lock_guard lk(mu_);
  return wifi_received_;
}

// Handles an upload over Wi-Fi, announced and confirmed over BLE, and the two queries about the
// card. wifi_begin notes what is coming and where to send it; wifi_end compares that with what the
// endpoint received.
void Device::handle_wifi(const std::string& cmd, const json::Value& command) {
  if (cmd == "wifi_begin") {
    const std::string* id = text_at(command, "id");
    const std::string* name = text_at(command, "name");
    const auto size = uint_at(command, "size");
    const auto sum = uint_at(command, "sum");
    // The checksum is kept in 32 bits, so a larger number is refused rather than cut down.
    if (id == nullptr || name == nullptr || !size || !sum || *sum > 0xFFFFFFFFull) {
      ack(json::Object{{"ack", "wifi_begin"}, {"ok", false}, {"error", "bad wifi_begin"}});
      return;
    }
    // Asked for before the lock below, which wifi_endpoint takes as well.
    const std::uint16_t port = wifi_endpoint().port();
    json::Object reply;
    {
      std::lock_guard lk(mu_);
      // Noted even when a fault replaces the reply, so a following wifi_end still finds the
      // transfer.
      wifi_ = WifiTransfer{*id, *name, *size, static_cast<std::uint32_t>(*sum)};
      if (faults_.wifi_begin_ack) {
        reply = *faults_.wifi_begin_ack;
      } else {
        reply = json::Object{{"ok", true}, {"ssid", ssid_}, {"pass", password_}, {"host", "127.0.0.1"}, {"port", static_cast<std::uint64_t>(port)}};
      }
    }
    // Put in front of either reply, so a replacement from the faults does not need to name the
    // command.
    reply.insert(reply.begin(), json::Member{"ack", "wifi_begin"});
    ack(std::move(reply));
  } else if (cmd == "wifi_end") {
    std::optional<WifiTransfer> t;
    bool refuse;
    {
      std::lock_guard lk(mu_);
      // Taken out even when the end is refused, so a retry has to start with wifi_begin.
      t = std::exchange(wifi_, std::nullopt);
      refuse = faults_.refuse_wifi_end;
    }
    if (refuse || !t) {
      ack(json::Object{{"ack", "wifi_end"}, {"ok", false}, {"error", refuse ? "sd write failed" : "no transfer"}});
      return;
    }
    // The card keeps the file only when the bytes received are the ones announced over BLE.
    std::optional<q9lib::testing::WifiEndpoint::Upload> got;
    for (auto& u : wifi_endpoint().uploads())
      if (u.id == t->id) got = u;
    if (!got) {
      ack(json::Object{{"ack", "wifi_end"}, {"ok", false}, {"error", "nothing received"}});
      return;
    }
    if (got->name != t->name || got->body.size() != t->size || q9lib::fnv1a(got->body) != t->sum) {
      ack(json::Object{{"ack", "wifi_end"}, {"ok", false}, {"error", "checksum mismatch"}});
      return;
    }
    std::vector<std::uint8_t> stored(got->body.begin(), got->body.end());
    bool corrupt;
    {
      std::lock_guard lk(mu_);
      corrupt = faults_.corrupt_on_store;
    }
    // Damaged after the check, so the reply still says ok. put_file then computes its checksum
    // from the damaged bytes, and just a comparison with the original shows the difference.
    if (corrupt && !stored.empty()) stored[0] ^= 0xFF;
    put_file(t->name, std::move(stored));
    {
      std::lock_guard lk(mu_);
      wifi_received_.push_back(t->name);
    }
    ack(json::Object{{"ack", "wifi_end"}, {"ok", true}, {"name", t->name}, {"size", t->size}});
  } else if (cmd == "status") {
    std::size_t n;
    {
      std::lock_guard lk(mu_);
      n = files_.size();
    }
    ack(json::Object{{"ack", "status"}, {"ok", true}, {"files", static_cast<std::uint64_t>(n)}});
  } else if (cmd == "list") {
    json::Array files;
    {
      std::lock_guard lk(mu_);
      for (const auto& [name, bytes] : files_) {
        json::Object row{{"name", name}, {"size", static_cast<std::uint64_t>(bytes->size())}};
        std::uint64_t mtime = 0;
        // A time set through put_file wins; otherwise the card file's own time is used, with times
        // before the epoch raised to 0. A 0 leaves "mtime" out of the row.
        if (auto m = mtimes_.find(name); m != mtimes_.end()) mtime = m->second;
        else if (auto c = card_files_.find(name); c != card_files_.end())
          mtime = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(c->second.modified.time_since_epoch()).count()));
        if (mtime > 0) row.emplace_back("mtime", mtime);
        files.push_back(std::move(row));
      }
    }
    // The reply just accepts the command; the rows follow in an event of their own.
    ack(json::Object{{"ack", "list"}, {"ok", true}});
    send(json::Object{{"evt", "list"}, {"files", std::move(files)}});
  }
}

}  // namespace q9sim
