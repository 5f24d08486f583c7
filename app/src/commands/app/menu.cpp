/*
 * Builds the application menu, keeps the installed copy behind one mutex, and acts on the app's
 * own Help items. A label change runs as a job handed to the caller's post function: the job fills
 * missing labels with English defaults, builds a whole new Menu and replaces the stored one, while
 * the calling thread waits on a future. A chosen Help item goes to an installed opener or, without
 * one, to commands::system. Only a failed opening reaches the log and the dialog.
 */
#include "commands/app/menu.h"

#include <future>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "commands/base/system.h"
#include "log/log.h"

namespace commands::menu {
namespace {

constexpr std::string_view kMenuTarget = "quorvane::commands::menu";

// Guards the four globals below. It isn't recursive, so nothing that calls back into this file's
// setters may run while it is held.
std::mutex g_lock;
Menu g_menu;
DialogFn g_dialog;
OpenFn g_open_url;
OpenFn g_open_mail;

MenuItem sys(std::string role, std::string label) { return {ItemKind::system, std::move(role), std::move(label), true}; }
MenuItem separator() { return {ItemKind::separator, "", "", true}; }

}  // namespace

std::vector<std::string> MenuLabels::resolved() const {
  // Only an absent label takes the default. A label given as an empty string is a value and stays
  // empty.
  auto pick = [](const std::optional<std::string>& v, const char* d) { return v ? *v : std::string(d); };
  return {pick(about, "About Tovrin App"), pick(services, "Services"),     pick(hide, "Hide Tovrin App"),
          pick(hide_others, "Hide Others"), pick(show_all, "Show All"),     pick(quit, "Quit Tovrin App"),
          pick(file, "File"),               pick(edit, "Edit"),             pick(undo, "Undo"),
          pick(redo, "Redo"),               pick(cut, "Cut"),               pick(copy, "Copy"),
          pick(paste, "Paste"),             pick(select_all, "Select All"), pick(view, "View"),
          pick(fullscreen, "Enter Full Screen"), pick(window, "Window"),   pick(minimize, "Minimize"),
          pick(zoom, "Zoom"),               pick(close, "Close Window"),    pick(help, "Help")};
}

Menu build_app_menu(const MenuLabels& labels) {
  const auto t = labels.resolved();
  // These names index the vector from resolved(), so both orders must match: Quit is 5 here and
  // quit is the sixth text there. A label inserted in one place alone would shift every later
  // title without a compile error.
  enum { About, Services, Hide, HideOthers, ShowAll, Quit, File, Edit, Undo, Redo, Cut, Copy, Paste, SelectAll,
         View, Fullscreen, Window, Minimize, Zoom, Close, Help };
  Menu m;
  m.submenus.push_back({"Tovrin App", "",
                        {sys("about", t[About]), separator(), sys("services", t[Services]), separator(),
                         sys("hide", t[Hide]), sys("hide_others", t[HideOthers]), sys("show_all", t[ShowAll]),
                         separator(), sys("quit", t[Quit])}});
  // The role close_window occurs here and again in the Window menu, both with the same label, so a
  // role doesn't identify a single item.
  m.submenus.push_back({t[File], "", {sys("close_window", t[Close])}});
  m.submenus.push_back({t[Edit], "",
                        {sys("undo", t[Undo]), sys("redo", t[Redo]), separator(), sys("cut", t[Cut]),
                         sys("copy", t[Copy]), sys("paste", t[Paste]), sys("select_all", t[SelectAll])}});
  m.submenus.push_back({t[View], "", {sys("fullscreen", t[Fullscreen])}});
  m.submenus.push_back({t[Window], "window",
                        {sys("minimize", t[Minimize]), sys("zoom", t[Zoom]), separator(), sys("close_window", t[Close])}});
  m.submenus.push_back({t[Help], "help",
                        {{ItemKind::custom, std::string(kHelpCenterId), "Tovrin Help Center", true},
                         {ItemKind::custom, std::string(kEmailSupportId), "Email Tovrin Support\u2026", true}}});
  return m;
}

Menu installed_menu() {
  std::lock_guard lock(g_lock);
  return g_menu;
}

void install_menu(Menu menu) {
  std::lock_guard lock(g_lock);
  g_menu = std::move(menu);
}

void set_dialog(DialogFn fn) {
  std::lock_guard lock(g_lock);
  g_dialog = std::move(fn);
}

void set_openers(OpenFn external_url, OpenFn mailto) {
  std::lock_guard lock(g_lock);
  g_open_url = std::move(external_url);
  g_open_mail = std::move(mailto);
}

void handle_menu_event(std::string_view id) {
  OpenFn open_url, open_mail;
  DialogFn dialog;
  {
    // The callbacks are copied under the lock and called after its release. An opener or dialog
    // may therefore take its time, or call set_dialog or set_openers, without deadlocking.
    std::lock_guard lock(g_lock);
    open_url = g_open_url;
    open_mail = g_open_mail;
    dialog = g_dialog;
  }
  // A default-constructed expected holds success; each branch that goes on overwrites it with the
  // opener's answer.
  std::expected<void, std::string> opened;
  std::string message;
  if (id == kEmailSupportId) {
    const std::string url = fmt::format("mailto:{}?subject=Tovrin%20App%20Support", kSupportAddress);
    opened = open_mail ? open_mail(url) : system::open_mailto(url);
    message = fmt::format("Couldn\u2019t open your email app. Contact {} from another email app or the Tovrin website.",
                          kSupportAddress);
  } else if (id == kHelpCenterId) {
    opened = open_url ? open_url(kHelpCenterUrl) : system::open_external_url(kHelpCenterUrl);
    message = fmt::format("Couldn\u2019t open Tovrin Help Center. Check your internet connection or email {}.",
                          kSupportAddress);
  } else {
    return;  // system items act by themselves
  }
  if (opened) return;
  logging::warn(kMenuTarget, "support destination could not be opened", {{"menu_id", id}, {"error", opened.error()}});
  if (dialog)
    dialog("Tovrin Support", message);
  else
    logging::info(kMenuTarget, "dialog: error", {{"title", "Tovrin Support"}, {"message", message}});
}

// Blocks until the job has run or been destroyed. Calling it on the very thread that must run the
// queued job would wait forever, as the job could not start.
std::expected<void, std::string> set_menu_labels(MenuLabels labels,
                                                 const std::function<bool(std::function<void()>)>& post) {
  // Only the job holds the promise, so a job dropped unrun breaks it and the wait ends.
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  // The future has to be taken before the next statement moves the promise's pointer into the job.
  // The promise sits in a shared_ptr because std::function needs a copyable callable and a promise
  // can only be moved.
  auto outcome = done->get_future();
  bool queued = post([done = std::move(done), labels = std::move(labels)] {
    install_menu(build_app_menu(labels));
    done->set_value({});
  });
  if (!queued)
    return std::unexpected(std::string("set_menu_labels: failed to schedule main-thread rebuild: main thread has stopped"));
  // A job dropped unrun breaks the promise; that is the "dropped" answer.
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("set_menu_labels: main-thread task dropped before completing"));
  }
}

}  // namespace commands::menu
