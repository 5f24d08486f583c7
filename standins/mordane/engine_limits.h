// The bounds of one chat request, whichever path carries it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "net/loopback.h"

namespace mordane {

inline constexpr std::chrono::milliseconds kEngineConnectTimeout{10000};
// Milliseconds: 25 * 60 * 1000 = 1,500,000.
inline constexpr std::chrono::milliseconds kEngineMaxTime{25 * 60 * 1000};
// 16,777,216 bytes, shifted in unsigned int before widening, so 4096u << 20 would wrap to 0.
inline constexpr std::uint64_t kEngineMaxBytes = 16u << 20;

// Doesn't check that the URL is loopback; engine_any.cpp parses it first. That file fills its
// libcurl request separately, so mirror header or limit changes there.
inline net::loopback::Request loopback_request(const std::string& url, const std::string& body) {
  net::loopback::Request req;
  req.url = url;
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.connect_timeout = kEngineConnectTimeout;
  req.max_time = kEngineMaxTime;
  req.max_bytes = kEngineMaxBytes;
  return req;
}

}  // namespace mordane
