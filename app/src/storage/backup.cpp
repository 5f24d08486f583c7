/*
 * Packs the meeting folders, the audit log and user.json into one zip, and puts such a zip back
 * over the live data. Making a backup hashes the planned files in name order, packs them with a
 * manifest into a temporary zip, reads that back and renames it into place. Restoring judges the
 * entries, extracts them into a staging folder while hashing in that same order, and swaps the
 * live places only when the checksum and the audit log agree. Both directions depend on one byte
 * order of names. What was live before is kept in a safety copy.
 */
#include "storage/backup.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "storage/audit.h"
#include "storage/meetings.h"
#include "storage/zip_io.h"

namespace storage::backup {

std::expected<BackupManifest, json::Error> read_manifest(std::string_view bytes) {
  return json::from_text<BackupManifest>(bytes);
}

std::string write_manifest(const BackupManifest& manifest) { return json::to_pretty(manifest); }

// Hashes the contents alone, with nothing between them; names only set the order. Entries b = "2"
// and a = "1" are hashed as "12". The manifest is left out because it carries the result and
// cannot cover itself. An OpenSSL failure gives an empty string, which checksum_matches turns
// down.
std::string checksum_sha256(std::vector<Entry> entries) {
  std::erase_if(entries, [](const Entry& e) { return e.first == MANIFEST_ENTRY; });
  // std::string compares bytes as unsigned char, and a prefix sorts first.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  for (const auto& [path, content] : entries)
    if (EVP_DigestUpdate(ctx.get(), content.data(), content.size()) != 1) return {};
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // SHA-256 fills 32 bytes, so this makes 64 lower-case digits, the high half of a byte first:
  // 0xa7 becomes "a7".
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

// An empty value stands for a failed hash, so it does not match even a manifest whose own checksum
// is empty. The comparison is exact, so upper-case digits would not match either.
bool checksum_matches(const BackupManifest& manifest, std::string_view computed) {
  return !computed.empty() && manifest.checksum_sha256 == computed;
}

// Counts newline bytes, not lines: "a\n\nb" gives 2, with the blank line counted and the
// unfinished last one not. This lets create_backup add up the counts of separate chunks, wherever
// a chunk happens to end.
std::uint64_t count_audit_log_lines(std::string_view audit_log) {
  return static_cast<std::uint64_t>(std::count(audit_log.begin(), audit_log.end(), '\n'));
}

bool is_audio_file(std::string_view file_name) {
  // The cut is at the last dot and case matters: "audio.m4a" and a bare "audio" match, while
  // "audio.tar.gz" (stem "audio.tar") and "Audio.wav" do not.
  const auto dot = file_name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
  return stem == "audio";
}

std::string created_at_from_unix(std::int64_t seconds) { return meetings::iso8601_from_unix(seconds); }

// Builds the manifest from contents held in memory. create_backup fills the same fields from its
// streaming pass, so a new field or a changed meaning has to go into both places.
BackupManifest make_manifest(std::string created_at, std::vector<ManifestMeeting> meetings,
                             const std::vector<Entry>& entries, std::uint64_t audit_log_lines,
                             bool user_json_present, std::uint64_t audio_bytes) {
  BackupManifest m;
  m.format_version = FORMAT_VERSION;
  m.created_at = std::move(created_at);
  m.source_app_version = SOURCE_APP_VERSION;
  m.platform = PLATFORM;
  // The count has to be read before the next line moves the vector away.
  m.meeting_count = static_cast<std::uint32_t>(meetings.size());
  m.meetings = std::move(meetings);
  for (const auto& [path, content] : entries)
    if (path != MANIFEST_ENTRY) m.total_bytes += content.size();
  m.audit_log_lines = audit_log_lines;
  m.user_json_present = user_json_present;
  m.checksum_sha256 = checksum_sha256(entries);
  m.audio_bytes = audio_bytes;
  // Derived from the bytes, so a backup whose audio files are all empty says it includes none.
  m.audio_files_included = audio_bytes != 0;
  return m;
}

}  // namespace storage::backup

// ---- making and restoring backups ----

namespace storage::backup {
namespace {

constexpr std::string_view kBackupTarget = "quorvane::storage::backup";

namespace fsys = std::filesystem;

constexpr int kDeflateLevel = 6;
// 1,048,576 bytes a read, which also fits the unsigned int length that crc32 takes.
constexpr std::size_t kReadChunk = 1 << 20;

// Hashes a stream of chunks, which may span many files. A failure in setting up or in an update
// sticks in ok_ and turns later updates into no-ops, so callers can feed chunks without testing
// each one and learn of it from hex().
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(std::string_view bytes) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  // Finalises the context, so it is called once, after the last update.
  std::expected<std::string, std::string> hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1)
      return std::unexpected(std::string("SHA-256 failed"));
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(digits[digest[i] >> 4]);
      out.push_back(digits[digest[i] & 0x0f]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

std::string os_error(int err) { return std::strerror(err); }

// Streams a file through `sink` without holding it in memory.
std::expected<std::uint64_t, std::string> stream_file(const fsys::path& path,
                                                      const std::function<void(std::string_view)>& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("read {}: {}", path.string(), os_error(errno)));
  std::vector<char> buf(kReadChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the call before it read a byte, so nothing is lost by reading again.
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("read {}: {}", path.string(), os_error(err)));
    }
    // Zero means end of file. A read shorter than the buffer does not, which is why n is passed on
    // and not the buffer size.
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The view points into buf, which the next read overwrites, so the sink has to use the bytes
    // before it returns.
    sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return total;
}

bool name_less(const std::string& a, const std::string& b) { return a < b; }  // bytes, prefix first

// One file bound for the archive, with what the hashing pass saw of it.
struct Planned {
  // The name inside the zip, such as "meetings/<id>/audio.m4a", whereas source is the path on
  // disk. Sorting for the checksum goes by this name.
  std::string name;
  fsys::path source;
  bool audio = false;
  // The size and CRC stay 0 until the hashing pass in create_backup fills them in.
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// The three link kinds tell what the link leads to. Other takes in sockets, pipes and devices, and
// also an entry whose own status cannot be read; both walks below pass over it.
enum class Kind { Directory, File, FileLink, BrokenLink, DirectoryLink, Other };

// Directories are told apart without following links, so no walk leaves the tree or loops.
Kind kind_of(const fsys::directory_entry& entry) {
  std::error_code ec;
  const auto own = entry.symlink_status(ec);
  if (ec) return Kind::Other;
  if (fsys::is_symlink(own)) {
    const auto target = fsys::status(entry.path(), ec);
    // A loop of links or a target that may not be examined gives an error here, and is treated
    // like a missing target.
    if (ec || !fsys::exists(target)) return Kind::BrokenLink;
    if (fsys::is_directory(target)) return Kind::DirectoryLink;
    return fsys::is_regular_file(target) ? Kind::FileLink : Kind::Other;
  }
  if (fsys::is_directory(own)) return Kind::Directory;
  if (fsys::is_regular_file(own)) return Kind::File;
  return Kind::Other;
}

// The one link a meeting folder holds by design: its audio file (`audio.<ext>` at the top of the
// folder) may be a link to the imported recording, whose bytes the backup keeps. Any other link
// could lead anywhere outside the library and is not followed.
bool followed_link(const fsys::path& path, bool top) { return top && is_audio_file(path.filename().string()); }

// Appends the files below the folder, building each name from the prefix: with prefix
// "meetings/m1", the file notes/a.txt becomes "meetings/m1/notes/a.txt". Entries come in whatever
// order the file system lists them, so the caller must sort before hashing. A link that is not
// followed is logged and left out, without failing the backup.
void plan_dir(const fsys::path& folder, const std::string& prefix, bool include_audio, std::vector<Planned>& plan,
              bool top = true) {
  std::error_code ec;
  fsys::directory_iterator it(folder, ec), end;
  if (ec) return;  // a folder that cannot be listed adds nothing
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    // Names go into the archive as their bytes, so nothing is renamed or collides.
    const std::string name = prefix + "/" + entry.path().filename().string();
    switch (kind_of(entry)) {
      case Kind::Directory:
        // Passing false for top means that an audio link deeper down is not followed, while a
        // plain audio file there is still taken.
        plan_dir(entry.path(), name, include_audio, plan, false);
        break;
      case Kind::BrokenLink:
        logging::warn(kBackupTarget, fmt::format("audio symlink broken, skipping: {}", entry.path().string()));
        break;
      case Kind::DirectoryLink:
        logging::warn(kBackupTarget, "backup: link to a folder not followed", {{"path", entry.path().string()}});
        break;
      case Kind::FileLink:
        if (!followed_link(entry.path(), top)) {
          logging::warn(kBackupTarget, "backup: link to a file not followed", {{"path", entry.path().string()}});
          break;
        }
        // An accepted link is planned under its own name, and opening it as the source reads the
        // recording it leads to.
        [[fallthrough]];
      case Kind::File: {
        const bool audio = is_audio_file(entry.path().filename().string());
        // Audio is dropped while planning, so the checksum, the totals and the archive all leave
        // it out alike.
        if (audio && !include_audio) break;
        plan.push_back({name, entry.path(), audio});
        break;
      }
      case Kind::Other:
        break;
    }
  }
}

// Walks with the same link rule as plan_dir, so the estimate covers the files a backup with audio
// would take; change the two together. It adds to the caller's totals without resetting them,
// which lets one pair of counters run over many meetings.
void sum_sizes(const fsys::path& folder, std::uint64_t& audio, std::uint64_t& other, bool top = true) {
  std::error_code ec;
  fsys::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    const Kind kind = kind_of(entry);
    if (kind == Kind::Directory) {
      sum_sizes(entry.path(), audio, other, false);
    } else if (kind == Kind::File || (kind == Kind::FileLink && followed_link(entry.path(), top))) {
      std::error_code sec;
      // For an audio link this is the size of the recording, since file_size follows links. A file
      // that cannot be measured adds nothing and the walk goes on.
      const auto size = fsys::file_size(entry.path(), sec);
      if (sec) continue;
      (is_audio_file(entry.path().filename().string()) ? audio : other) += size;
    }
  }
}

// Follows links, and takes an error as no; is_dir does the same.
bool is_regular(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_regular_file(p, ec);
}
bool is_dir(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_directory(p, ec);
}
// Looks at the name itself, so a broken link counts as present: the name is taken all the same.
bool exists_no_follow(const fsys::path& p) {
  std::error_code ec;
  return fsys::exists(fsys::symlink_status(p, ec));
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Compares two files byte for byte (a copy read back before its source is deleted).
std::expected<void, std::string> same_content(const fsys::path& a, const fsys::path& b) {
  // Each file is streamed into its own hash, so neither is held in memory. Equality is judged by
  // length and SHA-256.
  Sha256 ha, hb;
  auto ra = stream_file(a, [&](std::string_view c) { ha.update(c); });
  if (!ra) return std::unexpected(ra.error());
  auto rb = stream_file(b, [&](std::string_view c) { hb.update(c); });
  if (!rb) return std::unexpected(rb.error());
  auto da = ha.hex(), db = hb.hex();
  // The order matters: both digests are known to exist before the last test reads them.
  if (*ra != *rb || !da || !db || *da != *db)
    return std::unexpected(fmt::format("copy of {} does not match its source", a.string()));
  return {};
}

// Walks the source and looks for its counterpart at the same relative place, so a file or link
// missing from the copy is an error. Extra items in the copy are not looked for; move_path makes
// sure that the destination does not exist before it copies.
std::expected<void, std::string> verify_copy(const fsys::path& from, const fsys::path& to) {
  std::error_code ec;
  const auto st = fsys::symlink_status(from, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", from.string(), ec.message()));
  if (fsys::is_symlink(st)) {
    // Only the target text of the two links is compared. What they point to is not opened.
    if (fsys::read_symlink(from, ec) != fsys::read_symlink(to, ec) || ec)
      return std::unexpected(fmt::format("copy of link {} does not match", from.string()));
    return {};
  }
  if (fsys::is_directory(st)) {
    fsys::directory_iterator it(from, ec), end;
    if (ec) return std::unexpected(fmt::format("list {}: {}", from.string(), ec.message()));
    for (; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(fmt::format("list {}: {}", from.string(), ec.message()));
      if (auto r = verify_copy(it->path(), to / it->path().filename()); !r) return r;
    }
    return {};
  }
  if (fsys::is_regular_file(st)) return same_content(from, to);
  return {};  // sockets and pipes are not copied
}

}  // namespace

fsys::path backups_dir() { return audit::data_root() / "backups"; }
fsys::path safety_copies_dir() { return audit::data_root() / "safety-copies"; }

std::string file_stamp_from_unix(std::int64_t seconds) {
  std::string s = meetings::iso8601_from_unix(seconds);  // YYYY-MM-DDTHH:MM:SSZ
  // The first 10 characters are the day, so only the time changes: "T12:30:05Z" becomes
  // "T12-30-05Z". Colons are not allowed in file names on some systems.
  std::replace(s.begin() + 10, s.end(), ':', '-');
  return s;
}
std::string file_stamp() { return file_stamp_from_unix(now_seconds()); }

std::string serialize_manifest_meeting(const ManifestMeeting& meeting) { return json::to_pretty(meeting); }

void sum_folder_sizes(const fsys::path& folder, std::uint64_t& audio, std::uint64_t& other) {
  sum_sizes(folder, audio, other);
}

// Reads the sources first to hash them and then packs them, so a file may change in between; the
// read-back at the end catches that. The final name appears only after the archive has passed this
// check.
std::expected<BackupResult, std::string> create_backup(bool include_audio) {
  const audit::BackupSources sources = audit::backup_manifest();
  const auto dirs = meetings::list_meeting_dirs();
  const fsys::path dir = backups_dir();
  std::error_code ec;
  if (auto made = fs::create_private_dirs(dir); !made) return std::unexpected(made.error());

  const std::string stamp = file_stamp();
  const std::string created_at = meetings::iso8601_from_unix(now_seconds());
  const fsys::path final_path = dir / fmt::format("backup-{}.zip", stamp);
  // Named as every writer names its temporary file, so the start-up sweep knows it when a run is cut off.
  const fsys::path tmp_path = fs::temp_path_for(final_path);

  std::vector<Planned> plan;
  std::vector<ManifestMeeting> listed;
  for (const auto& m : dirs) {
    if (!meetings::check_meeting_id(m.id)) continue;  // the listing gives plain names; never build others
    // A meeting whose metadata cannot be read still gets a row, as "Unknown" with duration 0, and
    // its files are backed up like the others.
    ManifestMeeting row{m.id, "Unknown", 0};
    if (auto meta = meetings::read_meta(m.path)) {
      row.title = meta->title;
      row.duration_seconds = meta->duration_seconds;
    }
    listed.push_back(std::move(row));
    plan_dir(m.path, "meetings/" + m.id, include_audio, plan);
  }
  // A missing audit log or user.json is no error: the entry is left out, and the manifest then
  // says 0 lines or no user.json.
  const bool has_audit = is_regular(sources.audit_log);
  if (has_audit) plan.push_back({"logs/audit.log", sources.audit_log, false});
  const bool has_user_json = is_regular(sources.user_json);
  if (has_user_json) plan.push_back({"user.json", sources.user_json, false});

  // First pass: the checksum over the contents in name order, with each file's size and CRC so
  // that the written archive can be checked against it.
  std::vector<std::size_t> order(plan.size());
  // Positions are sorted instead of the plan itself: names "z", "a" give the order 1, 0. The
  // archive is packed in plan order, which does no harm because restore_backup sorts by name
  // before it hashes.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return name_less(plan[a].name, plan[b].name); });
  Sha256 sum;
  std::uint64_t total = 0, audio_bytes = 0, audit_lines = 0;
  for (std::size_t i : order) {
    Planned& p = plan[i];
    // With a null buffer crc32 returns its starting value. Each chunk then carries on from the
    // last result, which gives the CRC of the whole file.
    uLong crc = crc32(0L, Z_NULL, 0);
    const bool audit = has_audit && p.source == sources.audit_log && p.name == "logs/audit.log";
    auto read = stream_file(p.source, [&](std::string_view chunk) {
      sum.update(chunk);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
      if (audit) audit_lines += count_audit_log_lines(chunk);
    });
    // A file that cannot be read ends the backup instead of being skipped. No temporary file
    // exists yet, so there is nothing to remove.
    if (!read) return std::unexpected(read.error());
    p.size = *read;
    p.crc = static_cast<std::uint32_t>(crc);
    total += p.size;
    if (p.audio) audio_bytes += p.size;
  }
  auto checksum = sum.hex();
  if (!checksum) return std::unexpected(checksum.error());

  // Filled by hand because make_manifest wants every file's content in memory, which the streaming
  // above avoids.
  BackupManifest manifest;
  manifest.format_version = FORMAT_VERSION;
  manifest.created_at = created_at;
  manifest.source_app_version = SOURCE_APP_VERSION;
  manifest.platform = PLATFORM;
  manifest.meeting_count = static_cast<std::uint32_t>(listed.size());
  // Counts every packed file but not the manifest. restore_backup refuses an archive whose entries
  // declare more than this, so the two must count the same things.
  manifest.total_bytes = total;
  manifest.meetings = std::move(listed);
  manifest.audit_log_lines = audit_lines;
  manifest.user_json_present = has_user_json;
  manifest.checksum_sha256 = *checksum;
  manifest.audio_bytes = audio_bytes;
  manifest.audio_files_included = audio_bytes != 0;

  // For failures from here on, when the temporary zip may exist. Removing it is best effort, and
  // the first error is the one reported.
  auto fail = [&](std::string e) -> std::expected<BackupResult, std::string> {
    fsys::remove(tmp_path, ec);
    return std::unexpected(std::move(e));
  };
  {
    // The block ends the archive handle's life before the file is given its mode and opened again
    // for checking.
    auto archive = zip_io::create(tmp_path);
    if (!archive) return fail(fmt::format("create {}: {}", tmp_path.string(), archive.error()));
    for (const auto& p : plan)
      if (auto r = zip_io::add_file(archive->get(), p.name, p.source, zip_io::Method::Deflate, kDeflateLevel); !r)
        return fail(fmt::format("add {}: {}", p.name, r.error()));
    const std::string text = write_manifest(manifest);
    if (auto r = zip_io::add_bytes(archive->get(), MANIFEST_ENTRY, text, zip_io::Method::Deflate, kDeflateLevel); !r)
      return fail(fmt::format("MANIFEST.json serialize failed: {}", r.error()));
    // libzip puts off writing the file until the archive is closed, so a full disk or an
    // unreadable source may first show here.
    if (auto r = zip_io::commit(*archive); !r) return fail(fmt::format("zip finish failed: {}", r.error()));
  }
  // A backup holds every meeting and the settings: only the user may read it.
  if (::chmod(tmp_path.c_str(), fs::kPrivateFileMode) != 0) return fail(fmt::format("chmod {}: {}", tmp_path.string(), os_error(errno)));
  // Read the archive back: every entry present with the size and CRC that were hashed.
  {
    auto check = zip_io::open_read(tmp_path, "backup unreadable after writing");
    if (!check) return fail(check.error());
    for (const auto& p : plan) {
      zip_stat_t st;
      zip_stat_init(&st);
      // The raw flag compares names byte for byte, so a file name that is not valid UTF-8 is found
      // as it was packed.
      if (zip_stat(check->get(), p.name.c_str(), ZIP_FL_ENC_RAW, &st) != 0)
        return fail(fmt::format("backup lost entry {}: {}", p.name, zip_io::last_error(check->get())));
      // The size and CRC are those of the uncompressed data that was packed. If they differ from
      // the first pass, the checksum in the manifest no longer describes the archive and a restore
      // would refuse it.
      if (st.size != p.size || st.crc != p.crc)
        return fail(fmt::format("file changed while it was backed up: {}", p.source.string()));
    }
  }
  // Synced before the rename, so the final name does not come to stand for data that has yet to
  // reach the disk. The folder is synced after it, and a failure there is ignored because the
  // backup is already complete.
  if (auto r = zip_io::sync_path(tmp_path, false); !r) return fail(fmt::format("flush writer failed: {}", r.error()));
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0)
    return fail(fmt::format("rename {}: {}", final_path.string(), os_error(errno)));
  (void)zip_io::sync_path(dir, true);

  return BackupResult{zip_io::lossy_utf8(final_path.string()), manifest.created_at, manifest.meeting_count,
                      manifest.total_bytes, manifest.format_version, manifest.audio_files_included,
                      manifest.audio_bytes};
}

// Adds up sizes before compression and leaves out the manifest, so the finished zip will differ.
// One walk gives the total and both parts, which covers a backup with audio and one without.
std::expected<BackupSizeEstimate, std::string> estimate_backup_size() {
  const audit::BackupSources sources = audit::backup_manifest();
  const auto dirs = meetings::list_meeting_dirs();
  std::uint64_t audio = 0, other = 0;
  for (const auto& m : dirs) sum_folder_sizes(m.path, audio, other);
  for (const auto& p : {sources.audit_log, sources.user_json}) {
    if (!is_regular(p)) continue;
    std::error_code ec;
    const auto size = fsys::file_size(p, ec);
    if (!ec) other += size;
  }
  return BackupSizeEstimate{other + audio, other, audio, static_cast<std::uint32_t>(dirs.size())};
}

// Reads the manifest alone. The summary is what the manifest claims; the other entries and the
// checksum are not looked at.
std::expected<BackupManifestSummary, std::string> parse_backup_manifest(const fsys::path& zip_path) {
  // The match is exact, so a name ending in ".ZIP" is refused too.
  if (zip_path.extension() != ".zip")
    return std::unexpected(fmt::format("parse_backup_manifest expects a .zip file; got: {}", zip_path.string()));
  auto archive = zip_io::open_read(zip_path, "not a valid ZIP archive");
  if (!archive) return std::unexpected(archive.error());
  // The view is copied into a string because libzip wants a NUL at the end, which a string_view
  // does not promise. The temporary lives until the call returns.
  const zip_int64_t idx = zip_name_locate(archive->get(), std::string(MANIFEST_ENTRY).c_str(), ZIP_FL_ENC_RAW);
  if (idx < 0)
    return std::unexpected(fmt::format("ZIP does not contain {} at root: {}", MANIFEST_ENTRY, zip_path.string()));
  auto bytes = zip_io::read_entry_whole(archive->get(), static_cast<zip_uint64_t>(idx));
  if (!bytes) return std::unexpected(fmt::format("MANIFEST.json parse error: {}", bytes.error()));
  auto m = read_manifest(*bytes);
  if (!m) return std::unexpected(fmt::format("MANIFEST.json parse error: {}", m.error().text()));
  BackupManifestSummary s{m->created_at, m->meeting_count, m->total_bytes, m->format_version, {},
                          m->source_app_version, m->audio_files_included, m->audio_bytes};
  for (const auto& row : m->meetings) s.meeting_titles.push_back(row.title);
  return s;
}

// Copies a file, a link or a whole tree, and stops at the first failure. What was copied by then
// stays behind, so the caller has to clean up, as move_path does. Sockets and pipes are passed
// over without an error.
std::expected<void, std::string> copy_dir_recursive(const fsys::path& from, const fsys::path& to) {
  std::error_code ec;
  const auto st = fsys::symlink_status(from, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", from.string(), ec.message()));
  if (fsys::is_symlink(st)) {
    fsys::copy_symlink(from, to, ec);  // a link stays a link: nothing outside the tree is copied
  } else if (fsys::is_directory(st)) {
    fsys::create_directories(to, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", to.string(), ec.message()));
    fsys::directory_iterator it(from, ec), end;
    if (ec) return std::unexpected(fmt::format("list {}: {}", from.string(), ec.message()));
    for (; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(fmt::format("list {}: {}", from.string(), ec.message()));
      if (auto r = copy_dir_recursive(it->path(), to / it->path().filename()); !r) return r;
    }
  } else if (fsys::is_regular_file(st)) {
    fsys::copy_file(from, to, fsys::copy_options::overwrite_existing, ec);
  }
  // Catches a failed link or file copy, and also a listing that broke off: a failing increment
  // turns the iterator into the end, so the loop stops with ec set.
  if (ec) return std::unexpected(fmt::format("copy {}: {}", from.string(), ec.message()));
  return {};
}

// Within one file system this is a single rename. Otherwise it becomes a copy that is checked
// before the source goes, so a failed copy or check leaves the source whole.
std::expected<void, std::string> move_path(const fsys::path& from, const fsys::path& to) {
  std::error_code ec;
  // A bare file name has no parent, and there is then no folder to create.
  if (to.has_parent_path()) fsys::create_directories(to.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", to.parent_path().string(), ec.message()));
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // EXDEV is how rename says the two paths are on different file systems. Other errors, such as a
  // non-empty folder standing at the destination, are reported and not worked around by copying.
  if (errno != EXDEV) return std::unexpected(fmt::format("move {} to {}: {}", from.string(), to.string(), os_error(errno)));
  // Another file system: copy, read the copy back, and only then delete the source.
  if (exists_no_follow(to)) return std::unexpected(fmt::format("move {} to {}: {}", from.string(), to.string(), os_error(EEXIST)));
  // May delete the whole destination because it was just found not to exist, so all it holds comes
  // from this copy.
  auto undo = [&](std::string e) -> std::expected<void, std::string> {
    std::error_code rec;
    fsys::remove_all(to, rec);
    return std::unexpected(std::move(e));
  };
  if (auto r = copy_dir_recursive(from, to); !r) return undo(r.error());
  if (auto r = verify_copy(from, to); !r) return undo(r.error());
  // No undo here: the source may be partly gone by the time this fails, so the checked copy has to
  // stay.
  fsys::remove_all(from, ec);
  if (ec) return std::unexpected(fmt::format("copied {} to {} but could not remove the source: {}", from.string(),
                                             to.string(), ec.message()));
  return {};
}

namespace {

// Where an archive entry goes in the staging folder, or why it is refused. Only the names a
// backup writes are accepted: meetings/<id>/<path>, logs/<path> and user.json.
std::expected<fsys::path, std::string> staged_place(std::string_view name) {
  if (name == "user.json") return fsys::path("user.json");
  // The system takes paths as C strings, so a name like "logs/a", NUL, "b" would be cut short and
  // written as "logs/a".
  if (name.find('\0') != std::string_view::npos) return std::unexpected(std::string("holds a NUL byte"));
  if (name.starts_with("meetings/")) {
    // 9 is the length of "meetings/". For "meetings/m1/notes/a.txt" the rest is "m1/notes/a.txt":
    // "m1" must pass as a meeting id and "notes/a.txt" as a relative path.
    std::string_view rest = name.substr(9);
    const auto slash = rest.find('/');
    // An entry named just "meetings/m1" would put a file where a meeting's folder belongs.
    if (slash == std::string_view::npos) return std::unexpected(std::string("is not inside a meeting folder"));
    const std::string_view id = rest.substr(0, slash);
    if (auto ok = meetings::check_meeting_id(id); !ok) return std::unexpected(ok.error());
    if (auto ok = fs::check_relative_path(rest.substr(slash + 1)); !ok) return std::unexpected(ok.error());
    return fsys::path("meetings") / std::string(rest);
  }
  if (name.starts_with("logs/")) {
    if (auto ok = fs::check_relative_path(name.substr(5)); !ok) return std::unexpected(ok.error());
    return fsys::path("logs") / std::string(name.substr(5));
  }
  return std::unexpected(std::string("is not a name a backup writes"));
}

// A folder name under safety-copies that is not taken yet.
fsys::path unused_safety_copy(const std::string& stamp) {
  const fsys::path base = safety_copies_dir() / ("restored-on-" + stamp);
  if (!exists_no_follow(base)) return base;
  // Restores within the same second share a stamp; the second one gets "-2", the next "-3".
  for (int n = 2;; ++n) {
    fsys::path p = base;
    p += fmt::format("-{}", n);
    if (!exists_no_follow(p)) return p;
  }
}

// One live location and its places in the safety copy and the staging folder.
struct Slot {
  fsys::path live;
  fsys::path safety;
  fsys::path staged;
  // Decides whether live_present looks for a folder or a regular file.
  bool is_folder = true;
  // These two flags record the steps of the swap that are done. undo_swap goes by them, so each is
  // set only after its move has succeeded.
  bool moved_aside = false;
  bool placed = false;
};

bool live_present(const Slot& s) { return s.is_folder ? is_dir(s.live) : is_regular(s.live); }

// Undoes a partial swap: restored data leaves the live places, then the set-aside data goes
// back. Returns the failures, empty when everything is back as it was.
std::vector<std::string> undo_swap(std::vector<Slot>& slots) {
  std::vector<std::string> failures;
  // Within a slot the restored data has to go first, to free the live name for the data coming
  // back. A failure is noted and the other slots are still tried, so as much as possible returns
  // to its place.
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    if (it->placed) {
      // The restored copy came from the archive, which is still there: it can go.
      std::error_code ec;
      fsys::remove_all(it->live, ec);
      if (ec) failures.push_back(fmt::format("remove restored {}: {}", it->live.string(), ec.message()));
      else it->placed = false;
    }
    if (it->moved_aside && exists_no_follow(it->safety)) {
      if (auto r = move_path(it->safety, it->live); !r) failures.push_back(r.error());
      else it->moved_aside = false;
    }
  }
  return failures;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

// Works in four stages: judge the entries, extract them to staging, verify them, swap. Up to the
// swap an error leaves the live places as they were; from then on undo_swap has to bring them
// back.
std::expected<RestoreResult, std::string> restore_backup(const fsys::path& zip_path) {
  const audit::BackupSources sources = audit::backup_manifest();
  auto opened = zip_io::open_read(zip_path, "not a valid ZIP");
  if (!opened) return std::unexpected(opened.error());
  // Borrowed from opened, which must stay alive for as long as entries are read.
  zip_t* za = opened->get();

  const zip_int64_t midx = zip_name_locate(za, std::string(MANIFEST_ENTRY).c_str(), ZIP_FL_ENC_RAW);
  if (midx < 0) return std::unexpected(fmt::format("ZIP missing {}", MANIFEST_ENTRY));
  // The manifest is what sets the limits for the other entries, so it needs a fixed limit of its
  // own.
  auto mbytes = zip_io::read_entry_whole(za, static_cast<zip_uint64_t>(midx), zip_io::kManifestMaxBytes);
  if (!mbytes) return std::unexpected(fmt::format("MANIFEST.json parse: {}", mbytes.error()));
  auto manifest = read_manifest(*mbytes);
  if (!manifest) return std::unexpected(fmt::format("MANIFEST.json parse: {}", manifest.error().text()));

  // Every entry is judged before anything is written.
  struct Item {
    // The position in the zip, kept because the items are sorted by name later and still have to
    // be read by index.
    zip_uint64_t index;
    std::string name;
    fsys::path place;
    std::uint64_t declared = 0;
  };
  // Failures before the swap read as the restore's own failures do: nothing live was touched.
  auto refused = [](std::string e) { return std::unexpected(fmt::format("extract failed — rolled back to pre-restore state: {}", e)); };
  std::uint64_t declared_total = 0;
  std::vector<Item> items;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    auto name = zip_io::entry_name(za, idx);
    if (!name) return refused(fmt::format("zip entry {}: {}", i, name.error()));
    // The manifest counts neither in its own total nor in the checksum, so it must stay out of
    // both here.
    if (*name == MANIFEST_ENTRY) continue;
    // A link placed in staging could lead later entries, or later readers, out of the folder.
    if (zip_io::is_link(za, idx))
      return refused(fmt::format("backup entry refused: {} is a link", zip_io::lossy_utf8(*name)));
    auto place = staged_place(*name);
    if (!place)
      return refused(fmt::format("backup entry refused: {} ({})", zip_io::lossy_utf8(*name), place.error()));
    const auto declared = zip_io::declared_size(za, idx);
    if (!declared) return refused(fmt::format("zip entry {}: no size", zip_io::lossy_utf8(*name)));
    declared_total += *declared;
    items.push_back({idx, std::move(*name), std::move(*place), *declared});
  }
  // What the entries declare must agree with the manifest, and fit on the disk, before a byte is
  // written: a small archive must not be able to fill the disk.
  if (declared_total > manifest->total_bytes)
    return refused(fmt::format("the entries declare {} bytes, the manifest {}", declared_total, manifest->total_bytes));
  const fsys::path copies = safety_copies_dir();
  if (auto made = fs::create_private_dirs(copies); !made) return refused(made.error());
  // If the free space cannot be found out, the restore goes on, and a full disk then shows as a
  // failed extraction.
  if (struct statvfs vfs {}; ::statvfs(copies.c_str(), &vfs) == 0) {
    // f_bavail counts the blocks an ordinary user may still fill, in units of f_frsize: 1000
    // blocks of 4096 bytes are 4,096,000 bytes. The cast makes the product 64 bits wide.
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (declared_total > available)
      return refused(fmt::format("not enough free space: the backup needs {} bytes, {} are available", declared_total, available));
  }
  // Must match the order create_backup hashed in, or a sound archive would fail its checksum. The
  // entries in the zip may stand in another order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return name_less(a.name, b.name); });

  std::error_code ec;
  const fsys::path safety = unused_safety_copy(file_stamp());
  const fsys::path staging = safety / "staged";
  // Only for use before the first live place is moved aside. After that the safety folder holds
  // the user's data, and removing it would destroy that data.
  auto discard_staging = [&](std::string e) -> std::expected<RestoreResult, std::string> {
    std::error_code rec;
    fsys::remove_all(safety, rec);  // holds nothing but the staged copy yet
    return std::unexpected(std::move(e));
  };
  // refused gives a value of another type, so error() takes out its text, with the common prefix,
  // and discard_staging wraps it again.
  if (auto made = fs::create_private_dirs(staging); !made) return discard_staging(refused(made.error()).error());

  // Extract in name order, hashing as we go: the checksum is over exactly what was extracted.
  // No entry may pass its own declared size, nor all of them together the manifest's total.
  Sha256 sum;
  std::uint64_t extracted = 0;
  for (const auto& item : items) {
    const fsys::path target = staging / item.place;
    fsys::create_directories(target.parent_path(), ec);
    if (ec) return discard_staging(refused(fmt::format("create {}: {}", target.parent_path().string(), ec.message())).error());
    // Staging is new, so a target that already exists comes from an earlier entry with the same
    // place. Writing it again would lose content that has already been hashed.
    if (exists_no_follow(target))
      return discard_staging(refused(fmt::format("entry {} appears twice", zip_io::lossy_utf8(item.name))).error());
    // Counts declared sizes, not the bytes that came out. With a manifest total of 110 and entries
    // declaring 60 and 50, the limits are min(60, 110) = 60 and then min(50, 110 - 60) = 50.
    const std::uint64_t limit = std::min(item.declared, manifest->total_bytes - extracted);
    if (auto r = zip_io::extract_to_file(za, item.index, target, [&](std::string_view c) { sum.update(c); }, limit); !r)
      return discard_staging(refused(fmt::format("{}: {}", zip_io::lossy_utf8(item.name), r.error())).error());
    extracted += item.declared;
    // The settings and the logs are the app's own: only the user may read them.
    if (item.place == "user.json" || *item.place.begin() == "logs") ::chmod(target.c_str(), fs::kPrivateFileMode);
  }
  auto computed = sum.hex();
  if (!computed) return discard_staging(refused(computed.error()).error());
  // Tested before the audit log is read and before any live place is touched, so a damaged archive
  // costs no more than the staging folder.
  if (!checksum_matches(*manifest, *computed))
    return discard_staging(
        fmt::format("backup checksum mismatch — expected {} got {}", manifest->checksum_sha256, *computed));

  const fsys::path staged_audit = staging / "logs" / "audit.log";
  // A backup made without an audit log has none to verify, and that is accepted.
  if (is_regular(staged_audit))
    if (auto r = audit::verify_file(staged_audit); !r)
      return discard_staging(fmt::format("backup audit log failed verification — rolled back: {}", r.error()));

  // The swap, one checked step at a time.
  std::vector<Slot> slots{
      {sources.meeting_root, safety / "meetings", staging / "meetings", true},
      {sources.audit_log.parent_path(), safety / "logs", staging / "logs", true},
      {sources.user_json, safety / "user.json", staging / "user.json", false},
  };
  // Unlike discard_staging this leaves the safety folder itself alone, since live data has been
  // moving through it.
  auto drop_staging = [&] {
    std::error_code rec;
    fsys::remove_all(staging, rec);
  };
  // All live places are set aside before any staged data goes in. A place that is empty is
  // skipped, and its flag stays false so that undo_swap does not look for it.
  for (auto& s : slots) {
    if (!live_present(s)) continue;
    if (auto r = move_path(s.live, s.safety); !r) {
      const auto failures = undo_swap(slots);
      // Staging is dropped only after a complete undo. Otherwise the folders are left standing and
      // the message names where the data set aside can be found.
      if (failures.empty()) {
        drop_staging();
        return std::unexpected(fmt::format("safety-copy move failed (live data unchanged): {}", r.error()));
      }
      return std::unexpected(fmt::format("safety-copy move failed: {}; undoing it failed too ({}): the data set aside is in {}",
                                         r.error(), join(failures), safety.string()));
    }
    s.moved_aside = true;
  }
  for (auto& s : slots) {
    // A part the backup does not hold is skipped, but its live version has already been set aside:
    // restoring a backup without user.json leaves no live user.json, and the old one stays in the
    // safety copy.
    if (!exists_no_follow(s.staged)) continue;
    if (auto r = move_path(s.staged, s.live); !r) {
      const auto failures = undo_swap(slots);
      if (failures.empty()) {
        drop_staging();
        return std::unexpected(fmt::format("extract failed — rolled back to pre-restore state: {}", r.error()));
      }
      // Staging is kept on this path, so that neither the previous data nor what is left of the
      // restored data is lost to the clean-up.
      return std::unexpected(fmt::format(
          "restore failed: {}; the rollback did not complete ({}): your previous data is in {}, the restored data in {}",
          r.error(), join(failures), safety.string(), staging.string()));
    }
    s.placed = true;
  }
  // The swap is complete, so failing to remove the folder does not turn the restore into an error.
  fsys::remove_all(staging, ec);  // empty by now
  (void)zip_io::sync_path(sources.meeting_root.parent_path(), true);

  // Counts the meeting folders now in the live place instead of repeating the manifest's number.
  return RestoreResult{static_cast<std::uint32_t>(meetings::list_meeting_dirs().size()),
                       zip_io::lossy_utf8(safety.string()), true};
}

}  // namespace storage::backup
