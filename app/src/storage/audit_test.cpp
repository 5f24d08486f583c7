/*
 * Exercises the audit log checks from the outside: whole texts through verify_text, single lines
 * through read_entry, the quoting used in error messages, and a real file under a data root
 * redirected by the environment. The expected strings fix the exact wording, line numbers and
 * columns of the errors.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "storage/audit.h"

namespace {

namespace au = storage::audit;

const std::string kEntry =
    R"({"ts":"2025-01-01T00:00:00Z","request_id":"r1","session_pubkey_fingerprint":"fp","input_chars":10,)"
    R"("output_chars":20,"model":"m","wall_ms":5,"gpu_ms":3,"wipe_confirmed":false,"disk_writes":2})";

TEST(AuditLog, LinesAreCheckedAndTheFirstBadOneNamed) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "ok"},
      {kEntry + "\r\n" + kEntry + "\r\n", "ok"},
      {kEntry + "\n  \n" + kEntry, "ok"},
      {kEntry.substr(0, kEntry.size() - 1) + R"(,"extra":[1,2]})", "ok"},
      {kEntry + "\n" + kEntry + "\n\n{}\n",
       "restored audit log line 4 is corrupt: missing field `ts` at line 1 column 2 — raw: \"{}\""},
      {kEntry + kEntry, "restored audit log line 1 is corrupt: trailing characters at line 1 column "},
      {"{\"ts\":\"a\\tb\"}\t", "restored audit log line 1 is corrupt: missing field `request_id` at line 1 column 13 — raw: \"{\\\"ts\\\":\\\"a\\\\tb\\\"}\""},
  };
  for (const auto& c : cases) {
    auto r = au::verify_text(c.text);
    const std::string got = r ? std::string("ok") : r.error();
    // Only the prefix is compared, so the "trailing characters" case can leave its column number
    // open.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.text;
    if (c.want == "ok") {
      EXPECT_EQ(got, "ok");
    }
  }
  for (auto [from, to] : {std::pair{"-1", "invalid value: integer `-1`, expected u64"},
                          {"1.5", "invalid type: floating point `1.5`, expected u64"}}) {
    std::string line = kEntry;
    // ":10," occurs once, in input_chars, so exactly that number is swapped.
    line.replace(line.find(":10,"), 4, std::string(":") + from + ",");
    auto r = au::read_entry(line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, to);
  }
  std::string wipe = kEntry;
  wipe.replace(wipe.find("false"), 5, "null");
  EXPECT_EQ(au::read_entry(wipe).error().message, "invalid type: null, expected a boolean");
}

TEST(AuditLog, QuotedLiteralSpellsOutControls) {
  EXPECT_EQ(au::quoted_literal("a\"b\\c\td\re\nf"), R"("a\"b\\c\td\re\nf")");
  // The length 5 is passed because a plain C string would end at the NUL.
  EXPECT_EQ(au::quoted_literal(std::string("x\0y\x01\x7f", 5)), R"("x\0y\u{1}\u{7f}")");
  EXPECT_EQ(au::quoted_literal("caf\xc3\xa9 \xe2\x80\x8b"), "\"caf\xc3\xa9 \\u{200b}\"");
}

TEST(AuditLog, FileUnderTheDataRoot) {
  // The process id keeps test runs at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("audit_test_" + std::to_string(::getpid()));
  ::setenv("QUORVANE_DATA_ROOT", dir.c_str(), 1);
  EXPECT_EQ(au::audit_log_path(), dir / "logs" / "audit.log");
  std::filesystem::create_directories(dir / "logs");
  EXPECT_FALSE(au::verify_file(au::audit_log_path()));  // no file: the read error
  // The byte 0xff cannot occur in UTF-8. The temporary stream closes at the end of the statement,
  // so the file is complete before it is read.
  std::ofstream(au::audit_log_path(), std::ios::binary) << kEntry << "\n\xff\n";
  auto r = au::verify_file(au::audit_log_path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("UTF-8"), std::string::npos) << r.error();
  std::ofstream(au::audit_log_path(), std::ios::binary | std::ios::trunc) << kEntry << "\n";
  EXPECT_TRUE(au::verify_file(au::audit_log_path()));
  ::unsetenv("QUORVANE_DATA_ROOT");
  std::filesystem::remove_all(dir);
}

}  // namespace
