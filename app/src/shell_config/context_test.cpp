/*
 * Pins the built configuration and the access rules to exact values, so a changed default, grant
 * or pattern shows up here. The context tests start from build_context and the permission tests
 * from a fresh PermissionSet, while the glob test calls the matcher directly. Home is passed in as
 * a made-up folder, so the path checks do not depend on the machine. Only the window record test
 * reads a file, taken from the source tree.
 */
#include <gtest/gtest.h>

#include "shell_config/context.h"

#include <fstream>
#include <sstream>

#include "json/reader.h"
#include "json/writer.h"

namespace {

using shell_config::Caller;

TEST(ShellContext, IdentityWindowAndUpdater) {
  const auto c = shell_config::build_context();
  EXPECT_EQ(c.identity.identifier, "app.quorvane.desktop");
  EXPECT_EQ(c.identity.version, "0.21.1");
  EXPECT_EQ(c.window.width, 1664);
  EXPECT_EQ(c.window.min_height, 720);
  EXPECT_FALSE(c.window.max_width);
  EXPECT_EQ(c.external_binaries.size(), 13u);
  ASSERT_EQ(c.updater.endpoints.size(), 2u);
  // Endpoints must be plain https URLs without braces. The 16 is the length of "/app/latest.json".
  for (const auto& e : c.updater.endpoints) {
    EXPECT_EQ(e.rfind("https://", 0), 0u);
    EXPECT_EQ(e.substr(e.size() - 16), "/app/latest.json");
    EXPECT_EQ(e.find('{'), std::string::npos);
  }
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
}

// The window record the resources ship is the one the context holds, and the context carries the
// first bundle icon's pixels: 32 x 32 RGBA, transparent in the corners, opaque in the middle.
TEST(ShellContext, WindowRecordAndIconShipWithTheResources) {
  const auto c = shell_config::build_context();
  std::ifstream in(std::filesystem::path(QUORVANE_SOURCE_TREE) / "app" / "resources" / "shell" / "window.json");
  std::stringstream text;
  text << in.rdbuf();
  auto shipped = json::parse(text.str());
  // Stops the test here on a parse error, because the result is dereferenced next.
  ASSERT_TRUE(shipped) << text.str();
  // Comparing written text rather than single fields also catches a key that only one side has.
  EXPECT_EQ(json::write(*shipped), json::write(shell_config::window_record(c.window)));
  const auto record = shell_config::window_record(c.window);
  EXPECT_EQ(record.find("titleBarStyle")->as_string(), "overlay");
  EXPECT_TRUE(record.find("hiddenTitle")->as_bool());
  EXPECT_EQ(record.find("maxWidth"), nullptr);  // no upper bound
  EXPECT_EQ(record.find("x"), nullptr);

  EXPECT_EQ(c.bundle_icons.front(), "icons/32x32.png");
  // 32 x 32 pixels of 4 bytes make 4096; the size is asserted before the bytes are indexed.
  ASSERT_EQ(c.window_icon.size(), 4096u);
  EXPECT_EQ(c.window_icon[3], 0);                              // top-left pixel: transparent
  // Row 16, column 16 is pixel 528, and its alpha byte is at 528 * 4 + 3 = 2115.
  EXPECT_EQ(c.window_icon[(16 * 32 + 16) * 4 + 3], 255);       // the middle: opaque
}

TEST(ShellContext, AssetScope) {
  const auto c = shell_config::build_context();
  const std::filesystem::path home = "/home/ada";
  for (const char* ok : {"/home/ada/Quorvane/meetings/m1/audio.wav", "/home/ada/Tovrin/meetings/x/y/z.md",
                         "/home/ada/Library/Caches/quorvane-vessik/a", "/home/ada/Library/Caches/app.quorvane.desktop/p.mp3"})
    EXPECT_TRUE(c.asset_allowed(ok, home)) << ok;
  // Covers folders outside the scope, a path that climbs out through "..", a relative path, and
  // "/home/adam", which shares its first letters with the home folder.
  for (const char* bad : {"/home/ada/Pictures/p.jpg", "/home/ada/notes.txt", "/home/ada/Library/Caches/other/a",
                          "/home/ada/Quorvane/meetings/../../.ssh/id_rsa", "relative/Quorvane/meetings/a",
                          "/home/adam/Quorvane/meetings/a"})
    EXPECT_FALSE(c.asset_allowed(bad, home)) << bad;
}

TEST(PermissionSet, GrantsOnlyToMainWithLocalContent) {
  const shell_config::PermissionSet set;
  // Both totals change with the command table: 113 distinct keys, and one grant more because
  // restart is granted twice.
  EXPECT_EQ(set.allowed().size(), 113u);
  EXPECT_EQ(set.grant_count(), 114u);
  const Caller main{"main", true};
  EXPECT_TRUE(set.check("plugin:dialog|open", main));
  EXPECT_TRUE(set.check("plugin:process|restart", main));
  EXPECT_TRUE(set.check("plugin:fs|write_text_file", main));
  // A label that is longer or shorter than "main" must fail, which shows that labels are matched
  // whole.
  EXPECT_EQ(set.check("plugin:dialog|open", {"main2", true}).error(), "Command plugin:dialog|open not allowed by ACL");
  EXPECT_FALSE(set.check("plugin:dialog|open", {"mai", true}));
  EXPECT_FALSE(set.check("plugin:dialog|open", {"main", false}));
  for (const char* refused : {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir", "plugin:fs|remove",
                              "plugin:window|close", "plugin:nothing|x"})
    EXPECT_EQ(set.check(refused, main).error(), std::string("Command ") + refused + " not allowed by ACL");
  // Without the "plugin:" prefix a key passes whatever the window or origin.
  EXPECT_TRUE(set.check("get_user_config", {"other", false}));
}

TEST(PermissionSet, OpenPathScope) {
  const shell_config::PermissionSet set;
  const std::filesystem::path home = "/home/ada";
  EXPECT_TRUE(set.check_open_path("/home/ada/Quorvane/meetings/m1", home));
  EXPECT_TRUE(set.check_open_path("/home/ada/Quorvane/x", home));
  EXPECT_EQ(set.check_open_path("/home/ada/Documents/a.pdf", home).error(), "Not allowed to open path /home/ada/Documents/a.pdf");
  // Normalises to "/home/ada/.bashrc", which is outside the Quorvane folder.
  EXPECT_FALSE(set.check_open_path("/home/ada/Quorvane/../.bashrc", home));
  EXPECT_FALSE(set.check_open_path("Quorvane/x", home));
}

TEST(Glob, Patterns) {
  EXPECT_TRUE(shell_config::glob_match("main", "main"));
  EXPECT_FALSE(shell_config::glob_match("main", "main2"));
  EXPECT_TRUE(shell_config::glob_match("/a/**", "/a/b/c"));
  EXPECT_TRUE(shell_config::glob_match("/a/*.md", "/a/x.md"));
  EXPECT_FALSE(shell_config::glob_match("/a/*.md", "/a/b/x.md"));
  EXPECT_TRUE(shell_config::glob_match("/a/**/x.md", "/a/b/c/x.md"));
  // After "/a" the pattern wants a slash but finds "b", so a folder with a longer name is not
  // taken for "/a".
  EXPECT_FALSE(shell_config::glob_match("/a/**", "/ab/c"));
}

}  // namespace
