/*
 * Checks a file library on real files: atomic replacement, modes under different umasks, reads
 * with a size limit, the sweep of abandoned temporary files, a private fallback folder and checks
 * on path text. Each test that touches the disk works in a folder of its own, which goes when the
 * test's scope ends. The umask and environment variables belong to the whole process, so tests
 * that change them put them back, and none of these may run beside another in one process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "fs/fs.h"
#include "fs/hostile.h"
#include "fs/umask.h"

namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "fs_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so it needs a mutable string. It creates
    // the folder with mode 0700, which a later mode check counts on.
    path = ::mkdtemp(t.data());
  }
  // remove_all deletes links themselves and never follows them, so tests may leave links to
  // devices or to their own folder here.
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The iteration order is unspecified, so compare this vector directly only where a single name is
// expected; name_set is for more.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A file of one byte, an hour old when `old`.
void make_file(const std::filesystem::path& path, bool old) {
  // The unnamed stream closes at the end of this statement. A stream still open could flush its
  // byte after the time is set back and make the file new again.
  std::ofstream(path) << "x";
  if (old) std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

std::set<std::string> name_set(const std::filesystem::path& dir) {
  // Kept in a local because both iterators must come from the same vector.
  const auto names = names_in(dir);
  return {names.begin(), names.end()};
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDir d;
  auto dest = d.path / "meta.md";
  ASSERT_TRUE(fs::atomic_write(dest, "first version, long"));
  // Shorter than the first text on purpose: overwriting in place without truncating would leave
  // "secondversion, long".
  ASSERT_TRUE(fs::atomic_write(dest, "second"));
  EXPECT_EQ(*fs::read_file(dest), "second");
  EXPECT_EQ(names_in(d.path), std::vector<std::string>{"meta.md"});
}

TEST(AtomicWrite, FailsWithoutFolderAndWithoutParent) {
  TempDir d;
  auto r = fs::atomic_write(d.path / "missing" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos);
  // In std::filesystem "/" is its own parent_path, while the parent of "" is empty, so the two
  // inputs reach the same error from different values.
  EXPECT_EQ(fs::atomic_write("/", "x").error(), "dest has no parent dir");
  EXPECT_EQ(fs::atomic_write("", "x").error(), "dest has no parent dir");
}

TEST(AtomicWrite, TemporaryNamesAreUniqueAndSafeForNonUtf8Names) {
  TempDir d;
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) names.insert(fs::temp_path_for(d.path / "meta.md").string());
  EXPECT_EQ(names.size(), 100u);
  // The byte e9 followed by a dot is not valid UTF-8. Such a name is not carried into the
  // temporary one, which starts with a fixed stem instead; rfind at position 0 is a prefix test.
  auto odd = fs::temp_path_for(d.path / "caf\xe9.md").filename().string();
  EXPECT_EQ(odd.rfind("quorvane-write.", 0), 0u) << odd;
}

TEST(AtomicWrite, ConcurrentWritersNeverMixContent) {
  TempDir d;
  auto dest = d.path / "user.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes one letter throughout, 'a' to 'd', so a file holding parts of two
      // writes shows a second letter. Which thread wins is left open.
      std::string body(100000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(fs::atomic_write(dest, body));
    });
  // The threads hold `dest` by reference and may still be replacing the file, so all must end
  // before it is read.
  for (auto& th : threads) th.join();
  std::string got = *fs::read_file(dest);
  ASSERT_EQ(got.size(), 100000u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  EXPECT_EQ(names_in(d.path).size(), 1u);
}

// Looks at a link itself, not its target. The mask drops the file type but keeps the set-id and
// sticky bits along with the permissions.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The app's own files are the user's alone from their first byte, whatever the umask; a meeting
// file keeps the mode the user gave it.
TEST(AtomicWrite, ModesArePrivateOrKept) {
  TempDir d;
  // A umask of 0 removes no bits, so the modes seen below are exactly those the library asked for.
  const mode_t old = ::umask(0);
  ASSERT_TRUE(fs::atomic_write(d.path / "user.json", "{}"));
  EXPECT_EQ(mode_of(d.path / "user.json"), 0600u);
  std::filesystem::permissions(d.path / "user.json", std::filesystem::perms(0644));
  ASSERT_TRUE(fs::atomic_write(d.path / "user.json", "{ }"));
  // Without keep_or_default the old file's 0644 is not carried over: a replacement is 0600 again.
  EXPECT_EQ(mode_of(d.path / "user.json"), 0600u);
  ASSERT_TRUE(fs::atomic_write(d.path / "meta.md", "---", fs::FileMode::keep_or_default));
  EXPECT_EQ(mode_of(d.path / "meta.md"), 0666u);  // new: 0666 less the umask (0 here)
  std::filesystem::permissions(d.path / "meta.md", std::filesystem::perms(0640));
  ASSERT_TRUE(fs::atomic_write(d.path / "meta.md", "--- ", fs::FileMode::keep_or_default));
  EXPECT_EQ(mode_of(d.path / "meta.md"), 0640u);
  ASSERT_TRUE(fs::create_private_dirs(d.path / "a" / "b" / "c"));
  // Each level that had to be created is checked, not just the last one.
  for (const auto& p : {d.path / "a", d.path / "a" / "b", d.path / "a" / "b" / "c"}) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_EQ(mode_of(d.path), 0700u);  // mkdtemp's; an existing folder is left as it is
  std::filesystem::permissions(d.path / "a", std::filesystem::perms(0755));
  ASSERT_TRUE(fs::create_private_dirs(d.path / "a" / "b"));
  EXPECT_EQ(mode_of(d.path / "a"), 0755u);
  ::umask(old);
  EXPECT_FALSE(fs::create_private_dirs(d.path / "user.json" / "x"));
}

// A child of the app runs under the app's private umask; the user's comes down beside it, and
// only a mode is taken from it.
TEST(UserUmask, TakenFromTheAppWhenItIsAMode) {
  // 077 is also the fallback, so a case below that expects 077 is one whose text was refused.
  const mode_t old = ::umask(077);
  // Accepted are one to four octal digits. "00022" has a fitting value but five characters, and is
  // refused all the same.
  const std::pair<const char*, mode_t> cases[] = {
      {"0002", 002}, {"027", 027}, {"0", 0}, {"0777", 0777},
      {"", 077}, {"8", 077}, {"0x12", 077}, {"01000", 077}, {"00022", 077}, {"-22", 077},
  };
  for (const auto& [text, want] : cases) {
    ::setenv(fs::kUserUmaskEnv, text, 1);
    EXPECT_EQ(fs::user_umask(), want) << '"' << text << '"';
  }
  ::unsetenv(fs::kUserUmaskEnv);
  EXPECT_EQ(fs::user_umask(), 077u);
  TempDir d;
  ::setenv(fs::kUserUmaskEnv, "0002", 1);
  ASSERT_TRUE(fs::atomic_write(d.path / "summary.md", "# Summary", fs::FileMode::keep_or_default));
  // 0666 less 002 gives 0664; the process's own 077 would have given 0600.
  EXPECT_EQ(mode_of(d.path / "summary.md"), 0664u);
  ::unsetenv(fs::kUserUmaskEnv);
  ::umask(old);
}

TEST(ReadFileBounded, RefusesPastTheLimit) {
  TempDir d;
  std::ofstream(d.path / "small") << std::string(100, 'x');
  std::ofstream(d.path / "big") << std::string(101, 'x');
  // The limit is inclusive: 100 bytes pass, 101 do not.
  EXPECT_EQ(fs::read_file_bounded(d.path / "small", 100)->size(), 100u);
  EXPECT_EQ(fs::read_file_bounded(d.path / "big", 100).error(), (d.path / "big").string() + " is larger than 100 bytes");
  EXPECT_FALSE(fs::read_file_bounded(d.path / "missing", 100));
}

// A link to a device, a FIFO or a folder is refused at once: neither an endless read nor a wait
// for a writer that never comes.
TEST(ReadRegularFile, RefusesWhatIsNotARegularFileAtOnce) {
  TempDir d;
  std::ofstream(d.path / "small") << std::string(100, 'x');
  std::ofstream(d.path / "big") << std::string(101, 'x');
  std::filesystem::create_symlink("/dev/zero", d.path / "zero");
  std::filesystem::create_symlink(d.path / "small", d.path / "link");
  ASSERT_EQ(::mkfifo((d.path / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(d.path / "dir");
  EXPECT_EQ(fs::read_regular_file(d.path / "small", 100)->size(), 100u);
  // A link is fine when it leads to a regular file; what counts is the kind of the target.
  EXPECT_EQ(fs::read_regular_file(d.path / "link", 100)->size(), 100u);
  EXPECT_EQ(fs::read_regular_file(d.path / "big", 100).error(), (d.path / "big").string() + " is larger than 100 bytes");
  for (const char* name : {"zero", "fifo", "dir"})
    EXPECT_EQ(fs::read_regular_file(d.path / name, 100).error(), (d.path / name).string() + " is not a regular file")
        << name;
  EXPECT_TRUE(fs::read_regular_file(d.path / "missing", 100).error().starts_with("cannot open "));
}

// Only our own temporary names, old enough, whose writer is gone.
TEST(StaleTempFiles, OnlyDeadWritersOldFilesOurPattern) {
  TempDir d;
  auto make = [&](const std::string& name, bool old) { make_file(d.path / name, old); };
  const std::string dead = "99999999";  // above the kernel's pid limit: never running
  const std::string alive = std::to_string(::getpid());
  // These three go: one, two or three numbers may stand between the file name and ".tmp", the pid
  // first.
  make("user.json." + dead + ".17.3.tmp", true);
  make("backup-2026-03-04T09-05-07Z.zip." + dead + ".tmp", true);
  make("bridge.json." + dead + ".0.tmp", true);
  // From here on each entry must survive: a fresh file, a live writer, no number, no name before
  // the number, no ".tmp", a folder, a link.
  make("user.json." + dead + ".18.4.tmp", false);
  make("user.json." + alive + ".19.5.tmp", true);
  make("notes.tmp", true);
  make("2025.tmp", true);
  make("user.json", true);
  std::filesystem::create_directory(d.path / ("dir." + dead + ".tmp"));
  std::filesystem::create_symlink(d.path / "user.json", d.path / ("link." + dead + ".tmp"));
  EXPECT_EQ(fs::remove_stale_temp_files(d.path, std::chrono::minutes(5)), 3u);
  EXPECT_EQ(name_set(d.path), (std::set<std::string>{"user.json." + dead + ".18.4.tmp", "user.json." + alive + ".19.5.tmp",
                                         "notes.tmp", "2025.tmp", "user.json", "dir." + dead + ".tmp",
                                         "link." + dead + ".tmp"}));
  EXPECT_EQ(fs::remove_stale_temp_files(d.path / "missing", std::chrono::minutes(5)), 0u);
}

// The one destination's stale files go; those of other names (ones that only end like it
// included), of live writers and of writers only just stopped stay.
TEST(StaleTempFiles, OfOneDestinationOnly) {
  TempDir d;
  auto make = [&](const std::string& name, bool old) { make_file(d.path / name, old); };
  const std::string dead = "99999999";
  const std::string alive = std::to_string(::getpid());
  make("out.pdf." + dead + ".17.3.tmp", true);
  make("other.pdf." + dead + ".17.3.tmp", true);
  make("my.out.pdf." + dead + ".17.3.tmp", true);
  make("out.pdf." + alive + ".17.4.tmp", true);
  make("out.pdf." + dead + ".18.5.tmp", false);
  // other.pdf's file is just as old and its writer just as dead, so the sweep of the whole folder
  // would take it too.
  EXPECT_EQ(fs::remove_stale_temp_files_of(d.path / "out.pdf", std::chrono::minutes(5)), 1u);
  EXPECT_EQ(name_set(d.path), (std::set<std::string>{"other.pdf." + dead + ".17.3.tmp", "my.out.pdf." + dead + ".17.3.tmp",
                                         "out.pdf." + alive + ".17.4.tmp", "out.pdf." + dead + ".18.5.tmp"}));
}

// Every writer's temporary file: beside its destination, named by the rule the sweeps know, and
// private from its creation whatever the umask would have given.
TEST(CreateTempFile, PrivateAndByTheRuleWhateverTheUmask) {
  TempDir d;
  // The dot at the end stops one pid from matching a longer one. The rename below cuts one
  // character less than the prefix to keep that dot: with pid 41, "out.pdf.41.17.3.tmp" becomes
  // "out.pdf.99999999.17.3.tmp".
  const std::string prefix = "out.pdf." + std::to_string(::getpid()) + ".";
  std::set<std::string> made;
  // 0277 is the telling mask: it takes the owner's write bit, so a plain open with 0600 would
  // yield 0400.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    // Put back straight after the call, before an assertion can leave the test.
    const mode_t before = ::umask(mask);
    auto t = fs::create_temp_file(d.path / "out.pdf");
    ::umask(before);
    ASSERT_TRUE(t) << t.error();
    struct stat st {};
    ASSERT_EQ(::fstat(t->fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(::write(t->fd, "x", 1), 1);
    EXPECT_EQ(::close(t->fd), 0);
    EXPECT_EQ(t->path.parent_path(), d.path);
    const std::string name = t->path.filename().string();
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    made.insert(name);
    // A writer gone, its file old: the start-up sweep removes what this writer would leave.
    std::filesystem::rename(t->path, d.path / ("out.pdf.99999999" + name.substr(prefix.size() - 1)));
  }
  EXPECT_EQ(made.size(), 3u);
  // The files are only moments old, and the sweep would spare them without this.
  for (const auto& n : names_in(d.path))
    std::filesystem::last_write_time(d.path / n, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(fs::remove_stale_temp_files(d.path, std::chrono::minutes(5)), 3u);
  EXPECT_EQ(fs::create_temp_file(d.path / "missing" / "x").error(), ENOENT);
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
  // The link leads to a folder that is itself the user's own with mode 0700, so only looking at
  // the link, not its target, can refuse it.
  std::filesystem::create_directory_symlink(d.path, *dir);
  ::setenv("TMPDIR", d.path.c_str(), 1);
  auto again = fs::private_fallback_dir();
  ::unsetenv("TMPDIR");
  EXPECT_FALSE(again);
}

TEST(PathChecks, RefuseWhatCouldLeaveTheFolder) {
  for (const char* ok : {"meeting-1", "audio.wav", "a b", "..hidden"}) EXPECT_TRUE(fs::check_component(ok)) << ok;
  for (const auto& bad : fs::hostile::names()) EXPECT_FALSE(fs::check_component(bad.text)) << bad.what;
  // check_path_text is the looser check: of the hostile names only those with a NUL are expected
  // to fail it, and ".." steps pass.
  for (const auto& bad : fs::hostile::names())
    if (bad.text.find('\0') != std::string::npos) { EXPECT_FALSE(fs::check_path_text(bad.text)) << bad.what; }
  EXPECT_TRUE(fs::check_path_text("/home/a/../b c/d.zip"));
  for (const char* ok : {"models/x.bin", "a", "a/b/c.json"}) EXPECT_TRUE(fs::check_relative_path(ok)) << ok;
  // An empty component is refused wherever it stands, in the middle of "a//b" or at the end of
  // "a/".
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a//b", "a/", "a/."}) EXPECT_FALSE(fs::check_relative_path(bad)) << bad;
}

}  // namespace
