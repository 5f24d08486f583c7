// The one layer over libcurl for every transfer that leaves the process (mail submission here;
// downloads and probes build on the same handles). Results carry curl's own code and the
// server's last reply code, so callers classify failures without parsing texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// What one transfer ended with.
struct Outcome {
  int curl_code = 0;       // CURLcode; 0 is success
  long reply_code = 0;     // the last SMTP/HTTP reply code the server sent, 0 when none
  std::string message;     // curl's own description (never holds a password)
  bool ok() const { return curl_code == 0; }
};

// The trust store: QUORVANE_CA_FILE (a PEM bundle) when set, else the system's. Certificates and
// host names are always verified.

enum class SmtpSecurity { ImplicitTls, RequireStartTls };

struct SmtpRequest {
  std::string host;
  std::uint16_t port = 587;
  SmtpSecurity security = SmtpSecurity::RequireStartTls;
  std::string username;
  std::string password;
  // Envelope and message; with no recipients the session only logs in and sends NOOP.
  std::string mail_from;
  std::vector<std::string> recipients;
  std::string message;  // the whole RFC 5322 message, CRLF line ends
  // Bounds connecting and the whole exchange, so a send never outlives its caller's wait.
  std::chrono::milliseconds timeout{20000};
};

Outcome smtp(const SmtpRequest& request);

// One HTTP(S) transfer. The fields mirror the curl tool's flags so a caller can follow a command line
// given as curl arguments: `fail` is "--fail", `follow` "-L", `retries`/`retry_delay` "--retry"/
// "--retry-delay", `connect_timeout`/`max_time` "--connect-timeout"/"--max-time", `speed_limit`/
// `speed_time` "--speed-limit"/"--speed-time", `proxy` the proxy arguments, `output` "-o",
// `resume` "-C -", `range` "-r". Only https is spoken, and plain http only to a numeric loopback
// address (test servers, local engines); the proxy comes from `proxy` alone, never from the
// environment, so what the caller decided is what runs.
struct HttpRequest {
  std::string url{};
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};            // sent for POST, PUT and PATCH
  std::string bearer{};          // "Authorization: Bearer <key>", set in-process, never logged
  bool fail = true;            // a reply of 400 or more ends with curl code 22
  bool follow = true;
  int retries = 0;             // transient failures only: time-outs, 408, 429, 500, 502, 503, 504
  std::chrono::milliseconds retry_delay{1000};
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds max_time{0};         // 0: no limit on the whole transfer
  long speed_limit = 0;                          // bytes per second; 0: no floor
  std::chrono::seconds speed_time{30};
  std::string proxy{};                             // "" for a direct connection
  std::optional<std::filesystem::path> output{};   // the body goes to this file; else to `HttpResponse::body`
  bool resume = false;                           // with `output`: continue from the file's current size
  std::string range{};                             // e.g. "0-2097151"
  std::uint64_t max_bytes = 0;                   // cap on the body (0: none); over it the transfer fails
  // Called as bytes arrive (downloaded so far including a resumed prefix, total or 0 when unknown);
  // returning false aborts with curl code 42.
  std::function<bool(std::uint64_t, std::uint64_t)> progress{};
  const std::atomic<bool>* cancel = nullptr;     // set to abort (curl code 42)
  // A transfer made while a proc::CallScope is open on the calling thread is that call's: when
  // the call is cancelled (its caller went away) it ends within 100 ms with curl code 42.
  // Asked at least every 100 ms while the transfer runs, also while it waits for bytes; true
  // aborts with curl code 42.
  std::function<bool()> stop{};
  // The body chunk by chunk as it arrives, in place of `output` or `HttpResponse::body`;
  // returning false aborts with curl code 23.
  std::function<bool(std::string_view chunk)> on_data{};
  // Once, before the first body byte of the final reply: its status and the length it declares
  // (none without Content-Length). Returning false aborts with curl code 23.
  std::function<bool(long status, std::optional<std::uint64_t> length)> on_head{};
};

struct HttpResponse {
  Outcome outcome;           // curl's code (6, 7, 22, 28, 33, 42, …) and the HTTP status
  std::string body;          // when no `output` was given
  std::vector<std::pair<std::string, std::string>> headers;  // of the last reply, names lower-cased
  double speed_download = 0; // bytes per second, as curl's "%{speed_download}"
  std::uint64_t bytes = 0;   // body bytes received by this call (a resumed prefix not counted)
  int attempts = 0;
  std::optional<std::string> header(std::string_view lower_name) const;
};

HttpResponse http(const HttpRequest& request);

// Whether `url` may be fetched at all (https, or http to a numeric loopback address); the error
// names the URL.
std::optional<std::string> refuse_url(const std::string& url);

// curl's code numbers that callers tell apart.
bool is_tls_failure(int curl_code);
bool is_timeout(int curl_code);

}  // namespace net
