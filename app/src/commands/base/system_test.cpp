#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "commands/base/system.h"

namespace {

namespace sys = commands::system;

// Sets the opener for one scope. The destructor unsets the variable and does not restore an
// earlier value, so two of these should not be nested.
struct Opener {
  explicit Opener(const char* program) { ::setenv("QUORVANE_OPENER", program, 1); }
  ~Opener() { ::unsetenv("QUORVANE_OPENER"); }
};

TEST(Links, SchemeIsCheckedBeforeAnythingRuns) {
  Opener never("/nonexistent/opener");  // would fail loudly if it were run
  for (const char* bad : {"HTTPS://x", "ftp://x", "mailto:a@b", "javascript:alert(1)", ""})
    EXPECT_EQ(sys::open_external_url(bad).error(), std::string("refusing to open non-http(s) URL: ") + bad);
  for (const char* bad : {"MAILTO:a@b", "https://x"})
    EXPECT_EQ(sys::open_mailto(bad).error(), std::string("refusing to open non-mailto URL: ") + bad);
  EXPECT_EQ(sys::open_external_url("http://").error().rfind("failed to spawn `open`: ", 0), 0u);
}

TEST(Links, OpenerOutcome) {
  {
    // /bin/true ignores its argument and exits 0; /bin/false below exits 1, which gives each
    // function its own failure text.
    Opener ok("/bin/true");
    EXPECT_TRUE(sys::open_external_url("https://example.org/help"));
    EXPECT_TRUE(sys::open_mailto("mailto:"));
  }
  Opener fails("/bin/false");
  EXPECT_EQ(sys::open_external_url("https://x").error(), "the default browser could not be opened");
  EXPECT_EQ(sys::open_mailto("mailto:a@b").error(), "the default email app could not be opened");
}

// An opener that never exits is killed and reaped within its limit, so the main thread it holds
// (and a shut-down waiting for it) gets going again.
TEST(Links, HangingOpenerIsKilledWithinItsLimit) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/quorvane-opener-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/hang";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // exec turns the shell into sleep itself, so killing the one process leaves no child behind.
    std::fputs("#!/bin/sh\nexec sleep 600\n", f);
    std::fclose(f);
  }
  ::chmod(script.c_str(), 0700);
  Opener hang(script.c_str());
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(sys::open_external_url("https://x").error(), "the default browser could not be opened");
  // The slack allows for a slow machine: 3 + 20 seconds is still far below the script's 600.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, sys::kOpenerLimit + std::chrono::seconds(20));
  std::filesystem::remove_all(dir);
}

// The translocation mark is looked for before the /Volumes/ prefix, so a path with both is
// translocated. Folders are compared by whole components, so /ApplicationsOld is not under
// /Applications. Without a .app folder the state is ok and the path is the executable itself.
TEST(BundleInstallState, Places) {
  struct Case {
    const char* exe;
    sys::BundleInstallState state;
    const char* path;
  } cases[] = {
      {"/Applications/Tovrin App.app/Contents/MacOS/quorvane", sys::BundleInstallState::ok, "/Applications/Tovrin App.app"},
      {"/Volumes/Tovrin/Tovrin App.app/Contents/MacOS/quorvane", sys::BundleInstallState::dmg, "/Volumes/Tovrin/Tovrin App.app"},
      {"/private/var/folders/x/AppTranslocation/1/d/Tovrin App.app/Contents/MacOS/quorvane",
       sys::BundleInstallState::translocated, "/private/var/folders/x/AppTranslocation/1/d/Tovrin App.app"},
      {"/Volumes/x/AppTranslocation/T.app/q", sys::BundleInstallState::translocated, "/Volumes/x/AppTranslocation/T.app"},
      {"/Users/ada/Applications/T.app/Contents/MacOS/q", sys::BundleInstallState::elsewhere, "/Users/ada/Applications/T.app"},
      {"/ApplicationsOld/T.app/q", sys::BundleInstallState::elsewhere, "/ApplicationsOld/T.app"},
      {"/work/build/app/quorvane", sys::BundleInstallState::ok, "/work/build/app/quorvane"},
      {"", sys::BundleInstallState::ok, ""},
  };
  for (const auto& c : cases) {
    auto info = sys::bundle_install_state_of(c.exe);
    EXPECT_EQ(info.state, c.state) << c.exe;
    EXPECT_EQ(info.bundle_path, c.path);
  }
  EXPECT_EQ(json::to_text(sys::bundle_install_state_of("/Volumes/a/T.app/q")), R"({"state":"dmg","bundlePath":"/Volumes/a/T.app"})");
  EXPECT_EQ(sys::bundle_install_state().state, sys::BundleInstallState::ok);
}

}  // namespace
