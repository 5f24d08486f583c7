/*
 * Finds commands by name, hands calls to them and words the failures met before a body runs.
 * Building takes ownership of the commands, refuses bad or repeated names, then derives a sorted
 * index and a table of starts by length. Lookup and dispatch only read these, so they take no
 * lock. Argument readers fetch their value through the payload helper and turn a failure into one
 * of the texts.
 */
#include "shell/dispatch.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "json/error.h"

namespace shell {

namespace texts {
std::string not_found(std::string_view name) {
  std::string out = "Command ";
  out += name;
  out += " not found";
  return out;
}
std::string missing_key(std::string_view name, std::string_view key) {
  // The key comes first in the text though it is the second argument: "get_meeting" and "id" give
  // "invalid args `id` for command `get_meeting`: ...".
  return fmt::format("invalid args `{1}` for command `{0}`: command {0} missing required key {1}", name, key);
}
std::string invalid_args(std::string_view name, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, message);
}
std::string bytes_payload(std::string_view name, std::string_view key) {
  return fmt::format(
      "invalid args `{1}` for command `{0}`: command {0} expected a value for key {1} but the IPC call used a bytes "
      "payload",
      name, key);
}
std::string state_not_managed(std::string_view name, std::string_view key) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      name);
}
std::string not_implemented(std::string_view name) { return fmt::format("not_implemented: {}", name); }
std::string invalid_channel(std::string_view value) {
  return fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", value, kChannelPrefix);
}
}  // namespace texts

// Null alone is ambiguous, a raw payload or a missing key, so callers test `raw` before the
// pointer.
const json::Value* payload_member(const Payload& payload, std::string_view key, bool& raw) {
  const json::Value* v = std::get_if<json::Value>(&payload);
  if (v == nullptr) {
    raw = true;
    return nullptr;
  }
  raw = false;
  return v->find(key);
}

namespace detail {
void keep_unanswered(Responder reply) {
  // Never destroyed: a destroyed responder would answer with an error.
  static std::mutex mu;
  static auto* kept = new std::vector<Responder>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(reply));
}
}  // namespace detail

std::expected<Channel, ArgError> ChannelParam::extract(const CommandItem& item) const {
  bool raw = false;
  const json::Value* v = payload_member(item.payload, key, raw);
  if (raw) return std::unexpected(ArgError{texts::bytes_payload(item.command, key)});
  if (v == nullptr) return std::unexpected(ArgError{texts::missing_key(item.command, key)});
  if (!v->is_string())
    return std::unexpected(
        ArgError{texts::invalid_args(item.command, key, json::message::invalid_type(json::describe::of(*v), "a string"))});
  auto id = parse_channel_ref(v->as_string());
  if (!id) return std::unexpected(ArgError{texts::invalid_args(item.command, key, texts::invalid_channel(v->as_string()))});
  return item.app.channels().sender(*id);
}

std::expected<std::unique_ptr<Dispatcher>, std::string> Dispatcher::build(std::vector<std::unique_ptr<Command>> commands) {
  std::unique_ptr<Dispatcher> d(new Dispatcher());
  d->commands_ = std::move(commands);
  for (const auto& c : d->commands_) {
    std::string_view name = c->info().name;
    // 64 bytes pass, 65 do not; the bound is what lets start_ be a fixed array.
    if (name.empty() || name.size() > kMaxName) return std::unexpected(fmt::format("command name of bad length: {}", name));
    // Both pointers are borrowed: commands_ keeps the command alive, but the name's text must
    // outlive the dispatcher.
    d->by_length_.push_back(Named{name.data(), c.get()});
  }
  auto len = [](const Named& n) { return n.command->info().name.size(); };
  std::sort(d->by_length_.begin(), d->by_length_.end(), [&](const Named& a, const Named& b) {
    if (len(a) != len(b)) return len(a) < len(b);
    return std::memcmp(a.data, b.data, len(a)) < 0;
  });
  // Sorting has put equal names side by side, so comparing neighbours finds every repeat.
  for (std::size_t i = 1; i < d->by_length_.size(); ++i) {
    const Named& a = d->by_length_[i - 1];
    const Named& b = d->by_length_[i];
    if (len(a) == len(b) && std::memcmp(a.data, b.data, len(a)) == 0)
      return std::unexpected(fmt::format("command declared twice: {}", a.command->info().name));
  }
  // start_[n] is the first entry of length n or more.
  std::size_t i = 0;
  // Runs one past the longest name so that length 64 has an end too. Names of lengths 3, 3 and 5
  // give start_[3] = 0, start_[4] = 2, start_[5] = 2 and start_[6] = 3, leaving length 4 empty.
  for (std::size_t n = 0; n <= kMaxName + 1; ++n) {
    while (i < d->by_length_.size() && len(d->by_length_[i]) < n) ++i;
    d->start_[n] = static_cast<std::uint32_t>(i);
  }
  return d;
}

const Command* Dispatcher::find(std::string_view name) const noexcept {
  const std::size_t n = name.size();
  // Keeps n + 1 inside start_; entries in the range share length n, so memcmp stays within both
  // names.
  if (n == 0 || n > kMaxName) return nullptr;
  for (std::uint32_t i = start_[n], end = start_[n + 1]; i < end; ++i)
    if (std::memcmp(by_length_[i].data, name.data(), n) == 0) return by_length_[i].command;
  return nullptr;
}

bool Dispatcher::dispatch(InvokeMessage& msg, const AppHandle& app) const {
  const Command* c = find(msg.command);
  if (c == nullptr) return false;
  // The message is moved from here on. True means handed over, not succeeded: an asynchronous
  // command may still be running.
  c->run(std::move(msg), app);
  return true;
}

// In the order given to build, not the sorted one; the pointers last as long as the dispatcher.
std::vector<const CommandInfo*> Dispatcher::list() const {
  std::vector<const CommandInfo*> out;
  out.reserve(commands_.size());
  for (const auto& c : commands_) out.push_back(&c->info());
  return out;
}

}  // namespace shell
