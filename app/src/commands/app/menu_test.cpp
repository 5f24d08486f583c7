/*
 * Exercises the menu through its public functions: labels parsed from JSON, the rebuild through a
 * posted job, both scheduling failures, and the Help items with substitute openers. The menu,
 * dialog and openers are process-wide, so what one test installs remains for the next unless it is
 * put back.
 */
#include <gtest/gtest.h>

#include <thread>

#include "commands/app/menu.h"
#include "log/log.h"

namespace {

namespace menu = commands::menu;

// Runs posted jobs on a thread of its own, like the shell's main thread.
bool post_to_thread(std::function<void()> job) {
  // Joining here means the job has finished before post returns, so the caller's wait on the
  // future ends at once.
  std::thread(std::move(job)).join();
  return true;
}

std::string label_of(const menu::Menu& m, std::string_view role) {
  for (const auto& s : m.submenus)
    for (const auto& i : s.items)
      if (i.role == role) return i.label;
  return "<none>";
}

TEST(Menu, LabelsAndStructure) {
  // Covers four inputs at once: a given text, an empty text, an unknown key, and a null that
  // counts as absent.
  auto labels = json::from_value<menu::MenuLabels>(*json::parse(R"({"quit":"Beenden","about":"","x":1,"hideOthers":null})"));
  ASSERT_TRUE(labels);
  ASSERT_TRUE(menu::set_menu_labels(*labels, post_to_thread));
  auto m = menu::installed_menu();
  ASSERT_EQ(m.submenus.size(), 6u);
  EXPECT_EQ(m.submenus[0].title, "Tovrin App");
  EXPECT_EQ(label_of(m, "quit"), "Beenden");
  EXPECT_EQ(label_of(m, "about"), "");  // an empty label is kept, not replaced
  EXPECT_EQ(label_of(m, "hide_others"), "Hide Others");
  EXPECT_EQ(label_of(m, "fullscreen"), "Enter Full Screen");
  EXPECT_EQ(m.submenus[4].reserved_id, "window");
  EXPECT_EQ(m.submenus[5].reserved_id, "help");
  EXPECT_EQ(m.submenus[5].items[1].label, "Email Tovrin Support\u2026");
  ASSERT_TRUE(menu::set_menu_labels({}, post_to_thread));
  EXPECT_EQ(label_of(menu::installed_menu(), "quit"), "Quit Tovrin App");  // labels are not remembered
  EXPECT_FALSE(json::from_value<menu::MenuLabels>(*json::parse("[1]")));
}

TEST(Menu, SchedulingFailures) {
  EXPECT_EQ(menu::set_menu_labels({}, [](std::function<void()>) { return false; }).error(),
            "set_menu_labels: failed to schedule main-thread rebuild: main thread has stopped");
  // Clearing the job destroys the last owner of the promise although post reported success, so the
  // waiting get() throws broken_promise.
  EXPECT_EQ(menu::set_menu_labels({}, [](std::function<void()> job) { job = nullptr; return true; }).error(),
            "set_menu_labels: main-thread task dropped before completing");
}

TEST(Menu, HelpItemThatCannotOpenWarnsAndShowsDialog) {
  std::string title, message;
  menu::set_dialog([&](std::string_view t, std::string_view m) { title = t, message = m; });
  std::string opened;
  menu::set_openers([&](std::string_view url) -> std::expected<void, std::string> {
                      opened = url;
                      return std::unexpected(std::string("no browser"));
                    },
                    [&](std::string_view url) -> std::expected<void, std::string> {
                      opened = url;
                      return {};
                    });
  logging::CaptureSink logs;
  menu::handle_menu_event("tovrin-help-center");
  EXPECT_EQ(opened, "https://quorvane.app/pages/help-center");
  EXPECT_TRUE(logs.contains("support destination could not be opened"));
  EXPECT_EQ(title, "Tovrin Support");
  EXPECT_EQ(message, "Couldn\u2019t open Tovrin Help Center. Check your internet connection or email support@quorvane.app.");
  // Cleared so that the empty title checked below proves that a successful opening shows no
  // dialog.
  title.clear();
  menu::handle_menu_event("tovrin-email-support");
  EXPECT_EQ(opened, "mailto:support@quorvane.app?subject=Tovrin%20App%20Support");
  EXPECT_EQ(title, "");
  menu::handle_menu_event("quit");
  EXPECT_EQ(title, "");
  // The installed lambdas refer to this test's locals, so they must be removed before those go out
  // of scope.
  menu::set_dialog(nullptr);
  menu::set_openers(nullptr, nullptr);
}

}  // namespace
