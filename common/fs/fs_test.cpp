#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "fs/fs.h"

namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "fs_test.XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDir d;
  auto dest = d.path / "meta.md";
  ASSERT_TRUE(fs::atomic_write(dest, "first version, long"));
  ASSERT_TRUE(fs::atomic_write(dest, "second"));
  EXPECT_EQ(*fs::read_file(dest), "second");
  EXPECT_EQ(names_in(d.path), std::vector<std::string>{"meta.md"});
}

TEST(AtomicWrite, FailsWithoutFolderAndWithoutParent) {
  TempDir d;
  auto r = fs::atomic_write(d.path / "missing" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(fs::atomic_write("/", "x").error(), "dest has no parent dir");
  EXPECT_EQ(fs::atomic_write("", "x").error(), "dest has no parent dir");
}

TEST(AtomicWrite, TemporaryNamesAreUniqueAndSafeForNonUtf8Names) {
  TempDir d;
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) names.insert(fs::temp_path_for(d.path / "meta.md").string());
  EXPECT_EQ(names.size(), 100u);
  auto odd = fs::temp_path_for(d.path / "caf\xe9.md").filename().string();
  EXPECT_EQ(odd.rfind("quorvane-write.", 0), 0u) << odd;
}

TEST(AtomicWrite, ConcurrentWritersNeverMixContent) {
  TempDir d;
  auto dest = d.path / "user.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::string body(100000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(fs::atomic_write(dest, body));
    });
  for (auto& th : threads) th.join();
  std::string got = *fs::read_file(dest);
  ASSERT_EQ(got.size(), 100000u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  EXPECT_EQ(names_in(d.path).size(), 1u);
}

TEST(PrivateFallbackDir, IsOwnedAndClosedToOthers) {
  TempDir d;
  ::setenv("TMPDIR", d.path.c_str(), 1);
  auto dir = fs::private_fallback_dir();
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(dir) << dir.error();
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted under that name is refused, not followed.
  std::filesystem::remove(*dir);
  std::filesystem::create_directory_symlink(d.path, *dir);
  ::setenv("TMPDIR", d.path.c_str(), 1);
  auto again = fs::private_fallback_dir();
  ::unsetenv("TMPDIR");
  EXPECT_FALSE(again);
}

TEST(PathChecks, RefuseWhatCouldLeaveTheFolder) {
  for (const char* ok : {"meeting-1", "audio.wav", "a b", "..hidden"}) EXPECT_TRUE(fs::check_component(ok)) << ok;
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("/abs"), std::string("a\0b", 3)})
    EXPECT_FALSE(fs::check_component(bad)) << bad;
  for (const char* ok : {"models/x.bin", "a", "a/b/c.json"}) EXPECT_TRUE(fs::check_relative_path(ok)) << ok;
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a//b", "a/", "a/."}) EXPECT_FALSE(fs::check_relative_path(bad)) << bad;
}

}  // namespace
