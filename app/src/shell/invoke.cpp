#include "shell/invoke.h"

#include "json/writer.h"

namespace shell {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) send(Reply{false, "\"the reply handle was dropped\"", ErrorClass::Command});
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  // A call that can no longer be answered (shut-down, a task refused) still gets its one reply.
  if (sink_) send(Reply{false, "\"the reply handle was dropped\"", ErrorClass::Command});
}

void Responder::resolve(std::string json_text) { send(Reply{true, std::move(json_text), ErrorClass::Command}); }

void Responder::reject(std::string json_text, ErrorClass why) { send(Reply{false, std::move(json_text), why}); }

void Responder::reject_text(std::string_view text, ErrorClass why) {
  std::string out;
  json::append_escaped(out, text);
  reject(std::move(out), why);
}

void Responder::send(Reply r) {
  if (!sink_) return;
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(r));
}

}  // namespace shell
