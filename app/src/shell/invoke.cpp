/*
 * Delivers each reply through a sink used at most once, and keeps raw error causes for the reply.
 * resolve and reject end in send(); note_cause() writes to the thread's innermost CauseScope,
 * which cause_for_reply() searches.
 */
#include "shell/invoke.h"

#include "json/writer.h"

namespace shell {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) send(Reply{false, "\"the reply handle was dropped\"", ErrorClass::Command});
    sink_ = std::move(other.sink_);
    // A moved-from function may still test as set; clearing it keeps `other` from answering too.
    other.sink_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  // A call that can no longer be answered (shut-down, a task refused) still gets its one reply.
  if (sink_) send(Reply{false, "\"the reply handle was dropped\"", ErrorClass::Command});
}

void Responder::resolve(std::string json_text) { send(Reply{true, std::move(json_text), ErrorClass::Command}); }

void Responder::reject(std::string json_text, ErrorClass why, std::string cause) {
  send(Reply{false, std::move(json_text), why, std::move(cause)});
}

namespace {
thread_local CauseScope* open_scope = nullptr;
}  // namespace

CauseScope::CauseScope() : outer_(open_scope) { open_scope = this; }
// Scopes nest like a stack, so they must end in reverse order on their own thread.
CauseScope::~CauseScope() { open_scope = outer_; }

std::string CauseScope::cause_of(std::string_view code) const {
  // Searched from the newest, so the last cause noted for a code wins.
  for (auto it = noted_.rbegin(); it != noted_.rend(); ++it)
    if (it->first == code) return it->second;
  return {};
}

void note_cause(std::string_view code, std::string_view raw) {
  // A command that classifies many failures (a sweep) keeps only the last few.
  if (open_scope == nullptr) return;
  auto& noted = open_scope->noted_;
  if (noted.size() == 16) noted.erase(noted.begin());
  noted.emplace_back(std::string(code), std::string(raw.substr(0, 4096)));
}

std::string cause_for_reply(std::string_view json_text) {
  // Only the quotes are stripped; escapes stay, so a code containing them will not match its raw
  // form.
  if (open_scope == nullptr || json_text.size() < 2 || json_text.front() != '"' || json_text.back() != '"') return {};
  return open_scope->cause_of(json_text.substr(1, json_text.size() - 2));
}

void Responder::reject_text(std::string_view text, ErrorClass why) {
  std::string out;
  json::append_escaped(out, text);
  reject(std::move(out), why);
}

void Responder::send(Reply r) {
  if (!sink_) return;
  // The sink is emptied before it is called, so a second send does nothing.
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(r));
}

}  // namespace shell
