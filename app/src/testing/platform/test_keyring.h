// Test support: a real Secret Service of the test's own. dbus-run-session starts a private
// session bus with gnome-keyring's secrets component on it; the login keyring is made and
// unlocked with a throwaway password, and this process talks to it through
// DBUS_SESSION_BUS_ADDRESS while the helper lives. The script under dbus-run-session waits on our
// pipe: when the helper goes (or the test dies) the pipe closes, the script ends and the bus and
// the keyring go with it.
//
// No display reaches the bus, so a locked keyring cannot put up an unlock prompt: whatever needs
// the prompt fails at once, as on a desktop where the user dismisses it.
#pragma once

#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "proc/proc.h"

namespace platform::testing {

class Keyring {
 public:
  explicit Keyring(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    // The password arrives on standard input, never on a command line.
    static constexpr const char* kScript =
        "read -r pw; printf '%s' \"$pw\" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null "
        "|| exit 1; printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; read -r _";
    proc::Options o{.env = {{"HOME", (dir_ / "home").string()}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()}},
                    .unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"},
                    .stdin_data = std::string("test-keyring\n"),
                    .parent_death_signal = SIGTERM};
    auto child = proc::Child::spawn("dbus-run-session", {"--", "sh", "-c", kScript}, o);
    if (!child) {
      error_ = child.error().text;
      return;
    }
    child_.emplace(std::move(*child));
    auto line = child_->read_line(std::chrono::seconds(30));
    if (!line || line->empty()) {
      error_ = "the private Secret Service did not start: " + child_->drain_stderr();
      return;
    }
    address_ = *line;
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // Pin this process's connection to the private bus, and keep GLib from ending the process
    // when the bus goes away at the end of the test.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      bus_ = bus;
    }
  }

  ~Keyring() {
    secret_service_disconnect();  // the next user connects afresh
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (child_) {
      child_->close_stdin();
      child_->wait();
    }
    if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  bool ok() const { return error_.empty() && !address_.empty(); }
  const std::string& error() const { return error_; }
  // For other programs of the test (secret-tool) to reach the same keyring.
  const std::string& address() const { return address_; }

  // Locks the default collection, as the desktop does after a while or on the user's word.
  std::expected<void, std::string> lock_default_collection() {
    GError* e = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
    if (!service) return fail(e);
    SecretCollection* c = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e);
    if (!c) {
      g_object_unref(service);
      return fail(e);
    }
    GList* objects = g_list_append(nullptr, c);
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &e);
    g_list_free(objects);
    g_object_unref(c);
    g_object_unref(service);
    if (e) return fail(e);
    if (locked < 1) return std::unexpected(std::string("the keyring did not lock"));
    return {};
  }

 private:
  static std::unexpected<std::string> fail(GError* e) {
    std::string text = e && e->message ? e->message : "unknown Secret Service error";
    if (e) g_error_free(e);
    return std::unexpected(std::move(text));
  }

  std::filesystem::path dir_;
  std::optional<proc::Child> child_;
  std::string address_;
  std::string error_;
  std::optional<std::string> saved_;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace platform::testing
