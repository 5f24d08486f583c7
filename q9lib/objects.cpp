// The Q9's object store, refs and firmware, as exchanges over the client's link.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "q9lib/client.h"
#include "q9lib/fields.h"
#include "q9lib/names.h"
#include "q9lib/wifi.h"
#include "text/text.h"

namespace q9lib {
namespace {

using namespace std::chrono_literals;

// Only a boolean true counts as success; an absent "ok", a text or a number reads as a refusal.
bool ok_true(const json::Value& v) {
  const json::Value* ok = v.find("ok");
  return ok != nullptr && ok->is_bool() && ok->as_bool();
}

std::string base64_of(std::span<const std::uint8_t> bytes) {
  return text::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// Writes the high half of each byte first, in lowercase, giving 64 characters. This is the form
// is_sha_text accepts, so digests can be compared as plain text.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 0x0F]);
  }
  return out;
}

// Uppercase digits are refused because obj_get compares the requested text with sha256_hex output
// character by character.
bool is_sha_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Stores an object in three stages, begin, chunks and end, tied together by one transfer
// identifier. The returned name is the hash computed here, not one read from the device. Empty
// input sends no chunk, just the begin and the end.
std::expected<std::string, std::string> Q9Client::obj_put(std::span<const std::uint8_t> bytes) {
  const std::string sha = sha256_hex(bytes);
  const std::string id = transfer_id("obj");
  if (auto r = send_json(hello_message()); !r) return std::unexpected(r.error());
  if (auto r = send_json(json::Object{{"cmd", "obj_put_begin"}, {"id", id}, {"sha", sha}, {"size", bytes.size()}}); !r)
    return std::unexpected(r.error());
  auto begin = wait_ack("obj_put_begin", 4s);
  if (!begin) return std::unexpected(begin.error());
  // The device may choose the chunk size, counted in raw bytes before base64; without one it is
  // 200, so 500 bytes go as 200, 200 and 100. A zero is raised to 1, or the loop would never
  // advance.
  const std::size_t chunk = std::max<std::uint64_t>(1, uint_at(*begin, "chunk").value_or(200));
  for (std::size_t offset = 0; offset < bytes.size();) {
    const std::size_t end = std::min(bytes.size(), offset + chunk);
    if (auto r = send_json(json::Object{{"cmd", "obj_put_chunk"}, {"id", id}, {"data", base64_of(bytes.subspan(offset, end - offset))}}); !r)
      return std::unexpected(r.error());
    // One chunk is outstanding at a time: the next is sent only after this acknowledgement.
    if (auto ack = wait_ack("obj_put_chunk", 4s); !ack) return std::unexpected(ack.error());
    offset = end;
  }
  if (auto r = send_json(json::Object{{"cmd", "obj_put_end"}, {"id", id}}); !r) return std::unexpected(r.error());
  // Read directly: a refusal of the end carries its cause in "err", not "error".
  auto end = receive_until("obj_put_end", clock_->now() + 8s);
  if (!end) return std::unexpected(end.error());
  // Two layers to tell apart: the outer one holds a failure of the link, the inner one is empty
  // when the 8 seconds passed without an answer.
  if (!*end) return std::unexpected(std::string("Timed out waiting for obj_put_end ack"));
  if (!ok_true(**end)) {
    const std::string* err = text_at(**end, "err");
    return std::unexpected("obj_put_end failed: " + (err != nullptr ? *err : std::string("rejected")));
  }
  return sha;
}

// Collects chunk events until the acknowledgement arrives, then joins them and checks length and
// hash. A caller therefore gets either bytes that match the requested hash or an error, never a
// partial object.
std::expected<std::vector<std::uint8_t>, std::string> Q9Client::obj_get(std::string_view sha) {
  if (!is_sha_text(sha)) return std::unexpected("invalid sha (need 64 lowercase hex): " + std::string(sha));
  if (auto r = send_json(hello_message()); !r) return std::unexpected(r.error());
  if (auto r = send_json(json::Object{{"cmd", "obj_get"}, {"sha", std::string(sha)}}); !r) return std::unexpected(r.error());
  // One deadline covers the whole exchange; arriving chunks do not extend it.
  const auto deadline = clock_->now() + 30s;
  // Keyed by sequence number, so chunks may arrive out of order and a repeated one replaces the
  // earlier copy.
  std::map<std::uint64_t, std::string> pieces;
  std::optional<json::Value> ack;
  while (!ack) {
    const auto now = clock_->now();
    if (now >= deadline) return std::unexpected(std::string("obj_get timeout"));
    // Waits in slices of at most 20 ms, shortened near the end so that a wait is never asked to
    // run past the deadline. The clock is read again after each slice.
    auto got = events_rx_.recv(std::min<std::chrono::steady_clock::duration>(deadline - now, 20ms));
    if (std::holds_alternative<runtime::Closed>(got)) return std::unexpected(std::string("notify pump closed"));
    auto* message = std::get_if<json::Value>(&got);
    // Nothing usable came in this slice; the loop goes back to test the deadline.
    if (message == nullptr) continue;
    if (const std::string* evt = text_at(*message, "evt"); evt != nullptr && *evt == "obj_chunk") {
      // A chunk without a usable number takes position 0.
      const std::uint64_t seq = uint_at(*message, "seq").value_or(0);
      const std::string* data = text_at(*message, "data");
      if (data == nullptr) return std::unexpected(std::string("obj_chunk missing data"));
      std::string piece;
      if (!text::base64_decode_strict(*data, piece)) return std::unexpected(std::string("base64 decode: invalid base64"));
      pieces[seq] = std::move(piece);
      continue;
    }
    // The acknowledgement ends the loop, so only chunks received before it are joined. Messages
    // that are neither are taken from the queue and dropped.
    if (const std::string* name = text_at(*message, "ack"); name != nullptr && *name == "obj_get") ack = std::move(*message);
  }
  if (!ok_true(*ack)) {
    const std::string* err = text_at(*ack, "err");
    return std::unexpected("obj_get failed: " + (err != nullptr ? *err : std::string("rejected")));
  }
  // A missing count reads as 0, which only an empty object can satisfy.
  const std::uint64_t expected = uint_at(*ack, "bytes").value_or(0);
  std::vector<std::uint8_t> joined;
  for (const auto& [seq, piece] : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  // Length is compared before the hash, so a lost chunk is reported as a byte count instead of a
  // bare hash mismatch.
  if (joined.size() != expected)
    return std::unexpected(fmt::format("obj_get: assembled {} bytes, ack said {}", joined.size(), expected));
  if (const std::string got = sha256_hex(joined); got != sha)
    return std::unexpected(fmt::format("obj_get: bytes hash {} != requested sha {}", got, sha));
  return joined;
}

std::expected<std::string, std::string> Q9Client::ref_get(std::string_view name) {
  auto ack = request(json::Object{{"cmd", "ref_get"}, {"name", std::string(name)}}, "ref_get", 4s);
  if (!ack) return std::unexpected(ack.error());
  if (!ok_true(*ack)) {
    const std::string* err = text_at(*ack, "err");
    return std::unexpected("ref_get failed: " + (err != nullptr ? *err : std::string("rejected")));
  }
  const std::string* value = text_at(*ack, "value");
  // An accepted answer without a text value reads as the empty string, not as an error.
  return value != nullptr ? *value : std::string();
}

// Asks the device to replace the ref's old value with the new one. The flag in the error is true
// only for "stale_old", where the ref held something else; the message then quotes the current
// value. A failed exchange and other refusals carry false.
std::expected<void, RefCasError> Q9Client::ref_cas(std::string_view name, std::string_view old_value, std::string_view new_value) {
  auto ack = request(json::Object{{"cmd", "ref_cas"}, {"name", std::string(name)}, {"old", std::string(old_value)},
                                  {"new", std::string(new_value)}},
                     "ref_cas", 15s);
  if (!ack) return std::unexpected(RefCasError{false, ack.error()});
  if (ok_true(*ack)) return {};
  const std::string* outcome = text_at(*ack, "outcome");
  const std::string what = outcome != nullptr ? *outcome : std::string("unknown");
  if (what == "stale_old") {
    const std::string* current = text_at(*ack, "current");
    return std::unexpected(RefCasError{true, fmt::format("ref_cas stale_old: current=`{}`", current != nullptr ? *current : std::string())});
  }
  return std::unexpected(RefCasError{false, "ref_cas " + what});
}

std::expected<FirmwareVersion, std::string> Q9Client::get_firmware_version() {
  if (auto r = send_json(hello_message()); !r) return std::unexpected(r.error());
  drain(1s);
  if (auto r = send_json(json::Object{{"cmd", "get_version"}}); !r) return std::unexpected(r.error());
  auto ack = wait_ack("get_version", 4s);
  if (!ack) return std::unexpected(ack.error());
  FirmwareVersion v;
  // A key that is absent or not a text leaves its field as it was constructed, so a reply with
  // fewer keys still gives a result.
  const auto take = [&](std::string_view key, std::string& field) {
    if (const std::string* t = text_at(*ack, key)) field = *t;
  };
  take("app", v.app);
  take("version", v.version);
  take("git_sha", v.git_sha);
  take("build_date", v.build_date);
  take("running", v.running_partition);
  take("next", v.next_partition);
  return v;
}

namespace {

// 96 raw bytes become exactly 128 base64 characters, with no padding.
constexpr std::size_t kLegacyChunk = 96;
constexpr std::uint64_t kLegacyProgressStep = 16384;
// The frame index has 16 bits, so this is the number of distinct indexes.
constexpr std::size_t kMaxRawFrames = 65536;

// Moves `point` on by whole steps until it lies beyond `offset`.
void advance_past(std::uint64_t& point, std::uint64_t step, std::uint64_t offset) {
  while (point <= offset) point += step;
}

}  // namespace

// Sends a firmware image: begin, data, end. The answer to the begin selects raw binary frames or
// base64 chunks in JSON, and both paths meet again at ota_end. The observer gets a log line, then
// progress starting at 0, and the finished notice only when the device accepts the end. An error
// at any stage returns at once.
std::expected<OtaPushResult, std::string> Q9Client::ota_push(std::span<const std::uint8_t> image, const Q9Observer& observer) {
  if (image.empty()) return std::unexpected(std::string("firmware binary is empty"));
  const std::string sha = sha256_hex(image);
  const std::string id = transfer_id("ota");
  const std::uint64_t size = image.size();
  observer(Q9Log{fmt::format("OTA pushing {} bytes sha256={}", size, sha)});
  if (auto r = send_json(hello_message()); !r) return std::unexpected(r.error());
  drain(1s);
  const char* raw_env = std::getenv("Q9_OTA_RAW");
  // Raw mode is requested unless the variable is exactly "0"; unset, empty or other values leave
  // it on.
  const bool want_raw = raw_env == nullptr || std::string_view(raw_env) != "0";
  if (auto r = send_json(json::Object{{"cmd", "ota_begin"}, {"id", id}, {"size", size}, {"sha256", sha}, {"raw", want_raw}}); !r)
    return std::unexpected(r.error());
  auto begin = wait_ack("ota_begin", 8s);
  if (!begin) return std::unexpected(begin.error());
  if (!ok_true(*begin)) {
    const std::string* error = text_at(*begin, "error");
    return std::unexpected(error != nullptr ? *error : std::string("ota_begin rejected"));
  }
  // The device's wish is held between 96 and 239 bytes: 512 becomes 239, 20 becomes 96, and no
  // wish gives 239.
  const std::size_t payload = std::clamp<std::uint64_t>(uint_at(*begin, "chunk").value_or(239), 96, 239);
  const json::Value* raw_ack = begin->find("raw");
  // The device's answer decides, not the request: without a boolean true here the JSON path is
  // used.
  const bool raw = raw_ack != nullptr && raw_ack->is_bool() && raw_ack->as_bool();
  const auto progress = [&](std::uint64_t done) { observer(Q9Progress{std::nullopt, "out", "firmware.bin", done, size}); };
  progress(0);
  // Timing starts after the begin is acknowledged, so the reported speed covers the data and the
  // end exchange but not the preparation.
  const auto started = clock_->now();

  if (raw) {
    const std::uint64_t sync_step = env_usize("Q9_OTA_SYNC_BYTES", 32768);
    const std::uint64_t progress_step = env_usize("Q9_OTA_PROGRESS_BYTES", 16384);
    std::uint64_t next_sync = sync_step, next_progress = progress_step, offset = 0;
    std::size_t seq = 0;
    while (offset < size) {
      // Tested before the cast below, which would otherwise wrap the index to 0 and repeat it.
      // With 239-byte payloads the limit is 15,663,104 bytes.
      if (seq >= kMaxRawFrames) return std::unexpected(std::string("raw OTA too many chunks"));
      const std::size_t end = std::min<std::uint64_t>(size, offset + payload);
      const auto frame = raw_ota_frame(static_cast<std::uint16_t>(seq), image.subspan(offset, end - offset));
      if (auto r = peripheral_->write(write_characteristic_, frame, platform::ble::WriteType::WithResponse, {}); !r)
        return std::unexpected("ota raw write: " + r.error().message);
      // Counts the whole frame, its five header bytes included.
      counters_->tx_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
      ++seq;
      offset = end;
      // With 239-byte payloads and the default step, the first sync follows frame 138, at 32,982
      // bytes, and the next point moves to 65,536. None is sent after the last frame, because
      // ota_end follows directly.
      if (offset >= next_sync && offset < size) {
        if (auto r = send_json(json::Object{{"cmd", "ota_sync"}, {"id", id}}); !r) return std::unexpected(r.error());
        auto ack = wait_ack("ota_sync", 30s);
        if (!ack) return std::unexpected(ack.error());
        const std::uint64_t accepted = uint_at(*ack, "n").value_or(0);
        // The device must have taken everything sent so far. A reply without a count reads as 0
        // and stops the transfer.
        if (accepted < offset)
          return std::unexpected(fmt::format("ota sync accepted {} bytes, expected at least {}", accepted, offset));
        advance_past(next_sync, sync_step, offset);
      }
      // The last frame is reported even when it falls between two steps, so progress reaches the
      // full size.
      if (offset >= next_progress || offset == size) {
        progress(offset);
        advance_past(next_progress, progress_step, offset);
      }
    }
  } else {
    std::uint64_t sent = 0, next_progress = kLegacyProgressStep;
    for (std::size_t offset = 0; offset < size; offset += kLegacyChunk) {
      const auto piece = image.subspan(offset, std::min<std::size_t>(kLegacyChunk, size - offset));
      if (auto r = send_json(json::Object{{"cmd", "ota_chunk"}, {"id", id}, {"data", base64_of(piece)}}); !r)
        return std::unexpected(r.error());
      // Each chunk is acknowledged before the next is sent, so this path needs no separate sync.
      if (auto ack = wait_ack("ota_chunk", 30s); !ack) return std::unexpected(ack.error());
      sent += piece.size();
      // Steps are crossed, not hit exactly: the first report after 0 comes at 171 chunks, 16,416
      // bytes.
      if (sent >= next_progress || sent == size) {
        progress(sent);
        advance_past(next_progress, kLegacyProgressStep, sent);
      }
    }
    progress(size);
  }

  if (auto r = send_json(json::Object{{"cmd", "ota_end"}, {"id", id}, {"sha256", sha}}); !r) return std::unexpected(r.error());
  auto end = wait_ack("ota_end", 30s);
  if (!end) return std::unexpected(end.error());
  if (!ok_true(*end)) {
    const std::string* error = text_at(*end, "error");
    return std::unexpected(error != nullptr ? *error : std::string("ota_end rejected"));
  }
  OtaPushResult result;
  result.size = size;
  result.sha256 = sha;
  if (const std::string* partition = text_at(*end, "partition")) result.partition = *partition;
  result.reboot_in_ms = uint_at(*end, "reboot_in_ms").value_or(500);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started).count();
  Q9Finished finished;
  // A transfer quicker than a millisecond counts as one, which keeps the division below from
  // dividing by zero.
  finished.elapsed_ms = std::max<std::int64_t>(1, elapsed);
  // Bytes times 8 bits times 1000 ms: 1,000,000 bytes in 20,000 ms give 400,000 bits per second.
  finished.bits_per_second = size * 8000 / finished.elapsed_ms;
  finished.bytes = size;
  finished.mode = raw ? "ota-raw" : "ota-legacy";
  observer(std::move(finished));
  return result;
}

}  // namespace q9lib
