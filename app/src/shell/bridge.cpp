#include "shell/bridge.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "log/log.h"
#include "shell/dispatch.h"
#include "shell/files.h"

namespace shell::bridge {

namespace {

constexpr std::string_view kTarget = "quorvane::shell::bridge";
constexpr auto kPoll = std::chrono::milliseconds(250);
constexpr auto kKeepAlive = std::chrono::seconds(15);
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

void send_json(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

}  // namespace

struct Bridge::Impl {
  AppHandle app;
  Options options;
  std::string token;
  std::filesystem::path token_file;
  std::uint16_t port = 0;
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> stopping{false};
  std::atomic<int> open_streams{0};
  bool stopped = false;
  std::mutex stop_mu;

  explicit Impl(AppHandle a) : app(std::move(a)) {}

  bool host_ok(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    const std::string host = req.get_header_value("Host");
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  bool token_ok(const httplib::Request& req) const {
    if (req.get_header_value_count("Authorization") != 1) return false;
    const std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (!std::string_view(auth).starts_with(bearer)) return false;
    return same_secret(token, std::string_view(auth).substr(bearer.size()));
  }

  void routes() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!host_ok(req)) {
        send_json(res, 403, json_text("host not allowed"));
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!token_ok(req)) {
        res.set_header("WWW-Authenticate", "Bearer");
        send_json(res, 401, json_text("missing or wrong token"));
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unknown error";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      logging::error(kTarget, "bridge: request failed", {{"error", what}});
      send_json(res, 500, json_text(what));
    });

    server.Post(R"(/invoke/(.+))", [this](const httplib::Request& req, httplib::Response& res) { invoke(req, res); });
    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) { events(res); });
    server.Post("/channels", [this](const httplib::Request&, httplib::Response& res) {
      std::uint32_t id = app.channels().create();
      send_json(res, 200, fmt::format(R"({{"id":{},"channel":{}}})", id, json_text(channel_ref(id))));
    });
    server.Get(R"(/channels/(\d+))", [this](const httplib::Request& req, httplib::Response& res) { channel(req, res); });
    auto scheme_route = [this](const httplib::Request& req, httplib::Response& res) { scheme(req, res); };
    // Every method reaches the scheme's handler, which answers it as its own rules say.
    server.Get(R"(/scheme/([A-Za-z][A-Za-z0-9+.-]*)(/.*)?)", scheme_route);
    server.Post(R"(/scheme/([A-Za-z][A-Za-z0-9+.-]*)(/.*)?)", scheme_route);
    server.Put(R"(/scheme/([A-Za-z][A-Za-z0-9+.-]*)(/.*)?)", scheme_route);
    server.Patch(R"(/scheme/([A-Za-z][A-Za-z0-9+.-]*)(/.*)?)", scheme_route);
    server.Delete(R"(/scheme/([A-Za-z][A-Za-z0-9+.-]*)(/.*)?)", scheme_route);
    server.Options(R"(/scheme/([A-Za-z][A-Za-z0-9+.-]*)(/.*)?)", scheme_route);
  }

  // Waits for an answer; false when the bridge stops first (the work goes on and its answer is
  // dropped).
  template <class T>
  bool wait_ready(std::future<T>& f) const {
    while (f.wait_for(kPoll) != std::future_status::ready)
      if (stopping.load()) return false;
    return true;
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    // The name is matched before the body is looked at.
    if (!name.starts_with("plugin:") && app.dispatcher().find(name) == nullptr) {
      send_json(res, 404, json_text(texts::not_found(name)));
      return;
    }
    InvokeMessage msg;
    msg.command = std::move(name);
    if (req.get_header_value("Content-Type") == "application/octet-stream") {
      msg.payload = RawBytes{std::vector<std::uint8_t>(req.body.begin(), req.body.end())};
    } else if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) {
      msg.payload = json::Value::object();
    } else {
      auto parsed = json::parse(req.body);
      if (!parsed) {
        send_json(res, 400, json_text(parsed.error().text()));
        return;
      }
      msg.payload = std::move(*parsed);
    }
    auto promise = std::make_shared<std::promise<Reply>>();
    auto reply = promise->get_future();
    msg.reply = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
    app.invoke(std::move(msg));
    if (!wait_ready(reply)) {
      send_json(res, 503, json_text("the bridge is stopping"));
      return;
    }
    Reply r = reply.get();
    send_json(res, status_of(r), std::move(r.json));
  }

  // Calls `next` until it says the stream is over or the bridge stops; keeps the connection
  // alive while nothing happens and notices a client that went away.
  template <class Next>
  void stream(httplib::Response& res, Next next) {
    res.set_header("Cache-Control", "no-cache");
    open_streams.fetch_add(1);
    struct State {
      Next next;
      bool greeted = false;
      std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
    };
    auto st = std::make_shared<State>(State{std::move(next)});
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, st](std::size_t, httplib::DataSink& sink) {
          auto write = [&](const std::string& s) {
            st->last_write = std::chrono::steady_clock::now();
            return sink.write(s.data(), s.size());
          };
          if (!st->greeted) {
            st->greeted = true;
            return write(": ready\n\n");  // the subscription is in place
          }
          while (!stopping.load()) {
            std::string chunk;
            bool more = st->next(chunk);
            if (!chunk.empty()) {
              if (!write(chunk)) return false;
              if (!more) {
                sink.done();
                return true;
              }
              return true;
            }
            if (!more) {
              sink.done();
              return true;
            }
            if (!sink.is_writable()) return false;
            if (std::chrono::steady_clock::now() - st->last_write > kKeepAlive) return write(": keep-alive\n\n");
          }
          return false;
        },
        [this](bool) { open_streams.fetch_sub(1); });
  }

  void events(httplib::Response& res) {
    auto rx = std::make_shared<EventStream>(app.events().subscribe());
    stream(res, [rx](std::string& chunk) {
      auto got = rx->recv(kPoll);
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

  void channel(const httplib::Request& req, httplib::Response& res) {
    std::uint32_t id = 0;
    auto ref = parse_channel_ref(std::string(kChannelPrefix) + std::string(req.matches[1]));
    if (ref) id = *ref;
    auto reader = ref ? app.channels().attach(id) : std::nullopt;
    if (!reader) {
      send_json(res, 404, json_text("no such channel, or it already has a reader"));
      return;
    }
    auto rx = std::make_shared<ChannelReader>(std::move(*reader));
    stream(res, [rx](std::string& chunk) {
      auto got = rx->recv(kPoll);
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

  void scheme(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    // The rest of the URI exactly as sent (not decoded): the scheme's handler decodes it.
    std::string_view target = req.target;
    std::string_view rest = target.substr(std::min(target.size(), std::string_view("/scheme/").size() + name.size()));
    while (rest.starts_with('/')) rest.remove_prefix(1);
    SchemeRequest sreq;
    sreq.method = req.method;
    sreq.uri = fmt::format("{}://{}", name, rest);
    for (const auto& [k, v] : req.headers)
      if (k != "Authorization") sreq.headers.emplace_back(k, v);
    sreq.body = req.body;
    // The handler answers ranges itself; the server must not cut its body a second time. The
    // request object is the server's own, handed to us as const.
    const_cast<httplib::Request&>(req).ranges.clear();

    auto promise = std::make_shared<std::promise<SchemeResponse>>();
    auto answer = promise->get_future();
    app.serve_scheme(name, std::move(sreq), SchemeResponder([promise](SchemeResponse r) { promise->set_value(std::move(r)); }));
    if (!wait_ready(answer)) {
      res.status = 503;
      res.set_content("the bridge is stopping", "text/plain");
      return;
    }
    SchemeResponse r = answer.get();
    res.status = r.status;
    std::string content_type;
    for (auto& [k, v] : r.headers) {
      if (iequal(k, "Content-Length")) continue;  // the server sets it from the body
      if (is_security_header(k)) continue;        // the bridge's own apply to every answer
      if (iequal(k, "Content-Type")) {
        content_type = v;
        continue;
      }
      res.set_header(k, v);
    }
    res.set_content(std::move(r.body), content_type.empty() ? "application/octet-stream" : content_type);
  }
};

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
  auto token = make_token();
  if (!token) return std::unexpected(token.error());
  impl->token = std::move(*token);

  std::size_t threads = impl->options.threads == 0 ? 32 : impl->options.threads;
  impl->server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  impl->server.set_payload_max_length(std::size_t{256} << 20);
  impl->server.set_tcp_nodelay(true);
  // On every response, the server's own error answers included.
  impl->server.set_default_headers({{"Content-Security-Policy", std::string(kContentSecurityPolicy)},
                                    {"X-Content-Type-Options", std::string(kNoSniff)}});
  impl->routes();

  int port = impl->options.port == 0 ? impl->server.bind_to_any_port("127.0.0.1")
                                      : (impl->server.bind_to_port("127.0.0.1", impl->options.port) ? impl->options.port : -1);
  if (port <= 0) return std::unexpected(fmt::format("bridge: cannot listen on 127.0.0.1:{}", impl->options.port));
  impl->port = static_cast<std::uint16_t>(port);

  (void)fs::create_private_dirs(impl->options.config_dir);  // a failure shows as the write's
  impl->token_file = impl->options.config_dir / kTokenFileName;
  auto written = write_file_atomic(impl->token_file,
                                   json::to_text(TokenFile{impl->port, impl->token, static_cast<std::int64_t>(::getpid())}),
                                   0600);
  if (!written) {
    impl->server.stop();
    return std::unexpected(fmt::format("bridge: cannot write the token file: {}", written.error()));
  }

  Impl* raw = impl.get();
  impl->listener = std::thread([raw] { raw->server.listen_after_bind(); });
  // A stop before the server runs would be lost, and the listener never end.
  while (!raw->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  logging::info(kTarget, "bridge: listening", {{"port", raw->port}, {"token_file", raw->token_file.string()}});
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

void Bridge::stop() {
  if (!impl_) return;
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stopping.store(true);
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  // Remove the file only while it still names this bridge (another instance may have replaced it).
  auto current = read_token_file(impl_->options.config_dir);
  if (current && current->token == impl_->token) {
    std::error_code ec;
    std::filesystem::remove(impl_->token_file, ec);
  }
  logging::info(kTarget, "bridge: stopped", {{"port", impl_->port}});
}

std::expected<Endpoint, std::string> read_token_file(const std::filesystem::path& config_dir) {
  return read_endpoint(config_dir / kTokenFileName);
}

std::expected<Endpoint, std::string> read_endpoint(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  auto rec = json::from_text<TokenFile>(text);
  if (!rec) return std::unexpected(fmt::format("{}: {}", path.string(), rec.error().text()));
  return Endpoint{rec->port, rec->token};
}

}  // namespace shell::bridge
