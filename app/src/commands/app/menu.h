// The application menu: its model, the labels the front end translates, and the two Help items
// that are the app's own.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace commands::menu {

struct MenuLabels {
  std::optional<std::string> about, services, hide, hide_others, show_all, quit, file, edit, undo, redo, cut, copy,
      paste, select_all, view, fullscreen, window, minimize, zoom, close, help;

  // The 21 texts, each the given one or its English default, in declaration order.
  std::vector<std::string> resolved() const;
};

enum class ItemKind { system, custom, separator };

struct MenuItem {
  ItemKind kind = ItemKind::system;
  std::string role;   // system items: about, services, hide, … ; custom items: their identifier
  std::string label;
  bool enabled = true;
};

struct Submenu {
  std::string title;
  std::string reserved_id;  // "window" or "help" for the menus the system treats as its own
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

inline constexpr std::string_view kHelpCenterId = "tovrin-help-center";
inline constexpr std::string_view kEmailSupportId = "tovrin-email-support";
inline constexpr std::string_view kSupportAddress = "support@quorvane.app";
inline constexpr std::string_view kHelpCenterUrl = "https://quorvane.app/pages/help-center";

Menu build_app_menu(const MenuLabels& labels);

// The menu the app shows now (the headless shell keeps it here).
Menu installed_menu();
void install_menu(Menu menu);

// How a message dialog is shown; the headless default logs it.
using DialogFn = std::function<void(std::string_view title, std::string_view message)>;
void set_dialog(DialogFn fn);
// How links are opened; defaults to the opener of commands::system.
using OpenFn = std::function<std::expected<void, std::string>(std::string_view url)>;
void set_openers(OpenFn external_url, OpenFn mailto);

// Acts on a chosen menu item; system items need nothing from the app.
void handle_menu_event(std::string_view id);

// Rebuilds and installs the menu on the main thread through `post`, which queues a job there
// (false when it cannot), and waits for the outcome.
std::expected<void, std::string> set_menu_labels(MenuLabels labels,
                                                 const std::function<bool(std::function<void()>)>& post);

}  // namespace commands::menu

template <>
struct json::Record<commands::menu::MenuLabels> {
  using T = commands::menu::MenuLabels;
  static constexpr std::string_view name = "MenuLabels";
  static constexpr auto fields = std::tuple{
      defaulted("about", &T::about),         defaulted("services", &T::services),
      defaulted("hide", &T::hide),           defaulted("hideOthers", &T::hide_others),
      defaulted("showAll", &T::show_all),    defaulted("quit", &T::quit),
      defaulted("file", &T::file),           defaulted("edit", &T::edit),
      defaulted("undo", &T::undo),           defaulted("redo", &T::redo),
      defaulted("cut", &T::cut),             defaulted("copy", &T::copy),
      defaulted("paste", &T::paste),         defaulted("selectAll", &T::select_all),
      defaulted("view", &T::view),           defaulted("fullscreen", &T::fullscreen),
      defaulted("window", &T::window),       defaulted("minimize", &T::minimize),
      defaulted("zoom", &T::zoom),           defaulted("close", &T::close),
      defaulted("help", &T::help),
  };
};
