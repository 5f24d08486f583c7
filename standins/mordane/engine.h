// How `mordane engrams` reaches the engine it sends chat requests to. The front links the
// loopback path alone (engine_local.cpp) and answers a task itself only when the selected engine
// is on this machine; mordane-full links both paths (engine_any.cpp): loopback for a local
// engine, libcurl for the rest. A local engine gets the same exchange from either program.
#pragma once

#include <string>

#include "net/net.h"

namespace mordane {

struct EngineReply {
  net::Outcome outcome;
  std::string body;
};

// One POST of `body` (JSON) to `url`, as the chat requests make it: no redirects, a reply of any
// status returned, connecting bounded to 10 s, the whole exchange to 25 minutes, the body to
// 16 MiB.
EngineReply engine_post(const std::string& url, const std::string& body);

// Whether this program can answer `mordane engrams` with the engine the environment selects:
// the selection fails before any request, or the engine is at a numeric loopback address over
// plain HTTP.
bool engrams_engine_is_local();

}  // namespace mordane
