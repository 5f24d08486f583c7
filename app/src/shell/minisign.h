// Checking minisign signatures with libsodium, for the updater: an update is kept only when its
// signature was made by the key built into the app.
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of "Ed", an 8-byte key
// id and the 32-byte Ed25519 key. A signature file is four lines: "untrusted comment: ...", the
// base64 of the algorithm ("Ed": the signature is over the data itself; "ED": over the data's
// BLAKE2b-512 hash), the signer's key id and the 64-byte signature, then "trusted comment: <text>"
// and the base64 of the 64-byte global signature over the signature followed by <text>. Lines may
// end in "\n" or "\r\n".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace shell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it (16 upper-case hexadecimal digits, last byte first).
std::string key_id_text(const KeyId& id);

// Decodes standard base64 (with padding); surrounding white space is ignored.
std::expected<std::string, std::string> base64_decode(std::string_view text);

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);
// A public key given as the base64 of the whole key file.
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64);

std::expected<Signature, std::string> parse_signature(std::string_view file_text);
// A signature given as the base64 of the whole signature file.
std::expected<Signature, std::string> parse_signature_base64(std::string_view base64);

// Whether `sig` is `key`'s signature of `data`, trusted comment included.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data);

}  // namespace shell::minisign
