#include "shell/scheme.h"

#include "text/ascii.h"

namespace shell {

std::optional<std::string_view> SchemeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::ascii_iequal(k, name)) return std::string_view(v);
  return std::nullopt;
}

SchemeResponder::~SchemeResponder() {
  if (sink_) respond(SchemeResponse{500, {}, "internal error"});
}

void SchemeResponder::respond(SchemeResponse response) {
  if (!sink_) return;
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
