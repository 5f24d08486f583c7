// Test support: a minisign key pair made at test time and signatures in minisign's file format,
// written from the format alone so that the verifier is checked against an independent signer.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

namespace shell::test_sign {

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct TestKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  TestKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }

  std::string id_bytes() const { return std::string(id.begin(), id.end()); }

  // The public-key file's text.
  std::string public_file() const {
    return "untrusted comment: minisign public key\n" + to_base64("Ed" + id_bytes() + std::string(pk.begin(), pk.end())) +
           "\n";
  }
  // The key as the updater settings carry it: base64 of the whole file.
  std::string public_base64() const { return to_base64(public_file()); }

  std::string sign_raw(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return std::string(sig.begin(), sig.end());
  }

  struct SignOptions {
    bool prehashed = true;
    std::string trusted_comment = "timestamp:1700000000\tfile:quorvane.tar.gz";
    std::string line_end = "\n";
    const std::string* key_id = nullptr;  // another key id in the signature line
  };

  // A signature file for `data`.
  std::string signature_file(std::string_view data, const SignOptions& o) const {
    std::string signed_message(data);
    if (o.prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      signed_message.assign(hash.begin(), hash.end());
    }
    const std::string sig = sign_raw(signed_message);
    const std::string global = sign_raw(sig + o.trusted_comment);
    const std::string& id = o.key_id ? *o.key_id : id_bytes();
    return "untrusted comment: signature from minisign secret key" + o.line_end +
           to_base64((o.prehashed ? "ED" : "Ed") + id + sig) + o.line_end + "trusted comment: " + o.trusted_comment +
           o.line_end + to_base64(global) + o.line_end;
  }
  std::string signature_file(std::string_view data) const { return signature_file(data, SignOptions{}); }
  // The signature as an update manifest carries it: base64 of the whole file.
  std::string signature_base64(std::string_view data, const SignOptions& o) const {
    return to_base64(signature_file(data, o));
  }
  std::string signature_base64(std::string_view data) const { return signature_base64(data, SignOptions{}); }
};

}  // namespace shell::test_sign
