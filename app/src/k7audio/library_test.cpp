/*
 * Pins down how recorder serials and file names turn into the short names used for meeting folders
 * and cached previews. The naming checks are plain input and output pairs that need no disk. The
 * lookup check first builds a Root, which points the meeting root and home at a fresh temporary
 * folder, and then fills it with staged meetings.
 */
#include "k7audio/library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace k7audio {
namespace {

// The short serial is the last six letters or digits in lower case: "SN-00A1B2C3" loses its dash,
// and the tail "A1B2C3" becomes "a1b2c3".
TEST(K7AudioLibrary, ShortSerialAndFileSlug) {
  EXPECT_EQ(serial_short("SN-00A1B2C3"), "a1b2c3");
  EXPECT_EQ(serial_short("AB1"), "ab1");
  EXPECT_EQ(serial_short("--"), "");
  // Six characters remain but they take eight bytes in UTF-8, so the limit has to count
  // characters.
  EXPECT_EQ(serial_short("x-Ünï-42"), "xÜnï42");  // non-ASCII letters keep their case
  EXPECT_EQ(file_slug("Rec 0007.hda"), "rec-0007");
  EXPECT_EQ(file_slug("__A  b__.wav"), "a-b");
  EXPECT_EQ(file_slug("réunion.hda"), "réunion");
  EXPECT_EQ(file_slug("dir/Sub File.HDA"), "sub-file");
  // Just the last extension is dropped; the dot inside "a.b" becomes a dash.
  EXPECT_EQ(file_slug("a.b.hda"), "a-b");
  EXPECT_EQ(file_slug("---.hda"), "");
  EXPECT_EQ(file_slug("\xff.hda"), "");
}

TEST(K7AudioLibrary, PreviewCacheNames) {
  EXPECT_EQ(preview_cache_name("REC001.HDA"), "REC001.mp3");
  EXPECT_EQ(preview_cache_name("x.Hda"), "x.mp3");
  EXPECT_EQ(preview_cache_name("x.wav"), "x.wav");
  // A bare extension has no stem to rename, so it stays as it is.
  EXPECT_EQ(preview_cache_name(".hda"), ".hda");
  EXPECT_EQ(preview_cache_name("x.hdaa"), "x.hdaa");
  // Files of the recorder's sub-folders keep their folder, so two of one name never share a file.
  EXPECT_EQ(preview_cache_name("a/x.hda"), "a/x.mp3");
  EXPECT_EQ(preview_cache_name("b/x.hda"), "b/x.mp3");
}

// A meeting root and home of its own; the variables it replaces come back afterwards.
struct Root {
  std::filesystem::path dir;
  std::optional<std::string> old_root, old_home;
  Root() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "k7audio-lib-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // The old values are copied before setenv runs, because it may invalidate what getenv
    // returned.
    if (const char* v = std::getenv("QUORVANE_MEETING_ROOT")) old_root = v;
    if (const char* v = std::getenv("HOME")) old_home = v;
    ::setenv("QUORVANE_MEETING_ROOT", dir.c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~Root() {
    restore("QUORVANE_MEETING_ROOT", old_root);
    restore("HOME", old_home);
    std::filesystem::remove_all(dir);
  }
  // An empty optional means the variable was unset, which differs from being set to an empty
  // string.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::filesystem::path meeting(const std::string& id, const char* audio) {
    auto p = dir / id;
    std::filesystem::create_directories(p);
    std::ofstream(p / "meta.md") << "---\nstatus: pending_pipeline\n---\n";
    if (audio) std::ofstream(p / audio) << "audio";
    return p;
  }
};

TEST(K7AudioLibrary, ImportedAudioIsFoundByTheStagedFolderName) {
  Root root;
  root.meeting("mtg-k7-20250314-0930-a1b2c3-rec-0007", "audio.wav");
  root.meeting("mtg-k7-20250315-1000-a1b2c3-rec-0008", nullptr);  // a placeholder: no audio yet
  root.meeting("mtg-live-20250314-093000-a1b2c3-rec-0009", "audio.mp3");  // not a recorder import
  EXPECT_EQ(find_imported_audio_path("Rec 0007.hda", "SN-00A1B2C3"),
            root.dir / "mtg-k7-20250314-0930-a1b2c3-rec-0007" / "audio.wav");
  EXPECT_EQ(find_imported_audio_path("Rec 0007.hda", "SN-00FFFFFF"), std::nullopt);
  // The folder matches by name but holds no audio, so nothing is found.
  EXPECT_EQ(find_imported_audio_path("Rec 0008.hda", "SN-00A1B2C3"), std::nullopt);
  EXPECT_EQ(find_imported_audio_path("Rec 0009.hda", "SN-00A1B2C3"), std::nullopt);
  EXPECT_EQ(find_imported_audio_path("---.hda", "SN-00A1B2C3"), std::nullopt);

  EXPECT_EQ(preview_cache_path("SN1", "a/R.HDA"),
            root.dir / "Library/Caches/app.quorvane.desktop/k7-preview/SN1/a/R.mp3");
}

}  // namespace
}  // namespace k7audio
