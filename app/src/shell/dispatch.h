// The invoke handler's machinery: a command is declared once (name, sync or async, its parameters
// in order with their keys and kinds, and its body) and its wrapper is generated from that
// declaration. The wrapper takes each argument in parameter order, answers the first failure
// with the shell's text without running the command, runs the body (at once for a synchronous
// command, as a detached task on the async pool for an asynchronous one) and writes the reply.
//
//   table.add(decl::sync("get_meeting", decl::text("id")).with(&commands::get_meeting));
//   table.add(decl::async("livenote_start", decl::opt(decl::text("deviceId")), decl::opt(decl::text("title"))));
//
// A declaration without a body answers "not_implemented: <name>" after taking its arguments.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/record.h"
#include "json/shape.h"
#include "json/value.h"
#include "shell/app.h"
#include "shell/channel.h"
#include "shell/invoke.h"
#include "shell/json_text.h"
#include "shell/state.h"

namespace shell {

enum class Mode { Sync, Async };
enum class Source { Payload, State, App, Channel };

// What a declaration says about one parameter (for listings and tests).
struct ParamInfo {
  std::string_view key;
  std::string_view kind;  // "text", "Boolean", "`UserConfig` record", ...
  bool optional = false;
  Source source = Source::Payload;
  // What the reader takes, from its description: the kind in words (an enumeration's values)
  // and, for a record, its keys one a line (json/shape.h). None for what the app supplies.
  std::string (*shape)() = nullptr;
  std::string (*fields)(int depth) = nullptr;
  // The texts a text argument takes, when the command takes only some ("meeting, folder, all").
  std::string_view choices = {};
};

struct CommandInfo {
  std::string_view name;
  Mode mode = Mode::Sync;
  std::vector<ParamInfo> params;
  bool implemented = false;
  // A synchronous command whose body only reads memory the app keeps (no file, database, child
  // process, network or lock held for long) and is safe beside the main thread's commands: a
  // transport may run it on its own thread rather than hand it to the main thread and back.
  bool nonblocking = false;
  // For a person at the command line: the group the command belongs to, what it does in one
  // line, and one call of it that its arguments' readers take (the JSON object, "" for none).
  std::string_view area = {};
  std::string_view about = {};
  std::string_view example = {};
};

// The shell's texts for failures before a command runs.
namespace texts {
std::string not_found(std::string_view name);
std::string missing_key(std::string_view name, std::string_view key);
std::string invalid_args(std::string_view name, std::string_view key, std::string_view message);
std::string bytes_payload(std::string_view name, std::string_view key);
std::string state_not_managed(std::string_view name, std::string_view key);
std::string not_implemented(std::string_view name);
std::string invalid_channel(std::string_view value);
}  // namespace texts

struct ArgError {
  std::string text;
  ErrorClass why = ErrorClass::InvalidArgs;
};

// What one argument extractor is given.
struct CommandItem {
  std::string_view command;
  std::string_view key;
  const Payload& payload;
  const AppHandle& app;
  std::string_view text = {};  // the payload's JSON text when it came as text
};

// The member of the payload under `key`: none when missing (or the payload is not an object);
// `raw` is set when the payload is raw bytes.
const json::Value* payload_member(const Payload& payload, std::string_view key, bool& raw);

namespace detail {

inline std::string error_message(const std::string& e) { return e; }
inline std::string error_message(const json::Error& e) { return e.message; }

// The value reader of the record engine: from_value with the reader's message.
template <class T>
struct CodecRead {
  std::expected<T, std::string> operator()(const json::Value& v) const {
    auto r = json::from_value<T>(v);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
  }
};

}  // namespace detail

// ---- parameter kinds ----

template <class T, class Read, bool Optional>
struct ValueParam {
  using type = std::conditional_t<Optional, std::optional<T>, T>;
  std::string_view key;
  std::string_view kind;
  Read read;
  std::string_view choices = {};

  ParamInfo info() const {
    // What the description says is what its reader takes only when that reader is the record
    // engine's; a reader of its own says it in `choices`.
    if constexpr (std::is_same_v<Read, detail::CodecRead<T>>)
      return {key, kind, Optional, Source::Payload, &json::kind_of<T>, &json::field_lines<T>, choices};
    else
      return {key, kind, Optional, Source::Payload, nullptr, nullptr, choices};
  }

  std::expected<type, ArgError> extract(const CommandItem& item) const {
    bool raw = false;
    const json::Value* v = payload_member(item.payload, key, raw);
    if (raw) return std::unexpected(ArgError{texts::bytes_payload(item.command, key)});
    if (v == nullptr || (Optional && v->is_null())) {
      if constexpr (Optional)
        return type{};
      else
        return std::unexpected(ArgError{texts::missing_key(item.command, key)});
    }
    auto r = read(*v);
    if (!r) return std::unexpected(ArgError{texts::invalid_args(item.command, key, detail::error_message(r.error()))});
    return type(std::move(*r));
  }
};

// A record argument read like any value argument, then once more from the payload's text when
// it came as text: parsing keeps only the later value of a key given twice, which the record
// engine refuses when it reads text, as it does for every record read from a file or a sidecar.
// `Envelope` is a record with one field, named by the argument's key (other keys are skipped).
template <class T, class Envelope>
struct CheckedRecordParam : ValueParam<T, detail::CodecRead<T>, false> {
  std::expected<T, ArgError> extract(const CommandItem& item) const {
    auto v = ValueParam<T, detail::CodecRead<T>, false>::extract(item);
    if (!v || item.text.empty()) return v;
    if (auto again = json::from_text<Envelope>(item.text); !again)
      return std::unexpected(ArgError{texts::invalid_args(item.command, this->key, again.error().message)});
    return v;
  }
};

// A value argument whose reader takes the whole payload, the command name and the key, and
// gives the whole error text itself (the reader of the settings record). Missing keys and raw
// payloads are answered here, like any value argument.
template <class T, class Read>
struct PayloadParam {
  using type = T;
  std::string_view key;
  std::string_view kind;
  Read read;

  ParamInfo info() const { return {key, kind, false, Source::Payload, &json::kind_of<T>, &json::field_lines<T>}; }

  std::expected<type, ArgError> extract(const CommandItem& item) const {
    bool raw = false;
    const json::Value* v = payload_member(item.payload, key, raw);
    if (raw) return std::unexpected(ArgError{texts::bytes_payload(item.command, key)});
    if (v == nullptr) return std::unexpected(ArgError{texts::missing_key(item.command, key)});
    auto r = read(std::get<json::Value>(item.payload), item.command, key);
    if (!r) return std::unexpected(ArgError{detail::error_message(r.error())});
    return type(std::move(*r));
  }
};

template <class T>
struct StateParam {
  using type = State<T>;
  std::string_view key;
  ParamInfo info() const { return {key, "managed state", false, Source::State}; }
  std::expected<type, ArgError> extract(const CommandItem& item) const {
    std::shared_ptr<T> s = item.app.template state<T>();
    if (!s) return std::unexpected(ArgError{texts::state_not_managed(item.command, key), ErrorClass::StateNotManaged});
    return State<T>(std::move(s));
  }
};

struct AppParam {
  using type = AppHandle;
  std::string_view key;
  ParamInfo info() const { return {key, "app handle", false, Source::App}; }
  std::expected<type, ArgError> extract(const CommandItem& item) const { return item.app; }
};

struct ChannelParam {
  using type = Channel;
  std::string_view key;
  ParamInfo info() const { return {key, "channel", false, Source::Channel}; }
  std::expected<type, ArgError> extract(const CommandItem& item) const;
};

// ---- the wrapper ----

// What a body returns that must not be answered: the process is about to be replaced
// (`restart_app`). The reply handle is kept unanswered until the process ends, so the caller sees
// no reply, neither success nor error.
struct NoReply {};

namespace detail {
void keep_unanswered(Responder reply);
}  // namespace detail

struct NotImplemented {
  std::string_view name;
  template <class... A>
  std::expected<json::Value, std::string> operator()(A&&...) const {
    return std::unexpected(texts::not_implemented(name));
  }
};

class Command {
 public:
  virtual ~Command() = default;
  const CommandInfo& info() const { return info_; }
  // Takes the message; a synchronous command has replied when this returns.
  virtual void run(InvokeMessage&& msg, const AppHandle& app) const = 0;
  // Reads the arguments the caller sends from `payload` as a call would, without running the
  // command: the first failure's text, or none when every one reads.
  virtual std::optional<std::string> check_arguments(const Payload& payload, const AppHandle& app) const = 0;

 protected:
  friend class CommandTable;
  CommandInfo info_;
};

namespace detail {

template <class R>
struct is_expected : std::false_type {};
template <class V, class E>
struct is_expected<std::expected<V, E>> : std::true_type {};

template <class V>
void resolve_with(Responder& reply, V&& v) {
  if constexpr (std::is_same_v<V, JsonText>)  // a temporary: its text is the reply as it is
    reply.resolve(std::move(v.text));
  else
    reply.resolve(to_json_text(v));
}

template <class R>
void reply_with(Responder& reply, R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (is_expected<D>::value) {
    if (r.has_value()) {
      if constexpr (std::is_void_v<typename D::value_type>)
        reply.resolve("null");
      else
        resolve_with(reply, *r);
    } else {
      std::string text = to_json_text(r.error());
      std::string cause = cause_for_reply(text);
      reply.reject(std::move(text), ErrorClass::Command, std::move(cause));
    }
  } else {
    resolve_with(reply, std::forward<R>(r));
  }
}

}  // namespace detail

template <class Body, class... P>
class CommandImpl final : public Command {
 public:
  CommandImpl(std::string_view name, Mode mode, Body body, std::tuple<P...> params, bool nonblocking = false)
      : body_(std::move(body)), params_(std::move(params)) {
    info_.name = name;
    info_.mode = mode;
    info_.nonblocking = nonblocking && mode == Mode::Sync;
    info_.implemented = !std::is_same_v<Body, NotImplemented>;
    std::apply([&](const auto&... p) { (info_.params.push_back(p.info()), ...); }, params_);
  }

  std::optional<std::string> check_arguments(const Payload& payload, const AppHandle& app) const override {
    std::optional<std::string> failure;
    std::apply(
        [&](const auto&... param) {
          [[maybe_unused]] auto one = [&](const auto& p) {
            if (failure || p.info().source != Source::Payload) return;
            CommandItem item{info_.name, p.key, payload, app};
            if (auto r = p.extract(item); !r) failure = std::move(r.error().text);
          };
          (one(param), ...);
        },
        params_);
    return failure;
  }

  void run(InvokeMessage&& msg, const AppHandle& app) const override {
    if (info_.mode == Mode::Sync) {
      execute(msg, app);
      return;
    }
    // The task holds the app, and through it this command, for as long as it runs.
    auto task = [this, app, m = std::make_shared<InvokeMessage>(std::move(msg))]() { execute(*m, app); };
    app.spawn(std::move(task));
  }

 private:
  void execute(InvokeMessage& msg, const AppHandle& app) const {
    // A caller that went away while the call waited for its turn is answered by no one.
    if (msg.call && msg.call->cancelled()) {
      msg.reply.reject_text("the caller went away before the command ran", ErrorClass::Command);
      return;
    }
    const proc::CallScope children(msg.call);
    CauseScope causes;
    std::tuple<std::optional<typename P::type>...> args;
    std::optional<ArgError> failure;
    take<0>(msg, app, args, failure);
    if (failure) {
      msg.reply.reject_text(failure->text, failure->why);
      return;
    }
    call(msg.reply, args, std::index_sequence_for<P...>{});
  }

  template <std::size_t I, class Args>
  void take(const InvokeMessage& msg, const AppHandle& app, Args& args, std::optional<ArgError>& failure) const {
    if constexpr (I < sizeof...(P)) {
      const auto& param = std::get<I>(params_);
      CommandItem item{info_.name, param.key, msg.payload, app, msg.text};
      auto r = param.extract(item);
      if (!r) {
        failure = std::move(r.error());
        return;  // later arguments are not read
      }
      std::get<I>(args).emplace(std::move(*r));
      take<I + 1>(msg, app, args, failure);
    }
  }

  template <class Args, std::size_t... I>
  void call(Responder& reply, Args& args, std::index_sequence<I...>) const {
    using R = std::invoke_result_t<const Body&, typename P::type&&...>;
    if constexpr (std::is_same_v<R, NoReply>) {
      std::invoke(body_, std::move(*std::get<I>(args))...);
      detail::keep_unanswered(std::move(reply));
    } else if constexpr (std::is_void_v<R>) {
      std::invoke(body_, std::move(*std::get<I>(args))...);
      reply.resolve("null");
    } else {
      detail::reply_with(reply, std::invoke(body_, std::move(*std::get<I>(args))...));
    }
  }

  Body body_;
  std::tuple<P...> params_;
};

// A declaration on its way into the table.
template <class Body, class... P>
struct Decl {
  std::string_view name;
  Mode mode;
  Body body;
  std::tuple<P...> params;
  bool nonblocking = false;
  std::string_view about_text = {};
  std::string_view example_text = {};

  // Gives the declaration its body; the body takes the parameters' values in order.
  template <class B>
  Decl<std::decay_t<B>, P...> with(B&& b) && {
    static_assert(std::is_invocable_v<const std::decay_t<B>&, typename P::type&&...>,
                  "the body must take the declared parameters in order");
    return {name, mode, std::forward<B>(b), std::move(params), nonblocking, about_text, example_text};
  }
  // What the command does, in one line, and one call of it: its arguments as a JSON object
  // ("" when it takes none). `quorvane invoke help` shows both.
  Decl about(std::string_view what, std::string_view example = {}) && {
    Decl d = std::move(*this);
    d.about_text = what;
    d.example_text = example;
    return d;
  }
};

class CommandTable {
 public:
  // The group the commands added from now on belong to ("Meetings and import").
  void area(std::string_view name) { area_ = name; }

  template <class Body, class... P>
  void add(Decl<Body, P...>&& d) {
    auto c = std::make_unique<CommandImpl<Body, P...>>(d.name, d.mode, std::move(d.body), std::move(d.params), d.nonblocking);
    c->info_.about = d.about_text;
    c->info_.example = d.example_text;
    add(std::move(c));
  }
  void add(std::unique_ptr<Command> c) {
    if (c->info_.area.empty()) c->info_.area = area_;
    commands_.push_back(std::move(c));
  }
  std::vector<std::unique_ptr<Command>> take() { return std::move(commands_); }

 private:
  std::vector<std::unique_ptr<Command>> commands_;
  std::string_view area_;
};

// The exact-match name lookup: names grouped by length, then compared byte for byte.
// Nothing is allocated or copied to find a command.
class Dispatcher {
 public:
  static constexpr std::size_t kMaxName = 64;

  // Fails (with the offending name) on a duplicate or over-long name.
  static std::expected<std::unique_ptr<Dispatcher>, std::string> build(std::vector<std::unique_ptr<Command>> commands);

  const Command* find(std::string_view name) const noexcept;
  // The invoke handler: false, with the message untouched, when no command has the name.
  bool dispatch(InvokeMessage& msg, const AppHandle& app) const;

  std::vector<const CommandInfo*> list() const;

 private:
  Dispatcher() = default;
  std::vector<std::unique_ptr<Command>> commands_;
  struct Named {
    const char* data;
    const Command* command;
  };
  std::vector<Named> by_length_;                      // sorted by length, then bytes
  std::array<std::uint32_t, kMaxName + 2> start_{};  // by_length_[start_[n], start_[n+1]) have length n
};

// ---- building declarations ----

namespace decl {

template <class... P>
Decl<NotImplemented, P...> sync(std::string_view name, P... params) {
  return {name, Mode::Sync, NotImplemented{name}, std::tuple<P...>(std::move(params)...)};
}
// A synchronous command that never blocks (CommandInfo::nonblocking).
template <class... P>
Decl<NotImplemented, P...> sync_nonblocking(std::string_view name, P... params) {
  return {name, Mode::Sync, NotImplemented{name}, std::tuple<P...>(std::move(params)...), true};
}
template <class... P>
Decl<NotImplemented, P...> async(std::string_view name, P... params) {
  return {name, Mode::Async, NotImplemented{name}, std::tuple<P...>(std::move(params)...)};
}

// A value argument of type T read by `read` (any callable giving std::expected<T, E>, where E is
// a text or a json::Error).
template <class T, class Read = detail::CodecRead<T>>
ValueParam<T, Read, false> value(std::string_view key, std::string_view kind, Read read = {}) {
  return {key, kind, std::move(read)};
}
template <class T, class Read>
PayloadParam<T, Read> from_payload(std::string_view key, std::string_view kind, Read read) {
  return {key, kind, std::move(read)};
}
// A record argument whose keys are checked for repeats in the payload's text (CheckedRecordParam).
template <class T, class Envelope>
CheckedRecordParam<T, Envelope> checked_record(std::string_view key, std::string_view kind) {
  CheckedRecordParam<T, Envelope> p;
  p.key = key;
  p.kind = kind;
  return p;
}
// A text argument the command takes only some values of; the help lists them ("a, b, c").
template <class T, class Read, bool Optional>
ValueParam<T, Read, Optional> one_of(ValueParam<T, Read, Optional> p, std::string_view choices) {
  p.choices = choices;
  return p;
}
// Left out or null reads as none.
template <class T, class Read>
ValueParam<T, Read, true> opt(ValueParam<T, Read, false> p) {
  return {p.key, p.kind, std::move(p.read), p.choices};
}

inline auto text(std::string_view key) { return value<std::string>(key, "text"); }
inline auto boolean(std::string_view key) { return value<bool>(key, "Boolean"); }
inline auto u8(std::string_view key) { return value<std::uint8_t>(key, "unsigned 8-bit integer"); }
inline auto u32(std::string_view key) { return value<std::uint32_t>(key, "unsigned 32-bit integer"); }
inline auto u64(std::string_view key) { return value<std::uint64_t>(key, "unsigned 64-bit integer"); }
inline auto number(std::string_view key) { return value<double>(key, "number"); }
inline auto number32(std::string_view key) { return value<float>(key, "32-bit number"); }
inline auto text_list(std::string_view key) { return value<std::vector<std::string>>(key, "list of texts"); }
inline auto byte_list(std::string_view key) { return value<std::vector<std::uint8_t>>(key, "list of byte values"); }
inline auto object(std::string_view key) { return value<std::map<std::string, json::Value>>(key, "object"); }
inline auto json_value(std::string_view key) { return value<json::Value>(key, "JSON value"); }

template <class T>
StateParam<T> state(std::string_view key) {
  return {key};
}
inline AppParam app(std::string_view key) { return {key}; }
inline ChannelParam channel(std::string_view key) { return {key}; }

}  // namespace decl

}  // namespace shell
