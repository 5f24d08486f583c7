/*
 * Keeps the account session in three stores (the keychain for the token, the user configuration
 * for email, provider and platform suffix, a JSON file for the profile) and the live state in
 * AccountRuntime. A generation counter under the state lock rises with every state assignment. A
 * background refresh passes in the number it read earlier, fetches without the lock and stores its
 * result only if the number still matches. A second mutex guards the thread list and the stop
 * flag, so waiting for tasks does not hold up readers of the state.
 */
#include "account/session.h"

#include <uuid/uuid.h>

#include <atomic>
#include <cstdlib>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "account/gateway_config.h"
#include "fs/fs.h"
#include "log/log.h"
#include "platform/keychain.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace account {
namespace {

constexpr std::string_view kSessionTarget = "quorvane::account";
constexpr std::string_view kAccount = "default";

std::string now_rfc3339() {
  // The cast to milliseconds sets how many decimals %S prints, as in 05.123.
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

// A failed save ends here as a warning. Callers get no sign of it, so they must not rely on the
// settings having reached the disk.
void update_config(const std::function<void(types::UserConfig&)>& change) {
  auto saved = storage::user_config::modify([&](types::UserConfig& c) {
    change(c);
    return true;
  });
  if (!saved) logging::warn(kSessionTarget, "account settings not saved", {{"error", saved.error()}});
}

}  // namespace

namespace session {

std::string keychain_service() {
  // Any text the variable holds, the empty text included; bytes that are not UTF-8 are no name.
  if (const char* v = std::getenv("QUORVANE_CAPRELL_TEST_SERVICE"); v != nullptr && text::valid_utf8(v)) return v;
  return "quorvane-caprell";
}

// Has three outcomes: an error when the keychain could not be read, an empty optional when it
// holds no token, and the token itself. Callers must test both levels, as create() does with
// `token && *token`.
Result<std::optional<std::string>> read_token() {
  auto got = platform::keychain::get(keychain_service(), kAccount);
  if (!got) {
    // Normal on a headless machine: said once per process, at info.
    static std::atomic<bool> told{false};
    // Other failures warn each time. exchange hands back the old value, so of several threads
    // failing together just one logs the info line.
    if (!platform::keychain::no_secret_service(got.error()))
      logging::warn(kSessionTarget, "keychain read failed", {{"error", got.error()}});
    else if (!told.exchange(true))
      logging::info(kSessionTarget, "keychain read failed: this machine has no Secret Service; no account session is kept",
                    {{"error", got.error()}});
    return std::unexpected(AccountError::keychain());
  }
  if (!*got) return std::optional<std::string>{};
  // Trailing newlines are cut, so "abc\n\n" gives "abc", and an item of nothing but newlines
  // counts as no token.
  std::string token = text::lossy_utf8(**got);
  while (!token.empty() && token.back() == '\n') token.pop_back();
  if (token.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(token));
}

Result<void> write_token(const std::string& token) {
  if (auto w = platform::keychain::set(keychain_service(), kAccount, token); !w) {
    logging::warn(kSessionTarget, "keychain write failed", {{"error", w.error()}});
    return std::unexpected(AccountError::keychain());
  }
  return {};
}

Result<void> delete_token() {
  if (auto r = platform::keychain::remove(keychain_service(), kAccount); !r) {
    logging::warn(kSessionTarget, "keychain delete failed", {{"error", r.error()}});
    return std::unexpected(AccountError::keychain());
  }
  return {};
}

void persist_account_email(std::optional<std::string> email) {
  update_config([&](types::UserConfig& c) { c.account_email = std::move(email); });
}
void persist_account_provider(std::optional<std::string> provider) {
  update_config([&](types::UserConfig& c) { c.account_provider = std::move(provider); });
}

// A stored suffix that is not blank wins; otherwise the first eight hex digits of a random UUID
// are offered to the configuration. The value is returned even when saving fails, in which case a
// later start may draw a different one.
std::string resolve_platform_suffix() {
  const auto stored = storage::user_config::load().account_platform_suffix;
  if (stored && stored->find_first_not_of(" \t\r\n\v\f") != std::string::npos) return *stored;
  uuid_t id;
  uuid_generate_random(id);
  // The text form of a UUID is 36 characters plus the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  std::string hex;
  for (const char* p = text; *p && hex.size() < 8; ++p)
    if (*p != '-') hex += *p;
  // Filled in by the app itself: a user.json that does not parse is not rewritten for it.
  if (auto saved = storage::user_config::fill_in([&](types::UserConfig& c) {
        // Repeats the test from the top on the configuration being changed, because load() may
        // have answered before another writer saved.
        if (c.account_platform_suffix && c.account_platform_suffix->find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
          hex = *c.account_platform_suffix;  // another process gave one meanwhile
          return false;
        }
        c.account_platform_suffix = hex;
        return true;
      });
      !saved)
    logging::warn(kSessionTarget, "account platform suffix not saved", {{"error", saved.error()}});
  return hex;
}

std::filesystem::path profile_path() { return storage::user_config::config_dir() / "account-profile.json"; }

// A failed read and text that does not parse both give an empty profile, so callers cannot tell
// them from a profile that was reset.
AccountProfile read_profile() {
  auto text = fs::read_file_bounded(profile_path(), 64 * 1024);
  if (!text) return {};
  auto p = json::from_text<AccountProfile>(*text);
  return p ? *p : AccountProfile{};
}

namespace {
std::expected<void, std::string> store_profile(const AccountProfile& p) {
  const auto path = profile_path();
  if (auto made = fs::create_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  return fs::atomic_write(path, json::to_text(p));
}
}  // namespace

std::expected<void, std::string> reset_profile() { return store_profile({}); }

// The request runs without the state lock; only the store step takes it, through while_unchanged.
// The caller gets the fetched profile even when it was not kept, because neither an overtaken
// generation nor a failed write counts as an error here.
Result<AccountProfile> refresh_profile(const AccountRuntime& rt, const std::string& token,
                                       std::optional<std::uint64_t> generation) {
  const char* path = std::getenv("QUORVANE_CAPRELL_PROFILE_PATH");
  if (path == nullptr || *path == '\0') {
    logging::warn(kSessionTarget, "account profile address not set (QUORVANE_CAPRELL_PROFILE_PATH); profile not fetched");
    return std::unexpected(AccountError::offline());
  }
  auto data = rt.provider().call(token, path, {});
  if (!data) return std::unexpected(std::move(data.error()));
  // A missing key and a JSON null both give an empty optional; any other type that is not a string
  // is a server error with code -1.
  auto text_of = [&](std::string_view key) -> Result<std::optional<std::string>> {
    const json::Value* v = data->find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(AccountError::server(-1, fmt::format("malformed profile body: {} is not a string", key)));
    return std::optional<std::string>(v->as_string());
  };
  // Has to come before the first text_of call, which looks up keys in the body.
  if (!data->is_object()) return std::unexpected(AccountError::server(-1, "malformed profile body: not an object"));
  auto email = text_of("email");
  if (!email) return std::unexpected(email.error());
  auto avatar = text_of("avatarUrl");
  if (!avatar) return std::unexpected(avatar.error());
  AccountProfile fresh{"caprell", *email, *avatar, now_rfc3339()};
  auto store = [&] {
    if (fresh == read_profile()) return;
    if (auto stored = store_profile(fresh); !stored)
      logging::warn(kSessionTarget, "account profile not stored", {{"error", stored.error()}});
  };
  // Without a generation the write is unconditional and takes no lock.
  if (!generation) store();
  else if (!rt.while_unchanged(*generation, store)) logging::info(kSessionTarget, "account changed meanwhile; fetched profile not kept");
  return fresh;
}

// Errors from the keychain, the network or a malformed body leave the gateway layer in place,
// since they do not show that the session has ended. The result of clearing is dropped so that the
// caller sees the account error itself.
Result<AccountProfile> refresh_account(const AccountRuntime& rt, std::optional<std::uint64_t> generation) {
  auto token = read_token();
  if (!token) return std::unexpected(token.error());
  if (!*token) {
    (void)gateway_config::clear_gateway_layer();
    return std::unexpected(AccountError::session_expired());
  }
  auto profile = refresh_profile(rt, **token, generation);
  if (!profile && profile.error().kind == AccountError::Kind::session_expired) (void)gateway_config::clear_gateway_layer();
  return profile;
}

}  // namespace session

// The suffix is resolved first because the provider is built with it. A keychain that cannot be
// read starts the runtime signed out, just as an empty one does.
std::shared_ptr<AccountRuntime> AccountRuntime::create() {
  const std::string suffix = session::resolve_platform_suffix();
  caprell::CaprellProvider provider(caprell::resolve_base_url(), "macos-" + suffix);
  auto token = session::read_token();
  const AccountState initial = token && *token ? AccountState::signed_in : AccountState::signed_out;
  return std::make_shared<AccountRuntime>(std::move(provider), initial);
}

AccountRuntime::AccountRuntime(caprell::CaprellProvider provider, AccountState initial, Sleep sleep)
    : provider_(std::move(provider)), state_(initial), sleep_(std::move(sleep)) {}

// The flag is set under tasks_mu_, the mutex sleep() waits with, so a task cannot miss the
// notification between testing the flag and going to sleep. It must be set before the join: from
// then on spawn() adds nothing that would be left unjoined.
AccountRuntime::~AccountRuntime() {
  {
    std::lock_guard lock(tasks_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  join_tasks();
}

AccountState AccountRuntime::state() const {
  std::shared_lock lock(lock_);
  return state_;
}

void AccountRuntime::set_state(AccountState s) {
  std::unique_lock lock(lock_);
  state_ = s;
  ++generation_;
}

// Both values are read under one lock; two separate calls could pair a state with the generation
// of a later one.
std::pair<AccountState, std::uint64_t> AccountRuntime::state_and_generation() const {
  std::shared_lock lock(lock_);
  return {state_, generation_};
}

// Success raises the generation too, so of two tasks holding the same number only the first wins:
// with 5, the first moves it to 6 and the second gets false.
bool AccountRuntime::set_state_if(std::uint64_t generation, AccountState s) {
  std::unique_lock lock(lock_);
  if (generation_ != generation) return false;
  state_ = s;
  ++generation_;
  return true;
}

void AccountRuntime::supersede() {
  std::unique_lock lock(lock_);
  ++generation_;
}

// Takes the exclusive lock although it changes no member: a supersede() or set_state() then falls
// either before the check, and stops the write, or after the write is complete. The callback must
// not call the runtime's state methods, because lock_ is not recursive.
bool AccountRuntime::while_unchanged(std::uint64_t generation, const std::function<void()>& write) const {
  std::unique_lock lock(lock_);
  if (generation_ != generation) return false;
  write();
  return true;
}

// Once stopping_ is set the task is dropped without notice. An exception that leaves the task ends
// the program, as with any std::thread.
void AccountRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  if (stopping_) return;
  tasks_.emplace_back(std::move(task));
}

// wait_for returns the predicate's value, true when stopping_ was set, hence the negation. An
// injected sleep_ replaces the wait altogether, so stop_cv_ does not wake it.
bool AccountRuntime::sleep(std::chrono::milliseconds d) {
  if (sleep_) return sleep_(d);
  std::unique_lock lock(tasks_mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

// The list is swapped out so that the joins run without tasks_mu_; a task calling sleep() or
// spawn() needs that mutex and would otherwise block the join. Tasks spawned after the swap are
// not waited for. A task must not call this itself, as it would try to join its own thread.
void AccountRuntime::join_tasks() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

}  // namespace account
