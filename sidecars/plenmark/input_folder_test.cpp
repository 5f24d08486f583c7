/*
 * Checks that request paths map to files at or below the input's folder and that ways out of it
 * are refused. The fixture builds a real tree for each test: a doc folder holding files and two
 * symbolic links, with secret.txt one level above it. Each test then compares whole results of
 * resolve, error value included, against paths built from root_.
 */
#include "input_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace plenmark {
namespace {
namespace fs = std::filesystem;

class InputFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "plenmark-folder-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolved here because resolve returns canonical paths; a temporary folder reached through a
    // link would otherwise never compare equal.
    root_ = fs::canonical(tmpl);
    fs::create_directories(root_ / "doc" / "sub");
    write(root_ / "doc" / "note page.html");
    write(root_ / "doc" / "sub" / "img.png");
    write(root_ / "secret.txt");
    fs::create_symlink(root_ / "secret.txt", root_ / "doc" / "link.txt");
    fs::create_symlink(root_ / "doc" / "sub" / "img.png", root_ / "doc" / "inner-link.png");
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path root_;
};

TEST_F(InputFolderTest, ServesTheDocumentAndFilesBelowItsFolder) {
  InputFolder folder(root_ / "doc" / "note page.html");
  EXPECT_EQ(folder.document_uri(), "plenmark-input://input/note%20page.html");
  EXPECT_EQ(folder.resolve("/note%20page.html"), root_ / "doc" / "note page.html");
  EXPECT_EQ(folder.resolve("/sub/img.png"), root_ / "doc" / "sub" / "img.png");
  EXPECT_EQ(folder.resolve("/sub/../sub/img.png"), root_ / "doc" / "sub" / "img.png");
  EXPECT_EQ(folder.resolve("/inner-link.png"), root_ / "doc" / "sub" / "img.png");
}

TEST_F(InputFolderTest, RefusesEveryWayOutOfTheFolder) {
  InputFolder folder(root_ / "doc" / "note page.html");
  // The first four fail the textual check on the decoded path, while link.txt passes it and is
  // caught only after fs::canonical follows the link.
  for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/sub/../../secret.txt",
                           "/link.txt"})
    EXPECT_EQ(folder.resolve(path), std::unexpected(ResolveError::OutsideFolder)) << path;
  EXPECT_EQ(folder.resolve("/missing.css"), std::unexpected(ResolveError::NotFound));
  EXPECT_EQ(folder.resolve("/"), std::unexpected(ResolveError::NotFound));
  EXPECT_EQ(folder.resolve("/a%00b"), std::unexpected(ResolveError::BadPath));
}

TEST_F(InputFolderTest, RelativeInputIsTakenAgainstTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  InputFolder folder("doc/note page.html");
  // Restored before resolving, so the checks pass only if the constructor already made the path
  // absolute.
  fs::current_path(before);
  EXPECT_EQ(folder.resolve("/sub/img.png"), root_ / "doc" / "sub" / "img.png");
  EXPECT_EQ(folder.resolve("/../secret.txt"), std::unexpected(ResolveError::OutsideFolder));
}

}  // namespace
}  // namespace plenmark
