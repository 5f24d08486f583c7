/*
 * Checks two parts of the launch against throwaway app layouts: copying the
 * language-identification libraries into Resources, and filling the child environment with model
 * and tool paths. Each test builds its folders in a temporary directory, calls the function
 * directly, and then looks at the files, the captured log events or what a real child process
 * inherits. The log capture is opened just before the call it judges, so event counts belong to
 * that call. The environment tests share process-wide state, which their fixture clears before and
 * after each one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/setup.h"
#include "lib/setup_internal.h"
#include "log/log.h"
#include "proc/proc.h"

namespace {

namespace fsys = std::filesystem;

struct TempDir {
  fsys::path path;
  TempDir() {
    // mkdtemp rewrites the X's in place, so the template has to be a writable string.
    std::string t = (fsys::temp_directory_path() / "setup_test.XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  // A test may leave a folder read-only, and nothing can be deleted from such a folder, so the
  // owner's rights are added back before the removal.
  ~TempDir() {
    std::error_code ec;
    fsys::permissions(path, fsys::perms::owner_all, fsys::perm_options::add, ec);
    // The iterator enters a folder only on its next step, after the loop body has made that folder
    // readable.
    for (auto& e : fsys::recursive_directory_iterator(path, ec)) fsys::permissions(e.path(), fsys::perms::owner_all, fsys::perm_options::add, ec);
    fsys::remove_all(path);
  }
};

// Creates the parent folders too, so a test lays out a tree just by naming its files. An existing
// file is truncated, so a second call replaces its content.
void touch(const fsys::path& p, std::string_view bytes = "x") {
  fsys::create_directories(p.parent_path());
  std::ofstream(p) << bytes;
}

// The order matters to the stopping test: it leaves out the fourth name and expects the third to
// be copied and the fifth not.
const char* kLibs[] = {"libwhisper.1.dylib",  "libggml.0.dylib",      "libggml-base.0.dylib",
                       "libggml-cpu.0.dylib", "libggml-blas.0.dylib", "libggml-metal.0.dylib"};

std::vector<logging::Event> warnings(const logging::CaptureSink& logs) {
  std::vector<logging::Event> out;
  for (auto& e : logs.events())
    if (e.level == logging::Level::warn) out.push_back(std::move(e));
  return out;
}

std::string field(const logging::Event& e, std::string_view key) {
  for (const auto& f : e.fields)
    if (f.key == key) return f.value;
  return "<none>";
}

TEST(LidStaging, CopiesMissingLibrariesIntoResourcesOnce) {
  TempDir t;
  const auto macos = t.path / "Contents" / "MacOS";
  const auto resources = t.path / "Contents" / "Resources";
  // Each file holds its own name, so a later read can tell the first copy from a changed one.
  for (const char* lib : kLibs) touch(macos / lib, lib);
  {
    logging::CaptureSink logs;
    // Neither `lunesk` itself nor the Resources folder exists here: only the path's folder counts,
    // and staging has to create the destination.
    EXPECT_TRUE(lib::stage_lid_dylibs(macos / "lunesk"));
    EXPECT_TRUE(warnings(logs).empty());
  }
  for (const char* lib : kLibs) EXPECT_TRUE(fsys::is_regular_file(resources / lib)) << lib;
  // A library already staged is never replaced, even when the shipped one differs.
  touch(macos / kLibs[0], "newer");
  EXPECT_TRUE(lib::stage_lid_dylibs(macos / "lunesk"));
  std::ifstream in(resources / kLibs[0]);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, kLibs[0]);
  EXPECT_FALSE(lib::stage_lid_dylibs("lunesk"));  // no folder above it
}

TEST(LidStaging, StopsAtTheFirstMissingOrFailedLibrary) {
  TempDir t;
  const auto macos = t.path / "Contents" / "MacOS";
  const auto resources = t.path / "Contents" / "Resources";
  for (const char* lib : kLibs)
    if (std::string_view(lib) != "libggml-cpu.0.dylib") touch(macos / lib);
  {
    logging::CaptureSink logs;
    EXPECT_FALSE(lib::stage_lid_dylibs(macos / "lunesk"));
    auto w = warnings(logs);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].message, "lunesk dylib missing next to binary — LID stays unavailable");
    EXPECT_EQ(field(w[0], "dylib"), "libggml-cpu.0.dylib");
    EXPECT_EQ(field(w[0], "dir"), macos.string());
  }
  // Libraries copied before the gap stay in place; a failed staging is not rolled back.
  EXPECT_TRUE(fsys::exists(resources / "libggml-base.0.dylib"));
  EXPECT_FALSE(fsys::exists(resources / "libggml-blas.0.dylib"));  // not looked at after the first miss

  if (::geteuid() != 0) {  // root writes into read-only folders
    // With the gap filled, the first three are already staged, so the fourth is the first that
    // needs a write.
    touch(macos / "libggml-cpu.0.dylib");
    // This replaces the whole mode. Execute stays so that the libraries already inside can still
    // be found, while new files are refused.
    fsys::permissions(resources, fsys::perms::owner_read | fsys::perms::owner_exec);
    logging::CaptureSink logs;
    EXPECT_FALSE(lib::stage_lid_dylibs(macos / "lunesk"));
    auto w = warnings(logs);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].message, "staging lunesk dylib into Resources failed — LID stays unavailable");
    EXPECT_EQ(field(w[0], "dylib"), "libggml-cpu.0.dylib");
    EXPECT_NE(field(w[0], "error"), "<none>");
  }
}

// The sidecars' variables go into the app's child environment, each only when unset.
class SidecarEnv : public ::testing::Test {
 protected:
  const std::vector<std::string> keys = {"QUORVANE_WESPEAKER_MODEL", "QUORVANE_BENQUIL_MODEL_DIR", "WHISPER_CLI_PATH",
                                         "ORT_DYLIB_PATH", "QUORVANE_VOICEPRINT_EMBEDDER"};
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // A child can get a value from the app's child settings or from the process's own environment,
  // so both are cleared.
  void clear() {
    for (const auto& k : keys) {
      proc::unset_child_env(k);
      ::unsetenv(k.c_str());
    }
  }
  // Asks a real child what it inherits. printenv fails for an absent variable, giving "<unset>";
  // for an empty one it prints a lone newline, which is cut off to leave "".
  static std::string child_value(const char* key) {
    auto r = proc::run("/usr/bin/printenv", {key});
    return r && r->exit_code == 0 ? r->out.substr(0, r->out.size() - 1) : "<unset>";
  }
};

TEST_F(SidecarEnv, ModelFoldersFromTheIndexAndShippedCopies) {
  TempDir t;
  lib::SidecarPlaces places;
  places.exe_dir = t.path / "MacOS";
  places.resource_models = t.path / "Resources" / "models";
  places.user_models = t.path / "support" / "models";
  // The diarizer model: listed; one file missing in the user's folder, no shipped copy.
  places.index.dirs["benquil-coreml"] = {
      {"benquil-coreml/weights.bin", 4, "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589"},
      {"benquil-coreml/meta.json", 2, "44136FA355B3678A1146AD16F7E8649E94FB4FC21FE77E8310C060F61CAAFF8A"}};
  touch(places.user_models / "benquil-coreml" / "weights.bin", "abcd");
  // The embedding model: not listed, shipped.
  fsys::create_directories(*places.resource_models / "ecapa_embedding_192.mlpackage");
  touch(*places.exe_dir / "libonnxruntime.dylib");
  touch(*places.exe_dir / "lunesk");  // its libraries are missing: language identification stays off

  ::setenv("QUORVANE_VOICEPRINT_EMBEDDER", "B8", 1);  // only "wespeaker_b8" and "b8" choose WeSpeaker
  logging::CaptureSink logs;
  lib::set_sidecar_env(places);
  EXPECT_EQ(child_value("QUORVANE_WESPEAKER_MODEL"), (*places.resource_models / "ecapa_embedding_192.mlpackage").string());
  // The user's copy lacks meta.json, yet with no shipped copy to turn to, the listed folder is
  // still the answer.
  EXPECT_EQ(child_value("QUORVANE_BENQUIL_MODEL_DIR"), (places.user_models / "benquil-coreml").string());
  EXPECT_EQ(child_value("ORT_DYLIB_PATH"), (*places.exe_dir / "libonnxruntime.dylib").string());
  EXPECT_EQ(child_value("WHISPER_CLI_PATH"), "<unset>");
  EXPECT_EQ(std::getenv("QUORVANE_BENQUIL_MODEL_DIR"), nullptr);  // our own environment is never changed
  std::vector<std::string> infos;
  for (const auto& e : logs.events())
    if (e.level == logging::Level::info) infos.push_back(e.message);
  // Comparing the whole list also fixes the order of the steps, and shows that the skipped
  // WHISPER_CLI_PATH logs no info line.
  EXPECT_EQ(infos, (std::vector<std::string>{"REQ-297/408: QUORVANE_WESPEAKER_MODEL set for mordane children",
                                             "REQ-385: QUORVANE_BENQUIL_MODEL_DIR set for benquil children",
                                             "REQ-392: ORT_DYLIB_PATH set for mordane embedder"}));

  // Complete in the user's folder: that folder wins over a shipped copy.
  touch(places.user_models / "benquil-coreml" / "meta.json", "{}");
  fsys::create_directories(*places.resource_models / "benquil-coreml");
  // The index gives one digest in lower case and the other in upper case; both must match for the
  // folder to count as complete.
  EXPECT_EQ(lib::resolve_model_folder("benquil-coreml", places), places.user_models / "benquil-coreml");
  // The right size but a changed byte is damaged: the shipped copy is used.
  touch(places.user_models / "benquil-coreml" / "meta.json", "{]");
  // "{]" is 2 bytes, as listed, so only the digest can reveal the change.
  EXPECT_EQ(lib::resolve_model_folder("benquil-coreml", places), *places.resource_models / "benquil-coreml");
  fsys::remove(places.user_models / "benquil-coreml" / "meta.json");
  EXPECT_EQ(lib::resolve_model_folder("benquil-coreml", places), *places.resource_models / "benquil-coreml");
  // Neither listed in the index nor shipped, so there is no folder to give.
  EXPECT_EQ(lib::resolve_model_folder("wespeaker_resnet_b8.mlpackage", places), std::nullopt);
}

TEST_F(SidecarEnv, SetValuesAreLeftAloneAndNothingIsLogged) {
  TempDir t;
  lib::SidecarPlaces places;
  places.exe_dir = t.path;
  places.resource_models = t.path / "models";
  places.user_models = t.path / "user";
  fsys::create_directories(*places.resource_models / "wespeaker_resnet_b8.mlpackage");
  fsys::create_directories(*places.resource_models / "benquil-coreml");
  touch(t.path / "libonnxruntime.dylib");
  ::setenv("QUORVANE_WESPEAKER_MODEL", "", 1);             // set, even if empty
  ::setenv("QUORVANE_BENQUIL_MODEL_DIR", "/srv/\xff", 1);  // not UTF-8: counts as unset
  proc::set_child_env("ORT_DYLIB_PATH", "/opt/ort.so");    // set by the app already
  ::setenv("QUORVANE_VOICEPRINT_EMBEDDER", "b8", 1);
  logging::CaptureSink logs;
  lib::set_sidecar_env(places);
  EXPECT_EQ(child_value("QUORVANE_WESPEAKER_MODEL"), "");
  EXPECT_EQ(child_value("QUORVANE_BENQUIL_MODEL_DIR"), (*places.resource_models / "benquil-coreml").string());
  EXPECT_EQ(child_value("ORT_DYLIB_PATH"), "/opt/ort.so");
  // One event in all: the two values already set pass silently, and without a `lunesk` beside the
  // executable there is no staging warning either.
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].message, "REQ-385: QUORVANE_BENQUIL_MODEL_DIR set for benquil children");
  ::unsetenv("QUORVANE_WESPEAKER_MODEL");
  // Once its variable is gone, a second call fills it in, and the "b8" choice selects the
  // WeSpeaker folder.
  lib::set_sidecar_env(places);
  EXPECT_EQ(child_value("QUORVANE_WESPEAKER_MODEL"), (*places.resource_models / "wespeaker_resnet_b8.mlpackage").string());
}

}  // namespace
