// The loopback bridge: the shell's front door for a front end (or a script) outside the process.
//
//   POST /invoke/<command>      JSON arguments in the body (empty body: no arguments; a body sent
//                               as application/octet-stream is a raw byte payload). 200 with the
//                               reply JSON, or the error JSON with 404 (no such command), 400 (bad
//                               arguments), 403 (plugin call refused) or 500 (the command failed,
//                               or a state is not managed).
//   GET  /events                Server-Sent Events: "event: <name>" and "data: <payload JSON>"
//                               for every event emitted while connected.
//   POST /channels              a fresh per-call channel: {"id":N,"channel":"__CHANNEL__:N"}
//   GET  /channels/<id>         the channel's messages as Server-Sent Events ("data: <JSON>"),
//                               ending with "event: close" when the command lets go of it.
//   GET  /scheme/<name>/<rest>  the URI scheme <name> with the URI "<name>://<rest>"; headers
//                               (Range among them) go to the handler and its status, headers and
//                               body come back unchanged.
//
// It listens on 127.0.0.1 only, on a port the system picks unless one is given. Every request
// must carry "Authorization: Bearer <token>" (a random token made at start, never read from the
// URL) and a Host header naming 127.0.0.1 or localhost with the bridge's port; others get 401 or
// 403 and run nothing. No CORS headers are sent, so a web page cannot read the replies or make
// the pre-flighted calls that carrying the token needs. Every response, errors and scheme answers
// included, carries "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'; sandbox"
// and "X-Content-Type-Options: nosniff"; a scheme handler's own values of these are dropped.
// Port and token are written to <config_dir>/bridge.json, created with mode 0600, and removed
// again at stop.
//
//   GET  /proof?challenge=<hex> the one request that needs no token: {"proof":"<hex>"}, the
//                               HMAC-SHA256 of the challenge, the address and port it was asked
//                               on and the app's pid, keyed with the token. A client proves
//                               with it that the listener is the app that wrote bridge.json before
//                               it sends the token or any body; the answer ends the connection.
//
// All connections share one Boost.Asio event loop, so an idle or slow client costs a little memory,
// never a thread; the loop only reads, parses and writes (HTTP/1.1 framing of its own: a request
// costs one read, one write and no timer), and commands run where the dispatcher puts them. Limits hold while reading, before anything more is buffered: the
// request line and each header line 8 KiB (414, 431), the whole head 64 KiB (431), the body
// `body_limit` whether sent with a length or chunked (413, on the head alone when the length says
// so); a head must arrive within `header_timeout`, a kept-alive connection may wait
// `idle_timeout` for its next request, and past `max_connections` the oldest connection that has
// not shown the token is closed (else the one idle longest). A malformed request gets 400. Every refused request (these, 401 and 403) ends its
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.h"

namespace shell::bridge {

inline constexpr std::string_view kTokenFileName = "bridge.json";

struct Options {
  std::filesystem::path config_dir;  // storage::user_config::config_dir() in the app
  std::uint16_t port = 0;            // 0: chosen by the system
  // How long a connection may take to send a request's whole head, from its first byte (and,
  // on a new connection, from connecting).
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // How long a kept-alive connection may wait between requests.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Open connections at most; past it the one idle longest is closed to make room.
  std::size_t max_connections = 256;
  // Request bodies, sent with a length or chunked.
  std::size_t body_limit = std::size_t{256} << 20;
  // The bytes of request bodies held at once across all connections; a request whose body would
  // pass it gets 503 with `Retry-After: 1` at once, so many large bodies at the same time cannot
  // take the app's memory.
  std::uint64_t body_budget = std::uint64_t{512} << 20;
};

// The request line and each header line, and the whole head.
inline constexpr std::size_t kLineLimit = 8 << 10;
inline constexpr std::size_t kHeadersLimit = 64 << 10;

// No reply of the bridge is larger (a larger one is answered 500); a client reads no more.
inline constexpr std::size_t kReplyLimit = std::size_t{256} << 20;
// A token file is a few dozen bytes; a client reads none larger.
inline constexpr std::size_t kTokenFileLimit = 4096;
inline constexpr std::string_view kProofPath = "/proof";
// The header of an error reply that carries the raw text the app logged for its class code: every
// byte outside printable ASCII, and "%", as "%XX"; at most kCauseLimit bytes of the text.
inline constexpr std::string_view kCauseHeader = "X-Quorvane-Cause";
inline constexpr std::size_t kCauseLimit = 2048;
std::string encode_cause(std::string_view cause);
std::string decode_cause(std::string_view header);

// The proof of `challenge` (16 to 64 bytes as hexadecimal digits) for `token`, asked on
// `listener` ("127.0.0.1:<port>", the address and port the app was reached on) of process `pid`,
// as hexadecimal digits; none for a challenge of another form.
std::optional<std::string> proof_of(std::string_view token, std::string_view challenge, std::string_view listener,
                                    std::int64_t pid);

// What a client needs to reach a running bridge.
struct Endpoint {
  std::uint16_t port = 0;
  std::string token;
  std::int64_t pid = 0;  // the process that serves it; 0 when the file does not say
};

class Bridge {
 public:
  // Binds, writes the token file and starts serving on a thread of its own.
  static std::expected<std::unique_ptr<Bridge>, std::string> start(AppHandle app, Options options);
  ~Bridge();  // stop()
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Ends the streams, stops listening, joins, removes the token file. Idempotent.
  void stop();

  std::uint16_t port() const;
  const std::string& token() const;
  const std::filesystem::path& token_file() const;

  struct Impl;

 private:
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes a token file at `path` (mode 0600, replacing any file there at once) that names the
// bridge `endpoint` reaches.
std::expected<void, std::string> write_token_file(const std::filesystem::path& path, const Endpoint& endpoint);
// Reads <config_dir>/bridge.json.
std::expected<Endpoint, std::string> read_token_file(const std::filesystem::path& config_dir);
// Reads a token file at `path`: only a regular file (not through a link) of this user, mode 0600,
// of at most kTokenFileLimit bytes; the error says which of these it is not.
std::expected<Endpoint, std::string> read_endpoint(const std::filesystem::path& path);

// A fresh random token: 32 bytes from the system's generator, as 64 hexadecimal digits.
std::expected<std::string, std::string> make_token();

}  // namespace shell::bridge
