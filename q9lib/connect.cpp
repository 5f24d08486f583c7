// Finding and connecting a Q9 over BLE, and copying a file off it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "q9lib/client.h"
#include "q9lib/fields.h"
#include "q9lib/names.h"
#include "text/text.h"

namespace q9lib {
namespace {

namespace ble = platform::ble;

// The download waits on the channel in slices this long, so a deadline on an injected clock is
// seen promptly.
constexpr auto kConnectPollSlice = std::chrono::milliseconds(20);

// An environment variable as text; unset or not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !text::valid_utf8(raw)) return std::nullopt;
  // Copied at once, because a later change to the environment may overwrite the storage that
  // getenv points to.
  return std::string(raw);
}

// The size check comes first because the subtraction is unsigned and would wrap for a suffix
// longer than s. For "Q9DEMO-01" and "01", 9 - 2 = 7 and substr(7) is "01", so it matches.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The limit is an absolute time taken when this is called, so calling it afresh for each step
// gives that step its full allowance.
ble::Limit within(runtime::Clock& clock, std::chrono::milliseconds d) { return ble::Limit{clock.now() + d, {}}; }

// "<step>: timed out<hint>" for a time-out, "<step>: <error>" otherwise.
std::string step_error(std::string_view step, const ble::Error& e, std::string_view hint = "") {
  // The hint appears only for a time-out, and e.message is then left out, as in "connect: timed
  // out (try power-cycling the q9)".
  if (e.kind == ble::Error::Kind::TimedOut) return fmt::format("{}: timed out{}", step, hint);
  return fmt::format("{}: {}", step, e.message);
}

// Starts with a space because step_error appends it directly after "timed out".
constexpr std::string_view kPowerCycle = " (try power-cycling the q9)";

}  // namespace

// Scans, takes the first peripheral that passes every filter, links to it and hands the open
// notification stream to start(). All pauses and step limits run on the given clock. Any failing
// step ends the attempt with a message that names it.
std::expected<std::unique_ptr<Q9Client>, std::string> Q9Client::connect(ble::Manager& central,
                                                                         const std::optional<std::string>& device_id,
                                                                         runtime::Clock& clock,
                                                                         const ConnectTiming& timing) {
  auto adapter = first_adapter(central);
  if (!adapter) return std::unexpected(adapter.error());
  // These narrow the search further and do not replace device_id: when several are set, a
  // peripheral has to satisfy all of them.
  const auto env_id = env_text("Q9_DEVICE_ID");
  const auto env_name = env_text("Q9_DEVICE_NAME");
  if (auto r = (*adapter)->start_scan({}); !r) return std::unexpected("scan: " + r.error().message);
  // The list is read only after this pause, which gives peripherals time to be heard.
  clock.sleep_for(timing.scan);
  auto peripherals = (*adapter)->peripherals();
  if (!peripherals) return std::unexpected("peripherals: " + peripherals.error().message);

  std::shared_ptr<ble::Peripheral> chosen;
  for (const auto& p : *peripherals) {
    auto props = p->properties();
    // An error here ends the whole search, while a peripheral that merely has no properties yet is
    // skipped.
    if (!props) return std::unexpected("properties: " + props.error().message);
    if (!*props) continue;
    const std::string name = (*props)->local_name.value_or("unnamed");
    if (!is_q9demo_name(name)) continue;
    // RSSI 127 is what a central reports for a peripheral it did not hear advertise: only one
    // still connected to us is really there.
    if ((*props)->rssi == 127) {
      auto connected = p->is_connected();
      // A failed query counts as not connected.
      if (!connected || !*connected) continue;
    }
    const std::string id = p->id();
    if (device_id && id != *device_id) continue;
    if (env_id && id != *env_id) continue;
    if (env_name && name != *env_name && !ends_with(name, *env_name)) continue;
    chosen = p;
    break;
  }
  if (!chosen)
    return std::unexpected(device_id ? fmt::format("q9demo {} not found", *device_id)
                                     : std::string("q9demo BLE peripheral not found"));

  // An existing link is dropped first, so the connect below starts from a fresh one. The result of
  // the disconnect is ignored, since the connect that follows reports any lasting trouble.
  if (auto connected = chosen->is_connected(); connected && *connected) {
    (void)chosen->disconnect(within(clock, timing.step));
    clock.sleep_for(timing.reconnect_pause);
  }
  if (auto r = chosen->connect(within(clock, timing.step)); !r) return std::unexpected(step_error("connect", r.error(), kPowerCycle));
  if (auto r = chosen->discover_services(within(clock, timing.step)); !r)
    return std::unexpected(step_error("services", r.error(), kPowerCycle));

  const auto rx_uuid = ble::Uuid::parse(kUartRx).value();
  const auto tx_uuid = ble::Uuid::parse(kUartTx).value();
  std::optional<ble::Characteristic> rx, tx;
  const auto characteristics = chosen->characteristics();
  // The UUID alone is not enough: the property bit must be set too, and the first characteristic
  // with both wins.
  for (const auto& c : characteristics)
    if (!rx && c.uuid == rx_uuid && (c.properties & ble::props::WRITE)) rx = c;
  if (!rx) return std::unexpected(std::string("Q9 RX characteristic not found"));
  for (const auto& c : characteristics)
    if (!tx && c.uuid == tx_uuid && (c.properties & ble::props::NOTIFY)) tx = c;
  if (!tx) return std::unexpected(std::string("Q9 TX characteristic not found"));

  // Opened before subscribing, so that a reader already exists when the device starts to notify.
  auto stream = chosen->notifications(within(clock, timing.step));
  if (!stream) return std::unexpected(step_error("notifications", stream.error()));
  if (auto r = chosen->subscribe(*tx, within(clock, timing.step)); !r) return std::unexpected(step_error("subscribe", r.error()));
  clock.sleep_for(timing.settle);
  return start(std::move(chosen), *rx, std::move(*stream), clock);
}

namespace {

// The temporary file of a download; removed on the ways out that say so.
struct TempFile {
  std::filesystem::path path;
  std::FILE* file = nullptr;
  // Closes only. A way out that does not call remove() leaves the file on disk, and the next
  // get_file with the same destination deletes it before starting.
  ~TempFile() { close(); }
  void close() {
    // The null check, with the reset below, makes repeated calls harmless; remove() and the
    // destructor rely on that.
    if (file != nullptr) std::fclose(file);
    file = nullptr;
  }
  void remove() {
    close();
    // The error is dropped so that a failed cleanup does not hide the reason for the download's
    // failure.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

// Sends the request, then consumes events until get_end: get_begin opens a temporary file,
// get_chunk appends to it, and get_end verifies it and renames it to the destination. The observer
// is called from this same loop, so a slow one delays reading while the deadline keeps running.
std::expected<DownloadedFile, std::string> Q9Client::get_file(std::string_view name, const std::filesystem::path& destination,
                                                              const Q9Observer& observer, const DownloadLimits& limits) {
  // Checked before anything on disk or on the device is touched.
  if (!is_valid_remote_name(name)) return std::unexpected(std::string("invalid Q9 file name"));
  std::error_code ec;
  if (destination.has_parent_path()) {
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected("create download dir: " + ec.message());
  }
  TempFile temp;
  temp.path = destination;
  // "a/photo.jpg" becomes "a/photo.q9part". Staying in the destination's directory lets the final
  // step be a plain rename.
  temp.path.replace_extension("q9part");
  // A file that does not exist is not an error here; ec is set only when the removal itself fails.
  std::filesystem::remove(temp.path, ec);
  if (ec) return std::unexpected("remove stale temp file: " + ec.message());

  if (auto r = send_json(hello_message()); !r) return std::unexpected(r.error());
  // Must stay between the two sends: it discards replies to the hello and older queued events, and
  // after the get it could swallow get_begin.
  drain(std::chrono::seconds(2));
  if (auto r = send_json(json::Object{{"cmd", "get"}, {"path", std::string(name)}}); !r) return std::unexpected(r.error());

  std::string id, reported_name;
  std::uint64_t reported_size = 0, received = 0;
  std::uint32_t hash = 2166136261u;
  std::string chunk;
  // Fixed once for the whole transfer; arriving chunks do not extend it.
  const auto deadline = clock_->now() + limits.overall;
  const auto progress = [&] { observer(Q9Progress{std::nullopt, "in", reported_name, received, reported_size}); };
  // Ways out that must not leave a partial file behind.
  const auto fail_removing = [&](std::string why) -> std::expected<DownloadedFile, std::string> {
    temp.remove();
    return std::unexpected(std::move(why));
  };

  while (true) {
    const auto now = clock_->now();
    if (now >= deadline) return fail_removing("Timed out receiving Q9 file");
    // With 5 ms left the wait is 5 ms, not the full slice.
    auto got = events_rx_.recv(std::min<std::chrono::steady_clock::duration>(deadline - now, kConnectPollSlice));
    if (std::holds_alternative<runtime::Closed>(got)) return fail_removing("notify pump closed mid-download");
    auto* message = std::get_if<json::Value>(&got);
    if (message == nullptr) continue;  // a quiet slice, or a lag that the end event will expose
    if (const std::string* ack = text_at(*message, "ack"); ack != nullptr && *ack == "get") {
      // Only a boolean false is a refusal. A missing or non-boolean ok counts as acceptance, and
      // the data events are awaited.
      if (const json::Value* ok = message->find("ok"); ok != nullptr && ok->is_bool() && !ok->as_bool()) {
        const std::string* error = text_at(*message, "error");
        return std::unexpected("get failed: " + (error != nullptr ? *error : std::string("get rejected")));
      }
      continue;
    }
    const std::string* evt = text_at(*message, "evt");
    if (evt == nullptr) continue;
    if (*evt == "get_begin") {
      const std::string* begin_id = text_at(*message, "id");
      if (begin_id == nullptr) return std::unexpected(std::string("get_begin missing id"));
      id = *begin_id;
      const std::string* n = text_at(*message, "name");
      reported_name = n != nullptr ? *n : std::string();
      reported_size = uint_at(*message, "size").value_or(0);
      // A repeated get_begin restarts the transfer: the file is closed here, the count and hash
      // are reset, and "wb" below truncates what was written.
      temp.close();
      received = 0;
      hash = 2166136261u;
      // Refused before the file is opened. Since chunks are held to reported_size, this check also
      // enforces the cap on the data itself.
      if (reported_size > limits.max_bytes)
        return fail_removing(fmt::format("download of {} bytes exceeds the limit of {} bytes", reported_size, limits.max_bytes));
      const auto space = std::filesystem::space(temp.path.parent_path().empty() ? "." : temp.path.parent_path(), ec);
      // If the free space cannot be determined, the download goes ahead and a full disk shows up
      // as a write error.
      if (!ec && space.available < reported_size)
        return fail_removing(fmt::format("not enough free space for {} bytes ({} available)", reported_size, space.available));
      temp.file = std::fopen(temp.path.c_str(), "wb");
      if (temp.file == nullptr) return std::unexpected(std::string("create download temp file: ") + std::strerror(errno));
      progress();
    } else if (*evt == "get_chunk") {
      const std::string* chunk_id = text_at(*message, "id");
      if (chunk_id == nullptr || *chunk_id != id) return std::unexpected(std::string("get_chunk id mismatch"));
      const std::string* data = text_at(*message, "data");
      if (data == nullptr) return std::unexpected(std::string("get_chunk missing data"));
      chunk.clear();
      if (!text::base64_decode_strict(*data, chunk)) return std::unexpected(std::string("decode get_chunk: invalid base64"));
      if (temp.file == nullptr) return std::unexpected(std::string("get_chunk before get_begin"));
      // A device that sends more than it announced, or more than the cap, is cut off here
      // rather than at the end event, so a runaway transfer cannot fill the disk.
      if (received + chunk.size() > reported_size)
        return fail_removing(fmt::format("download exceeds its reported size of {} bytes", reported_size));
      if (std::fwrite(chunk.data(), 1, chunk.size(), temp.file) != chunk.size())
        return std::unexpected(std::string("write download: ") + std::strerror(errno));
      received += chunk.size();
      // 32-bit FNV-1a: xor first, then multiply, wrapping modulo 2^32. The bytes must be read as
      // unsigned, because a negative char would be sign-extended and change the upper bits.
      for (unsigned char c : chunk) hash = (hash ^ c) * 16777619u;
      progress();
    } else if (*evt == "get_end") {
      const std::string* end_id = text_at(*message, "id");
      if (end_id == nullptr || *end_id != id) return std::unexpected(std::string("get_end id mismatch"));
      // Flushed explicitly so that an error in writing the last buffered bytes fails the download
      // before the rename.
      const bool flushed = temp.file == nullptr || std::fflush(temp.file) == 0;
      temp.close();
      const auto sum = uint_at(*message, "sum");
      // The sum is optional; without one, only the byte count is checked. Chunks lost to a lag
      // leave received too small and are caught here.
      const bool complete = flushed && received == reported_size && (!sum || static_cast<std::uint32_t>(*sum) == hash);
      if (!complete) return fail_removing("download size or checksum mismatch");
      // Until this point a file already at the destination is untouched; the rename replaces it
      // only with verified content.
      std::filesystem::rename(temp.path, destination, ec);
      if (ec) return std::unexpected("finish download: " + ec.message());
      progress();
      return DownloadedFile{reported_name, received, hash};
    }
  }
}

}  // namespace q9lib
