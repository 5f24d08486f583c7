/*
 * Keeps scheme handlers in a locked table and sees that a request is answered once: find shares
 * ownership of the handler, so it can run after the lock is released, and a responder gives up its
 * sink with the first answer.
 */
#include "shell/scheme.h"

namespace shell {

namespace {
bool scheme_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters alone, so the result does not depend on the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string_view> SchemeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (scheme_iequal(k, name)) return std::string_view(v);
  return std::nullopt;
}

SchemeResponder::~SchemeResponder() {
  if (sink_) respond(SchemeResponse{500, {}, "internal error"});
}

void SchemeResponder::respond(SchemeResponse response) {
  if (!sink_) return;
  // The sink is taken out before it runs, so a second respond, even from inside the sink, stops at
  // the check above.
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(response));
}

bool SchemeRegistry::add(std::string scheme, SchemeHandler handler) {
  std::lock_guard lock(mu_);
  return handlers_.emplace(std::move(scheme), std::make_shared<const SchemeHandler>(std::move(handler))).second;
}

std::shared_ptr<const SchemeHandler> SchemeRegistry::find(std::string_view scheme) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(scheme);
  return it == handlers_.end() ? nullptr : it->second;
}

}  // namespace shell
