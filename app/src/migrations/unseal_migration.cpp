/*
 * Decrypts sealed files in place below the data root and moves a database without a plain SQLite
 * header out of the way. A run first looks for the done-marker, then obtains the key, walks the
 * tree, handles the database and finally decides whether to write the marker. The walk passes
 * regular files to a routine that checks the magic, opens the envelope in memory and replaces the
 * file after the tag has verified. Failures are gathered in shared counters instead of ending the
 * walk, and a nonzero failure count withholds the marker so that the next launch tries again.
 */
#include "migrations/unseal_migration.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/record.h"
#include "log/log.h"
#include "storage/audit.h"
#include "storage/user_config.h"
#include "storage/zip_io.h"
#include "text/text.h"

namespace unseal_migration {
namespace {

namespace fsys = std::filesystem;
constexpr std::string_view kUnsealMigrationTarget = "quorvane::unseal_migration";
// The explicit length keeps the closing zero byte, at which a view built from the bare literal
// would stop.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
// The data root has depth 0, so a folder at depth 64 is still read and one at depth 65 is not.
constexpr unsigned kMaxDepth = 64;

// The secret is still hexadecimal text here; the two labels go into the derivation byte for byte
// as written.
struct KeyFile {
  std::string root_secret;
  std::string master_info;
  std::string artifact_info;
};

}  // namespace
}  // namespace unseal_migration

// A specialization must be declared in a namespace that encloses the template, so the migration's
// own namespaces are closed above and reopened below.
template <>
struct json::Record<unseal_migration::KeyFile> {
  using T = unseal_migration::KeyFile;
  static constexpr std::string_view name = "UnsealKeyFile";
  static constexpr auto fields = std::tuple{
      json::required("root_secret", &T::root_secret),
      json::required("master_info", &T::master_info),
      json::required("artifact_info", &T::artifact_info),
  };
};

namespace unseal_migration {
namespace {

// One derivation step with a 32-byte result, the size being taken from the output array. OpenSSL's
// parameter constructors want mutable pointers even for input, hence the casts.
std::expected<Key, std::string> hkdf(std::string_view ikm, std::string_view info) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) return std::unexpected(std::string("HKDF unavailable"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) return std::unexpected(std::string("HKDF context"));
  // A mutable array because the constructor takes a `char*`; the length 0 given below makes
  // OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::unexpected(std::string("HKDF failed"));
  return out;
}

// Views the key's bytes without copying, so the view must not outlive `k`.
std::string_view as_view(const Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// The key file, when one is configured and well formed.
std::optional<Key> configured_key() {
  const char* named = std::getenv("QUORVANE_UNSEAL_KEY_FILE");
  // A set variable wins even when its file does not exist: there is no fallback to the default
  // location.
  const fsys::path path = named ? fsys::path(named) : storage::user_config::config_dir() / "unseal-key.json";
  std::error_code ec;
  if (!fsys::exists(path, ec)) {
    logging::info(kUnsealMigrationTarget, "unseal-migration: no at-rest secret configured; skipped", {{"key_file", path.string()}});
    return std::nullopt;
  }
  auto bytes = fs::read_file(path);
  if (!bytes) {
    logging::warn(kUnsealMigrationTarget, "unseal-migration: key file unreadable; skipped", {{"key_file", path.string()}, {"error", bytes.error()}});
    return std::nullopt;
  }
  auto file = json::from_text<KeyFile>(*bytes);
  Key secret{};
  // The size check also guards the indexing below, which reaches position 63.
  bool ok = file && file->root_secret.size() == 64;
  // Two digits make one byte, so "a7" gives 10 * 16 + 7 = 167. The first bad digit ends the loop,
  // and the partly filled array is then discarded.
  for (std::size_t i = 0; ok && i < 32; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(file->root_secret[2 * i]), lo = nibble(file->root_secret[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    secret[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  if (!ok) {
    logging::warn(kUnsealMigrationTarget, "unseal-migration: key file malformed; skipped", {{"key_file", path.string()}});
    return std::nullopt;
  }
  auto key = derive_artifact_key(secret, file->master_info, file->artifact_info);
  // Wiped before the result is examined, so success and failure both clear the decoded secret.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!key) {
    logging::warn(kUnsealMigrationTarget, "unseal-migration: key derivation failed; skipped", {{"error", key.error()}});
    return std::nullopt;
  }
  return *key;
}

// Call it straight after the failing call, since a later call may change errno.
std::string errno_text() { return std::strerror(errno); }

// Reads the first `size` bytes of an open file into `head`: how many there were (fewer in a
// shorter file), or the system's error text.
std::expected<std::size_t, std::string> read_head(int fd, char* head, std::size_t size) {
  // A read may deliver fewer bytes than asked for without being at the end, so it repeats until
  // the buffer is full or a read returns 0.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, head + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // The text is captured here because the caller closes the descriptor before it reports the
    // error.
    if (n < 0) return std::unexpected(errno_text());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Handles one regular file; an error text when it is an envelope that could not be replaced.
std::expected<bool, std::string> unseal_file(const fsys::path& path, const Key& key) {
  // O_NOFOLLOW makes the open fail if the path has become a link since the walk looked at it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), errno_text()));
  char head[6];
  const auto got = read_head(fd, head, sizeof head);
  ::close(fd);
  if (!got) return std::unexpected(fmt::format("read header {}: {}", path.string(), got.error()));
  // False means there was nothing to unseal. Looking at six bytes first avoids loading ordinary
  // files whole, and a file shorter than that cannot carry the magic.
  if (*got < sizeof head || std::string_view(head, 6) != MAGIC) return false;
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", path.string(), bytes.error()));
  auto plain = open_envelope(*bytes, key);
  // Nothing has been written at this point, so a failed decryption leaves the sealed file as it
  // was.
  if (!plain) return std::unexpected(fmt::format("decrypt {}: {}", path.string(), plain.error().text()));
  // A uniquely named temporary file beside it, flushed, then renamed over it.
  if (auto w = fs::atomic_write(path, *plain, fs::FileMode::keep_or_default); !w) return std::unexpected(fmt::format("atomic replace {}: {}", path.string(), w.error()));
  return true;
}

// What became of the database; the last two outcomes hold back the done-marker.
enum class BrainDb { absent, plain, renamed_to_sealed_bak, already_renamed, header_read_failed, rename_failed };

std::string_view brain_name(BrainDb b) {
  switch (b) {
    case BrainDb::absent: return "absent";
    case BrainDb::plain: return "plain";
    case BrainDb::renamed_to_sealed_bak: return "renamed_to_sealed_bak";
    case BrainDb::already_renamed: return "already_renamed";
    case BrainDb::header_read_failed: return "header_read_failed";
    case BrainDb::rename_failed: return "rename_failed";
  }
  return "absent";
}

// Decides by the header alone and needs no key. The copy set aside is looked for first: once it
// exists, a database under the original name is neither examined nor renamed, so an earlier copy
// is not overwritten.
BrainDb handle_brain_db(const fsys::path& db) {
  std::error_code ec;
  const std::string base = text::valid_utf8(db.filename().string()) ? db.filename().string() : "brain.db";
  const fsys::path aside = db.parent_path() / (base + ".sealed.bak");
  // The status of the entry itself is used, so a dangling link also counts as present.
  if (fsys::exists(fsys::symlink_status(aside, ec))) return BrainDb::already_renamed;
  if (!fsys::exists(fsys::symlink_status(db, ec))) return BrainDb::absent;
  const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logging::error(kUnsealMigrationTarget, "unseal-migration: could not read brain.db header, left untouched", {{"path", db.string()}, {"error", errno_text()}});
    return BrainDb::header_read_failed;
  }
  char head[16];
  const auto got = read_head(fd, head, sizeof head);
  ::close(fd);
  if (!got) {
    logging::error(kUnsealMigrationTarget, "unseal-migration: could not read brain.db header, left untouched", {{"path", db.string()}, {"error", got.error()}});
    return BrainDb::header_read_failed;
  }
  // A file under 16 bytes is left in place as plain. With 16 bytes or more, anything but the
  // SQLite header is taken for sealed, since SQLCipher leaves no readable header by default.
  if (*got < sizeof head || std::string_view(head, 16) == kSqliteHeader) return BrainDb::plain;
  if (::rename(db.c_str(), aside.c_str()) != 0) {
    logging::error(kUnsealMigrationTarget, "unseal-migration: brain.db rename-aside FAILED, left in place", {{"path", db.string()}, {"error", errno_text()}});
    return BrainDb::rename_failed;
  }
  (void)storage::zip_io::sync_path(db.parent_path(), true);
  logging::warn(kUnsealMigrationTarget,
                "unseal-migration: brain.db looks SQLCipher-sealed, renamed aside; memory subsystem will rebuild from unsealed artifacts",
                {{"path", db.string()}, {"renamed_to", aside.string()}});
  return BrainDb::renamed_to_sealed_bak;
}

// Absent, plain and set-aside databases are settled; a failed read or rename may succeed at the
// next launch.
bool allows_marker(BrainDb b) { return b != BrainDb::header_read_failed && b != BrainDb::rename_failed; }

}  // namespace

// The algorithm byte is shown in hexadecimal and the epoch in decimal: 2 becomes "0x02", 3 becomes
// "3".
std::string OpenFailure::text() const {
  switch (cause) {
    case OpenError::Truncated: return "sealed blob truncated";
    case OpenError::UnknownAlgorithm: return fmt::format("unknown at-rest alg byte 0x{:02x}", byte);
    case OpenError::UnsupportedEpoch: return fmt::format("at-rest key epoch {} not supported by this decrypt-only build", byte);
    case OpenError::AuthenticationFailed: return "authentication failed (wrong key or corrupt envelope)";
  }
  return {};
}

std::expected<Key, std::string> derive_artifact_key(const Key& root_secret, std::string_view master_info,
                                                    std::string_view artifact_info) {
  auto master = hkdf(as_view(root_secret), master_info);
  if (!master) return master;
  auto artifact = hkdf(as_view(*master), artifact_info);
  // The intermediate key is wiped whether or not the second step succeeded.
  OPENSSL_cleanse(master->data(), master->size());
  return artifact;
}

std::expected<std::string, OpenFailure> open_envelope(std::string_view env, const Key& key) {
  // The header takes 6 + 1 + 1 + 12 = 20 bytes, so this check covers the fixed offsets used below.
  // An envelope of 20 to 35 bytes passes it but has no room for the tag and, given valid algorithm
  // and epoch bytes, is reported as an authentication failure.
  if (env.size() < 20) return std::unexpected(OpenFailure{OpenError::Truncated});
  const auto alg = static_cast<std::uint8_t>(env[6]);
  const auto epoch = static_cast<std::uint8_t>(env[7]);
  // The algorithm is tested first, so an envelope wrong in both bytes reports the algorithm.
  if (alg != 1) return std::unexpected(OpenFailure{OpenError::UnknownAlgorithm, alg});
  if (epoch != 1) return std::unexpected(OpenFailure{OpenError::UnsupportedEpoch, epoch});
  const OpenFailure auth{OpenError::AuthenticationFailed};
  const std::string_view sealed = env.substr(20);
  if (sealed.size() < 16) return std::unexpected(auth);
  // For the text "hello" the envelope has 41 bytes: 21 follow the header, of which 5 are
  // ciphertext and the last 16 the tag.
  const std::string_view cipher = sealed.substr(0, sealed.size() - 16);
  const std::string_view tag = sealed.substr(sealed.size() - 16);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto* nonce = reinterpret_cast<const unsigned char*>(env.data() + 8);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce) != 1)
    return std::unexpected(auth);
  // ChaCha20 adds no padding, so the plaintext is as long as the ciphertext.
  std::string plain(cipher.size(), '\0');
  int len = 0;
  // An empty ciphertext skips the update and leaves `len` at 0; the final call still checks its
  // tag.
  if (!cipher.empty() && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                           reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1)
    return std::unexpected(auth);
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<char*>(tag.data())) != 1) return std::unexpected(auth);
  int final_len = 0;
  // Until this succeeds the decrypted bytes are unauthenticated, so on failure they are wiped and
  // not returned.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(auth);
  }
  return plain;
}

// Recursive walk whose callers share one set of counters. A file or folder that fails is counted
// and its siblings are still visited.
void unseal_tree(const fsys::path& folder, const Key& key, UnsealCounters& counters, unsigned depth) {
  if (depth > kMaxDepth) return;
  std::error_code ec;
  fsys::directory_iterator it(folder, ec), end;
  if (ec) {
    ++counters.dir_errors;
    logging::warn(kUnsealMigrationTarget, "unseal-migration: could not read directory, leaving its subtree unscanned (will retry next launch)",
                  {{"dir", folder.string()}, {"error", ec.message()}});
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fsys::path path = it->path();
    std::error_code sec;
    // This is the type of the entry itself, not of a link's target, which keeps the walk inside
    // the tree.
    const auto st = it->symlink_status(sec);
    if (sec || fsys::is_symlink(st)) continue;
    if (fsys::is_directory(st)) {
      // The name matters for folders alone: a regular file called .git is examined like any other.
      if (path.filename() != ".git") unseal_tree(path, key, counters, depth + 1);
      continue;
    }
    // Leaves out pipes, sockets and devices; opening a pipe for reading could block start-up.
    if (!fsys::is_regular_file(st)) continue;
    // Counted before the attempt, so the number includes ordinary files and failures as well as
    // unsealed ones.
    ++counters.scanned;
    auto r = unseal_file(path, key);
    if (!r) {
      ++counters.failed;
      logging::warn(kUnsealMigrationTarget, "unseal-migration: failed to decrypt sealed file, leaving ciphertext untouched",
                    {{"path", path.string()}, {"error", r.error()}});
    } else if (*r) {
      ++counters.unsealed;
    }
  }
}

void run_unseal_migration() {
  const fsys::path root = storage::audit::data_root();
  const fsys::path db = storage::user_config::config_dir() / "brain.db";
  const fsys::path marker = root / ".unseal-migration-done";
  std::error_code ec;
  // The marker's presence is enough; its content is not read. The check comes before the key
  // lookup, so a finished migration does not touch the key file.
  if (fsys::exists(fsys::symlink_status(marker, ec))) {
    logging::debug(kUnsealMigrationTarget, "unseal-migration: marker present, skipped");
    return;
  }
  const auto key = configured_key();
  // Without a key the database is left alone too, although handling it needs none.
  if (!key) return;

  UnsealCounters c;
  if (fsys::is_directory(root, ec)) unseal_tree(root, *key, c, 0);
  const BrainDb brain = handle_brain_db(db);
  // A missing data root gets neither marker nor warning, so the migration runs again once the
  // folder exists.
  const bool root_is_dir = fsys::is_directory(root, ec);
  // One failed file is enough to withhold the marker. Repeating the pass is harmless to files
  // already unsealed: unless their plain content itself starts with the magic, they are merely
  // scanned.
  if (root_is_dir && allows_marker(brain) && c.failed == 0 && c.dir_errors == 0) {
    (void)fs::atomic_write(marker, "v1\n");  // a failure only means another pass next launch
  } else if (root_is_dir) {
    logging::warn(kUnsealMigrationTarget, "unseal-migration: pass incomplete — done-marker withheld, will retry next launch",
                  {{"failed", c.failed}, {"dir_errors", c.dir_errors}, {"brain_db", brain_name(brain)}});
  }
  // A database that exists is enough for the info-level summary, even when no file was scanned.
  if (c.scanned || c.unsealed || c.failed || c.dir_errors || brain != BrainDb::absent)
    logging::info(kUnsealMigrationTarget, "unseal-migration: summary",
                  {{"scanned", c.scanned}, {"unsealed", c.unsealed}, {"failed", c.failed}, {"dir_errors", c.dir_errors},
                   {"brain_db", brain_name(brain)}});
  else
    logging::debug(kUnsealMigrationTarget, "unseal-migration: nothing to scan (fresh store)");
}

}  // namespace unseal_migration
