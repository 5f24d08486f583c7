/*
 * Exercises the envelope format on its own and then the whole migration on a temporary data root.
 * The fixture creates a random secret, writes it to a key file and derives the same artifact key
 * for itself, so files sealed by the test helper can be opened by a real run. Tests plant sealed,
 * plain and damaged files, run the migration and check file contents, the done-marker and the log.
 * The environment variables must be set before the configuration folder is asked for or a run
 * begins.
 */
#include "migrations/unseal_migration.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "fs/test_files.h"
#include "log/log.h"
#include "storage/user_config.h"

namespace {

namespace fsys = std::filesystem;
namespace um = unseal_migration;

using fs::testing::put;
using fs::testing::slurp;

// Seals the way earlier versions did, with a key of the test's own.
std::string seal(std::string_view plain, const um::Key& key, unsigned char alg = 1, unsigned char epoch = 1) {
  // A fresh nonce for each call, so sealing the same text twice gives different bytes.
  unsigned char nonce[12];
  RAND_bytes(nonce, sizeof nonce);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce);
  // The view carries its length, so the magic's zero byte is copied too and the algorithm byte
  // lands at offset 6.
  std::string out(um::MAGIC);
  out.push_back(static_cast<char>(alg));
  out.push_back(static_cast<char>(epoch));
  out.append(reinterpret_cast<char*>(nonce), sizeof nonce);
  std::string cipher(plain.size(), '\0');
  int len = 0;
  if (!plain.empty())
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // Yields no further bytes for this cipher, but must come before the tag can be read.
  EVP_EncryptFinal_ex(ctx.get(), nullptr, &len);
  unsigned char tag[16];
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag);
  return out + cipher + std::string(reinterpret_cast<char*>(tag), 16);
}

// Gives a test its own home, data root and key file. The data root is named but not created, which
// the last test relies on.
class Unseal : public ::testing::Test {
 protected:
  fsys::path base, data, config;
  um::Key key{};
  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "unseal.XXXXXX").string();
    base = ::mkdtemp(t.data());
    data = base / "data";
    ::setenv("HOME", base.c_str(), 1);
    ::setenv("QUORVANE_USER_HOME", base.c_str(), 1);
    ::setenv("QUORVANE_DATA_ROOT", data.c_str(), 1);
    // Asked for after the variables above are set, so that it can reflect the temporary home.
    config = storage::user_config::config_dir();
    um::Key secret{};
    RAND_bytes(secret.data(), secret.size());
    std::string hex;
    for (unsigned char b : secret) hex += fmt::format("{:02x}", b);
    // The key file lies beside the data root, not below it, so the walk does not meet it.
    put(base / "keys" / "unseal.json",
        R"({"root_secret":")" + hex + R"(","master_info":"test master label","artifact_info":"test artifact label"})");
    ::setenv("QUORVANE_UNSEAL_KEY_FILE", (base / "keys" / "unseal.json").c_str(), 1);
    // The labels must match those in the key file; a different label would give another key and
    // the sealed files would fail to authenticate.
    key = *um::derive_artifact_key(secret, "test master label", "test artifact label");
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_DATA_ROOT");
    ::unsetenv("QUORVANE_UNSEAL_KEY_FILE");
    ::unsetenv("QUORVANE_USER_HOME");
    fsys::remove_all(base);
  }
};

TEST_F(Unseal, EnvelopeFormatAndItsFailures) {
  EXPECT_EQ(*um::open_envelope(seal("hello", key), key), "hello");
  EXPECT_EQ(*um::open_envelope(seal("", key), key), "");
  // 6 + 13 = 19 bytes, one short of the 20-byte header.
  EXPECT_EQ(um::open_envelope(std::string(um::MAGIC) + std::string(13, '\1'), key).error().text(), "sealed blob truncated");
  // Just the header byte differs here; it is rejected before any decryption.
  EXPECT_EQ(um::open_envelope(seal("x", key, 2), key).error().text(), "unknown at-rest alg byte 0x02");
  EXPECT_EQ(um::open_envelope(seal("x", key, 1, 3), key).error().text(),
            "at-rest key epoch 3 not supported by this decrypt-only build");
  std::string tampered = seal("secret text", key);
  // Ciphertext starts at offset 20, so this flips one bit in its third byte.
  tampered[22] ^= 1;
  EXPECT_EQ(um::open_envelope(tampered, key).error().text(), "authentication failed (wrong key or corrupt envelope)");
  um::Key other = key;
  other[0] ^= 1;
  EXPECT_EQ(um::open_envelope(seal("x", key), other).error().cause, um::OpenError::AuthenticationFailed);
}

TEST_F(Unseal, UnsealsTheTreeOnceAndSetsASealedDatabaseAside) {
  put(data / "meetings" / "m1" / "summary.md", seal("# Summary\n", key));
  // Five bytes, fewer than the magic, so the file is scanned and left as it is.
  put(data / "meetings" / "m1" / "tiny", "12345");
  // The name resembles a temporary file, but it must be treated like any other.
  put(data / "meetings" / "m1" / "summary.unseal-tmp", "a real file that must survive");
  put(data / ".git" / "objects" / "x", seal("in git", key));
  put(base / "outside" / "linked.md", seal("through a link", key));
  fsys::create_directory_symlink(base / "outside", data / "link");
  // More than 16 bytes and no SQLite header, which is what gets a database renamed.
  put(config / "brain.db", "SQLCipher-sealed database bytes");
  um::run_unseal_migration();
  EXPECT_EQ(slurp(data / "meetings" / "m1" / "summary.md"), "# Summary\n");
  EXPECT_EQ(slurp(data / "meetings" / "m1" / "tiny"), "12345");
  EXPECT_EQ(slurp(data / "meetings" / "m1" / "summary.unseal-tmp"), "a real file that must survive");
  EXPECT_EQ(slurp(data / ".git" / "objects" / "x").substr(0, 6), um::MAGIC);
  EXPECT_EQ(slurp(base / "outside" / "linked.md").substr(0, 6), um::MAGIC);
  EXPECT_FALSE(fsys::exists(config / "brain.db"));
  EXPECT_TRUE(fsys::exists(config / "brain.db.sealed.bak"));
  // Files skipped under .git or behind a link are not failures, so the marker is written although
  // they stay sealed.
  EXPECT_EQ(slurp(data / ".unseal-migration-done"), "v1\n");

  // Done: a new sealed file is not even looked at.
  put(data / "later.md", seal("later", key));
  // The skip message is logged at debug level, so the filter is lowered for this run and put back
  // afterwards.
  logging::set_filter("debug");
  logging::CaptureSink logs;
  um::run_unseal_migration();
  logging::set_filter(logging::default_filter);
  EXPECT_TRUE(logs.contains("unseal-migration: marker present, skipped"));
  EXPECT_EQ(slurp(data / "later.md").substr(0, 6), um::MAGIC);
}

TEST_F(Unseal, FailuresWithholdTheMarkerAndAMissingSecretSkipsEverything) {
  // A valid magic with a header one byte too short: recognised as an envelope, then refused as
  // truncated.
  put(data / "broken.md", std::string(um::MAGIC) + std::string(13, 'x'));
  // The explicit length of 20 keeps the zero byte inside the literal and the text after it.
  put(config / "brain.db", std::string("SQLite format 3\0rest", 20));
  {
    logging::CaptureSink logs;
    um::run_unseal_migration();
    EXPECT_TRUE(logs.contains("unseal-migration: failed to decrypt sealed file, leaving ciphertext untouched"));
    EXPECT_TRUE(logs.contains("unseal-migration: pass incomplete — done-marker withheld, will retry next launch"));
    bool cause = false;
    // Searches the fields of all events for the exact error text, which joins the step, the path
    // and the cause.
    for (const auto& e : logs.events())
      for (const auto& f : e.fields)
        cause |= f.key == "error" && f.value == fmt::format("decrypt {}: sealed blob truncated", (data / "broken.md").string());
    EXPECT_TRUE(cause);
  }
  EXPECT_FALSE(fsys::exists(data / ".unseal-migration-done"));
  EXPECT_TRUE(fsys::exists(config / "brain.db"));  // plain SQLite stays

  // With the damaged file gone, the missing key is what keeps the marker from being written.
  fsys::remove(data / "broken.md");
  put(data / "sealed.md", seal("kept sealed", key));
  ::setenv("QUORVANE_UNSEAL_KEY_FILE", (base / "no-such-key.json").c_str(), 1);
  logging::CaptureSink logs;
  um::run_unseal_migration();
  EXPECT_TRUE(logs.contains("unseal-migration: no at-rest secret configured; skipped"));
  EXPECT_EQ(slurp(data / "sealed.md").substr(0, 6), um::MAGIC);
  EXPECT_FALSE(fsys::exists(data / ".unseal-migration-done"));
}

// The first run finds no data root and must not mark the migration done; after the folder is
// created, an empty tree counts as a complete pass.
TEST_F(Unseal, EmptyDataRootGetsTheMarkerAndAMissingOneDoesNot) {
  um::run_unseal_migration();
  EXPECT_FALSE(fsys::exists(data / ".unseal-migration-done"));
  fsys::create_directories(data);
  um::run_unseal_migration();
  EXPECT_EQ(slurp(data / ".unseal-migration-done"), "v1\n");
}

}  // namespace
