/*
 * Turns minisign key and signature text into fixed-size structs and checks data against them with
 * libsodium. The parsers split the text into lines, decode the base64 ones and test each decoded
 * length before copying bytes out. Parsing proves nothing about authenticity: a parsed signature,
 * its trusted comment included, counts only once verify has succeeded with it. Failures come back
 * as error text, which the parsers prefix with the item that was being read.
 */
#include "shell/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace shell::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix, because the signed comment text starts after it:
// "trusted comment: v1" yields "v1".
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // Initialisation runs once, on first use, even with several threads calling; a failure is
  // remembered for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The file's lines without their "\n" or "\r\n"; a final line break adds no line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Blank lines at the end carry nothing.
  while (!out.empty() && out.back().find_first_not_of(" \t") == std::string_view::npos) out.pop_back();
  return out;
}

// Reads exactly N bytes whatever the length of src, so callers check the size first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& dst, std::string_view src) {
  std::memcpy(dst.data(), src.data(), N);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::unexpected("libsodium could not be initialised");
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::unexpected("empty base64 text");
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  // Four characters give at most three bytes, and the extra three cover a partial group: a 42-byte
  // key is 56 characters, so 45 bytes are reserved and later cut to 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium stops at the first character it cannot use and may still
  // report success, so the end must be compared too. No characters are set to be ignored, so white
  // space inside the text is refused.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected("invalid base64 text");
  out.resize(len);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 2) return std::unexpected(fmt::format("public key: expected 2 lines, found {}", lines.size()));
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected("public key: the first line is not an untrusted comment");
  auto bytes = base64_decode(lines[1]);
  if (!bytes) return std::unexpected("public key: " + bytes.error());
  if (bytes->size() != 2 + 8 + 32)
    return std::unexpected(fmt::format("public key: expected 42 bytes, found {}", bytes->size()));
  if (bytes->substr(0, 2) != "Ed") return std::unexpected("public key: not an Ed25519 key");
  PublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64) {
  auto file = base64_decode(base64);
  if (!file) return std::unexpected("public key: " + file.error());
  return parse_public_key(*file);
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4) return std::unexpected(fmt::format("signature: expected 4 lines, found {}", lines.size()));
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected("signature: the first line is not an untrusted comment");
  auto sig = base64_decode(lines[1]);
  if (!sig) return std::unexpected("signature: " + sig.error());
  if (sig->size() != 2 + 8 + 64) return std::unexpected(fmt::format("signature: expected 74 bytes, found {}", sig->size()));
  Signature out;
  // The two algorithm marks differ only in the case of the second letter, so the comparison must
  // stay case-sensitive.
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "ED")
    out.prehashed = true;
  else if (alg != "Ed")
    return std::unexpected("signature: unknown signature algorithm");
  copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(out.signature, std::string_view(*sig).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) return std::unexpected("signature: the third line is not a trusted comment");
  // Copied rather than viewed, since the decoded file text in parse_signature_base64 is gone once
  // that function returns.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global) return std::unexpected("signature: global signature: " + global.error());
  if (global->size() != 64)
    return std::unexpected(fmt::format("signature: expected a 64-byte global signature, found {}", global->size()));
  copy_into(out.global_signature, *global);
  return out;
}

std::expected<Signature, std::string> parse_signature_base64(std::string_view base64) {
  auto file = base64_decode(base64);
  if (!file) return std::unexpected("signature: " + file.error());
  return parse_signature(*file);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!sodium_ready()) return std::unexpected("libsodium could not be initialised");
  // Comparing ids first lets a signature from another key fail with both ids named, instead of as
  // a plain mismatch.
  if (sig.key_id != key.key_id)
    return std::unexpected(fmt::format("signature made with key {}, but the trusted key is {}", key_id_text(sig.key_id),
                                       key_id_text(key.key_id)));
  // The digest length is an input to BLAKE2b, so it must be the full 64 bytes. The buffer sits
  // outside the branch because message may point to it until the check below.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  unsigned long long message_len = data.size();
  if (sig.prehashed) {
    if (crypto_generichash(hash.data(), hash.size(), message, data.size(), nullptr, 0) != 0)
      return std::unexpected("could not hash the signed data");
    message = hash.data();
    message_len = hash.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), message, message_len, key.key.data()) != 0)
    return std::unexpected("signature verification failed: the data does not match its signature");
  // Rebuilds the bytes the global signature covers: with the comment "v1", 64 + 2 = 66 bytes.
  // Including the signature ties the comment to it, so a comment taken from another signature
  // fails here.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return std::unexpected("signature verification failed: the trusted comment does not match its signature");
  return {};
}

}  // namespace shell::minisign
