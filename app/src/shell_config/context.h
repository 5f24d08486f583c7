// The fixed configuration the shell is set up from: identity, the one window, the asset scope,
// the bundled sidecars, the updater settings, the package information and the front-end
// permission set. Built once at start-up and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace shell_config {

// The one window, created at launch; sizes are logical pixels of the inner area. What the record
// leaves unset (position, maximum size, theme, colours and the like) is not held here.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title = "Tovrin App";
  double width = 1664, height = 1118;
  double min_width = 1100, min_height = 720;
  std::optional<double> max_width, max_height;
  bool center = true, resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false, focus = true, focusable = true, visible = true, decorations = true;
  bool shadow = true, transparent = false, hidden_title = true, drag_drop_enabled = true;
  std::string title_bar_style = "overlay";
  bool accept_first_mouse = false, allow_link_preview = true;
  bool zoom_hotkeys_enabled = false, always_on_top = false, always_on_bottom = false;
  bool visible_on_all_workspaces = false, content_protected = false;
  bool incognito = false, javascript_disabled = false, use_https_scheme = false;
  bool skip_taskbar = false, browser_extensions_enabled = false, disable_input_accessory_view = false;
  bool general_autofill_enabled = true;
  std::string scroll_bar_style = "default";
};

// The window as the shell's window record: its keys (camelCase) in the record's order, a key whose
// value is not set left out. The app's resources carry the same record (shell/window.json).
json::Value window_record(const WindowConfig& window);

// The default window icon: the first PNG of the bundle's icons, decoded when the app is built.
inline constexpr std::size_t kWindowIconSide = 32;
using WindowIcon = std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4>;  // RGBA, row after row

struct Identity {
  std::string product_name = "Tovrin App";
  std::string main_binary_name = "quorvane";
  std::string version = "0.21.1";
  std::string identifier = "app.quorvane.desktop";
};

struct PackageInfo {
  std::string name = "Tovrin App";
  unsigned major = 0, minor = 21, patch = 1;
  std::vector<std::string> authors;
  std::string description = "Quorvane - Tovrin companion app, privacy-first AI meeting intelligence on Mac";
  std::string package_name = "quorvane";
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file (comment line and key line)
};

// Where a call comes from: the calling window's label and whether the content is the app's own.
struct Caller {
  std::string window;
  bool local = true;
};

struct Grant {
  bool local = true;
  std::vector<std::string> windows;  // glob patterns over window labels
  std::optional<std::uint64_t> scope;
};

class PermissionSet {
 public:
  PermissionSet();
  // Plugin commands ("plugin:<name>|<command>") need a matching grant; the app's own do not.
  std::expected<void, std::string> check(std::string_view key, const Caller& caller) const;
  // The opener's scope for open_path ("$HOME/Quorvane/**").
  std::expected<void, std::string> check_open_path(const std::filesystem::path& path,
                                                   const std::filesystem::path& home) const;
  const std::map<std::string, std::vector<Grant>>& allowed() const { return allowed_; }
  std::size_t grant_count() const;

 private:
  std::map<std::string, std::vector<Grant>> allowed_;
  std::map<std::uint64_t, std::vector<std::string>> path_scopes_;  // scope id -> allowed path patterns
};

struct ShellContext {
  Identity identity;
  WindowConfig window;
  std::vector<std::string> asset_scope;  // glob patterns with $HOME
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_binaries;
  std::string dev_url = "http://localhost:1420/";
  std::string frontend_dist = "../dist";
  UpdaterConfig updater;
  PackageInfo package;
  PermissionSet permissions;
  WindowIcon window_icon{};
  bool content_security_policy = false;  // the shell's own pages; the bridge sets its own

  // Whether the asset protocol may serve this absolute path.
  bool asset_allowed(const std::filesystem::path& path, const std::filesystem::path& home) const;
};

// Whether the asset protocol may serve `path` under `scope` (glob patterns with $HOME).
bool in_asset_scope(const std::vector<std::string>& scope, const std::filesystem::path& path,
                    const std::filesystem::path& home);

// Builds the whole context; reads nothing from disk or the environment.
ShellContext build_context();

// Glob matching over "/"-separated paths: "**" any depth, "*" within one component, "?" one
// character; "$HOME" in the pattern stands for `home`.
bool glob_match(std::string_view pattern, std::string_view path);
std::string expand_home(std::string_view pattern, const std::filesystem::path& home);

}  // namespace shell_config
