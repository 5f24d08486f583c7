// One loopback server and its sessions: a session is a member type of Bridge::Impl and reaches its loop, poster and limits at every step.
#include "shell/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>  // sched_yield
#include <sys/eventfd.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/http1.h"
#include "proc/procfs.h"
#include "runtime/cores.h"
#include "runtime/turn.h"
#include "shell/dispatch.h"
#include "shell/files.h"
#include "shell/main_executor.h"
#include "text/ascii.h"
#include "text/hex.h"

namespace shell::bridge {

namespace {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBridgeTarget = "quorvane::shell::bridge";
// How often an open stream looks for new messages.
constexpr auto kStreamPoll = std::chrono::milliseconds(20);
// How often a call whose next request is already waiting looks for its caller's leaving.
constexpr auto kCallerPoll = std::chrono::milliseconds(50);
// How long a reply the main thread gave may wait for the end of its turn, and how long a call that
// runs elsewhere goes before its caller's connection is watched.
constexpr auto kCallsLook = std::chrono::milliseconds(2);
constexpr auto kKeepAlive = std::chrono::seconds(15);
// A response the client does not take within this long ends the connection.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// A body that stops arriving for this long ends the connection.
constexpr auto kBodyStall = std::chrono::seconds(10);
// Nothing the bridge serves is a page: whatever opens a reply in a browser runs no script, loads
// nothing, cannot be framed, and is not sniffed into another type.
constexpr std::string_view kContentSecurityPolicy = "default-src 'none'; frame-ancestors 'none'; sandbox";
constexpr std::string_view kNoSniff = "nosniff";

bool same_secret(std::string_view expected, std::string_view given) {
  // Every token has the same length; past that, the time does not depend on where they differ.
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

// Header names and the tokens compared here are ASCII: no locale is consulted.

bool is_security_header(std::string_view name) {
  return text::ascii_iequal(name, "Content-Security-Policy") || text::ascii_iequal(name, "X-Content-Type-Options");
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

using util::hex_digit;
using util::percent_decode;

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

}  // namespace

std::string encode_cause(std::string_view cause) {
  std::string out;
  for (unsigned char c : cause.substr(0, kCauseLimit)) {
    if (c >= 0x20 && c < 0x7F && c != '%') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string decode_cause(std::string_view header) {
  std::string out;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == '%' && i + 2 < header.size() && hex_digit(header[i + 1]) >= 0 && hex_digit(header[i + 2]) >= 0) {
      const char c = static_cast<char>(hex_digit(header[i + 1]) * 16 + hex_digit(header[i + 2]));
      // Shown on a terminal: no control character other than a line feed or a tab gets through.
      const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      out.push_back(control && c != '\n' && c != '\t' ? '?' : c);
      i += 2;
    } else {
      out.push_back(header[i]);
    }
  }
  return out;
}

// Poster, LoopThread and Session (with the HTTP/1.1 head it holds) are the types of Bridge::Impl's
// members, so they live beside it rather than among the file's own names.

// Replies from the app's threads come back to the event loop through this; once the bridge has
// stopped they go nowhere. What arrives before the loop has taken the last of it waits beside it,
// and the loop is woken once for all of it: the replies the main thread gives in one turn
// (runtime/turn.h) wake it when the turn ends, so they cost the loop one wake-up, and the main
// thread is not stopped after its first reply by the loop it woke. The wake-up is an eventfd of
// its own, written with no lock held, and not at all while the loop has given the main thread the
// core (LoopThread) and will take what waits once it has it back: the loop clears `loop_looks`
// before that take, so a reply either finds it set and is taken then, or finds it clear and wakes.
struct Poster : std::enable_shared_from_this<Poster> {
  // Lives as long as anything that may post does, so a write never meets another descriptor.
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex mu;
  bool open = false;
  std::vector<std::move_only_function<void()>> waiting;
  bool woken = false;  // the loop is woken for `waiting` and has not taken it yet
  // Calls handed to the main thread and not answered yet.
  std::atomic<int> on_main{0};
  // The loop is not waiting for a wake-up: it gave the core to the main thread for a moment and
  // takes what arrived when it has it back.
  std::atomic<bool> loop_looks{false};

  ~Poster() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  template <class F>
  void post(F&& f) {
    {
      std::lock_guard lock(mu);
      if (!open) return;
      waiting.emplace_back(std::forward<F>(f));
      if (woken) return;
      woken = true;
    }
    runtime::turn::at_end([self = shared_from_this()] { self->wake(); });
  }
  void wake() const {
    if (loop_looks.load()) return;  // it takes what waits before it next waits itself
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);  // a full counter wakes all the same
  }
  // On the loop: runs what has arrived, in arrival order.
  void take() {
    std::vector<std::move_only_function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(waiting);
      woken = false;
    }
    for (auto& f : now) f();
  }
  void clear() {
    std::vector<std::move_only_function<void()>> dropped;
    std::lock_guard lock(mu);
    open = false;
    dropped.swap(waiting);
  }
};

// The one thread that runs the event loop: it reads, parses, dispatches and writes, and runs no
// command body that may block, so a slow command never holds the other connections.
class LoopThread {
 public:
  LoopThread(net::io_context& ioc, Poster& poster) : ioc_(ioc), poster_(poster) {}
  void start() {
    thread_ = std::thread([this] {
      // The calls the loop hands to the main thread while it goes through what one look at the
      // connections brought wake the main thread once, after them (a handler posted from a handler
      // runs after the others that are ready).
      MainExecutor::hold_wakes_here([this] { net::post(ioc_, [] { MainExecutor::give_owed_wakes(); }); });
      run();  // until every connection and the acceptor have closed
      MainExecutor::hold_wakes_here(nullptr);
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // On one core the main thread runs only while the loop does not: with calls handed to it and
  // nothing else to do, the loop gives it the core (yields) and takes its answers when it has the
  // core back, for as long as a short turn takes, rather than sleep and be woken for each turn's
  // answers (a wake-up that would take the core from the main thread before it has finished).
  // After that it sleeps, so a slow command keeps the core to itself.
  static constexpr auto kYieldFor = std::chrono::microseconds(200);
  void run() {
    const bool one_core = runtime::usable_cores() == 1;
    std::optional<Clock::time_point> yielding_since;
    for (;;) {
      if (ioc_.poll() > 0) {
        yielding_since.reset();
        continue;
      }
      if (ioc_.stopped()) return;
      if (one_core && poster_.on_main.load() > 0) {
        const auto now = Clock::now();
        if (!yielding_since) yielding_since = now;
        if (now - *yielding_since < kYieldFor) {
          poster_.loop_looks.store(true);
          ::sched_yield();
          poster_.loop_looks.store(false);
          poster_.take();
          continue;
        }
      }
      yielding_since.reset();
      if (ioc_.run_one() == 0) return;
    }
  }
  net::io_context& ioc_;
  Poster& poster_;
  std::thread thread_;
};

class Session;

// The bridge's HTTP/1.1 framing (net/http1.h). Requests are small and come from this machine, so
// the head is read into one buffer, checked line by line as it arrives, and parsed once whole;
// bodies come with a length or chunked.
namespace http1 = ::net::http1;

struct Bridge::Impl {
  AppHandle app;
  Options options;
  std::string token;
  std::filesystem::path token_file;
  std::uint16_t port = 0;
  // The two Host values a request may carry, "127.0.0.1:<port>" and "localhost:<port>".
  std::string host_ip, host_name;
  // All connections live on this one loop; it reads, parses and writes and runs the commands
  // declared non-blocking; the other synchronous commands run on the main thread.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
  // One timer for every connection's deadline, rather than one armed and cancelled per read and
  // write: it looks a few times a second while connections are open.
  net::steady_timer sweep_timer{ioc};
  bool sweeping = false;
  Clock::duration sweep_period{};
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();
  // The poster's wake-ups, read on the loop (a descriptor of its own for the same eventfd).
  net::posix::stream_descriptor replies_ready{ioc};
  std::array<char, 16> replies_ready_bytes{};
  // Replies held for the end of the main thread's turn are taken this long after the last look
  // all the same, while calls handed to the main thread are outstanding: a slow command later in
  // the same turn keeps no earlier answer back for longer. The same look starts watching the
  // callers of the calls that still run (most calls are answered well before it).
  net::steady_timer calls_look_timer{ioc};
  bool calls_look_armed = false;
  // Sessions whose call runs elsewhere and whose caller is not watched yet.
  std::vector<std::weak_ptr<Session>> unwatched;
  // Every open connection, oldest first.
  std::list<std::shared_ptr<Session>> sessions;
  LoopThread loop{ioc, *poster};
  std::atomic<bool> stopping{false};
  // Bytes of request bodies that sessions hold or have room made for, across all connections.
  std::atomic<std::uint64_t> body_bytes_held{0};
  bool stopped = false;
  std::mutex stop_mu;

  explicit Impl(AppHandle a) : app(std::move(a)) {}

  void accept();
  void admit(tcp::socket socket);
  void arm_sweep();
  void close_all();
  void await_replies();
  void handed_to_main();
  void watch_later(std::weak_ptr<Session> session);
  void look_after_calls();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Next = std::function<bool(std::string& chunk)>;

  Session(Bridge::Impl& bridge, tcp::socket socket) : b_(bridge), socket_(std::move(socket)), timer_(b_.ioc) {}

  ~Session() { release_body(); }

  std::list<std::shared_ptr<Session>>::iterator self_in_list;

  void start() { await_request(b_.options.header_timeout); }

  bool idle() const { return state_ == State::Idle && !closed_; }
  // Whether a request on this connection has shown the token; until then it is a stranger's.
  bool authenticated() const { return authenticated_; }
  Clock::time_point idle_since() const { return idle_since_; }
  // Past this the connection is closed (the bridge's sweep looks).
  Clock::time_point deadline() const { return deadline_; }

  // Starts watching the caller while its call still runs (Impl::watch_later).
  void watch_if_running() {
    if (!closed_ && call_) watch_caller();
  }

  // Ends the connection at once. Runs on the loop.
  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
    next_ = nullptr;  // lets go of the stream's subscription
    auto keep = shared_from_this();
    b_.sessions.erase(self_in_list);
  }

 private:
  enum class State { Idle, Head, Body, Busy, Stream };
  static constexpr auto kNever = Clock::time_point::max();
  // The call a command runs for on this connection, until its answer is written.
  std::shared_ptr<proc::Call> call_;
  // A non-blocking command running on the loop, and the reply it gave meanwhile.
  bool running_here_ = false;
  std::optional<Reply> reply_here_;
  static constexpr std::size_t kReadChunk = 8192;

  const char* in_data() const { return in_.data() + in_begin_; }
  std::size_t in_size() const { return in_end_ - in_begin_; }
  void consume(std::size_t n) {
    in_begin_ += n;
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  }

  // Reads what the client sends next into the buffer, then calls `then`; a deadline passed or a
  // client gone ends the connection (there is no one to answer).
  template <class Then>
  void read_more(Then then) {
    read_some([then = std::move(then)](Session& s, error_code ec) mutable {
      if (ec) return s.close();
      then(s);
    });
  }
  // The same, with the error (the end of the stream among them) given to `done`.
  template <class Done>
  void read_some(Done done) {
    // What is left unused moves to the front before the buffer grows, so it is never larger than
    // that and one read.
    if (in_.size() - in_end_ < kReadChunk && in_begin_ > 0) {
      std::memmove(in_.data(), in_.data() + in_begin_, in_size());
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    if (in_.size() - in_end_ < kReadChunk) in_.resize(in_end_ + kReadChunk);
    socket_.async_read_some(net::buffer(in_.data() + in_end_, in_.size() - in_end_),
                            [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t n) mutable {
                              if (self->closed_) return;
                              if (!ec) self->in_end_ += n;
                              done(*self, ec);
                            });
  }

  // Waits (at most `wait`) for the first byte of the next request.
  void await_request(Clock::duration wait) {
    state_ = State::Idle;
    idle_since_ = Clock::now();
    deadline_ = idle_since_ + wait;
    release_body();  // the last request's body went with it
    body_.clear();
    scanner_.reset();
    if (in_size() > 0) {  // a pipelined request is already here
      begin_head();
      parse_head();
    } else if (caller_ended_) {  // the stream ended while the last call ran
      close();
    } else if (!reading_ahead_) {
      read_head();
    }
    // else the read begun while the last call ran goes on as this one (read_ahead_done)
  }

  void begin_head() {
    state_ = State::Head;
    deadline_ = Clock::now() + b_.options.header_timeout;
  }

  void read_head() {
    read_more([](Session& s) {
      if (s.state_ == State::Idle) s.begin_head();
      s.parse_head();
    });
  }

  void parse_head() {
    // Line lengths, checked on the bytes not yet looked at and only up to the blank line.
    std::optional<http1::Refusal> refused;
    const auto head_size = scanner_.scan(std::string_view(in_data(), in_size()), refused);
    if (refused) return refuse(refused->status, refused->why);
    if (!head_size) return read_head();
    head_text_.assign(in_data(), *head_size);
    consume(*head_size);
    if (!http1::parse(head_text_, head_) || !http1::framing_of(head_, framing_)) return refuse(400, "bad request");
    on_header();
  }

  bool host_ok() const {
    if (head_.count("Host") != 1) return false;
    std::string_view host = head_.get("Host");
    return host == b_.host_ip || host == b_.host_name;
  }

  bool token_ok() const {
    if (head_.count("Authorization") != 1) return false;
    std::string_view auth = head_.get("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (!auth.starts_with(bearer)) return false;
    return same_secret(b_.token, auth.substr(bearer.size()));
  }

  std::string_view path() const { return head_.target.substr(0, head_.target.find('?')); }

  void on_header() {
    state_ = State::Body;
    keep_alive_ = framing_.keep_alive;
    // A refused client gets its answer and nothing more: its connection ends with it.
    if (!host_ok()) return refuse(403, "host not allowed");
    if (head_.method == "GET" && path() == kProofPath) return prove(head_.target);
    if (!token_ok()) return refuse(401, "missing or wrong token");
    authenticated_ = true;
    if (framing_.length && *framing_.length > b_.options.body_limit) return refuse(413, "request body too large");
    // A body sent with its length is held whole: it needs its room in the shared budget before a
    // byte of it is read.
    if (framing_.length && !reserve_body(*framing_.length)) return refuse_busy();
    // The command is named before its body is read.
    command_name_.clear();
    command_ = nullptr;
    if (head_.method == "POST" && path().starts_with("/invoke/")) {
      command_name_ = percent_decode(path().substr(std::string_view("/invoke/").size()));
      if (!command_name_.starts_with("plugin:") && (command_ = b_.app.dispatcher().find(command_name_)) == nullptr)
        return refuse(404, texts::not_found(command_name_));
    }
    const bool has_body = framing_.chunked || framing_.length.value_or(0) > 0;
    if (framing_.length) body_.resize(static_cast<std::size_t>(*framing_.length));
    body_have_ = 0;
    chunks_.reset();
    if (has_body && text::ascii_iequal(head_.get("Expect"), "100-continue")) {
      out_head_ = http1::kContinue;
      deadline_ = Clock::now() + kWriteTimeout;
      net::async_write(socket_, net::buffer(out_head_), [self = shared_from_this()](error_code ec, std::size_t) {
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
    error_code ec;
    const auto here = socket_.local_endpoint(ec);
    if (ec) return close();
    const std::string listener = fmt::format("{}:{}", here.address().to_string(), here.port());
    auto proof = query.starts_with(key) ? proof_of(b_.token, query.substr(key.size()), listener, ::getpid()) : std::nullopt;
    if (!proof) return refuse(400, "bad challenge");
    reply_json(200, fmt::format(R"({{"proof":"{}"}})", *proof));
  }

  // Takes what the buffer holds of the body; reads more while it is not whole.
  void read_body() {
    if (framing_.chunked) {
      if (!decode_chunks()) return;  // refused
      if (chunks_.done()) return route();
    } else {
      const std::size_t want = body_.size() - body_have_;
      const std::size_t take = std::min(want, in_size());
      std::memcpy(body_.data() + body_have_, in_data(), take);
      body_have_ += take;
      consume(take);
      if (body_have_ == body_.size()) return route();
    }
    deadline_ = Clock::now() + kBodyStall;
    if (!framing_.chunked && in_size() == 0) {
      // Straight into the body: it has its room already.
      socket_.async_read_some(net::buffer(body_.data() + body_have_, body_.size() - body_have_),
                              [self = shared_from_this()](error_code ec, std::size_t n) {
                                if (self->closed_) return;
                                if (ec) return self->close();
                                self->body_have_ += n;
                                self->read_body();
                              });
      return;
    }
    read_more([](Session& s) { s.read_body(); });
  }

  // Decodes the chunks the buffer holds into the body; false when the request was refused.
  bool decode_chunks() {
    // The body takes its room as it grows, before a chunk's bytes are read: room to double when
    // the budget has it (so many small chunks are not copied over and over), else just what this
    // chunk needs.
    auto room = [this](std::uint64_t total) {
      if (total <= body_.capacity()) return true;
      const std::uint64_t roomy =
          std::min<std::uint64_t>(std::max<std::uint64_t>(total, 2 * body_.capacity()), b_.options.body_limit);
      const std::uint64_t got = reserve_body(roomy) ? roomy : total;
      if (!reserve_body(got)) return false;
      body_.reserve(static_cast<std::size_t>(got));
      return true;
    };
    std::size_t used = 0;
    http1::Refusal refused;
    const bool ok = chunks_.decode(std::string_view(in_data(), in_size()), used, body_, room, refused);
    consume(used);
    if (ok) return true;
    if (refused.busy) refuse_busy();
    else refuse(refused.status, refused.why);
    return false;
  }

  void route() {
    state_ = State::Busy;
    deadline_ = kNever;  // until its answer is written
    const std::string_view target = head_.target;
    const std::string_view path = this->path();
    const std::string_view method = head_.method;
    if (path.starts_with("/scheme/")) {
      std::string_view after = path.substr(std::string_view("/scheme/").size());
      std::string name(after.substr(0, after.find('/')));
      if (is_scheme_name(name)) return scheme(name, target.substr(std::string_view("/scheme/").size() + name.size()));
    } else if (method == "POST" && path.starts_with("/invoke/") && path.size() > 8) {
      return invoke(std::move(command_name_), command_);
    } else if (method == "POST" && path.starts_with("/menu/") && path.size() > 6) {
      // The user chose a menu item: the headless shell's menu bar is this route.
      b_.app.menu_event(percent_decode(path.substr(6)));
      release_body();
      return reply_json(200, "null");
    } else if (method == "GET" && path == "/events") {
      return events();
    } else if (method == "POST" && path == "/channels") {
      std::uint32_t id = b_.app.channels().create();
      return reply_json(200, fmt::format(R"({{"id":{},"channel":{}}})", id, json_text(channel_ref(id))));
    } else if (method == "GET" && path.starts_with("/channels/") && all_digits(path.substr(10))) {
      return channel(path.substr(10));
    }
    std::string head;
    http1::append_header(head, "Content-Type", "text/plain");
    send(404, std::move(head), std::string());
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

  // `c`: the command of that name (none for a plugin's), found when the head was read.
  void invoke(std::string name, const Command* c) {
    InvokeMessage msg;
    msg.command = std::move(name);
    std::string& body = body_;
    if (head_.get("Content-Type") == "application/octet-stream") {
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
    // and back would cost more than running it, and its reply is sent at once. An asynchronous
    // command goes to its pool from here. Every other synchronous command queues on the main
    // thread, one at a time in order; the loop goes on serving the other calls, events and
    // connections while it runs.
    auto later = on_loop<Reply>([](Session& s, Reply r) {
      s.call_.reset();
      s.reply_json(status_of(r), std::move(r.json), r.cause);
    });
    if (c == nullptr || c->info().mode == Mode::Async || !c->info().nonblocking) {
      // The command runs elsewhere while this connection waits for its answer: a caller that
      // closes it meanwhile (Ctrl-C of `quorvane invoke`) cancels the call. The connection is
      // watched once the call has run for a moment: watching costs a system call, and most calls
      // are answered sooner.
      msg.call = call_ = std::make_shared<proc::Call>();
      b_.watch_later(weak_from_this());
      if (c != nullptr && c->info().mode == Mode::Async) {
        msg.reply = Responder(std::move(later));
        c->run(std::move(msg), b_.app);
        return;
      }
      msg.reply = Responder([poster = b_.poster, later = std::move(later)](Reply r) mutable {
        poster->on_main.fetch_sub(1);
        later(std::move(r));
      });
      b_.handed_to_main();
      b_.app.invoke(std::move(msg));
      return;
    }
    // The reply given while the command runs is kept and sent once it returns; one given later
    // (or from another thread) takes the loop's queue like any other.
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
    c->run(std::move(msg), b_.app);
    running_here_ = false;
    if (!reply_here_) return;
    Reply r = std::move(*reply_here_);
    reply_here_.reset();
    if (!closed_) reply_json(status_of(r), std::move(r.json), r.cause);
  }

  // Reads the connection ahead while the call runs: bytes are the next request, taken up once the
  // answer is out; an error, or the end of the stream from a caller whose program no longer holds
  // the connection, is the caller gone, and the call is cancelled (the children it started for it
  // end) and the connection closed. The end of the stream from a caller that still holds it is a
  // half-close: it has sent all it will and waits for the answer, which it gets (then the
  // connection closes); it is looked at a few times a second until then, in case it goes after
  // all. Once the next request's bytes wait unread, nothing more is read (the kernel holds back
  // what else the caller sends), so the end of the stream behind them is looked for the same way
  // until the answer is out. The watch begins once the call has run for a moment (Impl::watch_later).
  void watch_caller() {
    if (in_size() > 0) return watch_behind_next_request(call_);
    if (reading_ahead_) return;  // the read under way watches
    reading_ahead_ = true;
    read_some([](Session& s, error_code ec) { s.read_ahead_done(ec); });
  }
  void read_ahead_done(error_code ec) {
    reading_ahead_ = false;
    if (auto call = call_) {  // the call still runs
      if (!ec) return watch_behind_next_request(call);
      if (ec == net::error::eof && caller_holds_connection()) {
        caller_ended_ = true;
        return watch_half_closed(call);
      }
      return caller_gone(call);
    }
    // Answered meanwhile. While the answer is still being written, what was read waits for it.
    if (ec) {
      caller_ended_ = true;
      if (state_ == State::Idle) close();
      return;
    }
    if (state_ == State::Idle) {
      begin_head();
      parse_head();
    }
  }
  void watch_behind_next_request(const std::shared_ptr<proc::Call>& call) {
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      if ((p.revents & POLLERR) == 0 && caller_holds_connection()) return watch_half_closed(call);
      return caller_gone(call);
    }
    poll_caller_later(call, &Session::watch_behind_next_request);
  }
  void watch_half_closed(const std::shared_ptr<proc::Call>& call) {
    if (!caller_holds_connection()) return caller_gone(call);
    poll_caller_later(call, &Session::watch_half_closed);
  }
  void poll_caller_later(const std::shared_ptr<proc::Call>& call, void (Session::*again)(const std::shared_ptr<proc::Call>&)) {
    timer_.expires_after(kCallerPoll);
    timer_.async_wait([self = shared_from_this(), weak = std::weak_ptr<proc::Call>(call), again](error_code ec) {
      auto c = weak.lock();
      if (ec || !c || self->call_ != c || self->closed_) return;
      ((*self).*again)(c);
    });
  }
  // The caller's end of the connection is still some program's (the kernel says so on 127.0.0.1).
  bool caller_holds_connection() { return proc::loopback_peer_held(socket_.native_handle()).value_or(false); }
  void caller_gone(const std::shared_ptr<proc::Call>& call) {
    logging::info(kBridgeTarget, "bridge: the caller went away before the answer; the call is cancelled");
    call_.reset();
    call->cancel();
    close();
  }

  void scheme(const std::string& name, std::string_view rest) {
    // The rest of the URI exactly as sent (not decoded): the scheme's handler decodes it.
    while (rest.starts_with('/')) rest.remove_prefix(1);
    SchemeRequest sreq;
    sreq.method = std::string(head_.method);
    sreq.uri = fmt::format("{}://{}", name, rest);
    for (const auto& [k, v] : head_.fields)
      if (!text::ascii_iequal(k, "Authorization")) sreq.headers.emplace_back(std::string(k), std::string(v));
    sreq.body = std::move(body_);
    body_ = std::string();
    const bool head = head_.method == "HEAD";
    // The asset protocol serves the front end's files with no content security policy (the
    // configuration sets none); every other scheme's answers carry the bridge's own.
    const bool policy = name != kAssetScheme;
    b_.app.serve_scheme(name, std::move(sreq),
                        SchemeResponder(on_loop<SchemeResponse>([head, policy](Session& s, SchemeResponse r) {
                          s.scheme_reply(std::move(r), head, policy);
                        })));
  }

  void scheme_reply(SchemeResponse r, bool head, bool policy) {
    std::string fields;
    std::string content_type;
    for (auto& [k, v] : r.headers) {
      if (text::ascii_iequal(k, "Content-Length")) continue;  // set from the body
      if (is_security_header(k)) continue;        // the bridge's own apply to every answer
      if (k.empty() || has_line_break(k) || has_line_break(v)) continue;
      if (text::ascii_iequal(k, "Content-Type")) {
        content_type = v;
        continue;
      }
      http1::append_header(fields, k, v);
    }
    http1::append_header(fields, "Content-Type", content_type.empty() ? "application/octet-stream" : content_type);
    // A status the grammar has no room for is the handler's fault, not the client's.
    const int status = r.status >= 100 && r.status <= 999 ? r.status : 500;
    if (head) {
      // The length the same GET would have, and no body.
      send(status, std::move(fields), std::string(), r.body.size(), policy);
    } else {
      send(status, std::move(fields), std::move(r.body), std::nullopt, policy);
    }
  }

  void reply_json(int status, std::string body, std::string_view cause = {}) {
    if (body.size() > kReplyLimit) {
      logging::warn(kBridgeTarget, "bridge: reply larger than the reply limit refused", {{"bytes", body.size()}});
      status = 500;
      body = json_text("the reply is larger than the bridge sends");
    }
    std::string head;
    http1::append_header(head, "Content-Type", "application/json");
    // What the app logged for an error that is only a class code, beside the reply (percent-encoded).
    if (!cause.empty()) http1::append_header(head, kCauseHeader, encode_cause(cause));
    send(status, std::move(head), std::move(body));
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
    std::string head;
    if (status == 401) http1::append_header(head, "WWW-Authenticate", "Bearer");
    if (retry_soon) http1::append_header(head, "Retry-After", "1");
    http1::append_header(head, "Content-Type", "application/json");
    send(status, std::move(head), json_text(why));
  }

  // Writes a response: the status line, `fields`, the bridge's own headers (the content security
  // policy unless `policy` is off), the length (the body's, or `length` for a HEAD answer) and the
  // body.
  void send(int status, std::string fields, std::string body, std::optional<std::size_t> length = std::nullopt,
            bool policy = true) {
    state_ = State::Busy;
    const bool keep = keep_alive_ && !b_.stopping.load();
    std::string& h = out_head_;
    h.clear();
    http1::append_status_line(h, status);
    h += fields;
    if (policy) http1::append_header(h, "Content-Security-Policy", kContentSecurityPolicy);
    http1::append_header(h, "X-Content-Type-Options", kNoSniff);
    if (!keep) http1::append_header(h, "Connection", "close");
    http1::append_header(h, "Content-Length", fmt::format_int(length.value_or(body.size())).c_str());
    h += "\r\n";
    out_body_ = std::move(body);
    deadline_ = Clock::now() + kWriteTimeout;
    const std::array<net::const_buffer, 2> bufs{net::buffer(out_head_), net::buffer(out_body_)};
    net::async_write(socket_, bufs, [self = shared_from_this(), keep](error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->out_body_.clear();
      if (keep) return self->await_request(self->b_.options.idle_timeout);
      self->linger();
    });
  }

  // Stops sending and reads what the client still has in flight for a moment, so the answer is
  // not lost to a reset; then closes.
  void linger() {
    state_ = State::Busy;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    deadline_ = Clock::now() + std::chrono::seconds(1);
    linger_more();
  }
  void linger_more() {
    socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t n) {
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
                     http1::chunk(": ready\n\n"),  // the subscription is in place
                 true);
  }

  // A client that goes away mid-stream ends it at once; anything it sends is ignored.
  void watch_peer() {
    socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->watch_peer();
    });
  }

  void write_stream(std::string bytes, bool more) {
    out_head_ = std::move(bytes);
    last_write_ = Clock::now();
    deadline_ = last_write_ + kWriteTimeout;
    net::async_write(socket_, net::buffer(out_head_), [self = shared_from_this(), more](error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      if (!more) return self->linger();
      self->wait_stream();
    });
  }

  void wait_stream() {
    deadline_ = kNever;  // the stream stays open as long as its client does
    timer_.expires_after(kStreamPoll);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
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
    if (!all.empty()) return write_stream(http1::chunk(all) + (more ? std::string() : std::string(http1::kLastChunk)), more);
    if (!more) return write_stream(std::string(http1::kLastChunk), false);
    if (Clock::now() - last_write_ > kKeepAlive) return write_stream(http1::chunk(": keep-alive\n\n"), true);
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
  tcp::socket socket_;
  net::steady_timer timer_;  // the stream's polls, and the caller's while a next request waits
  // What the client sent and the session has not used yet: [in_begin_, in_end_) of in_.
  std::vector<char> in_;
  std::size_t in_begin_ = 0, in_end_ = 0;
  std::string head_text_;  // the current request's head, which head_ points into
  // The command a POST /invoke/<name> names, decoded, and the table's entry for it.
  std::string command_name_;
  const Command* command_ = nullptr;
  http1::Head head_;
  http1::Framing framing_;
  http1::HeadScanner scanner_{kLineLimit, kHeadersLimit};
  http1::ChunkDecoder chunks_{{b_.options.body_limit, kLineLimit, kHeadersLimit}};
  std::string body_;
  std::size_t body_have_ = 0;  // of a body sent with its length
  std::uint64_t body_reserved_ = 0;  // this session's part of body_bytes_held
  State state_ = State::Idle;
  bool closed_ = false;
  // A read into in_ begun while a call ran is under way; no other read into in_ starts meanwhile.
  bool reading_ahead_ = false;
  // The caller's end of the stream was read while a call ran: the connection ends after its answer.
  bool caller_ended_ = false;
  bool keep_alive_ = true;
  Clock::time_point idle_since_;
  bool authenticated_ = false;
  Clock::time_point deadline_ = kNever;
  std::string out_head_, out_body_;
  Next next_;
  Clock::time_point last_write_;
  std::array<char, 4096> scratch_{};
  std::size_t drained_ = 0;
};

void Bridge::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping.load() || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      logging::warn(kBridgeTarget, "bridge: accept failed", {{"error", ec.message()}});
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([this](error_code wec) {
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
    // The oldest connection that has not shown the token makes room (anyone on the machine can
    // open connections; only the token's holders must always get one); else the one that has
    // waited longest for a request; when every one is busy, the newcomer is turned away.
    std::shared_ptr<Session> oldest;
    for (auto& s : sessions)  // oldest first
      if (!s->authenticated()) {
        oldest = s;
        break;
      }
    if (!oldest)
      for (auto& s : sessions)
        if (s->idle() && (!oldest || s->idle_since() < oldest->idle_since())) oldest = s;
    if (!oldest) {
      error_code ec;
      socket.close(ec);
      return;
    }
    oldest->close();
  }
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<Session>(*this, std::move(socket));
  sessions.push_back(session);
  session->self_in_list = std::prev(sessions.end());
  session->start();
  arm_sweep();
}

void Bridge::Impl::arm_sweep() {
  if (sweeping || sessions.empty() || stopping.load()) return;
  sweeping = true;
  sweep_timer.expires_after(sweep_period);
  sweep_timer.async_wait([this](error_code ec) {
    sweeping = false;
    if (ec || stopping.load()) return;
    const auto now = Clock::now();
    for (auto it = sessions.begin(); it != sessions.end();) {
      std::shared_ptr<Session> s = *it++;  // closing takes it off the list
      if (s->deadline() <= now) s->close();
    }
    arm_sweep();
  });
}

void Bridge::Impl::await_replies() {
  replies_ready.async_read_some(net::buffer(replies_ready_bytes), [this](error_code ec, std::size_t) {
    if (ec) return;  // closed at stop
    poster->take();
    await_replies();
  });
}

void Bridge::Impl::handed_to_main() {
  poster->on_main.fetch_add(1);
  look_after_calls();
}

void Bridge::Impl::watch_later(std::weak_ptr<Session> session) {
  unwatched.push_back(std::move(session));
  look_after_calls();
}

void Bridge::Impl::look_after_calls() {
  if (calls_look_armed || stopping.load()) return;
  calls_look_armed = true;
  calls_look_timer.expires_after(kCallsLook);
  calls_look_timer.async_wait([this](error_code ec) {
    calls_look_armed = false;
    if (ec || stopping.load()) return;
    poster->take();  // the answers given meanwhile first: their calls need no watch
    std::vector<std::weak_ptr<Session>> now;
    now.swap(unwatched);
    for (const auto& weak : now)
      if (auto s = weak.lock()) s->watch_if_running();
    if (poster->on_main.load() > 0 || !unwatched.empty()) look_after_calls();
  });
}

void Bridge::Impl::close_all() {
  error_code ec;
  replies_ready.close(ec);
  calls_look_timer.cancel();
  acceptor.close(ec);
  accept_retry.cancel();
  sweep_timer.cancel();
  std::vector<std::shared_ptr<Session>> all(sessions.begin(), sessions.end());
  for (auto& s : all) s->close();
}

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

std::uint16_t Bridge::port() const { return impl_->port; }
const std::string& Bridge::token() const { return impl_->token; }
const std::filesystem::path& Bridge::token_file() const { return impl_->token_file; }

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::start(AppHandle app, Options options) {
  auto impl = std::make_unique<Impl>(std::move(app));
  impl->options = std::move(options);
  if (impl->options.max_connections == 0) impl->options.max_connections = 1;
  // Deadlines are kept to within a quarter of the shortest wait.
  impl->sweep_period = std::clamp<Clock::duration>(std::min(impl->options.header_timeout, impl->options.idle_timeout) / 4,
                                                   std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  auto token = make_token();
  if (!token) return std::unexpected(token.error());
  impl->token = std::move(*token);

  error_code ec;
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
  auto written = write_token_file(impl->token_file, Endpoint{impl->port, impl->token, static_cast<std::int64_t>(::getpid())});
  if (!written) return std::unexpected(fmt::format("bridge: cannot write the token file: {}", written.error()));

  if (impl->poster->wake_fd < 0) return std::unexpected(fmt::format("bridge: eventfd: {}", std::strerror(errno)));
  const int replies_fd = ::fcntl(impl->poster->wake_fd, F_DUPFD_CLOEXEC, 0);
  if (replies_fd < 0) return std::unexpected(fmt::format("bridge: dup: {}", std::strerror(errno)));
  impl->replies_ready.assign(replies_fd, ec);
  if (ec) return std::unexpected(fmt::format("bridge: {}", ec.message()));
  impl->poster->open = true;
  impl->await_replies();
  impl->accept();
  Impl* raw = impl.get();
  // Ends when the acceptor and every connection have closed.
  raw->loop.start();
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
  impl_->loop.join();
  // Remove the file only while it still names this bridge (another instance may have replaced it).
  auto current = read_token_file(impl_->options.config_dir);
  if (current && current->token == impl_->token) {
    std::error_code rec;
    std::filesystem::remove(impl_->token_file, rec);
  }
  logging::info(kBridgeTarget, "bridge: stopped", {{"port", impl_->port}});
}

}  // namespace shell::bridge
