/*
 * Sets up the shell's fixed configuration and decides which commands and paths the front end may
 * use. build_context fills a ShellContext on top of the header's defaults, and the PermissionSet
 * inside it fills its own tables when constructed. check holds a command key and its caller
 * against those grants, while check_open_path and in_asset_scope normalise a path and hold it
 * against patterns with the home folder filled in. All three end in glob_at, the recursive
 * matcher. window_record stands apart and turns the window settings into JSON.
 */
#include "shell_config/context.h"

#include <fmt/format.h>

namespace shell_config {
namespace {

#include "window_icon.inc"

// Commands granted to the window "main" for the app's own content, by plugin.
struct PluginGrants {
  // The views point at string literals, which live as long as the program, so the table owns no
  // text.
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The table is built on the first call and shared afterwards. A command missing here gets no
// grant, so check refuses its plugin key.
const std::vector<PluginGrants>& granted_commands() {
  static const std::vector<PluginGrants> table = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
               "version", "tauri_version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs", {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
              "read_text_file_lines_next", "scope-app-index", "scope-app-recursive", "write_text_file"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"opener", {"open_path"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier",
                  "start_dragging", "theme", "title"}},
  };
  return table;
}

// Consumes pattern and path together from the front and recurses only at a wildcard, where several
// split points have to be tried. The whole path must match, not just a prefix.
bool glob_at(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    if (p.substr(0, 2) == "**") {
      std::string_view rest = p.substr(2);
      if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      if (rest.empty()) return true;  // "**" at the end matches anything below
      for (std::size_t i = 0; i <= s.size(); ++i)
        if ((i == 0 || s[i - 1] == '/') && glob_at(rest, s.substr(i))) return true;
      return false;
    }
    if (p.front() == '*') {
      // "*" may take nothing, hence the start at 0, and may take the whole remainder, hence the
      // "<=".
      for (std::size_t i = 0; i <= s.size(); ++i) {
        if (glob_at(p.substr(1), s.substr(i))) return true;
        if (i < s.size() && s[i] == '/') break;
      }
      return false;
    }
    if (s.empty()) return false;
    if (p.front() != '?' && p.front() != s.front()) return false;
    if (p.front() == '?' && s.front() == '/') return false;
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  // The pattern is used up, so leftover path text means no match: "main" does not match "main2".
  return s.empty();
}

}  // namespace

// Takes the pattern as it stands; a "$HOME" in it must already have gone through expand_home.
bool glob_match(std::string_view pattern, std::string_view path) { return glob_at(pattern, path); }

std::string expand_home(std::string_view pattern, const std::filesystem::path& home) {
  std::string out(pattern);
  if (out.rfind("$HOME", 0) == 0) out.replace(0, 5, home.lexically_normal().string());
  return out;
}

// Turns the table into map entries keyed like "plugin:dialog|open", the form that check looks up.
PermissionSet::PermissionSet() {
  for (const auto& group : granted_commands())
    for (std::string_view command : group.commands) {
      // The label has no wildcard, so a grant covers the window "main" alone, and only with local
      // content.
      Grant g{true, {"main"}, std::nullopt};
      if (group.plugin == "opener" && command == "open_path") g.scope = 1;
      auto& grants = allowed_[fmt::format("plugin:{}|{}", group.plugin, command)];
      grants.push_back(g);
      // The process plugin's default set and its own allow-restart both grant restart.
      if (group.plugin == "process" && command == "restart") grants.push_back(g);
    }
  // The id 1 must agree with the scope set on the open_path grant and with the at(1) in
  // check_open_path, which throws if the entry is gone.
  path_scopes_[1] = {"$HOME/Quorvane/**"};
}

// Counts grants rather than keys. restart holds two grants under one key, so 113 keys give 114
// grants.
std::size_t PermissionSet::grant_count() const {
  std::size_t n = 0;
  for (const auto& [key, grants] : allowed_) n += grants.size();
  return n;
}

// One grant must fit both the content's origin and the window label. The grant's scope is not
// looked at here; paths for open_path are judged separately by check_open_path.
std::expected<void, std::string> PermissionSet::check(std::string_view key, const Caller& caller) const {
  if (key.rfind("plugin:", 0) != 0) return {};  // the app's own commands are not held against the set
  // An unknown key and a known key without a fitting grant end in the same refusal text, which
  // names only the key.
  auto it = allowed_.find(std::string(key));
  if (it != allowed_.end())
    for (const Grant& g : it->second) {
      if (g.local != caller.local) continue;
      for (const std::string& w : g.windows)
        if (glob_match(w, caller.window)) return {};
    }
  return std::unexpected(fmt::format("Command {} not allowed by ACL", key));
}

// Relative paths are refused. The error shows the path as the caller gave it, not the normalised
// form that was matched.
std::expected<void, std::string> PermissionSet::check_open_path(const std::filesystem::path& path,
                                                                const std::filesystem::path& home) const {
  // Normalise first, so "a/../../b" cannot walk out of the allowed folder.
  const std::string p = path.lexically_normal().string();
  if (path.is_absolute() && p.find("/../") == std::string::npos)
    for (const std::string& pattern : path_scopes_.at(1))
      if (glob_match(expand_home(pattern, home), p)) return {};
  return std::unexpected(fmt::format("Not allowed to open path {}", path.string()));
}

// One matching pattern is enough, and an empty scope allows nothing. The check works on the path's
// text, so the file need not exist.
bool in_asset_scope(const std::vector<std::string>& scope, const std::filesystem::path& path,
                    const std::filesystem::path& home) {
  if (!path.is_absolute()) return false;
  const std::string p = path.lexically_normal().string();
  for (const std::string& pattern : scope)
    if (glob_match(expand_home(pattern, home), p)) return true;
  return false;
}

bool ShellContext::asset_allowed(const std::filesystem::path& path, const std::filesystem::path& home) const {
  return in_asset_scope(asset_scope, path, home);
}

// Keep keys and their order in step with the shipped window.json, since a test compares the
// written text of both.
json::Value window_record(const WindowConfig& w) {
  json::Value r = json::Value::object();
  auto flag = [&](std::string_view key, bool v) { r.set(key, json::Value(v)); };
  // Whole sizes as integers, as the record is written by hand.
  auto size = [](double d) {
    // The sign is tested first because casting a double such as -1.0 to an unsigned type is
    // undefined. 1664.0 is written as 1664, while 1100.5 stays a double.
    return d >= 0 && d == static_cast<double>(static_cast<std::uint64_t>(d)) ? json::Value(static_cast<std::uint64_t>(d))
                                                                              : json::Value(d);
  };
  r.set("label", w.label);
  flag("create", w.create);
  r.set("url", w.url);
  r.set("title", w.title);
  r.set("width", size(w.width));
  r.set("height", size(w.height));
  r.set("minWidth", size(w.min_width));
  r.set("minHeight", size(w.min_height));
  // An unset maximum leaves its key out altogether instead of writing a null.
  if (w.max_width) r.set("maxWidth", size(*w.max_width));
  if (w.max_height) r.set("maxHeight", size(*w.max_height));
  flag("center", w.center);
  flag("resizable", w.resizable);
  flag("maximizable", w.maximizable);
  flag("minimizable", w.minimizable);
  flag("closable", w.closable);
  flag("fullscreen", w.fullscreen);
  flag("maximized", w.maximized);
  flag("focus", w.focus);
  flag("focusable", w.focusable);
  flag("visible", w.visible);
  flag("decorations", w.decorations);
  flag("shadow", w.shadow);
  flag("transparent", w.transparent);
  r.set("titleBarStyle", w.title_bar_style);
  flag("hiddenTitle", w.hidden_title);
  flag("acceptFirstMouse", w.accept_first_mouse);
  flag("dragDropEnabled", w.drag_drop_enabled);
  flag("allowLinkPreview", w.allow_link_preview);
  flag("zoomHotkeysEnabled", w.zoom_hotkeys_enabled);
  flag("alwaysOnTop", w.always_on_top);
  flag("alwaysOnBottom", w.always_on_bottom);
  flag("visibleOnAllWorkspaces", w.visible_on_all_workspaces);
  flag("contentProtected", w.content_protected);
  flag("incognito", w.incognito);
  flag("javascriptDisabled", w.javascript_disabled);
  flag("useHttpsScheme", w.use_https_scheme);
  flag("skipTaskbar", w.skip_taskbar);
  flag("browserExtensionsEnabled", w.browser_extensions_enabled);
  flag("disableInputAccessoryView", w.disable_input_accessory_view);
  flag("generalAutofillEnabled", w.general_autofill_enabled);
  r.set("scrollBarStyle", w.scroll_bar_style);
  return r;
}

// Sets only what has no default in the header; identity, window and permissions come from their
// own initialisers.
ShellContext build_context() {
  ShellContext c;
  c.window_icon = kWindowIcon;
  c.asset_scope = {"$HOME/Tovrin/meetings/**",   "$HOME/Tovrin/demo-meetings/**",
                   "$HOME/Tovrin/whispers/**",   "$HOME/Quorvane/meetings/**",
                   "$HOME/Quorvane/demo-meetings/**", "$HOME/Quorvane/whispers/**",
                   "$HOME/Desktop/**",           "$HOME/Documents/**",
                   "$HOME/Downloads/**",         "$HOME/Music/**",
                   "$HOME/Movies/**",            "$HOME/Library/Caches/quorvane-vessik/**",
                   "$HOME/Library/Caches/Quorvane/**", "$HOME/Library/Caches/app.quorvane.desktop/**"};
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.external_binaries = {"binaries/almanor", "binaries/peoplix", "binaries/plenmark", "binaries/wavolt",
                         "binaries/mordane", "binaries/lumaris", "binaries/rastik",  "binaries/benquil",
                         "binaries/ostrel",  "binaries/lunesk",  "binaries/vemblo",  "binaries/ffmpeg",
                         "binaries/ffprobe"};
  c.updater.endpoints = {"https://downloads.quorvane.app/app/latest.json", "https://notes.quorvane.app/app/latest.json"};
  // The two adjacent literals form one string with nothing between them.
  c.updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUFERkIwNjdFNEQxQkRBNwpSV1NudmRIa1o3RGZxbEdZVER6LzM2TldB"
      "VDZHRjBhME14ODVCUmRwVjVvYzgyQlpRRm41Q0FFeQo=";
  c.package.authors = {"Quorvane developers <dev@quorvane.app>"};
  return c;
}

}  // namespace shell_config
