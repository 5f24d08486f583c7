// What one front-end invocation carries: the command name, its payload, who called, and the
// reply handle that answers it exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"
#include "proc/proc.h"

namespace shell {

// A raw byte payload. The shell allows it; no command of the app reads one.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};

using Payload = std::variant<json::Value, RawBytes>;

// Why a reply is an error, so that a transport can pick a status for it. The reply value itself
// is the same JSON whatever the class.
enum class ErrorClass {
  NotFound,         // no command of that name
  NotAllowed,       // refused by the access check
  InvalidArgs,      // an argument was missing, ill-typed or in a raw payload
  StateNotManaged,  // a managed state argument whose type was never registered
  Command,          // the command's own error
};

struct Reply {
  bool ok = true;
  std::string json;  // the reply value as compact JSON text
  ErrorClass error = ErrorClass::Command;
  // For an error reply that is only a class code ("import_failed"): the raw text the app logged
  // when it classified it, for a person at the command line. Never part of the reply value.
  std::string cause = {};
};

// While a command runs on this thread, the raw error texts classified for it
// (commands::error_sanitize) are noted, so that its error reply can carry the cause beside the
// class code. Scopes nest; a note with no scope open goes nowhere.
class CauseScope {
 public:
  CauseScope();
  ~CauseScope();
  CauseScope(const CauseScope&) = delete;
  CauseScope& operator=(const CauseScope&) = delete;
  // The raw text last noted under `code` in this scope, or empty.
  std::string cause_of(std::string_view code) const;

 private:
  friend void note_cause(std::string_view code, std::string_view raw);
  CauseScope* outer_;
  std::vector<std::pair<std::string, std::string>> noted_;
};
void note_cause(std::string_view code, std::string_view raw);
// The cause for an error reply `json_text` (a JSON string holding a class code) from the scope open
// on this thread, or empty.
std::string cause_for_reply(std::string_view json_text);

// Sends exactly one reply. Moving it into a task hands the duty on; a responder destroyed
// without having replied answers with an error, so that no caller waits forever.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(std::string json_text);
  void reject(std::string json_text, ErrorClass why = ErrorClass::Command, std::string cause = {});
  // Rejects with `text` written as a JSON string.
  void reject_text(std::string_view text, ErrorClass why);
  bool pending() const { return static_cast<bool>(sink_); }

 private:
  void send(Reply r);
  Sink sink_;
};

// Where a call comes from, for the plugin access check.
struct Caller {
  std::string window = "main";
  bool local = true;  // content the app serves itself
};

struct InvokeMessage {
  std::string command;
  Payload payload = json::Value::object();
  // The JSON text the payload was parsed from, when it came as text (else empty). Parsing keeps
  // only the later value of a key given twice; arguments that must refuse that are read again
  // from here (decl::checked_record).
  std::string text;
  Responder reply;
  Caller caller;
  // The caller's side of the call, from a transport that can tell when the caller has gone (the
  // bridge): the children the command starts for it end with it, and a command that has not
  // started by then does not run. None: the call is never cancelled.
  std::shared_ptr<proc::Call> call;
};

}  // namespace shell
