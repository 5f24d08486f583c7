// PDF export with the real plenmark under a private Xvfb, and its failure paths with stand-ins.
#include "commands/library/export.h"

#include <gtest/gtest.h>

#include "testing/commands/test_library.h"
#include "proc/proc.h"
#include "proc/test_display.h"

namespace {

namespace fsys = std::filesystem;
using commands::testing::put;
using commands::testing::slurp;
using commands::export_::export_note_pdf;

// Exports run against a throwaway library, with the tool, the mock and the temporary folder all
// chosen through environment variables that the exporter reads on each call.
class PdfExport : public commands::testing::Library {
 protected:
  fsys::path out;
  void SetUp() override {
    Library::SetUp();
    // The PDF's place lies under the test home, so it passes the folder check that export_note_pdf
    // makes before anything else.
    out = home / "Tovrin" / "exports" / "note.pdf";
    fsys::create_directories(out.parent_path());
    // TMPDIR points at this folder, so whatever an export leaves behind shows up here and not
    // among other programs' files in /tmp.
    fsys::create_directories(base / "tmp");
    ::setenv("TMPDIR", (base / "tmp").c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a mock or fake tool left set would decide
    // the outcome of later tests.
    for (const char* v : {"TMPDIR", "QUORVANE_PLENMARK_MOCK_EXIT", "QUORVANE_PLENMARK_CLI"}) ::unsetenv(v);
    Library::TearDown();
  }
  // The body runs as a shell script with the HTML's path in $1 and the PDF's in $2; the owner's
  // execute bit is needed for it to start.
  void fake_plenmark(const std::string& body) {
    put(base / "plenmark", "#!/bin/sh\n" + body + "\n");
    fsys::permissions(base / "plenmark", fsys::perms::owner_all);
    ::setenv("QUORVANE_PLENMARK_CLI", (base / "plenmark").c_str(), 1);
  }
  bool temp_is_empty() { return fsys::is_empty(base / "tmp"); }
};

TEST_F(PdfExport, RendersARealPdfAndLeavesNoTemporaryFiles) {
  // An empty name means no display, and the test stops here before it changes the environment.
  const std::string display = proc::testing::Display::get().name();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("LSAN_OPTIONS", "suppressions=" PLENMARK_LSAN_SUPPRESSIONS ":print_suppressions=0", 1);
  ::setenv("QUORVANE_PLENMARK_CLI", PLENMARK_EXE, 1);
  std::string html = "<html><body><h1>Notes</h1>";
  for (int i = 0; i < 120; ++i) html += "<p>Line " + std::to_string(i) + " of the meeting notes.</p>";
  auto r = export_note_pdf(html + "</body></html>", out.string());
  ASSERT_TRUE(r) << r.error();
  auto info = proc::run("pdfinfo", {out.string()});
  ASSERT_TRUE(info && info->ok());
  EXPECT_NE(info->out.find("595 x 842 pts (A4)"), std::string::npos) << info->out;
  // pdfinfo prints the page count just before the Encrypted line. The leading space ties the match
  // to a count of exactly 1, so 11 would not match.
  EXPECT_EQ(info->out.find(" 1\nEncrypted:"), std::string::npos);  // 120 lines take more than a page
  EXPECT_TRUE(temp_is_empty());
  ::unsetenv("DISPLAY");
  ::unsetenv("LSAN_OPTIONS");
}

TEST_F(PdfExport, ToolOutcomes) {
  struct Case {
    std::string script, want;
  };
  const std::string p = out.string();
  // An empty want means success. The kill case ends by signal, which has no exit code and is told
  // as -1. The last script writes the PDF only if the HTML arrived unchanged and note.html is
  // alone in its folder; a failed test in the chain makes it exit non-zero.
  const Case cases[] = {
      {"echo 'plenmark: no pages rendered (content height 0)' >&2; exit 2",
       "PDF export failed (exit 2): plenmark: no pages rendered (content height 0)"},
      {"exit 1", "PDF export failed (exit 1): plenmark sidecar error (no message)"},
      {"kill -9 $$", "PDF export failed (exit -1): plenmark sidecar error (no message)"},
      {"exit 0", "PDF was not created at " + p + ": No such file or directory"},
      {": > \"$2\"", "PDF file at " + p + " is empty"},
      {"test \"$(cat \"$1\")\" = '<p>x</p>' && [ \"$(ls \"$(dirname \"$1\")\")\" = note.html ] && echo pdf > \"$2\"", ""},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts with no PDF, since the exporter looks at the file after the tool exits and
    // one from an earlier case would change the answer.
    fsys::remove(out, ec);
    fake_plenmark(c.script);
    auto r = export_note_pdf("<p>x</p>", p);
    EXPECT_EQ(r ? "" : r.error(), c.want) << c.script;
    EXPECT_TRUE(temp_is_empty()) << c.script;
  }
  ::setenv("QUORVANE_PLENMARK_CLI", (base / "missing").c_str(), 1);
  // A tool that can't start is reported with the path that was tried and the system's reason,
  // apart from one that ran and failed.
  EXPECT_EQ(commands::testing::error_text(export_note_pdf("x", p)),
            "plenmark sidecar spawn failed (binary: " + (base / "missing").string() + "): No such file or directory");
}

TEST_F(PdfExport, MockOutcomesAndTheOutputFolder) {
  const std::pair<const char*, std::string> cases[] = {
      {"0", ""}, {"3", "mock exit code 3"}, {"-1", "mock exit code -1"},
      {"word", "QUORVANE_PLENMARK_MOCK_EXIT is not an integer: invalid digit found in string"},
      {"", "QUORVANE_PLENMARK_MOCK_EXIT is not an integer: cannot parse integer from empty string"}};
  for (const auto& [value, want] : cases) {
    ::setenv("QUORVANE_PLENMARK_MOCK_EXIT", value, 1);
    auto r = export_note_pdf("x", out.string());
    EXPECT_EQ(r ? "" : r.error(), want) << value;
  }
  ::setenv("QUORVANE_PLENMARK_MOCK_EXIT", "0", 1);
  ASSERT_TRUE(export_note_pdf("x", out.string()));
  EXPECT_EQ(slurp(out), "%PDF-mock");
  EXPECT_TRUE(temp_is_empty());
  // The PDF goes only into the app's own folders.
  EXPECT_EQ(commands::testing::error_text(export_note_pdf("x", "/etc/quorvane.pdf")), "path outside the app's folders: /etc/quorvane.pdf");
  // With the mock still at 0, only the folder check can refuse this relative path.
  EXPECT_EQ(error_of("export_note_pdf", R"({"html":"x","outPath":"relative.pdf"})"),
            "path outside the app's folders: relative.pdf");
  // A successful export carries no value, so the command answers with JSON null, here and over the
  // bridge.
  EXPECT_EQ(call("export_note_pdf", R"({"html":"x","outPath":")" + out.string() + R"("})").json, "null");
  EXPECT_EQ(bridge_call("export_note_pdf", R"({"html":"x","outPath":")" + out.string() + R"("})"),
            (std::pair<int, std::string>{200, "null"}));
}

}  // namespace
