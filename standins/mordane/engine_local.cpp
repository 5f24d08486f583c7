// The front's engine path: a local engine over the loopback exchange, nothing else (the front
// hands any other engine to mordane-full before it reads the task).
#include "engine.h"
#include "engine_limits.h"
#include "net/loopback.h"

namespace mordane {

EngineReply engine_post(const std::string& url, const std::string& body) {
  auto r = net::loopback::exchange(loopback_request(url, body));
  return {std::move(r.outcome), std::move(r.body)};
}

}  // namespace mordane
