// The minisign verifier against signatures made at test time with a fresh key.
#include "shell/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/shell/test_minisign.h"

using namespace shell;
using shell::test_sign::TestKey;
using shell::test_sign::to_base64;

namespace {

// Splits on "\n" and keeps only terminated lines: "a\nb\n" gives {"a", "b"}, while text after the
// last newline would be dropped. A "\r" stays at the end of its line.
std::vector<std::string> lines(const std::string& file) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = file.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(file.substr(at, nl - at));
  return out;
}

// Undoes lines() by ending every element with "\n", so a file can be split, changed in one line
// and put back together.
std::string join(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// The explicit length is needed because of the embedded NUL: built from the pointer alone, the
// string would end after 15 bytes and the binary bytes would never be signed.
const std::string kData = std::string("quorvane update\0\x01\xff payload", 24);

TEST(Minisign, AcceptsWhatTheKeyPairSigned) {
  TestKey key;
  auto pk = minisign::parse_public_key_base64(key.public_base64());
  // The streamed error() is evaluated only when the assertion fails, which is the only time the
  // result holds an error.
  ASSERT_TRUE(pk.has_value()) << pk.error();
  EXPECT_EQ(pk->key_id, (minisign::KeyId{key.id[0], key.id[1], key.id[2], key.id[3], key.id[4], key.id[5], key.id[6],
                                          key.id[7]}));
  struct Case {
    bool prehashed;
    std::string line_end;
    std::string data;
  };
  // Covers both signature kinds with both line endings, and both kinds with empty data as well.
  // Data size and kind go into the trace, since the cases share the same assertions.
  for (const Case& c : {Case{true, "\n", kData}, Case{false, "\n", kData}, Case{true, "\r\n", kData},
                        Case{false, "\r\n", ""}, Case{true, "\n", ""}}) {
    SCOPED_TRACE(::testing::Message() << "prehashed " << c.prehashed << ", data size " << c.data.size());
    TestKey::SignOptions o{.prehashed = c.prehashed, .line_end = c.line_end};
    auto sig = minisign::parse_signature_base64(key.signature_base64(c.data, o));
    ASSERT_TRUE(sig.has_value()) << sig.error();
    EXPECT_EQ(sig->prehashed, c.prehashed);
    // In the "\r\n" cases this also shows that the parser leaves no carriage return in the trusted
    // comment.
    EXPECT_EQ(sig->trusted_comment, o.trusted_comment);
    auto ok = minisign::verify(*pk, *sig, c.data);
    EXPECT_TRUE(ok.has_value()) << ok.error();
  }
}

// Every file here is well formed, so parsing must succeed and the refusal must come from verify.
// Each case breaks one thing and expects the text of the check that catches it, which pins down
// which check fired.
TEST(Minisign, RefusesWhatTheTrustedKeyDidNotSign) {
  TestKey key;
  const auto pk = *minisign::parse_public_key(key.public_file());
  TestKey other;
  // Held in a named string because the sign options take a pointer to the id, which must still be
  // valid when the file is made.
  const std::string other_id = other.id_bytes();
  TestKey same_id;  // another secret key that claims the trusted key's id
  same_id.id = key.id;

  // Overwrites just the two algorithm bytes at the front of the decoded signature line; the key id
  // and signature bytes stay as they were. Verification then treats the data the wrong way, hashed
  // instead of plain or the reverse, and has to fail.
  auto relabel = [&](bool prehashed, const char* alg) {
    auto ls = lines(key.signature_file(kData, {.prehashed = prehashed}));
    std::string raw = *minisign::base64_decode(ls[1]);
    raw.replace(0, 2, alg);
    ls[1] = to_base64(raw);
    return join(ls);
  };
  // Swaps the third line but keeps the global signature on the fourth. The data signature still
  // matches, so only the check of the trusted comment can refuse this file.
  auto new_comment = [&] {
    auto ls = lines(key.signature_file(kData));
    ls[2] = "trusted comment: timestamp:1700000000\tfile:something-else.tar.gz";
    return join(ls);
  };
  const std::string id_text = minisign::key_id_text(pk.key_id);
  struct Case {
    const char* what;
    std::string file;
    std::string data;
    std::string error;
  };
  // The same-id case passes the key id comparison and so proves that the id alone is not enough:
  // the signature itself must fail. The pure tampering case replaces the first byte and keeps the
  // length, while the other one appends a byte.
  const std::vector<Case> cases = {
      {"tampered data", key.signature_file(kData), kData + "!", "the data does not match its signature"},
      {"tampered data, pure", key.signature_file(kData, {.prehashed = false}), "x" + kData.substr(1),
       "the data does not match its signature"},
      {"another key id", key.signature_file(kData, {.key_id = &other_id}), kData,
       "signature made with key " + minisign::key_id_text(other.id) + ", but the trusted key is " + id_text},
      {"another key, same id", same_id.signature_file(kData), kData, "the data does not match its signature"},
      {"edited trusted comment", new_comment(), kData, "the trusted comment does not match its signature"},
      {"prehashed relabelled pure", relabel(true, "Ed"), kData, "the data does not match its signature"},
      {"pure relabelled prehashed", relabel(false, "ED"), kData, "the data does not match its signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sig = minisign::parse_signature(c.file);
    ASSERT_TRUE(sig.has_value()) << sig.error();
    auto ok = minisign::verify(pk, *sig, c.data);
    ASSERT_FALSE(ok.has_value());
    // A substring match, so verify may put more text around the expected reason.
    EXPECT_NE(ok.error().find(c.error), std::string::npos) << ok.error();
  }
}

TEST(Minisign, MalformedFilesAreRefusedWithTheirReason) {
  TestKey key;
  const auto sig_lines = lines(key.signature_file(kData));
  const auto key_lines = lines(key.public_file());
  // Takes the lines by value, so each case starts from the intact file and differs from it in one
  // line.
  auto with = [](std::vector<std::string> ls, std::size_t i, std::string line) {
    ls[i] = std::move(line);
    return join(ls);
  };
  const std::string pk_bytes = *minisign::base64_decode(key_lines[1]);
  struct Case {
    const char* what;
    bool is_key;
    std::string text;
    std::string error;
  };
  // Each text is valid up to the point it tests, so the earlier checks pass. For example "ED" plus
  // 40 bytes makes 42 and fails on length, while "Xy" plus 72 makes the full 74 and gets as far as
  // the algorithm check. In the same way "Xd" replaces two key bytes and keeps the key at 42.
  const std::vector<Case> cases = {
      {"empty signature", false, "", "signature: expected 4 lines, found 0"},
      {"three lines", false, join({sig_lines[0], sig_lines[1], sig_lines[2]}), "signature: expected 4 lines, found 3"},
      {"no untrusted comment", false, with(sig_lines, 0, "comment: x"), "the first line is not an untrusted comment"},
      {"not base64", false, with(sig_lines, 1, "not*base64!"), "signature: invalid base64 text"},
      {"short signature", false, with(sig_lines, 1, to_base64("ED" + std::string(40, 'a'))),
       "signature: expected 74 bytes, found 42"},
      {"unknown algorithm", false, with(sig_lines, 1, to_base64("Xy" + std::string(72, 'a'))),
       "signature: unknown signature algorithm"},
      {"no trusted comment", false, with(sig_lines, 2, "comment: x"), "the third line is not a trusted comment"},
      {"short global signature", false, with(sig_lines, 3, to_base64(std::string(63, 'g'))),
       "expected a 64-byte global signature, found 63"},
      {"key in one line", true, key_lines[1] + "\n", "public key: expected 2 lines, found 1"},
      {"key without comment", true, join({"RW", key_lines[1]}), "the first line is not an untrusted comment"},
      {"key too short", true, join({key_lines[0], to_base64(pk_bytes.substr(0, 41))}),
       "public key: expected 42 bytes, found 41"},
      {"not an Ed25519 key", true, join({key_lines[0], to_base64("Xd" + pk_bytes.substr(2))}),
       "public key: not an Ed25519 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error = c.is_key ? minisign::parse_public_key(c.text).error() : minisign::parse_signature(c.text).error();
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // The base64 entry points decode the whole file first, so their errors come before any line is
  // counted.
  EXPECT_EQ(minisign::parse_public_key_base64("%%%").error(), "public key: invalid base64 text");
  EXPECT_EQ(minisign::parse_signature_base64("").error(), "signature: empty base64 text");
}

TEST(Minisign, KeyIdReadsAsTheKeyFileNamesIt) {
  // The app's own public key: its comment line names the id the way minisign prints it.
  const std::string file = *minisign::base64_decode(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUFERkIwNjdFNEQxQkRBNwpSV1NudmRIa1o3RGZxbEdZVER6LzM2TldB"
      "VDZHRjBhME14ODVCUmRwVjVvYzgyQlpRRm41Q0FFeQo=");
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key AADFB067E4D1BDA7\n"));
  auto pk = minisign::parse_public_key(file);
  ASSERT_TRUE(pk.has_value()) << pk.error();
  // Compared with the id in the comment line checked above, so a change in the byte order or
  // letter case of the printed id fails here.
  EXPECT_EQ(minisign::key_id_text(pk->key_id), "AADFB067E4D1BDA7");
}

}  // namespace
