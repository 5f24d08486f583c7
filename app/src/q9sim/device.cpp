#include "q9sim/device.h"

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "q9lib/client.h"
#include "q9lib/names.h"
#include "text/text.h"

namespace q9sim {
namespace {

namespace ble = platform::ble;

const ble::Uuid& tx_uuid() {
  static const ble::Uuid u = *ble::Uuid::parse(q9lib::kUartTx);
  return u;
}

const std::string* text_at(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_string() ? &f->as_string() : nullptr;
}

}  // namespace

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
  if (streamer_.joinable()) {
    streamer_.request_stop();
    streamer_.join();
  }
}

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
    device->link_size_ = link_size == 0 ? 20 : link_size;
  }
  p->set_peer(device);
  return p;
}

void Device::put_file(std::string name, std::vector<std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  files_[std::move(name)] = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}
void Device::set_pending(std::optional<std::string> name) {
  std::lock_guard lk(mu_);
  pending_ = std::move(name);
}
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
  chunk_bytes_ = n == 0 ? 1 : n;
}
void Device::set_pacer(std::function<void()> pacer) {
  std::lock_guard lk(mu_);
  pacer_ = std::move(pacer);
}

std::vector<std::string> Device::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::vector<json::Value> Device::received_commands() const {
  std::vector<json::Value> out;
  for (const auto& line : received())
    if (auto v = json::parse(line)) out.push_back(std::move(*v));
  return out;
}

void Device::on_write(ble::memory::Peripheral&, const ble::Uuid&, std::span<const std::uint8_t> bytes) {
  std::vector<json::Value> commands;
  {
    std::lock_guard lk(mu_);
    partial_.append(bytes.begin(), bytes.end());
    std::size_t lf;
    while ((lf = partial_.find('\n')) != std::string::npos) {
      std::string line = partial_.substr(0, lf);
      partial_.erase(0, lf + 1);
      received_.push_back(line + "\n");
      if (auto v = json::parse(line); v && v->is_object()) commands.push_back(std::move(*v));
    }
  }
  for (const auto& c : commands) handle(c);
}

void Device::send_raw(std::string line) {
  std::shared_ptr<ble::memory::Peripheral> p;
  std::size_t cut;
  {
    std::lock_guard lk(mu_);
    if (faults_.drop_lines > 0) {
      --faults_.drop_lines;
      return;
    }
    p = peripheral_.lock();
    cut = faults_.split_every != 0 ? faults_.split_every : link_size_;
  }
  if (!p) return;
  std::lock_guard lk(send_mu_);
  bytes_sent_ += line.size();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  for (std::size_t pos = 0; pos < bytes.size(); pos += cut) p->notify(tx_uuid(), bytes.subspan(pos, std::min(cut, bytes.size() - pos)));
}

void Device::send_line(std::string line) { send_raw(std::move(line) + "\n"); }

void Device::send(const json::Value& message) { send_raw(json::write(message) + "\n"); }

void Device::ack(json::Object reply) {
  {
    std::lock_guard lk(mu_);
    const json::Value* name = nullptr;
    for (const auto& [k, v] : reply)
      if (k == "ack") name = &v;
    if (faults_.hold_ack_of && name != nullptr && name->is_string() && name->as_string() == *faults_.hold_ack_of) {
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
    line = std::exchange(held_, std::nullopt);
  }
  if (line) send_raw(std::move(*line));
}

void Device::handle(const json::Value& command) {
  const std::string* cmd = text_at(command, "cmd");
  if (cmd == nullptr) return;
  {
    std::lock_guard lk(mu_);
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
      pending = pending_;
    }
    ack(json::Object{{"ack", "vessik_sim_check"}, {"ok", true}, {"pending", pending.has_value()}, {"file", pending.value_or("")}});
  } else if (*cmd == "vessik_sim_fire") {
    std::optional<std::string> chosen;
    {
      std::lock_guard lk(mu_);
      chosen = pending_;
      // Otherwise the first recording on the card, as the firmware picks one.
      for (const auto& [name, bytes] : files_)
        if (!chosen && name.starts_with("rec-") && name.ends_with(".opus")) chosen = name;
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
      found = path != nullptr && files_.count(*path) != 0;
    }
    if (!found) {
      ack(json::Object{{"ack", "get"}, {"ok", false}, {"error", "no such file"}});
      return;
    }
    ack(json::Object{{"ack", "get"}, {"ok", true}});
    // One download at a time, streamed from the device's own thread.
    if (streamer_.joinable()) streamer_.join();
    streamer_ = std::jthread([this, name = *path](std::stop_token) { stream_file(name); });
  } else {
    ack(json::Object{{"ack", *cmd}, {"ok", false}, {"error", "unknown command"}});
  }
}

void Device::stream_file(std::string path) {
  // Shared, not copied: a long recording is streamed from the card's one copy.
  std::shared_ptr<const std::vector<std::uint8_t>> file;
  Faults f;
  std::size_t chunk;
  std::function<void()> pacer;
  std::string id;
  {
    std::lock_guard lk(mu_);
    file = files_[path];
    f = faults_;
    chunk = chunk_bytes_;
    pacer = pacer_;
    id = fmt::format("dl-{}", ++transfers_);
  }
  const auto pace = [&] {
    if (pacer) pacer();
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
    return json::write(json::Value(json::Object{{"evt", "get_chunk"}, {"id", std::string(chunk_id)}, {"data", encoded}}));
  };
  if (f.chunk_before_begin) send_raw(chunk_line(id, all.substr(0, std::min<std::size_t>(chunk, all.size()))) + "\n");
  send(json::Object{{"evt", "get_begin"}, {"id", id}, {"name", path}, {"size", f.reported_size.value_or(bytes.size())}});
  std::uint64_t sent = 0;
  for (std::size_t pos = 0; pos < all.size(); pos += chunk) {
    if (f.disconnect_after_chunks && sent == *f.disconnect_after_chunks) {
      if (auto p = peripheral_.lock()) p->drop_link();
      return;
    }
    pace();
    if (f.lose_chunk && sent == *f.lose_chunk) {
      ++sent;
      continue;
    }
    send_raw(chunk_line(f.wrong_chunk_id ? id + "x" : id, all.substr(pos, std::min(chunk, all.size() - pos))) + "\n");
    ++sent;
  }
  if (f.omit_end) return;
  pace();
  send(json::Object{{"evt", "get_end"}, {"id", id}, {"sum", static_cast<std::uint64_t>(q9lib::fnv1a(all) + (f.wrong_sum ? 1u : 0u))}});
}

void Device::wait_idle() {
  if (streamer_.joinable()) streamer_.join();
}

Ticker::Ticker(runtime::FakeClock& clock, std::chrono::milliseconds step)
    : thread_([&clock, step](std::stop_token stop) {
        while (!stop.stop_requested()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          clock.advance(step);
        }
      }) {}

}  // namespace q9sim
