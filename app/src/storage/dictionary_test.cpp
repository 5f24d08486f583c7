/*
 * Exercises the dictionary's loading, saving and editing against real files in a throwaway home
 * folder. Two fixtures point QUORVANE_USER_HOME at a fresh temporary folder and drop the
 * process-wide kept copy, since a copy left by an earlier test would hide the new folder's file.
 * The first group drives load, save and edit directly, including concurrent threads, a second lock
 * holder and files that cannot be parsed or read. The second group goes through the entry-level
 * calls add, update, set_enabled and delete_entry. Where a test resets the cache before load, it
 * is checking what is on disk, not the copy in memory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "storage/dictionary.h"
#include "storage/test_lock_holder.h"
#include "storage/user_config.h"

namespace {

namespace dict = storage::dictionary;

class Dictionary : public ::testing::Test {
 protected:
  std::filesystem::path home;
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string and
    // not a literal.
    std::string t = (std::filesystem::temp_directory_path() / "dict_test.XXXXXX").string();
    home = ::mkdtemp(t.data());
    ::setenv("QUORVANE_USER_HOME", home.c_str(), 1);
    dict::reset_cache_for_testing();
  }
  void TearDown() override {
    dict::reset_cache_for_testing();
    ::unsetenv("QUORVANE_USER_HOME");
    std::filesystem::remove_all(home);
  }
  // Puts the text in place past the lock and the kept copy, as an outside program would. The
  // stream is a temporary, so it is flushed and closed by the end of the statement.
  void write_file(std::string_view text) {
    std::filesystem::create_directories(dict::dictionary_path().parent_path());
    std::ofstream(dict::dictionary_path()) << text;
  }
  static std::string read_file() {
    std::ifstream in(dict::dictionary_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Appends through edit itself, without the trimming and case-folded merging of dict::add, so a
  // repeated `from` gives a second entry. The id is made inside the change, where f is the record
  // just read under the lock.
  static std::expected<dict::DictEntry, std::string> add(std::string from, std::string to) {
    return dict::edit([&](dict::DictFile& f) -> std::expected<dict::DictEntry, std::string> {
      f.entries.push_back({dict::new_entry_id(f), from, to, true});
      return f.entries.back();
    });
  }
};

TEST_F(Dictionary, FirstSaveCreatesTheFileWithVersionOne) {
  EXPECT_EQ(dict::dictionary_path(), home / "Library" / "Application Support" / "Quorvane" / "dictionary.json");
  EXPECT_EQ(dict::load(), dict::DictFile{});
  auto e = add("teh", "the");
  ASSERT_TRUE(e) << e.error();
  // Compared byte for byte: two-space indent, fields in the order of json::Record, and no line
  // feed after the last brace. Doubled braces are fmt's escape for one.
  const std::string pretty = fmt::format(
      "{{\n  \"version\": 1,\n  \"entries\": [\n    {{\n      \"id\": \"{}\",\n      \"from\": \"teh\",\n"
      "      \"to\": \"the\",\n      \"enabled\": true\n    }}\n  ]\n}}",
      e->id);
  EXPECT_EQ(read_file(), pretty);
  EXPECT_EQ(dict::write_entry(*e), fmt::format(R"({{"id":"{}","from":"teh","to":"the","enabled":true}})", e->id));
  for (const auto& f : std::filesystem::directory_iterator(dict::dictionary_path().parent_path()))
    EXPECT_TRUE(f.path().filename() == "dictionary.json" || f.path().filename() == "dictionary.json.lock")
        << f.path();  // no temporary file is left behind
  // A version read from the file is written back unchanged.
  dict::reset_cache_for_testing();
  write_file(R"({"version":7,"entries":[]})");
  // edit reads the file anew, so the 7 comes from disk; building a fresh DictFile here would write
  // its default of 1.
  ASSERT_TRUE(add("a", "b"));
  EXPECT_EQ(dict::read_text(read_file())->version, 7u);
}

TEST_F(Dictionary, BadFilesReadAsEmptyWithAWarningAndAreNotTouched) {
  // The first text is not JSON at all; the second is well-formed, but its entry lacks the required
  // "enabled", which fails the whole file and not just that entry.
  for (std::string_view bad : {std::string_view("{not json"),
                               std::string_view(R"({"version":1,"entries":[{"id":"d","from":"a","to":"b"}]})")}) {
    dict::reset_cache_for_testing();
    write_file(bad);
    logging::CaptureSink capture;
    EXPECT_TRUE(dict::load().entries.empty());
    EXPECT_TRUE(capture.contains("dictionary.json failed to parse; falling back to empty"));
    EXPECT_EQ(read_file(), bad);
  }
  // The file is read once: a later change by another program is not seen.
  write_file(R"({"version":1,"entries":[]})");
  EXPECT_TRUE(dict::load().entries.empty());
}

TEST_F(Dictionary, SaveFailureKeepsTheCopyAndNamesTheFolder) {
  std::filesystem::create_directories(home / "Library");
  // A regular file where a parent folder should be makes creating the folder fail, whatever the
  // user's permissions.
  std::ofstream(home / "Library" / "Application Support") << "a file, not a folder";
  auto r = dict::save(dict::DictFile{1, {{"dict-1", "a", "b", true}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create config dir " + (home / "Library" / "Application Support" / "Quorvane").string() + ": "))
      << r.error();
  // The entry of the failed save must not show up here: the kept copy changes on success alone.
  EXPECT_TRUE(dict::load().entries.empty());
  // A failed change writes nothing.
  std::filesystem::remove(home / "Library" / "Application Support");
  auto refused = dict::edit([](dict::DictFile&) -> std::expected<int, std::string> { return std::unexpected("no"); });
  EXPECT_EQ(refused.error(), "no");
  EXPECT_FALSE(std::filesystem::exists(dict::dictionary_path()));
}

TEST_F(Dictionary, ConcurrentEditsKeepEveryEntryWithIncreasingIds) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // A failed ASSERT in a lambda leaves just that lambda, so the loop of this thread stops and
      // the count of 80 (8 threads of 10) fails below.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(add(fmt::format("w{}-{}", t, i), "x"));
    });
  // Destroying a jthread joins it, so the writers are finished before the file is read.
  threads.clear();
  dict::reset_cache_for_testing();
  const auto file = dict::load();  // from disk
  ASSERT_EQ(file.entries.size(), 80u);
  std::set<std::string> ids;
  for (const auto& e : file.entries) ids.insert(e.id);
  EXPECT_EQ(ids.size(), 80u);
  // Ids grow past every id already in the file, even one from a clock far ahead.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // 10^12 nanoseconds is 1000 seconds ahead, so the clock cannot catch up during the test and the
  // next id must come from the entry, as far + 1.
  const std::uint64_t far = static_cast<std::uint64_t>(now) + 1'000'000'000'000ull;
  dict::DictFile ahead{1, {{fmt::format("dict-{:x}", far), "a", "b", true}}};
  EXPECT_EQ(dict::new_entry_id(ahead), fmt::format("dict-{:x}", far + 1));
  // `ahead` still holds just `far`, so far + 2 shows that ids already issued by the process count
  // too.
  EXPECT_EQ(dict::new_entry_id(ahead), fmt::format("dict-{:x}", far + 2));
}

// Another process changes the file while this one holds a copy: an edit here reads the file anew
// and keeps that process's entry.
TEST_F(Dictionary, AnEditKeepsWhatAnotherProcessSavedMeanwhile) {
  ASSERT_TRUE(add("mine", "1"));
  auto other = dict::load();
  other.entries.push_back({"dict-1", "theirs", "2", true});
  // Written without dict::save, so the kept copy still has one entry; an edit based on that copy
  // would lose "theirs".
  ASSERT_TRUE(fs::atomic_write(dict::dictionary_path(), dict::write_text(other)));
  ASSERT_TRUE(add("mine too", "3"));
  dict::reset_cache_for_testing();
  std::vector<std::string> froms;
  for (const auto& e : dict::load().entries) froms.push_back(e.from);
  EXPECT_EQ(froms, (std::vector<std::string>{"mine", "theirs", "mine too"}));
}

// The lock file: a live holder is waited for a bounded time and nothing is written; a holder
// killed while it holds the lock leaves nothing to wait for.
TEST_F(Dictionary, LockOfALiveHolderTimesOutAKilledOneIsTakenOver) {
  ASSERT_TRUE(add("kept", "k"));
  const std::string before = read_file();
  storage::testing::LockHolder holder(dict::dictionary_path().parent_path() / "dictionary.json.lock");
  ASSERT_TRUE(holder.holding());
  // Short, because both the add and the save below wait this long before they give up.
  dict::set_lock_wait_for_testing(std::chrono::milliseconds(200));
  auto blocked = dict::add("while held", "h");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("nothing was saved"), std::string::npos) << blocked.error();
  // save takes the same lock file as edit; without that, this call would empty the file under the
  // holder.
  EXPECT_FALSE(dict::save(dict::DictFile{}));
  EXPECT_EQ(read_file(), before);
  holder.kill();
  // An upper limit and not a delay: the add goes on as soon as the kernel has dropped the killed
  // holder's lock.
  dict::set_lock_wait_for_testing(std::chrono::seconds(10));
  ASSERT_TRUE(dict::add("after", "a"));
  dict::reset_cache_for_testing();
  EXPECT_EQ(dict::load().entries.size(), 2u);
}

// Neither a FIFO nor a huge file in the dictionary's place hangs a reader or gets read into
// memory; an edit keeps the huge file aside rather than overwriting it.
TEST_F(Dictionary, AFifoOrAHugeFileNeitherHangsNorIsLost) {
  std::filesystem::create_directories(dict::dictionary_path().parent_path());
  ASSERT_EQ(::mkfifo(dict::dictionary_path().c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so merely returning is part
  // of what is tested.
  EXPECT_TRUE(dict::load().entries.empty());
  ASSERT_TRUE(add("a", "b"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dict::dictionary_path()));

  constexpr std::uintmax_t kHuge = 100u << 20;
  {
    std::ofstream(dict::dictionary_path(), std::ios::trunc) << R"({"version":1,"entries":[)";
  }
  // Growing the file fills it with zero bytes up to 104,857,600 without writing them out one by
  // one here.
  std::filesystem::resize_file(dict::dictionary_path(), kHuge);
  dict::reset_cache_for_testing();
  logging::CaptureSink capture;
  EXPECT_TRUE(dict::load().entries.empty());
  // "unreadable" and not "failed to parse": the file is refused before its text reaches the
  // parser.
  EXPECT_TRUE(capture.contains("dictionary.json unreadable; falling back to empty"));
  ASSERT_TRUE(add("c", "d"));
  int kept = 0;
  for (const auto& f : std::filesystem::directory_iterator(dict::dictionary_path().parent_path()))
    if (f.path().filename().string().starts_with("dictionary.json.corrupt-")) {
      ++kept;
      // The full size shows that the file was set aside whole, not cut or copied in part.
      EXPECT_EQ(std::filesystem::file_size(f.path()), kHuge);
    }
  EXPECT_EQ(kept, 1);
  dict::reset_cache_for_testing();
  // Just "c" is left; the entry "a" went when the file was truncated above.
  ASSERT_EQ(dict::load().entries.size(), 1u);
}

}  // namespace

namespace {

class DictionaryEdits : public ::testing::Test {
 protected:
  std::filesystem::path home;
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "dict_edit_test.XXXXXX").string();
    home = ::mkdtemp(t.data());
    ::setenv("QUORVANE_USER_HOME", home.c_str(), 1);
    storage::dictionary::reset_cache_for_testing();
  }
  void TearDown() override {
    storage::dictionary::reset_cache_for_testing();
    std::filesystem::remove_all(home);
  }
  std::string file_bytes() {
    std::ifstream in(storage::dictionary::dictionary_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(DictionaryEdits, AddTrimsAndMergesOnlyUnderAsciiCaseFolding) {
  namespace d = storage::dictionary;
  EXPECT_EQ(d::add("  ", "x").error(), "`from` must be non-empty");
  // U+3000, the ideographic space, is trimmed like ASCII blanks, so the text ends up empty.
  EXPECT_EQ(d::add("x", "\u3000").error(), "`to` must be non-empty");
  EXPECT_FALSE(std::filesystem::exists(d::dictionary_path()));

  auto teh = d::add("  teh\t", " the ");
  ASSERT_TRUE(teh) << teh.error();
  EXPECT_EQ(teh->from, "teh");
  EXPECT_EQ(teh->to, "the");
  EXPECT_NE(file_bytes().find("\"version\": 1"), std::string::npos);
  ASSERT_TRUE(d::add("Ü", "ue"));
  // Disabled first, so that the merge below can be seen to enable the entry again.
  ASSERT_TRUE(d::set_enabled(teh->id, false));
  auto merged = d::add("TEH", "the");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->id, teh->id);
  EXPECT_TRUE(merged->enabled);
  auto separate = d::add("ü", "ue");  // only A-Z fold
  ASSERT_TRUE(separate);
  d::reset_cache_for_testing();  // what is on disk, not the kept copy
  const auto file = d::load();
  ASSERT_EQ(file.entries.size(), 3u);
  // The merge keeps the id and the position but takes the new spelling, "TEH" for "teh".
  EXPECT_EQ(file.entries[0], (d::DictEntry{teh->id, "TEH", "the", true}));
  EXPECT_EQ(d::serialize_dict_entry(file.entries[0]),
            fmt::format(R"({{"id":"{}","from":"TEH","to":"the","enabled":true}})", teh->id));
}

TEST_F(DictionaryEdits, UpdateDeleteAndEnableByIdAndMissingIdsWriteNothing) {
  namespace d = storage::dictionary;
  auto a = d::add("alpha", "a");
  auto b = d::add("beta", "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(d::update(a->id, " ", "x").error(), "`from` and `to` must be non-empty");
  ASSERT_TRUE(d::update(a->id, "beta", " B "));  // duplicates are allowed by update
  // Taken after the last successful change, so the three failing calls can be compared against it.
  const std::string before = file_bytes();
  EXPECT_EQ(d::delete_entry("dict-0").error(), "dictionary entry not found: dict-0");
  EXPECT_EQ(d::set_enabled("nope", true).error(), "dictionary entry not found: nope");
  EXPECT_EQ(d::update("nope", "x", "y").error(), "dictionary entry not found: nope");
  EXPECT_EQ(file_bytes(), before);

  // Two entries sharing an id: update and enable change the first, delete removes both.
  auto file = d::load();
  // The list is now a, b, a by id, so index 0 is the first match and index 2 the duplicate.
  file.entries.push_back({a->id, "gamma", "g", true});
  ASSERT_TRUE(d::save(file));
  ASSERT_TRUE(d::set_enabled(a->id, false));
  file = d::load();
  EXPECT_FALSE(file.entries[0].enabled);
  EXPECT_TRUE(file.entries[2].enabled);
  ASSERT_TRUE(d::delete_entry(a->id));
  file = d::load();
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_EQ(file.entries[0].id, b->id);
}

}  // namespace
