/*
 * Plays a K7 recorder in software, for tests and simulation over in-memory USB and BLE. A link
 * gathers incoming bytes until they form whole frames, passes each request to Recorder::answer,
 * and cuts the returned frames into what its bus carries. answer holds the recorder's mutex while
 * it logs the request, applies the configured faults and lets replies_for build the reply; a
 * disconnect callback runs after the mutex is released. With a folder attached, count, listing and
 * new-file requests first bring the recordings in line with the disk. The helpers that build
 * replies take no lock themselves and rely on the one answer holds.
 */
#include "k7sim/recorder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include <openssl/evp.h>

#include "bytes.h"
#include "k7/client.h"

namespace k7sim {

namespace op = k7::contract::opcode;

namespace {

// Two decimal digits in one byte, for v up to 99: 25 gives 2 * 16 + 5 = 0x25. Years are passed in
// halves, so 2025 becomes 0x20 0x25.
std::uint8_t bcd(unsigned v) { return static_cast<std::uint8_t>((v / 10) * 16 + v % 10); }

// The MD5 of a recording's bytes, as the recorder lists it.
std::array<std::uint8_t, 16> digest(const std::vector<std::uint8_t>& bytes) {
  std::array<std::uint8_t, 16> d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_md5(), nullptr);
  return d;
}

// For a card's file this is the size at the scan, not the size on disk now; FolderCard::read fails
// if the two differ.
std::uint64_t size_of(const Recording& r) { return r.file ? r.file->size : r.bytes.size(); }

// A recording carries its digest: a card's file the one taken when it was read whole as it was
// listed, one held in memory the one taken when it was added (its bytes never change after).
std::array<std::uint8_t, 16> digest_of(const Recording& r) { return r.file_md5; }

// A card's file as a recording, once it reads whole as it was scanned.
std::optional<Recording> from_card(const FolderFile& f) {
  // Hashing comes first because it also proves that the file still has the scanned size and time.
  // None means the caller should leave the file out for now.
  auto md5 = FolderCard::md5_whole(f);
  if (!md5) return std::nullopt;
  Recording r;
  r.name = f.name;
  r.file = f;
  r.file_md5 = *md5;
  const std::time_t t = std::chrono::system_clock::to_time_t(f.modified);
  std::tm local{};
  // Listing entries have no field for a time zone, so the date is given in local time. If the
  // conversion fails, the date fields keep their initial values.
  if (::localtime_r(&t, &local) != nullptr) {
    r.year = static_cast<std::uint16_t>(local.tm_year + 1900);
    r.month = static_cast<std::uint8_t>(local.tm_mon + 1);
    r.day = static_cast<std::uint8_t>(local.tm_mday);
    r.hour = static_cast<std::uint8_t>(local.tm_hour);
    r.minute = static_cast<std::uint8_t>(local.tm_min);
  }
  return r;
}

// One entry of fixed length: the name from byte 4, the size from 31, the date from 35 and the MD5
// from 41, which ends at 41 + 16 = 57. Numbers are big-endian, and bytes not written stay zero.
void append_fixed57(std::vector<std::uint8_t>& out, const Recording& r) {
  const std::size_t start = out.size();
  out.resize(start + 57, 0);
  std::uint8_t* e = out.data() + start;
  e[0] = 0x01;
  // The name field is 27 bytes wide and ends where the size begins. A shorter name is followed by
  // zeros; a longer one, possible for a recording added from memory, is cut.
  std::memcpy(e + 4, r.name.data(), std::min<std::size_t>(27, r.name.size()));
  const auto size = static_cast<std::uint32_t>(size_of(r));
  e[31] = static_cast<std::uint8_t>(size >> 24);
  e[32] = static_cast<std::uint8_t>(size >> 16);
  e[33] = static_cast<std::uint8_t>(size >> 8);
  e[34] = static_cast<std::uint8_t>(size);
  e[35] = static_cast<std::uint8_t>(r.year >> 8);
  e[36] = static_cast<std::uint8_t>(r.year);
  e[37] = r.month;
  e[38] = r.day;
  e[39] = r.hour;
  e[40] = r.minute;
  const auto d = digest_of(r);
  std::memcpy(e + 41, d.data(), 16);
}

// The older entry has no fixed length: a zero, a 3-byte name length, the name, a 4-byte size, six
// BCD date bytes and the MD5. "REC001.wav" takes 1 + 3 + 10 + 4 + 6 + 16 = 40 bytes.
void append_legacy(std::vector<std::uint8_t>& out, const Recording& r) {
  const std::size_t n = r.name.size();
  out.push_back(0x00);
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), r.name.begin(), r.name.end());
  bytes::put_be32(out, static_cast<std::uint32_t>(size_of(r)));
  out.push_back(bcd(r.year / 100));
  out.push_back(bcd(r.year % 100));
  out.push_back(bcd(r.month));
  out.push_back(bcd(r.day));
  out.push_back(bcd(r.hour));
  out.push_back(bcd(r.minute));
  const auto d = digest_of(r);
  out.insert(out.end(), d.begin(), d.end());
}

// A reply that may span several frames of at most 8180 payload bytes, all with the request's seq.
std::vector<K7WireMessage> streamed(std::uint16_t opcode, std::uint32_t seq, const std::vector<std::uint8_t>& bytes) {
  std::vector<K7WireMessage> frames;
  std::size_t pos = 0;
  // The body runs at least once, so an empty reply still goes out as one frame without payload.
  // 10000 bytes become frames of 8180 and 1820; entries may be split across the border.
  do {
    const std::size_t k = std::min(k7::client::FULL_FRAME_PAYLOAD, bytes.size() - pos);
    frames.push_back(K7WireMessage{opcode, seq, {bytes.begin() + pos, bytes.begin() + pos + k}});
    pos += k;
  } while (pos < bytes.size());
  return frames;
}

}  // namespace

Recorder::Recorder() = default;

void Recorder::set_serial(std::string s) {
  std::lock_guard lk(mu_);
  serial_ = std::move(s);
}
void Recorder::set_firmware(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  std::lock_guard lk(mu_);
  fw_[0] = a;
  fw_[1] = b;
  fw_[2] = c;
}
void Recorder::set_power(std::uint8_t charge, std::uint8_t battery) {
  std::lock_guard lk(mu_);
  charge_ = charge;
  battery_ = battery;
}
void Recorder::set_storage(std::uint32_t free_mb, std::uint32_t total_mb) {
  std::lock_guard lk(mu_);
  free_mb_ = free_mb;
  total_mb_ = total_mb;
}
void Recorder::set_time(K7DeviceTime t) {
  std::lock_guard lk(mu_);
  time_ = t;
}
K7DeviceTime Recorder::time() const {
  std::lock_guard lk(mu_);
  return time_;
}
void Recorder::set_listing_form(ListingForm f) {
  std::lock_guard lk(mu_);
  form_ = f;
}
void Recorder::set_new_file(std::optional<std::string> name) {
  std::lock_guard lk(mu_);
  new_file_ = std::move(name);
}
void Recorder::set_raw_reply(std::uint16_t opcode, std::vector<std::uint8_t> payload) {
  std::lock_guard lk(mu_);
  raw_[opcode] = std::move(payload);
}
void Recorder::add_companion(Companion c) {
  std::lock_guard lk(mu_);
  nearby_.push_back(std::move(c));
}

// The companion-device commands as the recorder keeps them: what the last scan found, the paired
// list with connection numbers, and the one connected device.
std::vector<std::uint8_t> Recorder::skimlet_reply(const K7WireMessage& req) {
  const auto& p = req.payload;
  // Gives none when fewer than six bytes remain at `at`, so callers can test a short payload
  // without indexing past its end.
  auto mac_at = [&](std::size_t at) -> std::optional<std::array<std::uint8_t, 6>> {
    if (p.size() < at + 6) return std::nullopt;
    std::array<std::uint8_t, 6> m{};
    std::copy(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + 6), m.begin());
    return m;
  };
  auto record = [](std::vector<std::uint8_t>& out, const Companion& c) {
    out.push_back(0x00);
    out.push_back(static_cast<std::uint8_t>(c.name.size()));
    out.insert(out.end(), c.name.begin(), c.name.end());
    out.insert(out.end(), c.mac.begin(), c.mac.end());
  };
  auto paired_it = [&](const std::array<std::uint8_t, 6>& m) {
    return std::find_if(paired_.begin(), paired_.end(), [&](const Paired& d) { return d.device.mac == m; });
  };
  switch (req.opcode) {
    case op::SKIMLET_SCAN:
      // The payload is a start flag and the largest number of devices to find. Asking for 5 with 2
      // nearby finds 2. A flag other than 1 leaves the earlier results in place and still reports
      // success.
      if (p.size() != 2) return {0x01};
      if (p[0] == 0x01) found_.assign(nearby_.begin(), nearby_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(p[1], nearby_.size())));
      return {0x00};
    case op::SKIMLET_POLL:
    case op::SKIMLET_PAIRED: {
      // Both lists share one layout, a 2-byte count and then the records. Only the tail of a
      // record differs: four bytes for a found device, one connection number for a paired one.
      const bool poll = req.opcode == op::SKIMLET_POLL;
      std::vector<std::uint8_t> out;
      const std::size_t n = poll ? found_.size() : paired_.size();
      out.push_back(static_cast<std::uint8_t>(n >> 8));
      out.push_back(static_cast<std::uint8_t>(n & 0xFF));
      for (std::size_t i = 0; i < n; ++i) {
        const Companion& c = poll ? found_[i] : paired_[i].device;
        record(out, c);
        if (poll) {
          out.push_back(c.rssi);
          out.push_back(static_cast<std::uint8_t>(c.cod >> 16));
          out.push_back(static_cast<std::uint8_t>(c.cod >> 8));
          out.push_back(static_cast<std::uint8_t>(c.cod));
        } else {
          out.push_back(paired_[i].conn_seq);
        }
      }
      return out;
    }
    case op::SKIMLET_CONNECT: {
      auto m = mac_at(1);
      // The request is exactly seven bytes: a flag, then the address. Flag 1 disconnects and other
      // values connect. A malformed request gives status 1, a device that does not match gives 2.
      if (!m || p.size() != 7) return {0x01};
      if (p[0] == 0x01) {
        // With nothing connected the optional is empty, which is unequal to any address, so this
        // case also ends here.
        if (connected_ != m) return {0x02};
        connected_.reset();
        return {0x00};
      }
      auto near = std::find_if(nearby_.begin(), nearby_.end(), [&](const Companion& c) { return c.mac == *m; });
      if (near == nearby_.end()) return {0x02};
      // Connecting to a device that is already paired keeps its entry and its number; only a new
      // pairing uses up the next number.
      if (paired_it(*m) == paired_.end()) paired_.push_back({*near, next_conn_seq_++});
      connected_ = *m;
      return {0x00};
    }
    case op::SKIMLET_INFO: {
      if (!connected_) return {0x01};
      // The result is used without a test against end(). This relies on the connected device being
      // in paired_: connecting adds it there first, and both forms of unbinding clear the
      // connection along with the entry.
      auto d = paired_it(*connected_);
      std::vector<std::uint8_t> out{0x00, 0x00};
      out.push_back(static_cast<std::uint8_t>(d->device.name.size()));
      out.insert(out.end(), d->device.name.begin(), d->device.name.end());
      out.insert(out.end(), d->device.mac.begin(), d->device.mac.end());
      out.insert(out.end(), {0, 0, 0});
      out.push_back(d->device.battery_pct);
      return out;
    }
    case op::SKIMLET_UNBOND: {
      // A single zero byte forgets all pairings; seven bytes starting with 1 forget only the
      // device whose address follows.
      if (p.size() == 1 && p[0] == 0x00) {
        paired_.clear();
        connected_.reset();
        return {0x00};
      }
      auto m = mac_at(1);
      if (!m || p.size() != 7 || p[0] != 0x01) return {0x01};
      auto it = paired_it(*m);
      if (it == paired_.end()) return {0x02};
      paired_.erase(it);
      // Needed for SKIMLET_INFO, which looks the connected device up in paired_ and would
      // otherwise find no entry.
      if (connected_ == m) connected_.reset();
      return {0x00};
    }
    default: return {0x01};
  }
}

void Recorder::add_recording(Recording r) {
  // The recorder works out a recording's digest once, as it is stored, not at every listing.
  if (!r.file) r.file_md5 = digest(r.bytes);
  // The digest is taken before the lock, so hashing a long recording does not hold up other calls.
  std::lock_guard lk(mu_);
  recordings_.push_back(std::move(r));
}
// Replaces everything listed before, recordings added from memory included. The card must not be
// null. Files that already read whole are listed at once, without the wait that sync_folder
// applies to files that appear later.
void Recorder::attach_folder(std::shared_ptr<FolderCard> card) {
  std::lock_guard lk(mu_);
  card_ = std::move(card);
  card_recording_.reset();
  new_file_.reset();
  recordings_.clear();
  card_recording_held_ = 0;
  // A file that does not read whole now is still being written: it is picked up as it settles.
  for (const auto& f : card_->scan())
    if (auto r = from_card(f)) recordings_.push_back(std::move(*r));
}

// Needs mu_ held and a card attached. Only R_NEWFILE passes true, so counting or listing does not
// count as a poll. A new file is announced at the first poll, held once at the second, and at the
// third, if still unchanged and readable whole, it is listed and the announcement ends.
void Recorder::sync_folder(bool advance_recording) {
  const auto files = card_->scan();
  auto on_card = [&](const std::string& name) -> const FolderFile* {
    for (const auto& f : files)
      if (f.name == name) return &f;
    return nullptr;
  };
  // Listed recordings follow their files: a removed file leaves the listing, a rewritten one is
  // listed as it is now.
  std::erase_if(recordings_, [&](Recording& r) {
    // A recording held in memory has no file to follow and stays.
    if (!r.file) return false;
    const FolderFile* f = on_card(r.name);
    if (f == nullptr) return true;
    // Compares name, path, size and time, so an untouched file is not hashed again at each
    // request.
    if (*f == *r.file) return false;
    // Rewritten: listed as it is now once it reads whole; while it is being written it is not
    // listed, and it comes back as a new recording once it has settled.
    auto now = from_card(*f);
    if (!now) return true;
    r = std::move(*now);
    return false;
  });
  if (!advance_recording) return;
  if (card_recording_) {
    const FolderFile* f = on_card(card_recording_->name);
    if (f == nullptr) {
      card_recording_.reset();  // removed before it stopped: no recording after all
    } else if (*f == *card_recording_) {
      // Unchanged for two polls and whole: the recording stopped.
      if (++card_recording_held_ < 2) return;
      auto r = from_card(*f);
      if (!r) {
        // The file changed while it was being hashed. The count starts again, so two more
        // unchanged polls are needed.
        card_recording_held_ = 0;
        return;
      }
      recordings_.push_back(std::move(*r));
      card_recording_.reset();
    } else {
      card_recording_ = *f;  // still growing
      card_recording_held_ = 0;
      return;
    }
    // Reached when the file was removed or has just been listed. The next unlisted file waits for
    // the following poll, so the client sees at least one reply without a name in between.
    new_file_.reset();
    return;
  }
  // One file at a time counts as being recorded: the first unlisted one by name. This also picks
  // up a rewritten file that was dropped from the listing above.
  for (const auto& f : files) {
    const bool listed =
        std::any_of(recordings_.begin(), recordings_.end(), [&](const Recording& r) { return r.name == f.name; });
    if (!listed) {
      card_recording_ = f;
      card_recording_held_ = 0;
      new_file_ = f.name;
      return;
    }
  }
}

std::vector<Recording> Recorder::recordings() const {
  std::lock_guard lk(mu_);
  return recordings_;
}
void Recorder::set_faults(Faults f) {
  {
    std::lock_guard lk(mu_);
    faults_ = std::move(f);
  }
  // A file read may be waiting in answer on a condition that depends on the faults, so it has to
  // test them again.
  released_.notify_all();
}
void Recorder::release_file_reads() {
  {
    std::lock_guard lk(mu_);
    faults_.hold_file_reads_after_bytes.reset();
  }
  released_.notify_all();
}
Faults Recorder::faults() const {
  std::lock_guard lk(mu_);
  return faults_;
}
std::vector<K7WireMessage> Recorder::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}
std::uint64_t Recorder::file_bytes_served() const {
  std::lock_guard lk(mu_);
  return served_;
}
void Recorder::on_disconnect(std::function<void()> f) {
  std::lock_guard lk(mu_);
  on_disconnect_ = std::move(f);
}

// Reads recordings_ and form_ without locking, so the caller must hold mu_.
std::vector<std::uint8_t> Recorder::listing_bytes(std::size_t max_entries) const {
  const std::size_t n = std::min(max_entries, recordings_.size());
  std::vector<std::uint8_t> out;
  if (form_ == ListingForm::Marked) {
    out = {0xFF, 0xFF};
    // The count is that of all recordings even when max_entries cuts the entries short, so a
    // client can be shown a listing that holds fewer than it announces.
    bytes::put_be32(out, static_cast<std::uint32_t>(recordings_.size()));
    for (std::size_t i = 0; i < n; ++i) append_fixed57(out, recordings_[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) append_legacy(out, recordings_[i]);
  }
  return out;
}

std::vector<K7WireMessage> Recorder::replies_for(const K7WireMessage& req) {
  const auto& p = req.payload;
  // A fixed reply set for an opcode comes before everything else: the request then has no effect
  // on the recorder's state, and a firmware error set for the same opcode is not used.
  if (auto raw = raw_.find(req.opcode); raw != raw_.end()) return {K7WireMessage{req.opcode, req.seq, raw->second}};
  if (faults_.firmware_error_for.contains(req.opcode)) return {K7WireMessage{op::FIRMWARE_ERROR, req.seq, {}}};
  auto one = [&](std::vector<std::uint8_t> payload) {
    return std::vector<K7WireMessage>{K7WireMessage{req.opcode, req.seq, std::move(payload)}};
  };
  switch (req.opcode) {
    case op::R_DEVICE: {
      std::vector<std::uint8_t> out{0x00, fw_[0], fw_[1], fw_[2]};
      out.insert(out.end(), serial_.begin(), serial_.end());
      out.push_back(0);
      return one(std::move(out));
    }
    case op::POWER_QUERY: return one({charge_, battery_});
    case op::STORAGE_QUERY: {
      std::vector<std::uint8_t> out;
      bytes::put_be32(out, free_mb_);
      bytes::put_be32(out, total_mb_);
      return one(std::move(out));
    }
    case op::R_TIME:
      return one({bcd(time_.year / 100), bcd(time_.year % 100), bcd(time_.month), bcd(time_.day), bcd(time_.hour),
                  bcd(time_.minute), bcd(time_.second)});
    case op::W_TIME: {
      // The same 7-byte BCD form that R_TIME returns. A payload that does not parse leaves the
      // time as it was and gives status 1.
      auto t = k7::client::parse_r_time_payload(p);
      if (!t) return one({0x01});
      time_ = *t;
      return one({0x00});
    }
    case op::R_FILENUM: {
      if (card_) sync_folder(false);
      std::vector<std::uint8_t> out;
      bytes::put_be32(out, faults_.filenum_override.value_or(static_cast<std::uint32_t>(recordings_.size())));
      return one(std::move(out));
    }
    case op::R_FILELIST: {
      if (card_) sync_folder(false);
      // The first frame announces 0xFFFFFFFF entries and each frame is full, so neither the count
      // nor a short frame tells the client that the listing has ended.
      if (faults_.filelist_endless_frames) {
        std::vector<K7WireMessage> frames;
        std::vector<std::uint8_t> first{0xFF, 0xFF};
        bytes::put_be32(first, 0xFFFFFFFF);
        first.resize(k7::client::FULL_FRAME_PAYLOAD, 0);
        frames.push_back(K7WireMessage{req.opcode, req.seq, std::move(first)});
        for (std::size_t i = 1; i < faults_.filelist_endless_frames; ++i)
          frames.push_back(
              K7WireMessage{req.opcode, req.seq, std::vector<std::uint8_t>(k7::client::FULL_FRAME_PAYLOAD, 0)});
        return frames;
      }
      auto frames = streamed(req.opcode, req.seq, listing_bytes(faults_.filelist_max_entries.value_or(SIZE_MAX)));
      // streamed returns at least one frame, so this can only shorten the list.
      if (faults_.filelist_silent_after_first) frames.resize(1);
      return frames;
    }
    case op::R_PARTLIST: {
      if (card_) sync_folder(false);
      if (p.size() < 8) return one({});
      const std::uint32_t offset = bytes::be32(p.data()), count = bytes::be32(p.data() + 4);
      std::vector<std::uint8_t> out{0, 0, 0, 0};
      // The end is computed in 64 bits: offset 1 with count 0xFFFFFFFF would wrap to 0 in 32 bits
      // and list nothing. An offset past the last recording gives just the four leading bytes.
      if (!faults_.partlist_empty)
        for (std::uint64_t i = offset; i < recordings_.size() && i < std::uint64_t{offset} + count; ++i)
          append_fixed57(out, recordings_[static_cast<std::size_t>(i)]);
      return streamed(req.opcode, req.seq, out);
    }
    case op::R_FILE_ANY: {
      // Two 4-byte numbers and at least one byte for the name, which ends at a zero or at the end
      // of the payload.
      if (p.size() < 9) return one({});
      const std::uint32_t offset = bytes::be32(p.data()), count = bytes::be32(p.data() + 4);
      auto name_end = std::find(p.begin() + 8, p.end(), std::uint8_t{0});
      const std::string name(p.begin() + 8, name_end);
      auto it = std::find_if(recordings_.begin(), recordings_.end(), [&](const Recording& r) { return r.name == name; });
      // A configured limit makes the recording look shorter than its listed size: reads from the
      // limit on get the same empty reply as reads past the end.
      const std::size_t served_size =
          it == recordings_.end() ? 0 : std::min<std::size_t>(size_of(*it), faults_.file_bytes_limit.value_or(SIZE_MAX));
      if (it == recordings_.end() || offset >= served_size) return one({});
      // The subtraction cannot wrap, since offset is below served_size here. With 5044 bytes,
      // offset 4096 and count 2048, 948 bytes are left to send, or less if max_chunk_ is smaller.
      const std::size_t k = std::min<std::size_t>({count, served_size - offset, max_chunk_});
      if (it->file) {
        auto bytes = FolderCard::read(*it->file, offset, k);
        if (!bytes) {
          // An empty reply would look like the end of the file, so the flag tells answer to
          // discard the reply and break the link instead.
          drop_link_ = true;
          return {};
        }
        served_ += k;
        return one(std::move(*bytes));
      }
      served_ += k;
      return one({it->bytes.begin() + offset, it->bytes.begin() + offset + k});
    }
    case op::R_NEWFILE:
      if (card_) sync_folder(true);
      return one(new_file_ ? std::vector<std::uint8_t>(new_file_->begin(), new_file_->end())
                                             : std::vector<std::uint8_t>{});
    case op::W_FILEDEL: {
      auto end = std::find(p.begin(), p.end(), std::uint8_t{0});
      const std::string name(p.begin(), end);
      const auto before = recordings_.size();
      // A recording backed by a file leaves the list only if its file was really removed from
      // disk; one in memory just goes. Status 1 means that nothing was removed.
      std::erase_if(recordings_, [&](const Recording& r) {
        if (r.name != name) return false;
        std::error_code ec;
        return !r.file || std::filesystem::remove(r.file->path, ec);  // a card's file goes from the folder
      });
      return one({static_cast<std::uint8_t>(recordings_.size() < before ? 0 : 1)});
    }
    case op::W_OTA_REQ: return one({0x00});
    case op::W_RT_AUDIO_CTRL: {
      if (p.size() < 8) return one({0x02});
      // Any value but 1 turns the stream off.
      const bool on = bytes::be32(p.data()) == 1;
      if (on && faults_.live_start_rejects) {
        --faults_.live_start_rejects;
        return one({0x01});
      }
      // A start while the stream is already on changes nothing, so the pacing and the position are
      // kept.
      if (on && !live_on_) {
        // The feed runs under mu_, so it should not call this recorder's locking methods. Each
        // start asks it for fresh audio from the beginning; without a feed, a restarted stream
        // goes on at the frame where it stopped.
        if (live_feed_) {
          live_ = live_feed_();
          live_total_served_ = 0;
        }
        live_since_ = std::chrono::steady_clock::now();
        live_served_ = 0;
      }
      live_on_ = on;
      return one({0x00});
    }
    case op::R_RT_AUDIO_FORMAT: {
      std::vector<std::uint8_t> out;
      bytes::put_be32(out, live_.format_code);
      return one(std::move(out));
    }
    case op::R_RT_AUDIO_STREAM: {
      // Five bytes are fewer than the two 4-byte words that begin a normal stream reply.
      if (faults_.live_short_replies) {
        --faults_.live_short_replies;
        return one({0, 0, 0, 0, 0});
      }
      return one(live_stream_reply());
    }
    case op::SKIMLET_CONNECT:
    case op::SKIMLET_UNBOND:
    case op::SKIMLET_SCAN:
    case op::SKIMLET_INFO:
    case op::SKIMLET_POLL:
    case op::SKIMLET_PAIRED: return one(skimlet_reply(req));
    default: return {K7WireMessage{op::FIRMWARE_ERROR, req.seq, {}}};
  }
}

std::vector<std::uint8_t> Recorder::live_stream_reply() {
  std::vector<std::uint8_t> out;
  // Samples are interleaved left and right, so two make a frame.
  const std::uint64_t total = live_.frames.size() / 2;
  const std::uint32_t rate = live_.format_code <= 1 ? 16000 : live_.format_code <= 3 ? 32000 : 48000;
  std::uint64_t accrued = 0;
  if (live_on_) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - live_since_).count();
    // Frames due since the start by real time: half a second at 16000 and speed 1 gives 8000. A
    // speed of zero or less stands for no pacing, and the huge factor makes nearly everything due
    // at once.
    accrued = static_cast<std::uint64_t>(secs * rate * (live_.speed > 0 ? live_.speed : 1e9));
  }
  // Looping audio never runs out. Empty audio gives 0 even when looping, which keeps the modulo by
  // total below from dividing by zero.
  const std::uint64_t remaining = live_.loop && total > 0 ? UINT64_MAX
                                  : live_total_served_ < total ? total - live_total_served_
                                                               : 0;
  // accrued is 0 while the stream is off, so it can be below what was already served; the
  // comparison keeps the unsigned subtraction from wrapping.
  const std::uint64_t ready = std::min(remaining, accrued > live_served_ ? accrued - live_served_ : 0);
  const std::uint64_t n = std::min<std::uint64_t>(ready, live_.max_frames_per_reply);
  bytes::put_be32(out, ready > n ? 1 : 0);  // more is waiting
  bytes::put_be32(out, 0);
  for (std::uint64_t f = 0; f < n; ++f)
    for (int ch = 0; ch < 2; ++ch) {
      // The modulo carries looping audio past its end: with 100 frames and 250 served, the next is
      // frame 50, whose left sample is at index 100. Samples go out low byte first.
      const auto u = static_cast<std::uint16_t>(live_.frames[static_cast<std::size_t>(((live_total_served_ + f) % total) * 2 + ch)]);
      out.push_back(static_cast<std::uint8_t>(u & 0xFF));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
  // The first counter starts again with each stream start and paces it; the second is the position
  // in the audio.
  live_served_ += n;
  live_total_served_ += n;
  return out;
}

void Recorder::set_live_audio(LiveAudio audio) {
  std::lock_guard lk(mu_);
  live_ = std::move(audio);
  live_total_served_ = 0;
}
void Recorder::set_live_feed(std::function<LiveAudio()> feed) {
  std::lock_guard lk(mu_);
  live_feed_ = std::move(feed);
}
bool Recorder::live_stream_on() const {
  std::lock_guard lk(mu_);
  return live_on_;
}
std::uint64_t Recorder::live_frames_served() const {
  std::lock_guard lk(mu_);
  return live_total_served_;
}

std::vector<std::vector<std::uint8_t>> Recorder::answer(const K7WireMessage& request) {
  std::function<void()> drop;
  std::vector<std::vector<std::uint8_t>> out;
  {
    std::unique_lock lk(mu_);
    // Logged before any fault applies, so requests() also shows those that get no reply.
    requests_.push_back(request);
    // Only file reads wait here, once the bytes served reach the limit. Waiting gives up mu_, so
    // another thread can still release the reads or change the faults.
    if (request.opcode == op::R_FILE_ANY)
      released_.wait(lk, [&] { return !faults_.hold_file_reads_after_bytes || served_ < *faults_.hold_file_reads_after_bytes; });
    // A stalled recorder does not carry the request out. With drop_replies below, the request does
    // take effect and only its answer is lost.
    if (faults_.stall) return {};
    auto replies = replies_for(request);
    if (faults_.drop_replies) {
      --faults_.drop_replies;
      return {};
    }
    // Taken by exchange, so the junk is sent once, ahead of the real reply.
    if (!faults_.junk_before_next.empty()) out.push_back(std::exchange(faults_.junk_before_next, {}));
    if (faults_.foreign_seq_replies) {
      --faults_.foreign_seq_replies;
      out.push_back(K7WireMessage{request.opcode, request.seq + 1000, {0xEE}}.to_bytes());
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
      auto& r = replies[i];
      // Only the first frame of a reply is altered here and below, and each fault counts down by
      // one per reply.
      if (i == 0 && faults_.wrong_seq_replies) {
        --faults_.wrong_seq_replies;
        r.seq += 7;
      }
      auto bytes = r.to_bytes();
      if (i == 0 && faults_.corrupt_replies) {
        --faults_.corrupt_replies;
        // Overwrites the 0x12 0x34 that a frame starts with.
        bytes[0] = 0xAB;
        bytes[1] = 0xCD;
      }
      out.push_back(std::move(bytes));
    }
    // The exchange clears the flag, so one failed read breaks the link once. Clearing `out` also
    // discards injected frames.
    if (std::exchange(drop_link_, false)) {
      drop = on_disconnect_;
      out.clear();
    } else if (faults_.disconnect_after_file_bytes && served_ >= *faults_.disconnect_after_file_bytes) {
      faults_.disconnect_after_file_bytes.reset();
      drop = on_disconnect_;
      out.clear();
    }
  }
  // Run after the lock is gone, so the callback may call the recorder again.
  if (drop) drop();
  return out;
}

// ---- USB ----

platform::usb::DeviceInfo usb_identity(std::string serial, std::string product, std::uint8_t address) {
  platform::usb::DeviceInfo d;
  d.vendor_id = 0x3887;
  d.product_id = 0x0001;
  d.manufacturer = "Tovrin";
  d.product = std::move(product);
  // An empty serial leaves the field unset, as on a device that reports none.
  if (!serial.empty()) d.serial_number = std::move(serial);
  d.bus_id = "1";
  d.device_address = address;
  d.descriptor.vendor_id = d.vendor_id;
  d.descriptor.product_id = d.product_id;
  return d;
}

platform::usb::ConfigDescriptor usb_config(std::uint16_t mps) {
  using namespace platform::usb;
  // Setting 0 offers only the IN endpoint; the OUT endpoint exists only in setting 1, which a host
  // must select before it can send requests.
  AltSetting alt0{0, 0, 0xFF, 0, 0, {EndpointDescriptor{0x81, Direction::In, TransferType::Bulk, mps}}};
  AltSetting alt1{0,
                  1,
                  0xFF,
                  0,
                  0,
                  {EndpointDescriptor{0x81, Direction::In, TransferType::Bulk, mps},
                   EndpointDescriptor{0x01, Direction::Out, TransferType::Bulk, mps}}};
  return ConfigDescriptor{1, {InterfaceDescriptor{0, {alt0, alt1}}}};
}

std::shared_ptr<platform::usb::memory::Device> UsbLink::plug(platform::usb::memory::Bus& bus, runtime::Clock& clock,
                                                             std::shared_ptr<Recorder> recorder,
                                                             platform::usb::DeviceInfo identity) {
  auto device = std::make_shared<platform::usb::memory::Device>(clock, std::move(identity), usb_config());
  auto link = std::make_shared<UsbLink>();
  link->recorder_ = recorder;
  // A shared pointer in the callback would let the recorder keep the device alive for as long as
  // the callback is set.
  std::weak_ptr<platform::usb::memory::Device> weak = device;
  // The recorder holds a single disconnect callback, so plugging it in again, or linking it over
  // BLE, replaces this one.
  recorder->on_disconnect([weak] {
    if (auto d = weak.lock()) d->unplug();
  });
  device->set_peer(link);
  bus.add(device);
  return device;
}

void UsbLink::on_out(platform::usb::memory::Device& device, std::uint8_t, std::span<const std::uint8_t> bytes) {
  std::vector<K7WireMessage> requests;
  {
    std::lock_guard lk(mu_);
    // A transfer may hold part of a frame or several frames; what is left over waits in pending_
    // for the next call.
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    for (;;) {
      auto f = K7WireMessage::from_bytes(pending_);
      if (!f) {
        // Not a whole frame yet; a broken magic means the host sent junk: drop it.
        if (pending_.size() >= 2 && !(pending_[0] == 0x12 && pending_[1] == 0x34)) pending_.clear();
        break;
      }
      // A frame is a 12-byte header and its payload, so the largest payload of 8180 makes 8192
      // bytes.
      pending_.erase(pending_.begin(), pending_.begin() + 12 + static_cast<std::ptrdiff_t>(f->payload.size()));
      requests.push_back(std::move(*f));
    }
  }
  const Faults faults = recorder_->faults();
  // Answered with the link's lock released, because answer may block while file reads are held. A
  // 500-byte payload makes a 512-byte frame, which goes out as 513 bytes with its pad.
  for (const auto& req : requests) {
    for (auto& transfer : recorder_->answer(req)) {
      // A frame that fills whole 512-byte packets is followed by one pad byte (8192 excepted).
      if (transfer.size() % 512 == 0 && transfer.size() != 8192 && !faults.usb_omit_pad)
        transfer.push_back(faults.usb_pad_value.value_or(0x00));
      device.push_in(0x81, std::move(transfer));
    }
  }
}

// ---- BLE ----

std::vector<platform::ble::Service> nus_services() {
  using platform::ble::Characteristic;
  using platform::ble::Uuid;
  const Uuid svc = *Uuid::parse("6E400001-B5A3-F393-E0A9-E50E24DCCA9E");
  const Uuid rx = *Uuid::parse("6E400002-B5A3-F393-E0A9-E50E24DCCA9E");
  const Uuid tx = *Uuid::parse("6E400003-B5A3-F393-E0A9-E50E24DCCA9E");
  const Uuid gap = *Uuid::parse("00001800-0000-1000-8000-00805F9B34FB");
  const Uuid name = *Uuid::parse("00002A00-0000-1000-8000-00805F9B34FB");
  return {
      platform::ble::Service{gap, true, {Characteristic{name, gap, platform::ble::props::READ, {}}}},
      platform::ble::Service{
          svc,
          true,
          {Characteristic{rx, svc, platform::ble::props::WRITE | platform::ble::props::WRITE_WITHOUT_RESPONSE, {}},
           Characteristic{tx, svc, platform::ble::props::NOTIFY, {}}}},
  };
}

std::shared_ptr<platform::ble::memory::Peripheral> BleLink::make_peripheral(runtime::Clock& clock,
                                                                            std::shared_ptr<Recorder> recorder,
                                                                            std::string id,
                                                                            std::optional<std::string> name,
                                                                            bool advertise_nus,
                                                                            std::optional<std::int16_t> rssi,
                                                                            std::size_t mtu) {
  platform::ble::Properties props;
  props.local_name = std::move(name);
  props.rssi = rssi;
  // Affects only what is advertised: the services themselves are present whenever there is a
  // recorder.
  if (advertise_nus) props.services.push_back(*platform::ble::Uuid::parse("6E400001-B5A3-F393-E0A9-E50E24DCCA9E"));
  auto p = std::make_shared<platform::ble::memory::Peripheral>(clock, std::move(id), std::move(props),
                                                               recorder ? nus_services() : std::vector<platform::ble::Service>{});
  if (recorder) {
    auto link = std::make_shared<BleLink>();
    link->recorder_ = recorder;
    // Zero selects 20 bytes. It must not stay zero, since on_write advances by this amount and
    // would loop forever.
    link->mtu_ = mtu == 0 ? 20 : mtu;
    // Weak for the same reason as in UsbLink::plug.
    std::weak_ptr<platform::ble::memory::Peripheral> weak = p;
    recorder->on_disconnect([weak] {
      if (auto s = weak.lock()) s->drop_link();
    });
    p->set_peer(link);
  }
  return p;
}

void BleLink::on_write(platform::ble::memory::Peripheral& peripheral, const platform::ble::Uuid&,
                       std::span<const std::uint8_t> bytes) {
  std::vector<K7WireMessage> requests;
  {
    std::lock_guard lk(mu_);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    // One write may complete several frames or none, so whole frames are taken until the rest is
    // too short.
    while (auto f = K7WireMessage::from_bytes(pending_)) {
      pending_.erase(pending_.begin(), pending_.begin() + 12 + static_cast<std::ptrdiff_t>(f->payload.size()));
      requests.push_back(std::move(*f));
    }
  }
  const auto tx = *platform::ble::Uuid::parse("6E400003-B5A3-F393-E0A9-E50E24DCCA9E");
  // Frames are cut without regard to their content, and the client has to join the pieces: 8192
  // bytes at 20 each make 409 full notifications and one of 12.
  for (const auto& req : requests)
    for (const auto& burst : recorder_->answer(req))
      for (std::size_t pos = 0; pos < burst.size(); pos += mtu_)
        peripheral.notify(tx, std::span(burst).subspan(pos, std::min(mtu_, burst.size() - pos)));
}

// ---- test time ----

TimeDriver::TimeDriver(runtime::FakeClock& clock, std::chrono::milliseconds step)
    : thread_([&clock, step](std::stop_token stop) {
        // The clock is captured by reference and must outlive the driver. The wait below is
        // limited to 2 ms, so a stop request is noticed soon even when no thread sleeps on the
        // clock.
        while (!stop.stop_requested()) {
          // One step per real millisecond: fast enough that limits of seconds pass quickly, slow
          // enough that threads doing real work (a BLE pump) are not overtaken by fake time.
          if (!clock.wait_for_sleepers(1, std::chrono::milliseconds(2))) continue;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          clock.advance(step);
        }
      }) {}

TimeDriver::~TimeDriver() = default;

// Builds a 44-byte header followed by data_bytes of noise, so 1000 gives a file of 1044 bytes.
std::vector<std::uint8_t> make_wav(std::size_t data_bytes, std::uint32_t seed) {
  std::vector<std::uint8_t> out;
  auto put_le32 = [&](std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  auto put_le16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
  put_le32(static_cast<std::uint32_t>(36 + data_bytes));
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le32(16);
  put_le16(1);
  put_le16(1);
  // 16000 samples a second of 2 bytes each, mono, give the 32000 bytes a second that follow.
  put_le32(16000);
  put_le32(32000);
  put_le16(2);
  put_le16(16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_le32(static_cast<std::uint32_t>(data_bytes));
  out.reserve(out.size() + data_bytes);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < data_bytes; ++i) {
    // Unsigned overflow wraps by definition, so a seed gives the same bytes on each run. A longer
    // file with the same seed begins with the data of the shorter one, as a growing recording
    // would.
    x = x * 1664525u + 1013904223u;
    out.push_back(static_cast<std::uint8_t>((x >> 24) ^ (i * 7)));
  }
  return out;
}

}  // namespace k7sim
