/*
 * Speaks the recorder's request and reply protocol over a K7Transport and turns its byte payloads
 * into records. A ClientBase operation builds a message with request, which draws a new sequence
 * number, and send_command waits for the reply with that number; replies spread over several
 * frames go through send_command_streamed. list_files_all_inner fetches a streamed listing and
 * fills gaps by paging, and pull_file repeats one command per chunk. The payload parsers take
 * their bounds from the real input length, not from the counts it claims. ProbedCache and
 * select_probe_candidates serve discovery and send nothing.
 */
#include "k7/client.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "bytes.h"
#include "json/record.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "text/ascii.h"
#include "text/civil_time.h"
#include "text/hex.h"

namespace k7::client {

namespace {

constexpr std::string_view kClientTarget = "quorvane::k7::client";

using Bytes = std::span<const std::uint8_t>;

// The name bytes up to the first zero byte.
std::string cut_name(Bytes b) {
  auto z = std::find(b.begin(), b.end(), std::uint8_t{0});
  return contract::lossy_utf8(b.first(static_cast<std::size_t>(z - b.begin())));
}

// Both digits must be 0 to 9: 0x59 passes, 0x5A fails on the low digit and 0xA0 on the high one.
bool valid_bcd(std::uint8_t b) { return b < 0xA0 && (b & 0x0F) <= 9; }
std::uint8_t bcd_value(std::uint8_t b) { return static_cast<std::uint8_t>((b >> 4) * 10 + (b & 0x0F)); }
std::uint8_t bcd_or_zero(std::uint8_t b) { return valid_bcd(b) ? bcd_value(b) : 0; }
// Needs a value below 100 to fit two digits: 45 becomes 4 * 16 + 5, which is 0x45.
std::uint8_t to_bcd(unsigned v) { return static_cast<std::uint8_t>((v / 10) * 16 + v % 10); }

// Counts the fields as if they were UTC, with no time zone applied, so results can be compared
// with each other but not with true Unix time.
std::int64_t naive_seconds(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return civil::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

long long ms_since(runtime::Clock& clock, Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

// Tells send_command_streamed when to stop reading. Only whole records count: a count of 2 needs 6
// + 2 * 57 = 120 bytes, and with 119 the division still gives 1. An unmarked listing never passes,
// so its end has to show as a short frame.
bool filelist_complete(const std::vector<std::uint8_t>& b) {
  if (b.size() < LISTING_HEADER || b[0] != 0xFF || b[1] != 0xFF) return false;
  return (b.size() - LISTING_HEADER) / LISTING_ENTRY_SIZE >= bytes::be32(b.data() + 2);
}

}  // namespace

// ---- payload codecs ----

std::vector<K7FileEntry> parse_fixed57_entries(Bytes region) {
  // A ragged end is reported but not fatal: 120 bytes hold two records of 57, and the 6 left over
  // are ignored.
  if (region.size() % LISTING_ENTRY_SIZE != 0)
    logging::warn(kClientTarget, fmt::format("fixed-57 entry region {} bytes is not a multiple of {}; partial entries dropped",
                                      region.size(), LISTING_ENTRY_SIZE));
  const std::size_t n = region.size() / LISTING_ENTRY_SIZE;
  std::vector<K7FileEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Fixed places, big-endian: four bytes not read here, 27 for the name, size at 31, year at 35,
    // one byte each for month to minute, and 16 digest bytes from 41. The date is plain binary and
    // taken unchecked, unlike the BCD of the unmarked listing.
    const std::uint8_t* r = region.data() + i * LISTING_ENTRY_SIZE;
    K7FileEntry e;
    e.file_name = cut_name(Bytes(r + 4, 27));
    // Records with a blank name are skipped, so the result can be shorter than n.
    if (e.file_name.empty()) continue;
    e.file_size = bytes::be32(r + 31);
    e.year = bytes::be16(r + 35);
    e.month = r[37];
    e.day = r[38];
    e.hour = r[39];
    e.minute = r[40];
    e.md5_hex = util::hex_encode(Bytes(r + 41, 16));
    out.push_back(std::move(e));
  }
  return out;
}

// Two leading 0xFF bytes select the fixed-size layout; otherwise records vary in length. Input too
// short for a record gives an empty list, not an error.
std::vector<K7FileEntry> parse_file_list(Bytes b) {
  if (b.size() < 2) return {};
  if (b[0] == 0xFF && b[1] == 0xFF) {
    if (b.size() < LISTING_HEADER) {
      logging::warn(kClientTarget, fmt::format("R_FILELIST marked payload {} bytes shorter than 6-byte header — returning empty",
                                        b.size()));
      return {};
    }
    return parse_fixed57_entries(b.subspan(LISTING_HEADER));
  }
  std::vector<K7FileEntry> out;
  if (b.size() < 30) return out;
  std::size_t pos = 0;
  for (;;) {
    // Besides its name a record has 30 bytes: one not read, a 3-byte name length, a 4-byte size,
    // six BCD date bytes and a 16-byte digest. Everything after the name shifts by n.
    const std::size_t n = bytes::be24(b.data() + pos + 1);
    // At least 30 bytes are left here, by the check before the loop and the one at its end, so the
    // subtraction can't wrap. With 40 left, n may be at most 10.
    if (n > b.size() - pos - 30) break;  // the entry would end beyond the input
    const std::uint8_t* e = b.data() + pos;
    K7FileEntry f;
    f.file_name = cut_name(Bytes(e + 4, n));
    f.file_size = bytes::be32(e + 4 + n);
    const std::uint8_t y0 = e[8 + n], y1 = e[9 + n];
    // Century and year are separate BCD bytes: 0x20 and 0x25 give 2025. If either is bad, the
    // whole year becomes 0 and the record is still kept.
    f.year = (valid_bcd(y0) && valid_bcd(y1)) ? static_cast<std::uint16_t>(bcd_value(y0) * 100 + bcd_value(y1)) : 0;
    f.month = bcd_or_zero(e[10 + n]);
    f.day = bcd_or_zero(e[11 + n]);
    f.hour = bcd_or_zero(e[12 + n]);
    f.minute = bcd_or_zero(e[13 + n]);
    f.md5_hex = util::hex_encode(Bytes(e + 14 + n, 16));
    if (!f.file_name.empty()) out.push_back(std::move(f));
    pos += 30 + n;
    if (b.size() - pos < 30) break;
  }
  return out;
}

std::vector<K7FileEntry> parse_partlist_page(Bytes page) {
  if (page.size() < PAGE_HEADER) {
    logging::warn(kClientTarget, fmt::format("R_PARTLIST payload {} bytes is shorter than 4-byte header — returning empty page",
                                      page.size()));
    return {};
  }
  return parse_fixed57_entries(page.subspan(PAGE_HEADER));
}

std::expected<K7DeviceTime, K7Error> parse_r_time_payload(Bytes b) {
  if (b.size() < 7)
    return std::unexpected(K7Error::protocol(fmt::format("R_TIME response too short: {} bytes (need 7)", b.size())));
  // One bad digit rejects the reply. Only digits are judged: a month byte of 0x13 passes as 13,
  // and it is device_time_epoch_s that turns it down.
  for (std::size_t i = 0; i < 7; ++i)
    if (!valid_bcd(b[i]))
      return std::unexpected(K7Error::protocol(fmt::format("R_TIME byte {} is not valid BCD: 0x{:02x}", i, b[i])));
  K7DeviceTime t;
  t.year = static_cast<std::uint16_t>(bcd_value(b[0]) * 100 + bcd_value(b[1]));
  t.month = bcd_value(b[2]);
  t.day = bcd_value(b[3]);
  t.hour = bcd_value(b[4]);
  t.minute = bcd_value(b[5]);
  t.second = bcd_value(b[6]);
  return t;
}

// Reverse of parse_r_time_payload, with ranges checked first because to_bcd only works below 100.
// The year 2025 is sent as 0x20 0x25.
std::expected<std::array<std::uint8_t, 7>, K7Error> build_w_time_payload(const K7DeviceTime& t) {
  if (t.year < 2000 || t.year > 2099)
    return std::unexpected(K7Error::protocol(fmt::format("W_TIME year out of device range 2000-2099: {}", t.year)));
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59)
    return std::unexpected(K7Error::protocol(fmt::format("W_TIME field out of range: {}", t.debug())));
  return std::array<std::uint8_t, 7>{to_bcd(t.year / 100u), to_bcd(t.year % 100u), to_bcd(t.month), to_bcd(t.day),
                                     to_bcd(t.hour),        to_bcd(t.minute),      to_bcd(t.second)};
}

// Counts the local wall-clock fields through naive_seconds, which puts the host on the same scale
// as device_time_epoch_s, so the two can be subtracted.
std::int64_t host_epoch_s(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // tm counts years from 1900 and months from 0. A leap second of 60 is lowered to 59.
  return naive_seconds(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                       static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                       static_cast<unsigned>(local.tm_min), static_cast<unsigned>(std::min(local.tm_sec, 59)));
}

std::int64_t host_epoch_s() { return host_epoch_s(std::chrono::system_clock::now()); }

std::optional<std::int64_t> device_time_epoch_s(const K7DeviceTime& t) {
  // The month is known to be valid before days_in_month is asked about it. 30 February gives
  // nullopt.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > civil::days_in_month(t.year, t.month)) return std::nullopt;
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return naive_seconds(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Lays out offset, count, name and a closing zero, so a request for a.wav takes 4 + 4 + 5 + 1 = 14
// bytes.
std::vector<std::uint8_t> build_r_file_any_payload(std::string_view file_name, std::uint32_t offset,
                                                   std::uint32_t count) {
  std::vector<std::uint8_t> out;
  out.reserve(file_name.size() + 9);
  bytes::put_be32(out, offset);
  bytes::put_be32(out, count);
  out.insert(out.end(), file_name.begin(), file_name.end());
  out.push_back(0);
  return out;
}

std::string format_mac(std::span<const std::uint8_t, 6> mac) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

std::expected<SkimletInfo, K7Error> parse_skimlet_connected(Bytes b) {
  if (b.empty()) return std::unexpected(K7Error::protocol("0x1003 response empty"));
  // A nonzero first byte means nothing is connected. That is a valid answer, returned as a default
  // SkimletInfo.
  if (b[0] != 0) return SkimletInfo{};
  if (b.size() < 3) return std::unexpected(K7Error::protocol("0x1003 connected response truncated at name_len"));
  const std::size_t l = b[2];
  if (b.size() < 3 + l)
    return std::unexpected(K7Error::protocol(
        fmt::format("0x1003 connected response truncated at name (need {}, have {})", l, b.size() - 3)));
  SkimletInfo info;
  info.name = contract::lossy_utf8(b.subspan(3, l));
  // With a name of 5 bytes the address is bytes 8 to 13, so 14 are needed. Three bytes not read
  // here follow, then the battery at byte 17. A reply that ends before the battery is still
  // accepted, with battery_pct left at its default.
  if (b.size() < 9 + l) return std::unexpected(K7Error::protocol("0x1003 connected response truncated at mac"));
  info.mac = format_mac(b.subspan(3 + l).first<6>());
  if (b.size() >= 13 + l) info.battery_pct = b[12 + l];
  info.connected = true;
  return info;
}

// The two list forms differ in what follows the address: optional rssi and cod when poll is set,
// one sequence byte otherwise. A truncated list returns the devices read so far.
std::vector<SkimletDevice> parse_device_list(Bytes b, bool poll) {
  std::vector<SkimletDevice> out;
  if (b.size() < 2) return out;
  const std::size_t count = bytes::be16(b.data());
  std::size_t pos = 2;
  // The announced count is only an upper limit. The bytes left are checked as each entry is read,
  // so an inflated count ends at the first gap.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t left = b.size() - pos;
    if (left < 2) {
      logging::warn(kClientTarget, fmt::format("skimlet parse_device_list: truncated at device {} flag/name_len", i));
      break;
    }
    const std::size_t l = b[pos + 1];
    if (left - 2 < l) {
      logging::warn(kClientTarget, fmt::format("skimlet parse_device_list: truncated at device {} name (need {}, have {})", i,
                                        l, left - 2));
      break;
    }
    SkimletDevice d;
    d.name = contract::lossy_utf8(b.subspan(pos + 2, l));
    pos += 2 + l;
    if (b.size() - pos < 6) {
      logging::warn(kClientTarget, fmt::format("skimlet parse_device_list: truncated at device {} mac", i));
      break;
    }
    d.mac = format_mac(b.subspan(pos).first<6>());
    pos += 6;
    if (poll) {
      // A nonzero byte here is taken as rssi. A zero is not consumed and is read as the first byte
      // of the next entry.
      if (pos < b.size() && b[pos] != 0) {
        d.rssi = b[pos];
        ++pos;
        if (b.size() - pos >= 3) {
          d.cod = bytes::be24(b.data() + pos);
          pos += 3;
        } else {
          // Too few bytes for cod: moving to the end keeps this device and makes a further round
          // stop as truncated.
          pos = b.size();
        }
      }
    } else {
      if (pos >= b.size()) {
        logging::warn(kClientTarget, fmt::format("skimlet parse_device_list: truncated at device {} seq", i));
        // Name and address are complete here, so the device is kept without its conn_seq, while
        // one cut off earlier is dropped.
        out.push_back(std::move(d));
        break;
      }
      d.conn_seq = b[pos];
      ++pos;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The two variables count only when not empty, and the password database is the last resort. An
// empty result makes skimlet_debug_dump write nothing.
std::string skimlet_debug_log_path() {
  std::string home;
  if (const char* h = std::getenv("QUORVANE_USER_HOME"); h && *h) {
    home = h;
  } else if (const char* h2 = std::getenv("HOME"); h2 && *h2) {
    home = h2;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return {};
  return home + "/Library/Logs/Quorvane/quorvane-sk-debug.log";
}

// Writes only while QUORVANE_SK_DEBUG is set, even to an empty value. Failures end the dump
// without a report to the caller.
void skimlet_debug_dump(std::string_view label, Bytes bytes) {
  if (!std::getenv("QUORVANE_SK_DEBUG")) return;
  const std::string path = skimlet_debug_log_path();
  if (path.empty()) return;
  // The folders are the user's own; created private when missing.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  // O_NOFOLLOW makes the open fail if the log itself is a symbolic link, O_APPEND keeps earlier
  // lines, and 0600 limits a new file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const std::string line = fmt::format("{} len={} hex={}\n", label, bytes.size(), util::hex_encode(bytes));
    [[maybe_unused]] const ssize_t w = ::write(fd, line.data(), line.size());
  }
  ::close(fd);
}

// Colons are stripped wherever they stand, so they are optional, and either letter case works.
// Other separators count as characters: an address written with dashes has 17 and fails the length
// test.
std::expected<std::array<std::uint8_t, 6>, std::string> parse_mac(std::string_view text) {
  std::string rest;
  for (char c : text)
    if (c != ':') rest.push_back(c);
  if (rest.size() != 12)
    return std::unexpected(
        fmt::format("invalid MAC '{}': expected 12 hex digits after stripping ':' (got {})", text, rest.size()));
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 6> mac{};
  for (std::size_t i = 0; i < 6; ++i) {
    const int hi = hex(rest[2 * i]), lo = hex(rest[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(fmt::format("invalid MAC '{}': non-hex digit", text));
    mac[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return mac;
}

// A frame is a left and a right 16-bit little-endian sample; an incomplete last frame is ignored,
// so 10 bytes give 2 frames. left and right keep the samples as read.
StereoSplit deinterleave_stereo_downmix(Bytes block) {
  const std::size_t frames = block.size() / 4;
  StereoSplit s;
  s.mono_bytes.reserve(frames * 2);
  s.mono.reserve(frames);
  s.left.reserve(frames);
  s.right.reserve(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint8_t* f = block.data() + i * 4;
    const auto l = static_cast<std::int16_t>(f[0] | (f[1] << 8));
    const auto r = static_cast<std::int16_t>(f[2] | (f[3] << 8));
    s.left.push_back(l);
    s.right.push_back(r);
    // Widened first, because the absolute value of -32768 doesn't fit in 16 bits.
    const std::int32_t al = l < 0 ? -std::int32_t{l} : l, ar = r < 0 ? -std::int32_t{r} : r;
    // If both channels lie within -3 to 3 the mix is silence. Otherwise it is the mean rounded
    // toward zero: 5 and 2 give 3, -5 and 2 give -1. The sum is taken in 32 bits, so two loud
    // samples can't overflow it.
    const auto mono = static_cast<std::int16_t>((al > 3 || ar > 3) ? (std::int32_t{l} + r) / 2 : 0);
    s.mono.push_back(mono);
    // The unsigned form gives the two's complement bytes, low byte first: -2 is 0xFFFE and is
    // stored as FE FF.
    const auto u = static_cast<std::uint16_t>(mono);
    s.mono_bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    s.mono_bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return s;
}

// Removes the old entry for this id along with expired ones, so an id appears once and its time
// starts afresh. New entries go to the back, so the oldest leaves first when CAPACITY is exceeded.
// No lock is taken here; probe_unnamed_body holds cache_mutex around the call.
void ProbedCache::mark_rejected(std::string_view id, Clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) {
    return e.id == id || std::chrono::duration_cast<std::chrono::seconds>(now - e.at) >= TTL;
  });
  entries_.push_back(Entry{std::string(id), now});
  while (entries_.size() > CAPACITY) entries_.pop_front();
}

// Checks the age itself, because expired entries stay in the list until the next mark_rejected.
bool ProbedCache::is_recently_rejected(std::string_view id, Clock::time_point now) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.id == id && std::chrono::duration_cast<std::chrono::seconds>(now - e.at) < TTL;
  });
}

// A candidate needs a known signal of at least -75 (-76 is out) and no recent rejection. The
// strongest come first, equal ones keep their list order, and the cut to three bounds the
// connection attempts of one pass.
std::vector<ProbeCandidate> select_probe_candidates(std::span<const ProbeListEntry> list, const ProbedCache& cache,
                                                    Clock::time_point now) {
  std::vector<ProbeCandidate> keep;
  for (const auto& e : list)
    if (e.rssi && *e.rssi >= -75 && !cache.is_recently_rejected(e.id, now)) keep.push_back({e.id, e.rssi});
  std::stable_sort(keep.begin(), keep.end(), [](const ProbeCandidate& a, const ProbeCandidate& b) {
    if (a.rssi.has_value() != b.rssi.has_value()) return a.rssi.has_value();
    return a.rssi.value_or(0) > b.rssi.value_or(0);
  });
  if (keep.size() > 3) keep.resize(3);
  return keep;
}

// ---- the client ----

ClientBase::ClientBase(K7Transport* t) : t_(t), seq_counter_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

// Relaxed order is enough, since only distinct values matter. Numbering starts at 0 and wraps
// after 2^32 requests.
std::uint32_t ClientBase::next_seq() const { return seq_counter_->fetch_add(1, std::memory_order_relaxed); }

// The number is fixed when the message is built, so sending one message twice would make its two
// replies indistinguishable to send_command.
K7WireMessage ClientBase::request(std::uint16_t opcode, std::vector<std::uint8_t> payload) const {
  return K7WireMessage{opcode, next_seq(), std::move(payload)};
}

// Reads frames until one carries the request's sequence number. Others are dropped, such as a late
// reply to an earlier request that timed out.
std::expected<K7WireMessage, K7Error> ClientBase::send_command(const K7WireMessage& request) const {
  const std::uint16_t op = request.opcode;
  const std::uint32_t seq = request.seq;
  if (auto w = t_->write_frame(request); !w) return std::unexpected(std::move(w.error()));
  runtime::Clock& clock = t_->clock();
  // One fixed deadline for the whole wait; dropped frames don't extend it.
  const auto deadline = clock.now() + REPLY_DEADLINE;
  for (;;) {
    if (clock.now() >= deadline)
      return std::unexpected(K7Error::timeout(fmt::format("no response for opcode=0x{:04x} seq={}", op, seq)));
    auto r = t_->read_frame_until(deadline);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::unexpected(K7Error::timeout(fmt::format("response timeout for opcode=0x{:04x}", op)));
    K7WireMessage& frame = **r;
    if (frame.seq != seq) {
      logging::debug(kClientTarget, "send_command: dropping non-matching frame",
                     {{"frame_opcode", fmt::format("0x{:04x}", frame.opcode)}, {"frame_seq", frame.seq}});
      continue;
    }
    // Tested after the sequence number, so an error meant for an earlier request can't fail this
    // one.
    if (frame.opcode == contract::opcode::FIRMWARE_ERROR)
      return std::unexpected(K7Error::protocol(fmt::format("firmware returned error for opcode=0x{:04x}", op)));
    return std::move(frame);
  }
}

// send_command gets the first frame and the loop appends the rest. The reply ends when complete
// accepts the buffer or a frame is shorter than FULL_FRAME_PAYLOAD; a full frame alone can't tell
// whether another follows.
std::expected<std::vector<std::uint8_t>, K7Error> ClientBase::send_command_streamed(const K7WireMessage& request,
                                                                                    const CompletenessTest& complete,
                                                                                    bool end_probe_flag) const {
  runtime::Clock& clock = t_->clock();
  const auto start = clock.now();
  const std::string op = fmt::format("0x{:04x}", request.opcode);
  auto first = send_command(request);
  if (!first) return std::unexpected(std::move(first.error()));
  std::vector<std::uint8_t> buf = std::move(first->payload);
  std::size_t frames = 1;
  std::size_t last = buf.size();
  logging::debug(kClientTarget, "send_command_streamed: first frame",
                 {{"opcode", op}, {"frame", frames}, {"len", last}, {"total", buf.size()},
                  {"elapsed_ms", ms_since(clock, start)}});
  for (;;) {
    if (complete(buf) || last < FULL_FRAME_PAYLOAD) return buf;
    // Dropped frames count too, so the loop ends even if nothing but foreign frames arrives.
    if (frames >= FRAME_CAP)
      return std::unexpected(K7Error::protocol(
          fmt::format("streamed reply for opcode=0x{:04x} exceeded {} frames ({} bytes) — refusing to keep reading",
                      request.opcode, FRAME_CAP, buf.size())));
    // A reply that ends exactly on a full frame leaves the next read waiting for nothing. A marked
    // listing of at least 8157 bytes therefore gets END_PROBE_READ_LIMIT for that read.
    const bool end_probe =
        end_probe_flag && buf.size() >= LISTING_HEADER && buf[0] == 0xFF && buf[1] == 0xFF && buf.size() >= 8157;
    std::chrono::milliseconds saved{};
    if (end_probe) {
      saved = t_->read_timeout();
      t_->set_read_timeout(END_PROBE_READ_LIMIT);
    }
    auto r = t_->read_frame();
    // Restored before the result is looked at, so each path below leaves with the earlier limit
    // back in place.
    if (end_probe) t_->set_read_timeout(saved);
    if (!r) {
      // In an end probe a failed read is taken as the end of the reply. If entries are missing,
      // list_files_all_inner notices from the count and pages the rest.
      if (end_probe) {
        logging::debug(kClientTarget,
                       fmt::format("send_command_streamed: no further frame at a valid end-of-reply point ({}) — "
                                   "treating the reply as complete",
                                   r.error().display()),
                       {{"opcode", op}, {"frames", frames}, {"total", buf.size()}});
        return buf;
      }
      return std::unexpected(std::move(r.error()));
    }
    ++frames;
    // last changes only with a matching frame; a foreign one must not pass for a short final
    // frame.
    if (r->seq == request.seq) {
      buf.insert(buf.end(), r->payload.begin(), r->payload.end());
      last = r->payload.size();
      logging::debug(kClientTarget, "send_command_streamed: continuation frame",
                     {{"opcode", op}, {"frame", frames}, {"len", last}, {"total", buf.size()},
                      {"elapsed_ms", ms_since(clock, start)}});
    } else {
      logging::debug(kClientTarget, "send_command_streamed: dropping non-matching continuation frame",
                     {{"frame_opcode", fmt::format("0x{:04x}", r->opcode)}, {"frame_seq", r->seq}});
    }
  }
}

std::expected<std::uint32_t, K7Error> ClientBase::get_file_count() const {
  auto r = send_command(request(contract::opcode::R_FILENUM));
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->payload.size() < 4)
    return std::unexpected(K7Error::protocol(fmt::format("R_FILENUM response too short: {} bytes", r->payload.size())));
  return bytes::be32(r->payload.data());
}

// Appends pages to the entries already known. Each round adds at least one entry or returns an
// error, so the loop ends.
std::expected<std::vector<K7FileEntry>, K7Error> ClientBase::page_partlist(std::vector<K7FileEntry> entries,
                                                                           std::uint32_t total,
                                                                           std::uint32_t offset) const {
  while (entries.size() < total) {
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(total - entries.size(), PAGE_SIZE));
    t_->flush();
    std::vector<std::uint8_t> payload;
    bytes::put_be32(payload, offset);
    bytes::put_be32(payload, count);
    auto page = send_command_streamed(
        request(contract::opcode::R_PARTLIST, std::move(payload)),
        [count](const std::vector<std::uint8_t>& b) {
          return b.size() >= PAGE_HEADER && (b.size() - PAGE_HEADER) / LISTING_ENTRY_SIZE >= count;
        },
        false);
    if (!page)
      return std::unexpected(
          K7Error::protocol(fmt::format("R_PARTLIST at offset {} failed: {}", offset, page.error().display())));
    auto parsed = parse_partlist_page(*page);
    // Without this, an empty page would repeat the same request forever, as neither offset nor
    // entries would grow.
    if (parsed.empty())
      return std::unexpected(K7Error::protocol(fmt::format("R_PARTLIST returned an empty page at offset {}", offset)));
    offset += static_cast<std::uint32_t>(parsed.size());
    entries.insert(entries.end(), std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
  }
  return entries;
}

std::expected<std::vector<K7FileEntry>, K7Error> ClientBase::list_files_all_inner() const {
  // The listing may stream for a long time over USB; the normal limit comes back on every way out.
  struct RestoreLimit {
    K7Transport* t;
    ~RestoreLimit() { t->set_read_timeout(USB_NORMAL_READ_LIMIT); }
  } restore{t_};
  // Set after restore exists, so the early returns below undo it as well.
  t_->set_read_timeout(USB_LISTING_READ_LIMIT);

  auto total = get_file_count();
  if (!total) return std::unexpected(std::move(total.error()));
  auto listing = send_command_streamed(request(contract::opcode::R_FILELIST), filelist_complete, true);
  if (listing) {
    auto entries = parse_file_list(*listing);
    if (entries.size() >= *total) return entries;
    // Read before the call, because the move in its argument list could empty entries first.
    const auto offset = static_cast<std::uint32_t>(entries.size());
    return page_partlist(std::move(entries), *total, offset);
  }
  // Nothing from the failed listing is kept, so paging starts at 0. If that fails too, the error
  // carries both causes.
  logging::warn(kClientTarget,
                fmt::format("R_FILELIST failed ({}) — falling back to R_PARTLIST paging from offset 0",
                            listing.error().display()),
                {{"total_count", *total}});
  t_->flush();
  auto paged = page_partlist({}, *total, 0);
  if (paged) return paged;
  return std::unexpected(K7Error::protocol(fmt::format("R_FILELIST failed ({}); R_PARTLIST fallback also failed ({})",
                                                       listing.error().display(), paged.error().display())));
}

// A failed command fails the whole query, but a short reply doesn't: its missing values become
// "unknown", 0 or an empty serial.
std::expected<K7DeviceInfo, K7Error> ClientBase::query_device_info() const {
  auto dev = send_command(request(contract::opcode::R_DEVICE));
  if (!dev) return std::unexpected(std::move(dev.error()));
  auto power = send_command(request(contract::opcode::POWER_QUERY));
  if (!power) return std::unexpected(std::move(power.error()));
  auto storage = send_command(request(contract::opcode::STORAGE_QUERY));
  if (!storage) return std::unexpected(std::move(storage.error()));

  K7DeviceInfo info;
  const auto& d = dev->payload;
  // Byte 0 isn't part of the version: 0, 1, 4, 2 reads as 1.4.2.
  info.fw_version = d.size() < 4 ? std::string("unknown") : fmt::format("{}.{}.{}", d[1], d[2], d[3]);
  if (d.size() > 4) info.serial = cut_name(Bytes(d).subspan(4));
  const auto& p = power->payload;
  info.charge_status = p.empty() ? 0 : p[0];
  info.battery_pct = p.size() < 2 ? 0 : p[1];
  const auto& s = storage->payload;
  const std::uint32_t free_mb = s.size() >= 4 ? bytes::be32(s.data()) : 0;
  const std::uint32_t total_mb = s.size() >= 8 ? bytes::be32(s.data() + 4) : 0;
  // Used space is total minus free: 1000 and 400 give 600. The test keeps the unsigned subtraction
  // from wrapping when free is larger, as when the reply stops after its first value.
  info.storage_used_mb = free_mb > total_mb ? 0 : total_mb - free_mb;
  info.storage_total_mb = total_mb;
  info.model = std::string(device::display_name(t_->model()));
  if (!info.serial.empty()) info.device_sn = info.serial;
  return info;
}

std::expected<K7DeviceTime, K7Error> ClientBase::query_time() const {
  auto r = send_command(request(contract::opcode::R_TIME));
  if (!r) return std::unexpected(std::move(r.error()));
  return parse_r_time_payload(r->payload);
}

// Hands the first reply byte to the caller without judging it; an empty reply counts as 1.
std::expected<std::uint8_t, K7Error> ClientBase::status_command(std::uint16_t opcode,
                                                                std::vector<std::uint8_t> payload) const {
  auto r = send_command(request(opcode, std::move(payload)));
  if (!r) return std::unexpected(std::move(r.error()));
  return r->payload.empty() ? std::uint8_t{1} : r->payload[0];
}

std::expected<std::uint8_t, K7Error> ClientBase::skimlet_set_connection(std::uint8_t flag,
                                                                        const std::array<std::uint8_t, 6>& mac) const {
  std::vector<std::uint8_t> payload{flag};
  payload.insert(payload.end(), mac.begin(), mac.end());
  return status_command(contract::opcode::SKIMLET_CONNECT, std::move(payload));
}

// The address is optional: the payload is 1 byte without it and 7 with it.
std::expected<std::uint8_t, K7Error> ClientBase::skimlet_unbond(
    std::uint8_t mode, const std::optional<std::array<std::uint8_t, 6>>& mac) const {
  std::vector<std::uint8_t> payload{mode};
  if (mac) payload.insert(payload.end(), mac->begin(), mac->end());
  return status_command(contract::opcode::SKIMLET_UNBOND, std::move(payload));
}

std::expected<std::uint8_t, K7Error> ClientBase::ota_request(const std::array<std::uint8_t, 4>& version,
                                                             std::uint32_t image_length) const {
  std::vector<std::uint8_t> payload(version.begin(), version.end());
  bytes::put_be32(payload, image_length);
  return status_command(contract::opcode::W_OTA_REQ, std::move(payload));
}

// Both values are widened to 32 bits, so action 1 goes out as 00 00 00 01. Unlike status_command,
// this judges the reply: only a first byte of 0 is success, and an empty reply is an error.
std::expected<void, K7Error> ClientBase::rt_audio_ctrl(std::uint8_t action, std::uint8_t parameter) const {
  std::vector<std::uint8_t> payload;
  bytes::put_be32(payload, action);
  bytes::put_be32(payload, parameter);
  auto r = send_command(request(contract::opcode::W_RT_AUDIO_CTRL, std::move(payload)));
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->payload.empty()) return std::unexpected(K7Error::protocol("W_RT_AUDIO_CTRL response empty (treated as failure)"));
  if (r->payload[0] != 0)
    return std::unexpected(K7Error::protocol(fmt::format("W_RT_AUDIO_CTRL rejected: ack=0x{:02x}", r->payload[0])));
  return {};
}

// Returns the payload as it came, even when empty, so judging any status in it is left to the
// caller.
std::expected<std::vector<std::uint8_t>, K7Error> ClientBase::send_command_for_live_audio(
    std::uint16_t opcode, std::vector<std::uint8_t> payload) const {
  auto r = send_command(request(opcode, std::move(payload)));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->payload);
}

// Asks for one chunk after another and collects them in memory. An error discards what has
// arrived, while an empty chunk ends the pull normally, so the result may be shorter than
// file_size.
std::expected<std::vector<std::uint8_t>, K7Error> ClientBase::pull_file(const PullRequest& req, const EmitFn& emit,
                                                                        PullThroughput& throughput,
                                                                        std::uint32_t chunk) const {
  runtime::Clock& clock = t_->clock();
  std::vector<std::uint8_t> buf;
  // The size comes from the device: reserve no more than a sane amount and let the rest grow.
  buf.reserve(static_cast<std::size_t>(std::min(req.file_size, PULL_RESERVE_CAP)));
  // Kept in 64 bits so that leaving the request's 32-bit range is noticed below, before the cast
  // would cut it off.
  std::uint64_t offset = 0;
  for (;;) {
    // Asked before each chunk, so a stop waits at most for the request in progress.
    if (req.go_on && !req.go_on())
      return std::unexpected(K7Error::timeout(fmt::format("pull of {} abandoned at {} bytes", req.file_name, offset)));
    if (offset > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(K7Error::protocol(
          fmt::format("R_FILE_ANY offset {} is beyond the protocol's 32-bit range for {}", offset, req.file_name)));
    auto r = send_command(request(contract::opcode::R_FILE_ANY,
                                  build_r_file_any_payload(req.file_name, static_cast<std::uint32_t>(offset), chunk)));
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->payload.empty()) break;
    buf.insert(buf.end(), r->payload.begin(), r->payload.end());
    offset += r->payload.size();

    if (emit) {
      contract::K7TransferProgress p{req.serial, req.progress_file_name, offset, req.file_size};
      emit(contract::EVENT_FILE_PROGRESS, json::to_value(p));
    }

    {
      std::lock_guard lk(throughput.mutex);
      // Logs about once per tenth of the file: 5000000 bytes give a step of 500000. The marks move
      // only when a line is written, so smaller chunks add up.
      const std::uint64_t step = req.file_size == 0 ? 1048576 : req.file_size / 10;
      // The mark can be ahead of offset if the PullThroughput was used before; delta is then 0
      // instead of wrapping.
      const std::uint64_t delta = offset > throughput.bytes_at_last_log ? offset - throughput.bytes_at_last_log : 0;
      if (delta >= step) {
        const auto now = clock.now();
        // The floor of one millisecond avoids a division by zero when the clock hasn't moved.
        const double seconds = std::max(0.001, std::chrono::duration<double>(now - throughput.at_last_log).count());
        const double kbps = (static_cast<double>(delta) / 1024.0) / seconds;
        const std::uint64_t pct = req.file_size == 0 ? 0 : offset * 100 / req.file_size;
        logging::info(kClientTarget, "k7 ble throughput",
                      {{"file", req.log_name}, {"pct", pct}, {"chunk_kbps", fmt::format("{:.1f}", kbps)},
                       {"done_bytes", offset}});
        throughput.bytes_at_last_log = offset;
        throughput.at_last_log = now;
      }
    }

    // An unknown size (0) reads on until the device answers with an empty chunk.
    if (req.file_size != 0 && offset >= req.file_size) break;
  }
  return buf;
}

}  // namespace k7::client
