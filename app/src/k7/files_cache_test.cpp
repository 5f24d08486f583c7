/*
 * Covers the cache from both ends: which JSON the reader accepts and with what message it refuses
 * the rest, what the writers produce, and how save and load behave on disk. The disk test points
 * HOME at a fresh temporary folder, because cache_dir reads that variable on each call. It changes
 * the environment of the whole process, so it puts the old value back before it ends.
 */
#include <gtest/gtest.h>

#include "fs/fs.h"
#include "log/log.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "k7/files_cache.h"

namespace {

namespace fc = k7::files_cache;
using k7::contract::K7FileEntry;

// The two rows differ in the way that matters to save: kDone has no `recording` value and is kept,
// kLive has true and is dropped.
const K7FileEntry kDone{"REC001.opus", 2048, 2025, 3, 4, 9, 30, "abcd", true, std::nullopt};
const K7FileEntry kLive{"REC002.opus", 10, 2025, 3, 4, 10, 0, "ef", false, true};

// Folds a result into one string, so that good and bad input fit the same table.
std::string outcome(std::string_view text) {
  auto r = fc::read_entries(text);
  return r ? std::string("ok") : r.error().message;
}

TEST(FilesCache, ReaderCases) {
  // The inside of one object without its braces, holding the nine required fields, so a case can
  // append a field or replace a value.
  const std::string e = R"("file_name":"a","file_size":1,"year":2025,"month":1,"day":2,"hour":3,"minute":4,"md5_hex":"x","synced":false)";
  // The cases fix how strict the reader is. `recording` may be absent or null, and unknown fields
  // are skipped. Numbers are checked for type and width, not for sense: 65536 is one too many for
  // a u16 and 12.0 is refused as a float, yet month 0 passes. The array form needs all ten
  // elements, so a missing `recording` must be written as null there.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[]", "ok"},
      {"[{" + e + "}]", "ok"},
      {"[{" + e + R"(,"recording":null})" + "]", "ok"},
      {"[{" + e + R"(,"recording":true,"extra":{"a":[1]}})" + "]", "ok"},
      {R"([{"file_name":"a","year":1,"month":1,"day":1,"hour":1,"minute":1,"md5_hex":"x"}])", "missing field `file_size`"},
      {R"([{"file_name":"a","file_size":1,"year":1,"month":1,"day":1,"hour":1,"minute":1,"synced":true}])",
       "missing field `md5_hex`"},
      {"[{" + std::string(e).replace(e.find("2025"), 4, "65536") + "}]", "invalid value: integer `65536`, expected u16"},
      {"[{" + std::string(e).replace(e.find("\"month\":1"), 9, "\"month\":12.0") + "}]",
       "invalid type: floating point `12.0`, expected u8"},
      {"[{" + std::string(e).replace(e.find("\"month\":1"), 9, "\"month\":0") + "}]", "ok"},
      {R"([["a",1,2025,1,2,3,4,"x",false]])", "invalid length 9, expected struct K7FileEntry with 10 elements"},
      {R"([["a",1,2025,1,2,3,4,"x",false,null]])", "ok"},
      {"[] x", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

TEST(FilesCache, WrittenFormsReadBack) {
  const std::string one = fc::write_entry(kDone);
  // The text ends at "synced": a `recording` of none leaves no key behind, not even a null.
  EXPECT_EQ(one, R"({"file_name":"REC001.opus","file_size":2048,"year":2025,"month":3,"day":4,"hour":9,"minute":30,"md5_hex":"abcd","synced":true})");
  EXPECT_EQ(*json::from_text<K7FileEntry>(one), kDone);
  EXPECT_EQ(fc::write_entries({}), "[]");
  const std::string pretty = fc::write_entries({kDone, kLive});
  EXPECT_TRUE(pretty.starts_with("[\n  {\n    \"file_name\": \"REC001.opus\",\n")) << pretty;
  EXPECT_TRUE(pretty.ends_with("    \"recording\": true\n  }\n]")) << pretty;
  EXPECT_EQ(*fc::read_entries(pretty), (std::vector<K7FileEntry>{kDone, kLive}));
}

TEST(FilesCache, SaveAndLoadUnderHomeWithCheckedSerial) {
  // mkdtemp writes the final name over the X's, so it needs a mutable buffer that outlives the
  // call.
  std::string t = (std::filesystem::temp_directory_path() / "k7cache.XXXXXX").string();
  const std::filesystem::path home = ::mkdtemp(t.data());
  const char* old = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved_home = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);

  EXPECT_EQ(*fc::cache_path("SN123"), home / "Library" / "Application Support" / "app.quorvane.desktop" / "k7-files-SN123.json");
  // Nothing has been saved yet, so even the folder is missing; load answers none and the save
  // below creates it.
  EXPECT_FALSE(fc::load("SN123"));
  ASSERT_TRUE(fc::save("SN123", {kDone, kLive}));
  auto loaded = fc::load("SN123");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::vector<K7FileEntry>{kDone});  // the file still recording is left out
  std::ofstream(*fc::cache_path("SN123")) << "{broken";
  EXPECT_FALSE(fc::load("SN123"));

  // A list of nothing but in-flight rows is an empty list, not an absent one.
  ASSERT_TRUE(fc::save("SN9", {kLive}));
  EXPECT_EQ(*fs::read_file(*fc::cache_path("SN9")), "[]");
  EXPECT_EQ(fc::load("SN9"), std::vector<K7FileEntry>{});
  // A newline after the array is white space and is accepted, unlike the "[] x" case above.
  std::ofstream(*fc::cache_path("SN9")) << "[]\n";
  EXPECT_EQ(fc::load("SN9"), std::vector<K7FileEntry>{});

  // A folder that cannot be made: logged, reported to the caller, nothing else.
  {
    logging::CaptureSink sink;
    // With HOME naming a regular file, no folder can be created beneath it, which forces the
    // failure branch of save.
    std::ofstream(home / "plainfile") << "x";
    ::setenv("HOME", (home / "plainfile").c_str(), 1);
    auto r = fc::save("SN1", {kDone});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("create cache dir: ")) << r.error();
    EXPECT_TRUE(sink.contains("k7 files cache: save failed (non-fatal): create cache dir: "));
    ::setenv("HOME", home.c_str(), 1);
  }

  // Each serial is refused before any path is built, and load reports that as none, just like a
  // missing file.
  for (const char* bad : {"../../x", "a/b", "..", ""}) {
    EXPECT_FALSE(fc::save(bad, {kDone})) << bad;
    EXPECT_FALSE(fc::load(bad)) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(home / "Library" / "x.json"));

  // A HOME that was unset is unset again; setting it to "" would leave a different environment.
  if (old)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
  std::filesystem::remove_all(home);
}

}  // namespace
