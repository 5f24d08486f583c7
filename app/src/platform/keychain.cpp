/*
 * Keeps, finds and removes secrets addressed by service and account, either through libsecret or
 * in a map guarded by a mutex. current() picks between the two process-wide backends, which are
 * built on first use. Failures from libsecret pass through take_error, which turns them into text
 * and releases them. When a lookup finds nothing, and after a clear that gave no error, the
 * libsecret backend also asks locked_item_left, so that a locked item becomes an error and not a
 * plain "none".
 */
#include "platform/keychain.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace platform::keychain {

namespace {

// Generic items keyed by service and account. Items made by other tools under the same two
// attributes (secret-tool) match too, so a secret stored from the command line is found.
const SecretSchema* schema() {
  // The entry with the null name ends the attribute list. The object is static because the
  // returned pointer is used after the function ends.
  static const SecretSchema s = {"app.quorvane.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of e and frees it, so the caller must not touch it afterwards. A null e gives
// the generic text. The message is copied first because it belongs to the error.
std::string take_error(GError* e) {
  std::string text = e && e->message ? e->message : "unknown keychain error";
  // The bus or the service behind it is not there (as on a headless machine).
  if (e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR || e->domain == G_SPAWN_ERROR))
    text = std::string(kNoSecretService) + text;
  if (e) g_error_free(e);
  return text;
}

// Lookups and clears pass over locked items without a word, as if there were none: a locked
// keychain would read as "no secret" and a delete as done. Asking without unlocking tells the
// two apart.
std::expected<bool, std::string> locked_item_left(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  SecretService* ss = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!ss) return std::unexpected(take_error(error));
  GHashTable* attrs = secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  // SECRET_SEARCH_ALL asks for all matches; without it a single match comes back, and a locked
  // item could stay hidden behind an unlocked one.
  GList* items = secret_service_search_sync(ss, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &error);
  // Both references are dropped before the error check, so the failing path releases them too.
  g_hash_table_unref(attrs);
  g_object_unref(ss);
  // A null list is also how an empty result looks, so the error pointer decides, not items.
  if (error) return std::unexpected(take_error(error));
  bool locked = false;
  for (GList* l = items; l != nullptr; l = l->next) locked = locked || secret_item_get_locked(SECRET_ITEM(l->data));
  g_list_free_full(items, g_object_unref);
  return locked;
}

constexpr std::string_view kLocked = "the keychain is locked";

class SecretServiceBackend final : public Backend {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view service, std::string_view account) override {
    GError* error = nullptr;
    // The views need not end in a NUL, which the C functions below require, hence the copies.
    const std::string s(service), a(account);
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    // A null secret can mean failure or no such item, so the error is checked first.
    if (error) return std::unexpected(take_error(error));
    if (!secret) {
      auto locked = locked_item_left(s, a);
      if (!locked) return std::unexpected(locked.error());
      if (*locked) return std::unexpected(std::string(kLocked));
      return std::optional<std::string>{};
    }
    std::string value(secret);
    secret_password_free(secret);  // wipes the copy libsecret made
    return std::optional<std::string>(std::move(value));
  }

  std::expected<void, std::string> set(std::string_view service, std::string_view account, std::string_view secret) override {
    GError* error = nullptr;
    const std::string s(service), a(account), v(secret);
    // A name for people browsing the keychain: service "mail" and account "ann" give "mail (ann)".
    // Lookups go by the attributes, not by this label.
    const std::string label = s + " (" + a + ")";
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &error,
                                             "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error));
    // A false result without an error object is still reported as a failure.
    if (!ok) return std::unexpected(std::string("the keychain refused the item"));
    return {};
  }

  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override {
    GError* error = nullptr;
    const std::string s(service), a(account);
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error));
    // Asked even when something was removed, since a locked match may remain beside it. The caller
    // then gets an error although one item is already gone.
    auto locked = locked_item_left(s, a);
    if (!locked) return std::unexpected(locked.error());
    if (*locked) return std::unexpected(std::string(kLocked));
    return removed != FALSE;
  }
};

// Each operation holds the mutex from start to end, and get returns a copy, so no caller keeps a
// reference into the map. The contents are lost with the object.
class MemoryBackend final : public Backend {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view service, std::string_view account) override {
    std::lock_guard g(mu_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> set(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard g(mu_);
    items_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override {
    std::lock_guard g(mu_);
    return items_.erase({std::string(service), std::string(account)}) > 0;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace

std::shared_ptr<Backend> secret_service() {
  static auto b = std::make_shared<SecretServiceBackend>();
  return b;
}

// Every caller shares this one store, unlike make_memory(), which gives a new one each time.
std::shared_ptr<Backend> memory() {
  static auto b = std::make_shared<MemoryBackend>();
  return b;
}

std::shared_ptr<Backend> make_memory() { return std::make_shared<MemoryBackend>(); }

// The variable is read on every call, so a change takes effect at the next one. Values other than
// exactly "memory" select the Secret Service. The returned reference stays valid because the
// static pointers in secret_service() and memory() keep their backends alive.
Backend& current() {
  const char* which = std::getenv("QUORVANE_KEYCHAIN");
  if (which && std::string_view(which) == "memory") return *memory();
  return *secret_service();
}

}  // namespace platform::keychain
