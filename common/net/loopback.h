// Plain HTTP/1.1 to a program on this machine (a local language-model engine) at a numeric
// loopback address: one request, one reply, no proxy, no redirect, no TLS, and nothing loaded or
// read before the request is made. It is the net layer's path for programs that start for every
// request and must start in about a millisecond (the processing stand-in's front); everything else
// goes through net::http. Failures carry the curl code and wording net::http gives for the same
// failure, so callers and their texts do not depend on which path ran.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/net.h"

namespace net::loopback {

struct Target {
  std::string host;  // as curl names it in messages: "127.0.0.1", "::1" (no brackets)
  bool v6 = false;
  std::uint16_t port = 80;
  std::string path;  // "/" when the URL has none
};

// The parts of `url` when it is "http://" + a numeric loopback host (127.0.0.0/8 or [::1]) +
// an optional ":port" + a path of plain characters (letters, digits and "/._~-"); none for any
// other URL (https, names, user info, queries, escapes), which is net::http's to fetch.
std::optional<Target> parse_url(std::string_view url);

struct Request {
  std::string url;
  std::string method = "POST";  // GET or POST
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds max_time{0};  // 0: no limit on the whole exchange
  std::uint64_t max_bytes = 0;            // cap on the body (0: none); over it the exchange fails
};

struct Reply {
  Outcome outcome;  // curl_code 0 on success, reply_code the HTTP status
  std::string body;
};

// One exchange. A reply of any status is a success (like net::http with `fail` off); the body is
// de-chunked. Failures: 3 (the URL is not one parse_url takes), 7 (cannot connect), 28 (time-out),
// 52 (no reply at all), 55/56 (sending/receiving failed), 8 (not an HTTP reply), 23 (over
// max_bytes, "reply larger than N bytes").
Reply exchange(const Request& request);

}  // namespace net::loopback
