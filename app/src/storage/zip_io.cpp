/*
 * Wraps libzip handles so that each archive is either committed or discarded, and reports failures
 * as text. For writing, create() ties an archive to a private file through a callback-driven
 * source, the adders all end in add_source(), and commit() makes libzip pull every source and push
 * the result through that callback. For reading, open_read() gives a handle whose entries all pass
 * through read_entry(); reading into memory and extracting to disk differ only in the sink they
 * supply. Added sources are read at commit, so whatever they refer to has to last until then.
 */
#include "storage/zip_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "proc/proc.h"
#include "text/text.h"

namespace storage::zip_io {
namespace {

// 1980-01-01 00:00:00, the earliest date the format holds: day 1, month 1, year 0 (of 1980).
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
constexpr std::size_t kChunk = 64 * 1024;

// Turns a bare libzip code into text when no archive exists to ask. The text belongs to the
// temporary error object, so it is copied into a string before zip_error_fini() releases it.
std::string code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string out = zip_error_strerror(&e);
  zip_error_fini(&e);
  return out;
}

// The shared end of every adder. It takes over `src` in all cases and accepts null, so callers can
// pass a libzip constructor's result unchecked; the reason is then read from the archive.
// ZIP_FL_OVERWRITE means a name that is already present has its entry replaced, not duplicated. An
// empty `compression` leaves libzip's own choice of method.
std::expected<zip_int64_t, std::string> add_source(zip_t* archive, std::string_view name, zip_source_t* src,
                                                   std::optional<std::pair<Method, int>> compression) {
  if (src == nullptr) return std::unexpected(last_error(archive));
  const std::string n(name);
  // Names are kept as given; the archive marks them UTF-8 when they are.
  const zip_int64_t idx = zip_file_add(archive, n.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS);
  // zip_file_add() takes ownership of the source only when it succeeds, so it is freed here on
  // failure. The later error returns must not free it: by then the archive owns it, and the entry
  // stays added.
  if (idx < 0) {
    zip_source_free(src);
    return std::unexpected(last_error(archive));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (compression) {
    const zip_int32_t method = compression->first == Method::Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    const auto level = static_cast<zip_uint32_t>(compression->first == Method::Store ? 0 : compression->second);
    if (zip_set_file_compression(archive, i, method, level) != 0) return std::unexpected(last_error(archive));
  }
  // Without this the entry would carry a time taken from its source or from the clock, so the same
  // content would give differing archives.
  if (zip_file_set_dostime(archive, i, kDosTime, kDosDate, 0) != 0) return std::unexpected(last_error(archive));
  return idx;
}

}  // namespace

void ArchiveCloser::operator()(zip_t* z) const noexcept {
  if (z) zip_discard(z);
}

// The text belongs to the archive, so it has to be fetched before the handle is closed or
// discarded.
std::string last_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

std::expected<Archive, std::string> open_read(const std::filesystem::path& path, std::string_view not_zip_prefix) {
  proc::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // Opening a folder read-only succeeds, so it gets this far and is reported as "not a zip" with
  // the caller's prefix, without libzip being asked.
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: {}", not_zip_prefix, code_text(ZIP_ER_NOZIP)));
  int err = 0;
  // ZIP_CHECKCONS adds consistency checks on the archive's structure, and failing them also gives
  // the prefixed error. On failure the descriptor is still ours and `fd` closes it; on success it
  // must be released or it would be closed twice.
  zip_t* z = zip_fdopen(fd.get(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (z == nullptr) return std::unexpected(fmt::format("{}: {}", not_zip_prefix, code_text(err)));
  fd.release();  // the archive owns it now
  return Archive(z);
}

namespace {

// The file an archive is written to, as a libzip source. libzip's own file source writes the
// archive to a second temporary file of its own naming ("<path>.XXXXXX", with the mode of a new
// file) and renames it over the path; a process killed meanwhile leaves that file, which no sweep
// knows. This one writes into the file the caller named, created private, and nowhere else.
struct FileTarget {
  // The kernel offset of this descriptor is the write position. It stays -1 until create() hands
  // the file over, which is why ZIP_SOURCE_FREE tests it.
  int fd = -1;
  std::filesystem::path path;
  // The read position, kept apart from the write position: reads use pread(), which leaves the
  // kernel offset alone, so libzip can move one without disturbing the other.
  zip_uint64_t read_at = 0;
  // The latest failure, kept here because the callback can only return -1; libzip collects it with
  // ZIP_SOURCE_ERROR.
  zip_error_t error;
};

zip_int64_t fail_with(FileTarget& t, int zip_code, int sys) {
  zip_error_set(&t.error, zip_code, sys);
  return -1;
}

// Asks the system each time, since the size changes as the archive is written.
zip_int64_t file_size(FileTarget& t) {
  struct stat st {};
  if (::fstat(t.fd, &st) != 0) return fail_with(t, ZIP_ER_READ, errno);
  return static_cast<zip_int64_t>(st.st_size);
}

// Answers libzip's source commands for one FileTarget. A failing command records its cause in
// `t.error` and returns -1; the others return zero, a byte count, a position or a capability mask,
// as the command requires.
zip_int64_t target_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& t = *static_cast<FileTarget*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      t.read_at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const ssize_t n = ::pread(t.fd, data, len, static_cast<off_t>(t.read_at));
      if (n < 0) return fail_with(t, ZIP_ER_READ, errno);
      t.read_at += static_cast<zip_uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      // The macro checks that `len` has room for the structure and records an error if it does
      // not. Only the size is then marked valid.
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &t.error);
      if (st == nullptr) return -1;
      const zip_int64_t size = file_size(t);
      if (size < 0) return -1;
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(size);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&t.error, data, len);
    // The last command a source receives. It closes the file and deletes the state, so nothing may
    // touch `t` afterwards.
    case ZIP_SOURCE_FREE:
      if (t.fd >= 0) ::close(t.fd);
      zip_error_fini(&t.error);
      delete &t;
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t size = file_size(t);
      if (size < 0) return -1;
      // Resolves the request against the read position and size, and refuses a result outside the
      // file. In a 500-byte file, SEEK_END with -22 gives 478.
      const zip_int64_t at = zip_source_seek_compute_offset(t.read_at, static_cast<zip_uint64_t>(size), data, len, &t.error);
      if (at < 0) return -1;
      t.read_at = static_cast<zip_uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(t.read_at);
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
      // Truncating does not move the offset. Without the seek, the next write would start at the
      // old position and leave a gap of zeros before it. A rollback therefore leaves an empty
      // file, not a missing one.
      if (::ftruncate(t.fd, 0) != 0 || ::lseek(t.fd, 0, SEEK_SET) < 0) return fail_with(t, ZIP_ER_WRITE, errno);
      return 0;
    case ZIP_SOURCE_WRITE: {
      const char* p = static_cast<const char*>(data);
      zip_uint64_t left = len;
      // write() may take fewer bytes than asked: of 65536 it might accept 40000, and the loop then
      // sends the remaining 25536. libzip gets the full length or an error.
      while (left > 0) {
        const ssize_t n = ::write(t.fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_with(t, ZIP_ER_WRITE, errno);
        p += n;
        left -= static_cast<zip_uint64_t>(n);
      }
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &t.error);
      if (args == nullptr) return -1;
      // Finds the starting point, then seeks absolutely, so a negative target is refused before
      // that seek. At offset 1000, SEEK_CUR with -30 gives 970.
      const off_t base = args->whence == SEEK_SET ? 0 : ::lseek(t.fd, 0, args->whence == SEEK_END ? SEEK_END : SEEK_CUR);
      if (base < 0 || base + args->offset < 0) return fail_with(t, ZIP_ER_SEEK, EINVAL);
      if (::lseek(t.fd, base + args->offset, SEEK_SET) < 0) return fail_with(t, ZIP_ER_SEEK, errno);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t at = ::lseek(t.fd, 0, SEEK_CUR);
      if (at < 0) return fail_with(t, ZIP_ER_TELL, errno);
      return at;
    }
    case ZIP_SOURCE_COMMIT_WRITE:
      return 0;  // the callers flush and rename the file themselves
    case ZIP_SOURCE_REMOVE:
      // libzip removes the file instead of writing an archive without entries, so committing an
      // empty archive leaves nothing at the path. A file that is already gone counts as removed.
      if (::unlink(t.path.c_str()) != 0 && errno != ENOENT) return fail_with(t, ZIP_ER_REMOVE, errno);
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    default:
      return fail_with(t, ZIP_ER_OPNOTSUPP, 0);
  }
}

}  // namespace

std::expected<Archive, std::string> create(const std::filesystem::path& path) {
  // Created (or truncated) 0600 from its first byte, never through a symbolic link.
  proc::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, fs::kPrivateFileMode));
  if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
  // The mode given to open() applies only to a file it creates, and the umask can narrow it. This
  // sets it on a file that already existed too.
  if (::fchmod(fd.get(), fs::kPrivateFileMode) != 0) return std::unexpected(std::string(std::strerror(errno)));
  auto* target = new FileTarget;
  target->path = path;
  zip_error_init(&target->error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(target_callback, target, &err);
  // No source exists yet to free the state, so it is deleted by hand; the descriptor is still held
  // by `fd`, which closes it.
  if (src == nullptr) {
    zip_error_fini(&target->error);
    delete target;
    std::string e = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  target->fd = fd.release();  // the source owns it now, and frees itself with it
  zip_t* z = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) {
    // A failed open leaves the source with us. Freeing it runs ZIP_SOURCE_FREE, which closes the
    // descriptor and deletes `target`, so neither is released here.
    zip_source_free(src);
    std::string e = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(std::move(e));
  }
  zip_error_fini(&err);
  return Archive(z);
}

std::expected<void, std::string> commit(Archive& archive) {
  // zip_close() frees the handle only on success. Releasing it first keeps the deleter from
  // freeing it again, and the failure path discards it by hand after copying the error. `archive`
  // is empty afterwards either way.
  zip_t* z = archive.release();
  if (zip_close(z) != 0) {
    std::string e = last_error(z);
    zip_discard(z);
    return std::unexpected(std::move(e));
  }
  return {};
}

std::expected<zip_int64_t, std::string> add_file(zip_t* archive, std::string_view name,
                                                 const std::filesystem::path& source, Method method, int level) {
  // Start 0 with length 0 means the whole file.
  return add_source(archive, name, zip_source_file(archive, source.c_str(), 0, 0), std::pair{method, level});
}

std::expected<zip_int64_t, std::string> add_bytes(zip_t* archive, std::string_view name, std::string_view bytes,
                                                  Method method, int level) {
  // An empty entry needs no buffer (libzip would not free a zero-length one).
  if (bytes.empty()) return add_source(archive, name, zip_source_buffer(archive, nullptr, 0, 0), std::pair{method, level});
  // libzip frees the copy once the archive no longer needs it.
  void* copy = std::malloc(bytes.size());
  if (copy == nullptr) return std::unexpected(std::string("out of memory"));
  std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* src = zip_source_buffer(archive, copy, bytes.size(), 1);
  // The final 1 above gives libzip the buffer, which it releases with free(), hence malloc(). If
  // no source was made, the buffer is still ours.
  if (src == nullptr) std::free(copy);
  return add_source(archive, name, src, std::pair{method, level});
}

std::expected<zip_int64_t, std::string> add_from(zip_t* archive, zip_t* source, zip_uint64_t index,
                                                 std::string_view name) {
  // A whole entry keeps its compressed bytes when the new entry asks for the method it already
  // has; libzip would otherwise deflate a stored entry anew.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(source, index, 0, &st) != 0) return std::unexpected(last_error(source));
  std::optional<std::pair<Method, int>> keep;
  // A field of the stat counts only if its valid bit is set. For any method other than these two
  // `keep` stays empty, and add_source() sets no compression.
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE) keep = std::pair{Method::Store, 0};
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE) keep = std::pair{Method::Deflate, 0};
  return add_source(archive, name, zip_source_zip(archive, source, index, ZIP_FL_COMPRESSED, 0, -1), keep);
}

std::expected<std::string, std::string> entry_name(zip_t* archive, zip_uint64_t index) {
  // The raw flag stops libzip from converting the name to UTF-8.
  const char* n = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (n == nullptr) return std::unexpected(last_error(archive));
  return std::string(n);
}

bool is_link(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t os = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &os, &attr) != 0) return false;
  if (os != ZIP_OPSYS_UNIX) return false;
  // Unix archivers put the file mode in the upper 16 bits. For attributes 0xA1FF0000 the shift
  // gives 0xA1FF, octal 120777, which is a link. Other systems use these bits differently, so they
  // were ruled out above.
  return S_ISLNK(static_cast<mode_t>(attr >> 16));
}

// A checksum mismatch shows only once the data has run out, after the sink has seen every chunk.
// Callers must treat what they received as provisional until this returns a count.
std::expected<std::uint64_t, std::string> read_entry(zip_t* archive, zip_uint64_t index,
                                                     const std::function<bool(std::string_view)>& sink) {
  zip_file_t* f = zip_fopen_index(archive, index, 0);
  if (f == nullptr) return std::unexpected(last_error(archive));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(f, &zip_fclose);
  std::vector<char> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    // Read errors are kept on the entry's handle, not the archive. The text is copied before
    // `file` closes that handle.
    if (n < 0) return std::unexpected(std::string(zip_error_strerror(zip_file_get_error(f))));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(n))))
      return std::unexpected(std::string("stopped"));
  }
  return total;
}

std::expected<std::string, std::string> read_entry_whole(zip_t* archive, zip_uint64_t index, std::size_t max_bytes) {
  auto too_big = [&] {
    auto name = entry_name(archive, index);
    return std::unexpected(fmt::format("{} is larger than {} bytes", lossy_utf8(name ? *name : "entry"), max_bytes));
  };
  // Refuses early, before anything is decompressed. A missing or understated size passes here and
  // is caught by the running count below.
  if (auto declared = declared_size(archive, index); declared && *declared > max_bytes) return too_big();
  std::string out;
  bool over = false;
  auto r = read_entry(archive, index, [&](std::string_view chunk) {
    // The limit itself is allowed. With the default 1048576, sixteen chunks of 65536 fit exactly
    // and one more byte is refused.
    if (out.size() + chunk.size() > max_bytes) {
      over = true;
      return false;
    }
    out.append(chunk);
    return true;
  });
  // Tested before `r`, which would hold only the generic "stopped" in this case.
  if (over) return too_big();
  if (!r) return std::unexpected(r.error());
  return out;
}

std::optional<std::uint64_t> declared_size(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.size);
}

std::expected<void, std::string> extract_to_file(zip_t* archive, zip_uint64_t index,
                                                 const std::filesystem::path& dest,
                                                 const std::function<void(std::string_view)>& observe,
                                                 std::uint64_t max_bytes) {
  const std::filesystem::path tmp = fs::temp_path_for(dest);
  std::uint64_t written = 0;
  proc::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fs::kPrivateFileMode));
  // Returns without unlinking: O_EXCL also fails when the name exists, and that file would not be
  // ours to delete.
  if (fd.get() < 0) return std::unexpected(fmt::format("create {}: {}", tmp.string(), std::strerror(errno)));
  std::string write_error;
  auto read = read_entry(archive, index, [&](std::string_view chunk) {
    written += chunk.size();
    // Counted before the chunk is used, so the one that crosses the limit is neither observed nor
    // written.
    if (written > max_bytes) {
      write_error = "entry is larger than it declares";
      return false;
    }
    // `observe` may have seen part or all of an entry whose extraction then fails, so a hash built
    // from it means something only on success.
    if (observe) observe(chunk);
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = fmt::format("write {}: {}", tmp.string(), std::strerror(errno));
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  });
  // Removes the temporary file on each failure after its creation. The message is built before the
  // call, so unlink() cannot disturb the errno it reports.
  auto fail = [&](std::string e) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // Prefers the sink's own reason to "stopped". A checksum mismatch also ends here, before `dest`
  // has been touched.
  if (!read) return fail(write_error.empty() ? read.error() : write_error);
  // Flushing before the rename keeps a crash from leaving `dest` naming a file whose data never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail(fmt::format("sync {}: {}", tmp.string(), std::strerror(errno)));
  // Some file systems report a write error only at close, so it is checked. Releasing the
  // descriptor first prevents a second close.
  if (::close(fd.release()) != 0) return fail(fmt::format("close {}: {}", tmp.string(), std::strerror(errno)));
  if (::rename(tmp.c_str(), dest.c_str()) != 0)
    return fail(fmt::format("rename {}: {}", dest.string(), std::strerror(errno)));
  return {};
}

std::string lossy_utf8(std::string_view bytes) { return text::lossy_utf8(bytes); }

std::expected<void, std::string> sync_path(const std::filesystem::path& path, bool directory) {
  // A read-only descriptor is enough for fsync(). With `directory` set, a path that is not a
  // folder fails to open. Syncing the parent folder is what makes a rename inside it durable.
  proc::Fd fd(::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::fsync(fd.get()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace storage::zip_io
