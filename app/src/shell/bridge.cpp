#include "shell/bridge.h"

// Beast speaks std::string_view like the rest of the code (this file is its only user).
#define BOOST_BEAST_USE_STD_STRING_VIEW

#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "log/log.h"
#include "shell/dispatch.h"
#include "shell/files.h"

namespace shell::bridge {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBridgeTarget = "quorvane::shell::bridge";
// How often an open stream looks for new messages.
constexpr auto kStreamPoll = std::chrono::milliseconds(20);
constexpr auto kKeepAlive = std::chrono::seconds(15);
// A response the client does not take within this long ends the connection.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// A body that stops arriving for this long ends the connection.
constexpr auto kBodyStall = std::chrono::seconds(10);
// Nothing the bridge serves is a page: whatever opens a reply in a browser runs no script, loads
// nothing, cannot be framed, and is not sniffed into another type.
constexpr std::string_view kContentSecurityPolicy = "default-src 'none'; frame-ancestors 'none'; sandbox";
constexpr std::string_view kNoSniff = "nosniff";

struct TokenFile {
  std::uint16_t port = 0;
  std::string token;
  std::int64_t pid = 0;
};

}  // namespace
}  // namespace shell::bridge

template <>
struct json::Record<shell::bridge::TokenFile> {
  using T = shell::bridge::TokenFile;
  static constexpr std::string_view name = "TokenFile";
  static constexpr auto fields = std::tuple{
      required("port", &T::port),
      required("token", &T::token),
      defaulted("pid", &T::pid),
  };
};

namespace shell::bridge {

namespace {

bool same_secret(std::string_view expected, std::string_view given) {
  // Every token has the same length; past that, the time does not depend on where they differ.
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_security_header(std::string_view name) {
  return iequal(name, "Content-Security-Policy") || iequal(name, "X-Content-Type-Options");
}

int status_of(const Reply& r) {
  if (r.ok) return 200;
  switch (r.error) {
    case ErrorClass::NotFound: return 404;
    case ErrorClass::NotAllowed: return 403;
    case ErrorClass::InvalidArgs: return 400;
    case ErrorClass::StateNotManaged: return 500;
    case ErrorClass::Command: return 500;
  }
  return 500;
}

std::string json_text(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%3A" and the like decoded; a malformed escape is kept as it was sent.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_scheme_name(std::string_view n) {
  if (n.empty() || !std::isalpha(static_cast<unsigned char>(n[0]))) return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '-') return false;
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string sse_chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// Replies from the app's threads come back to the event loop through this; once the bridge has
// stopped they go nowhere.
struct Poster {
  std::mutex mu;
  net::io_context* ioc = nullptr;
  template <class F>
  void post(F&& f) {
    std::lock_guard lock(mu);
    if (ioc) net::post(*ioc, std::forward<F>(f));
  }
  void clear() {
    std::lock_guard lock(mu);
    ioc = nullptr;
  }
};

// Keeps the one event loop turning while a command that may block runs on it. Synchronous
// commands run on the loop's thread in the main thread's stead when the main thread is idle, so
// a call costs no hand-off to another thread and back; should one of them still be running a
// tick later, the standby thread takes the loop over and serves the other connections, and the
// thread that ran the command becomes the standby once it returns. Exactly one thread runs the
// loop's handlers at any time, so the sessions need no lock of their own. The standby looks only
// while commands run (once a tick); with none it sleeps until the next one begins.
class LoopKeeper {
 public:
  explicit LoopKeeper(net::io_context& ioc) : ioc_(ioc) {}

  void start() {
    threads_[0] = std::thread([this] { run(true); });
    threads_[1] = std::thread([this] { run(false); });
  }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // Around a command run on the loop that may block; called on the loop's thread.
  void begin_inline() {
    const std::uint64_t v = state_.load(std::memory_order_relaxed);
    state_.store((v + kGeneration) | kRunning);
    if (asleep_.load()) {
      std::lock_guard lock(mu_);
      cv_.notify_one();
    }
  }
  // True when this thread still runs the loop; false when the standby took it over meanwhile:
  // the caller then hands what it has to the loop (a post) and touches nothing else of it.
  bool end_inline() {
    const std::uint64_t v = state_.load(std::memory_order_relaxed);
    const std::uint64_t before = state_.exchange(v & ~(kRunning | kTaken));
    if ((before & kTaken) == 0) return true;
    t_owns_ = false;
    return false;
  }

 private:
  static constexpr std::uint64_t kRunning = 1, kTaken = 2, kGeneration = 4;
  // Long enough that a command this slow is rare, short enough that nobody waits noticeably.
  static constexpr auto kTick = std::chrono::milliseconds(2);

  void run(bool owner) {
    t_owns_ = owner;
    for (;;) {
      while (t_owns_) {
        if (ioc_.run_one() == 0) {  // every connection and the acceptor have closed
          {
            std::lock_guard lock(mu_);
            done_ = true;
          }
          cv_.notify_all();
          return;
        }
      }
      // What this thread's last handler queued for the loop went to this thread's own list and
      // reached the loop's queue as the handler ended, without waking the thread that now runs
      // it: a post from outside the loop does.
      net::post(ioc_, [] {});
      if (!stand_by()) return;
      t_owns_ = true;
    }
  }

  // Waits until a command has run on the loop for a whole tick and takes the loop over (true),
  // or until the loop has ended (false).
  bool stand_by() {
    std::unique_lock lock(mu_);
    std::uint64_t last = state_.load();
    bool active = true;
    for (;;) {
      if (done_) return false;
      if (!active) {
        asleep_.store(true);
        cv_.wait(lock, [&] { return done_ || state_.load() != last; });
        asleep_.store(false);
        last = state_.load();
        active = true;
        continue;
      }
      cv_.wait_for(lock, kTick);
      if (done_) return false;
      std::uint64_t now = state_.load();
      if (now == last && (now & kRunning) != 0 && (now & kTaken) == 0 && state_.compare_exchange_strong(now, now | kTaken))
        return true;
      active = now != last;
      last = now;
    }
  }

  net::io_context& ioc_;
  // generation (from bit 2), taken by the standby (bit 1), a command runs inline (bit 0)
  std::atomic<std::uint64_t> state_{0};
  std::atomic<bool> asleep_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread threads_[2];
  static thread_local bool t_owns_;
};

thread_local bool LoopKeeper::t_owns_ = false;

class Session;

}  // namespace

struct Bridge::Impl {
  AppHandle app;
  Options options;
  std::string token;
  std::filesystem::path token_file;
  std::uint16_t port = 0;
  // The two Host values a request may carry, "127.0.0.1:<port>" and "localhost:<port>".
  std::string host_ip, host_name;
  // All connections live on this one loop; it reads, parses and writes, runs the commands declared
  // non-blocking, and the other synchronous commands too while the main thread is idle (the
  // keeper hands the loop to its standby thread should one of them take long).
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();
  // Every open connection, oldest first.
  std::list<std::shared_ptr<Session>> sessions;
  LoopKeeper keeper{ioc};
  std::atomic<bool> stopping{false};
  // Bytes of request bodies that sessions hold or have room made for, across all connections.
  std::atomic<std::uint64_t> body_bytes_held{0};
  bool stopped = false;
  std::mutex stop_mu;

  explicit Impl(AppHandle a) : app(std::move(a)) {}

  void accept();
  void admit(tcp::socket socket);
  void close_all();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Next = std::function<bool(std::string& chunk)>;

  Session(Bridge::Impl& bridge, tcp::socket socket)
      : b_(bridge), stream_(std::move(socket)), timer_(b_.ioc), buffer_(kBufferLimit) {}

  ~Session() { release_body(); }

  std::list<std::shared_ptr<Session>>::iterator self_in_list;

  void start() { await_request(b_.options.header_timeout); }

  bool idle() const { return state_ == State::Idle && !closed_; }
  Clock::time_point idle_since() const { return idle_since_; }

  // Ends the connection at once. Runs on the loop.
  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    timer_.cancel();
    next_ = nullptr;  // lets go of the stream's subscription
    auto keep = shared_from_this();
    b_.sessions.erase(self_in_list);
  }

 private:
  enum class State { Idle, Head, Body, Busy, Stream };
  // A non-blocking command running on the loop, and the reply it gave meanwhile.
  bool running_here_ = false;
  std::optional<Reply> reply_here_;
  static constexpr std::size_t kReadChunk = 8192;
  static constexpr std::size_t kBufferLimit = kHeadersLimit + 4 * kReadChunk;

  // Waits (at most `wait`) for the first byte of the next request.
  void await_request(Clock::duration wait) {
    state_ = State::Idle;
    idle_since_ = Clock::now();
    deadline_ = idle_since_ + wait;
    parser_.emplace();
    release_body();  // the last request's body went with its parser
    parser_->header_limit(static_cast<std::uint32_t>(kHeadersLimit));
    // Judged once the client is known (no limit at all would refuse every body here: Beast
    // compares a length with an empty limit as larger).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    scanned_ = 0;
    head_size_ = 0;
    line_length_ = 0;
    line_has_text_ = false;
    first_line_ = true;
    head_ended_ = false;
    if (buffer_.size() > 0) {  // a pipelined request is already here
      begin_head();
      parse_head();
    } else {
      read_head();
    }
  }

  void begin_head() {
    state_ = State::Head;
    deadline_ = Clock::now() + b_.options.header_timeout;
  }

  void read_head() {
    stream_.expires_at(deadline_);
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->closed_) return;
      // A deadline passed, or the client went away: there is no one to answer.
      if (ec) return self->close();
      self->buffer_.commit(n);
      if (self->state_ == State::Idle) self->begin_head();
      self->parse_head();
    });
  }

  void parse_head() {
    // Line lengths, checked on the bytes not yet looked at and only up to the blank line.
    const char* p = static_cast<const char*>(buffer_.data().data());
    for (; !head_ended_ && scanned_ < buffer_.size(); ++scanned_) {
      char c = p[scanned_];
      if (c == '\n') {
        ++head_size_;
        if (!line_has_text_ && !first_line_) head_ended_ = true;
        if (line_has_text_) first_line_ = false;
        line_length_ = 0;
        line_has_text_ = false;
        continue;
      }
      if (c != '\r') line_has_text_ = true;
      if (++head_size_ > kHeadersLimit) return refuse(431, "headers too large");
      if (++line_length_ > kLineLimit)
        return refuse(first_line_ ? 414 : 431, first_line_ ? "request line too long" : "header line too long");
    }
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    scanned_ -= std::min(used, scanned_);  // the parser takes the head line by line
    if (ec == http::error::need_more) {
      if (buffer_.size() >= kHeadersLimit) return refuse(431, "headers too large");
      return read_head();
    }
    if (ec == http::error::header_limit) return refuse(431, "headers too large");
    if (ec) return refuse(400, "bad request");
    if (!parser_->is_header_done()) return read_head();
    on_header();
  }

  bool host_ok(const http::request<http::string_body>& req) const {
    if (req.count(http::field::host) != 1) return false;
    std::string_view host = req[http::field::host];
    return host == b_.host_ip || host == b_.host_name;
  }

  bool token_ok(const http::request<http::string_body>& req) const {
    if (req.count(http::field::authorization) != 1) return false;
    std::string_view auth = req[http::field::authorization];
    constexpr std::string_view bearer = "Bearer ";
    if (!auth.starts_with(bearer)) return false;
    return same_secret(b_.token, auth.substr(bearer.size()));
  }

  void on_header() {
    state_ = State::Body;
    auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    // A refused client gets its answer and nothing more: its connection ends with it.
    if (!host_ok(req)) return refuse(403, "host not allowed");
    if (req.method() == http::verb::get && req.target().substr(0, req.target().find('?')) == kProofPath)
      return prove(req.target());
    if (!token_ok(req)) return refuse(401, "missing or wrong token");
    if (auto length = parser_->content_length(); length && *length > b_.options.body_limit)
      return refuse(413, "request body too large");
    parser_->body_limit(b_.options.body_limit);  // chunked bodies are held to it as they arrive
    // A body sent with its length is held whole (the parser makes room for it at once): it needs
    // its room in the shared budget before a byte of it is read.
    if (auto length = parser_->content_length(); length && !reserve_body(*length)) return refuse_busy();
    // The command is named before its body is read.
    std::string_view path = req.target().substr(0, req.target().find('?'));
    if (req.method() == http::verb::post && path.starts_with("/invoke/")) {
      std::string name = percent_decode(path.substr(std::string_view("/invoke/").size()));
      if (!name.starts_with("plugin:") && b_.app.dispatcher().find(name) == nullptr)
        return refuse(404, texts::not_found(name));
    }
    if (!parser_->is_done() && iequal(req[http::field::expect], "100-continue")) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(kWriteTimeout);
      net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (self->closed_) return;
        if (ec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  // The app shows it knows the token without sending it; nothing else is read or run.
  void prove(std::string_view target) {
    keep_alive_ = false;
    std::string_view query = target.substr(std::min(target.find('?'), target.size()));
    constexpr std::string_view key = "?challenge=";
    auto proof = query.starts_with(key) ? proof_of(b_.token, query.substr(key.size())) : std::nullopt;
    if (!proof) return refuse(400, "bad challenge");
    reply_json(200, fmt::format(R"({{"proof":"{}"}})", *proof));
  }

  void read_body() {
    if (parser_->is_done()) return route();
    stream_.expires_after(kBodyStall);
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec == http::error::body_limit) return self->refuse(413, "request body too large");
      if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
          ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::operation_aborted)
        return self->close();
      if (ec) return self->refuse(400, "bad request");
      // A chunked body takes its room as it grows.
      if (!self->reserve_body(self->parser_->get().body().capacity())) return self->refuse_busy();
      self->read_body();
    });
  }

  void route() {
    state_ = State::Busy;
    auto& req = parser_->get();
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const http::verb method = req.method();
    if (path.starts_with("/scheme/")) {
      std::string_view after = path.substr(std::string_view("/scheme/").size());
      std::string name(after.substr(0, after.find('/')));
      if (is_scheme_name(name)) return scheme(name, target.substr(std::string_view("/scheme/").size() + name.size()));
    } else if (method == http::verb::post && path.starts_with("/invoke/") && path.size() > 8) {
      return invoke(percent_decode(path.substr(8)));
    } else if (method == http::verb::post && path.starts_with("/menu/") && path.size() > 6) {
      // The user chose a menu item: the headless shell's menu bar is this route.
      b_.app.menu_event(percent_decode(path.substr(6)));
      release_body();
      return reply_json(200, "null");
    } else if (method == http::verb::get && path == "/events") {
      return events();
    } else if (method == http::verb::post && path == "/channels") {
      std::uint32_t id = b_.app.channels().create();
      return reply_json(200, fmt::format(R"({{"id":{},"channel":{}}})", id, json_text(channel_ref(id))));
    } else if (method == http::verb::get && path.starts_with("/channels/") && all_digits(path.substr(10))) {
      return channel(path.substr(10));
    }
    http::response<http::string_body> res{http::status::not_found, 11};
    res.set(http::field::content_type, "text/plain");
    send(std::move(res));
  }

  // Runs `then` on the loop with this session, unless it has ended by then.
  template <class T, class Then>
  auto on_loop(Then then) {
    return [poster = b_.poster, weak = weak_from_this(), then = std::move(then)](T value) mutable {
      poster->post([weak, then = std::move(then), value = std::move(value)]() mutable {
        auto self = weak.lock();
        if (self && !self->closed_) then(*self, std::move(value));
      });
    };
  }

  void invoke(std::string name) {
    auto& req = parser_->get();
    InvokeMessage msg;
    msg.command = std::move(name);
    std::string& body = req.body();
    if (req[http::field::content_type] == "application/octet-stream") {
      msg.payload = RawBytes{std::vector<std::uint8_t>(body.begin(), body.end())};
    } else if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
      msg.payload = json::Value::object();
    } else {
      auto parsed = json::parse(body);
      if (!parsed) return reply_json(400, json_text(parsed.error().text()));
      msg.payload = std::move(*parsed);
      msg.text = std::move(body);
    }
    body = std::string();
    release_body();
    // A command declared never to block is run here on the loop: handing it to the main thread
    // and back would cost more than running it, and its reply is sent at once. Any other
    // synchronous command runs here too, in the main thread's stead, while the main thread is
    // idle with nothing queued; otherwise it queues there behind the others.
    const Command* c = msg.command.starts_with("plugin:") ? nullptr : b_.app.dispatcher().find(msg.command);
    const bool nonblocking = c != nullptr && c->info().nonblocking && c->info().mode == Mode::Sync;
    // The reply given while the command runs is kept and sent once it returns; one given later
    // (or from another thread) takes the loop's queue like any other.
    auto later = on_loop<Reply>([](Session& s, Reply r) { s.reply_json(status_of(r), std::move(r.json)); });
    msg.reply = Responder([weak = weak_from_this(), loop = std::this_thread::get_id(), later = std::move(later)](Reply r) mutable {
      if (std::this_thread::get_id() == loop) {
        if (auto self = weak.lock(); self && self->running_here_) {
          self->reply_here_ = std::move(r);
          return;
        }
      }
      later(std::move(r));
    });
    running_here_ = true;
    bool still_loop = true;
    if (nonblocking) {
      c->run(std::move(msg), b_.app);
    } else {
      b_.keeper.begin_inline();
      const bool ran = b_.app.invoke_here(msg);
      still_loop = b_.keeper.end_inline();
      if (!ran) {  // the main thread is busy: the call queues behind what it has
        running_here_ = false;
        b_.app.invoke(std::move(msg));
        return;
      }
    }
    running_here_ = false;
    if (!reply_here_) return;
    Reply r = std::move(*reply_here_);
    reply_here_.reset();
    if (!still_loop) {
      // The loop went on on another thread while the command ran: the reply goes to it.
      b_.poster->post([weak = weak_from_this(), r = std::move(r)]() mutable {
        auto self = weak.lock();
        if (self && !self->closed_) self->reply_json(status_of(r), std::move(r.json));
      });
      return;
    }
    if (!closed_) reply_json(status_of(r), std::move(r.json));
  }

  void scheme(const std::string& name, std::string_view rest) {
    auto& req = parser_->get();
    // The rest of the URI exactly as sent (not decoded): the scheme's handler decodes it.
    while (rest.starts_with('/')) rest.remove_prefix(1);
    SchemeRequest sreq;
    sreq.method = std::string(req.method_string());
    sreq.uri = fmt::format("{}://{}", name, rest);
    for (const auto& field : req)
      if (field.name() != http::field::authorization)
        sreq.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    sreq.body = std::move(req.body());
    const bool head = req.method() == http::verb::head;
    b_.app.serve_scheme(name, std::move(sreq), SchemeResponder(on_loop<SchemeResponse>([head](Session& s, SchemeResponse r) {
                          s.scheme_reply(std::move(r), head);
                        })));
  }

  void scheme_reply(SchemeResponse r, bool head) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(r.status));
    std::string content_type;
    for (auto& [k, v] : r.headers) {
      if (iequal(k, "Content-Length")) continue;  // set from the body
      if (is_security_header(k)) continue;        // the bridge's own apply to every answer
      if (k.empty() || has_line_break(k) || has_line_break(v)) continue;
      if (iequal(k, "Content-Type")) {
        content_type = v;
        continue;
      }
      res.insert(k, v);
    }
    res.set(http::field::content_type, content_type.empty() ? "application/octet-stream" : content_type);
    if (head) {
      res.content_length(r.body.size());  // the length the same GET would have, and no body
    } else {
      res.body() = std::move(r.body);
    }
    send(std::move(res), !head);
  }

  void reply_json(int status, std::string body) {
    if (body.size() > kReplyLimit) {
      logging::warn(kBridgeTarget, "bridge: reply larger than the reply limit refused", {{"bytes", body.size()}});
      status = 500;
      body = json_text("the reply is larger than the bridge sends");
    }
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(status));
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    send(std::move(res));
  }

  // Makes room for `total` bytes of this request's body in the budget shared by all connections;
  // false, and nothing taken, when the budget has no room for them now.
  bool reserve_body(std::uint64_t total) {
    if (total <= body_reserved_) return true;
    const std::uint64_t more = total - body_reserved_;
    std::uint64_t held = b_.body_bytes_held.load();
    do {
      if (held + more > b_.options.body_budget) return false;
    } while (!b_.body_bytes_held.compare_exchange_weak(held, held + more));
    body_reserved_ = total;
    return true;
  }
  void release_body() {
    if (body_reserved_ == 0) return;
    b_.body_bytes_held.fetch_sub(body_reserved_);
    body_reserved_ = 0;
  }
  // Other connections hold the budget's worth of bodies: this one may try again in a moment.
  void refuse_busy() { refuse(503, "too many request bodies at once; try again", true); }

  // Answers and ends the connection: the rest of what the client sends is not read.
  void refuse(int status, std::string_view why, bool retry_soon = false) {
    keep_alive_ = false;
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(status));
    if (status == 401) res.set(http::field::www_authenticate, "Bearer");
    if (retry_soon) res.set(http::field::retry_after, "1");
    res.set(http::field::content_type, "application/json");
    res.body() = json_text(why);
    send(std::move(res));
  }

  void send(http::response<http::string_body> res, bool set_length = true) {
    state_ = State::Busy;
    res.set("Content-Security-Policy", kContentSecurityPolicy);
    res.set("X-Content-Type-Options", kNoSniff);
    const bool keep = keep_alive_ && !b_.stopping.load();
    res.keep_alive(keep);
    if (set_length) res.content_length(res.body().size());
    auto message = std::make_shared<http::response<http::string_body>>(std::move(res));
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *message, [self = shared_from_this(), message, keep](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      if (keep) return self->await_request(self->b_.options.idle_timeout);
      self->linger();
    });
  }

  // Stops sending and reads what the client still has in flight for a moment, so the answer is
  // not lost to a reset; then closes.
  void linger() {
    state_ = State::Busy;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(1));
    linger_more();
  }
  void linger_more() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->closed_) return;
      self->drained_ += n;
      if (ec || self->drained_ > (std::size_t{1} << 20)) return self->close();
      self->linger_more();
    });
  }

  // Server-Sent Events: `next` is asked for more every few milliseconds on the loop, without
  // waiting, until it says the stream is over.
  void start_stream(Next next) {
    state_ = State::Stream;
    next_ = std::move(next);
    watch_peer();
    write_stream(fmt::format("HTTP/1.1 200 OK\r\n"
                             "Content-Type: text/event-stream\r\n"
                             "Cache-Control: no-cache\r\n"
                             "Content-Security-Policy: {}\r\n"
                             "X-Content-Type-Options: {}\r\n"
                             "Transfer-Encoding: chunked\r\n"
                             "Connection: close\r\n\r\n",
                             kContentSecurityPolicy, kNoSniff) +
                     sse_chunk(": ready\n\n"),  // the subscription is in place
                 true);
  }

  // A client that goes away mid-stream ends it at once; anything it sends is ignored.
  void watch_peer() {
    stream_.socket().async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->watch_peer();
    });
  }

  void write_stream(std::string bytes, bool more) {
    out_ = std::move(bytes);
    last_write_ = Clock::now();
    stream_.expires_after(kWriteTimeout);
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this(), more](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      if (!more) return self->linger();
      self->wait_stream();
    });
  }

  void wait_stream() {
    timer_.expires_after(kStreamPoll);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->poll_stream();
    });
  }

  void poll_stream() {
    std::string all;
    bool more = true;
    for (int i = 0; i < 256 && more; ++i) {
      std::string chunk;
      more = next_(chunk);
      if (chunk.empty()) break;
      all += chunk;
    }
    if (!all.empty()) return write_stream(sse_chunk(all) + (more ? "" : "0\r\n\r\n"), more);
    if (!more) return write_stream("0\r\n\r\n", false);
    if (Clock::now() - last_write_ > kKeepAlive) return write_stream(sse_chunk(": keep-alive\n\n"), true);
    wait_stream();
  }

  void events() {
    auto client = b_.app.events().subscribe_client();
    auto rx = std::make_shared<EventStream>(std::move(client.stream));
    auto early = std::make_shared<std::deque<EventPtr>>(client.early.begin(), client.early.end());
    start_stream([rx, early](std::string& chunk) {
      if (!early->empty()) {  // what was emitted before any front end connected comes first
        const EventPtr e = std::move(early->front());
        early->pop_front();
        chunk = fmt::format("id: {}\nevent: {}\ndata: {}\n\n", e->id, e->name, e->payload);
        return true;
      }
      auto got = rx->recv(std::chrono::milliseconds(0));
      if (auto* e = std::get_if<EventPtr>(&got)) {
        chunk = fmt::format("id: {}\nevent: {}\ndata: {}\n\n", (*e)->id, (*e)->name, (*e)->payload);
        return true;
      }
      if (auto* lag = std::get_if<runtime::Lagged>(&got)) {
        chunk = fmt::format("event: shell://lagged\ndata: {{\"missed\":{}}}\n\n", lag->missed);
        return true;
      }
      return !std::holds_alternative<runtime::Closed>(got);
    });
  }

  void channel(std::string_view digits) {
    auto ref = parse_channel_ref(std::string(kChannelPrefix) + std::string(digits));
    auto reader = ref ? b_.app.channels().attach(*ref) : std::nullopt;
    if (!reader) return reply_json(404, json_text("no such channel, or it already has a reader"));
    auto rx = std::make_shared<ChannelReader>(std::move(*reader));
    start_stream([rx](std::string& chunk) {
      auto got = rx->recv(std::chrono::milliseconds(0));
      if (auto* m = std::get_if<std::string>(&got)) {
        chunk = fmt::format("data: {}\n\n", *m);
        return true;
      }
      if (std::holds_alternative<runtime::Closed>(got)) {
        chunk = "event: close\ndata: null\n\n";
        return false;
      }
      return true;
    });
  }

  Bridge::Impl& b_;
  beast::tcp_stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::uint64_t body_reserved_ = 0;  // this session's part of body_bytes_held
  State state_ = State::Idle;
  bool closed_ = false;
  bool keep_alive_ = true;
  Clock::time_point idle_since_;
  Clock::time_point deadline_;
  // Where the line-length check has got to in the unparsed head.
  std::size_t scanned_ = 0;
  std::size_t head_size_ = 0;
  std::size_t line_length_ = 0;
  bool line_has_text_ = false;
  bool first_line_ = true;
  bool head_ended_ = false;
  std::string out_;
  Next next_;
  Clock::time_point last_write_;
  std::array<char, 4096> scratch_{};
  std::size_t drained_ = 0;
};

}  // namespace

void Bridge::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping.load() || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      logging::warn(kBridgeTarget, "bridge: accept failed", {{"error", ec.message()}});
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([this](beast::error_code wec) {
        if (!wec && !stopping.load()) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void Bridge::Impl::admit(tcp::socket socket) {
  if (sessions.size() >= options.max_connections) {
    // The connection that has waited longest for a request makes room; when every one is busy,
    // the newcomer is turned away.
    std::shared_ptr<Session> oldest;
    for (auto& s : sessions)
      if (s->idle() && (!oldest || s->idle_since() < oldest->idle_since())) oldest = s;
    if (!oldest) {
      beast::error_code ec;
      socket.close(ec);
      return;
    }
    oldest->close();
  }
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<Session>(*this, std::move(socket));
  sessions.push_back(session);
  session->self_in_list = std::prev(sessions.end());
  session->start();
}

void Bridge::Impl::close_all() {
  beast::error_code ec;
  acceptor.close(ec);
  accept_retry.cancel();
  std::vector<std::shared_ptr<Session>> all(sessions.begin(), sessions.end());
  for (auto& s : all) s->close();
}

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

std::uint16_t Bridge::port() const { return impl_->port; }
const std::string& Bridge::token() const { return impl_->token; }
const std::filesystem::path& Bridge::token_file() const { return impl_->token_file; }

std::expected<std::string, std::string> make_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("getrandom: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::start(AppHandle app, Options options) {
  auto impl = std::make_unique<Impl>(std::move(app));
  impl->options = std::move(options);
  if (impl->options.max_connections == 0) impl->options.max_connections = 1;
  auto token = make_token();
  if (!token) return std::unexpected(token.error());
  impl->token = std::move(*token);

  beast::error_code ec;
  tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), impl->options.port);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("bridge: cannot listen on 127.0.0.1:{}: {}", impl->options.port, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host_ip = fmt::format("127.0.0.1:{}", impl->port);
  impl->host_name = fmt::format("localhost:{}", impl->port);

  (void)fs::create_private_dirs(impl->options.config_dir);  // a failure shows as the write's
  impl->token_file = impl->options.config_dir / kTokenFileName;
  auto written = fs::atomic_write(impl->token_file,
                                  json::to_text(TokenFile{impl->port, impl->token, static_cast<std::int64_t>(::getpid())}),
                                  fs::FileMode::private_file);
  if (!written) return std::unexpected(fmt::format("bridge: cannot write the token file: {}", written.error()));

  impl->poster->ioc = &impl->ioc;
  impl->accept();
  Impl* raw = impl.get();
  // Ends when the acceptor and every connection have closed.
  raw->keeper.start();
  logging::info(kBridgeTarget, "bridge: listening", {{"port", raw->port}, {"token_file", raw->token_file.string()}});
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

void Bridge::stop() {
  if (!impl_) return;
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stopping.store(true);
  impl_->poster->clear();  // answers still on their way are dropped
  Impl* raw = impl_.get();
  net::post(impl_->ioc, [raw] { raw->close_all(); });
  impl_->keeper.join();
  // Remove the file only while it still names this bridge (another instance may have replaced it).
  auto current = read_token_file(impl_->options.config_dir);
  if (current && current->token == impl_->token) {
    std::error_code rec;
    std::filesystem::remove(impl_->token_file, rec);
  }
  logging::info(kBridgeTarget, "bridge: stopped", {{"port", impl_->port}});
}

std::expected<Endpoint, std::string> read_token_file(const std::filesystem::path& config_dir) {
  return read_endpoint(config_dir / kTokenFileName);
}

std::optional<std::string> proof_of(std::string_view token, std::string_view challenge) {
  if (challenge.size() < 32 || challenge.size() > 128 || challenge.size() % 2 != 0) return std::nullopt;
  for (char c : challenge)
    if (hex_digit(c) < 0) return std::nullopt;
  if (sodium_init() < 0) return std::nullopt;
  // Its own words before the challenge, so the proof is good for nothing but this exchange.
  const std::string message = fmt::format("quorvane bridge proof\n{}", challenge);
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&st, mac);
  std::string hex;
  for (unsigned char b : mac) hex += fmt::format("{:02x}", b);
  return hex;
}

std::expected<Endpoint, std::string> read_endpoint(const std::filesystem::path& path) {
  // Opened without following a link and without waiting on a FIFO; judged on what was opened.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) {
    if (errno == ELOOP) return std::unexpected(fmt::format("{} is a symbolic link", path.string()));
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{raw};
  struct stat st {};
  if (::fstat(raw, &st) != 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", path.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", path.string()));
  if ((st.st_mode & 07777) != 0600)
    return std::unexpected(fmt::format("{} has mode {:04o}, not 0600", path.string(), st.st_mode & 07777));
  if (st.st_size > static_cast<off_t>(kTokenFileLimit))
    return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), kTokenFileLimit));
  std::string text;
  char buf[kTokenFileLimit + 1];
  for (;;) {
    const ssize_t n = ::read(raw, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kTokenFileLimit)
      return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), kTokenFileLimit));
  }
  auto rec = json::from_text<TokenFile>(text);
  if (!rec) return std::unexpected(fmt::format("{}: {}", path.string(), rec.error().text()));
  return Endpoint{rec->port, rec->token, rec->pid};
}

}  // namespace shell::bridge
