// mordane-full's engine path: a local engine over the loopback exchange (what the front does
// too), any other through libcurl.
#include "engine.h"
#include "engine_limits.h"
#include "net/loopback.h"

namespace mordane {

EngineReply engine_post(const std::string& url, const std::string& body) {
  if (net::loopback::parse_url(url)) {
    auto r = net::loopback::exchange(loopback_request(url, body));
    return {std::move(r.outcome), std::move(r.body)};
  }
  net::HttpRequest req;
  req.url = url;
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.fail = false;
  req.follow = false;
  req.connect_timeout = kEngineConnectTimeout;
  req.max_time = kEngineMaxTime;
  req.max_bytes = kEngineMaxBytes;
  auto r = net::http(req);
  return {std::move(r.outcome), std::move(r.body)};
}

}  // namespace mordane
