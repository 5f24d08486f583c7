// One-time start-up migration that turns files sealed at rest by earlier versions (an encrypted
// envelope) back into plain files, sets a sealed memory database aside so a new one is built,
// and writes <data root>/.unseal-migration-done once a pass finished without failures.
//
// The secret the envelopes were sealed with is not part of the program: it is read from the key
// file named by QUORVANE_UNSEAL_KEY_FILE (else unseal-key.json in the configuration folder), a
// JSON object {"root_secret": <64 hex digits>, "master_info": <text>, "artifact_info": <text>}.
// Without it the migration logs and skips, and runs again at the next launch.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace unseal_migration {

using Key = std::array<unsigned char, 32>;

enum class OpenError { Truncated, UnknownAlgorithm, UnsupportedEpoch, AuthenticationFailed };
struct OpenFailure {
  OpenError cause;
  std::uint8_t byte = 0;  // the algorithm or epoch byte found
  std::string text() const;
};

struct UnsealCounters {
  std::uint64_t scanned = 0;
  std::uint64_t unsealed = 0;
  std::uint64_t failed = 0;
  std::uint64_t dir_errors = 0;
};

// The envelope's magic: "QRAR1" and a zero byte.
inline constexpr std::string_view MAGIC{"QRAR1\0", 6};

// HKDF-SHA256 without salt: the master key from the root secret, then the artifact key from it.
std::expected<Key, std::string> derive_artifact_key(const Key& root_secret, std::string_view master_info,
                                                    std::string_view artifact_info);

// Opens an envelope: magic (not checked here), algorithm 1, epoch 1, 12-byte nonce, then the
// ChaCha20-Poly1305 ciphertext and tag. The tag is verified before any plaintext is returned.
std::expected<std::string, OpenFailure> open_envelope(std::string_view envelope, const Key& key);

// Walks a folder (links never followed, ".git" skipped, no deeper than 64 below the data root).
void unseal_tree(const std::filesystem::path& folder, const Key& key, UnsealCounters& counters, unsigned depth);

void run_unseal_migration();

}  // namespace unseal_migration
