#include "shell/cli.h"

#include <curl/curl.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <algorithm>
#include <array>
#include <thread>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "shell/bridge.h"
#include "shell/channel.h"
#include "shell/cli_help.h"
#include "shell/cli_text.h"
#include "shell/instance.h"
#include "shell/progress_lines.h"
#include "proc/proc.h"
#include "proc/procfs.h"
#include "text/ascii.h"

namespace shell::cli {

namespace {

constexpr std::string_view kUsage =
    "usage: quorvane invoke [--local | --running | --url <http://127.0.0.1:PORT>] [--token-file <path>] [--progress]\n"
    "                       [--json | --text] <command> [<json>|-]\n"
    "       quorvane invoke help [<command>]\n";

struct Parsed {
  std::optional<std::string> url;
  bool running = false;
  bool local = false;
  bool progress = false;  // progress lines on stderr also when it is not a terminal
  bool raw = false;       // --json: a stream's messages as their JSON lines
  bool as_text = false;   // --text: the replies a person reads as text
  std::optional<std::filesystem::path> token_file;
  std::string command;
  std::string json = "{}";
  std::vector<std::uint32_t> streamed;  // channels invoke made for arguments left out
  std::string_view who = "quorvane invoke";  // the program named in an error's line
};

// Where a reply and a stream's messages go: a reply's value on stdout (exit 0), an error's text
// on stderr (exit 1, nothing on stdout); the messages of a channel invoke made itself as text a
// person reads, any other channel's (or all, with --json) as JSON lines on stderr.
class Output {
 public:
  Output(const Parsed& p, std::FILE* out, std::FILE* err, Lookup lookup = {})
      : out_(out), err_(err), raw_(p.raw), streamed_(p.streamed), text_(out, err), lookup_(std::move(lookup)),
        command_(p.command), who_(p.who) {
    as_text_ = p.as_text;
    if (as_text_)
      if (auto args = json::parse(p.json)) args_ = std::move(*args);
  }

  void channel_message(std::uint32_t id, std::string_view message) {
    std::lock_guard lock(mu_);
    stream_failed_ = stream_failed_ || is_failure(message);
    if (!raw_ && std::find(streamed_.begin(), streamed_.end(), id) != streamed_.end()) {
      text_.on_message(message);
      return;
    }
    const std::string line = fmt::format(R"({{"channel":{},"message":{}}})", id, message);
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fputc('\n', err_);
    std::fflush(err_);
  }

  // `cause`: what the app logged for an error reply that is only a class code, or empty.
  int reply(bool ok, std::string_view json, std::string_view cause = {}) {
    std::lock_guard lock(mu_);
    text_.finish();
    if (ok && as_text_)
      if (auto text = reply_as_text(command_, args_, json, lookup_)) {
        std::fwrite(text->out.data(), 1, text->out.size(), out_);
        std::fwrite(text->err.data(), 1, text->err.size(), err_);
        std::fflush(out_);
        std::fflush(err_);
        return text->code != 0 ? text->code : finished_code(json);
      }
    std::FILE* to = ok ? out_ : err_;
    std::string shown(json);
    // An error is one line: its text (a class code, then the cause the app classified).
    if (!ok) {
      if (auto v = json::parse(json); v && v->is_string()) shown = v->as_string();
      if (as_text_) shown = error_as_text(command_, shown);
      if (!cause.empty()) shown += ": " + one_line(cause);
      shown = std::string(who_) + ": " + shown;
    }
    std::fwrite(shown.data(), 1, shown.size(), to);
    std::fputc('\n', to);
    std::fflush(to);
    std::fflush(err_);
    if (!ok) return 1;
    return finished_code(json);
  }

 private:
  // The line breaks of a cause written as blanks, so that an error stays one line.
  static std::string one_line(std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c == '\n' || c == '\r') c = ' ';
    while (out.ends_with(' ')) out.pop_back();
    return out;
  }
  int finished_code(std::string_view json) const {
    // A stream that ended in failure fails the call, whatever the command's own reply says.
    return stream_failed_ || (!streamed_.empty() && says_not_ok(json)) ? 1 : 0;
  }
  // A stream's message that says the work failed ({"type":"error",…}).
  static bool is_failure(std::string_view message) {
    if (message.find("\"error\"") == std::string_view::npos) return false;
    auto v = json::parse(message);
    const json::Value* type = v && v->is_object() ? v->find("type") : nullptr;
    return type && type->is_string() && type->as_string() == "error";
  }
  // A streamed command's reply that says it did not finish ({"ok":false}).
  static bool says_not_ok(std::string_view reply) {
    auto v = json::parse(reply);
    const json::Value* okv = v && v->is_object() ? v->find("ok") : nullptr;
    return okv && okv->kind() == json::Kind::Bool && !okv->as_bool();
  }
  bool stream_failed_ = false;
  bool as_text_ = false;
  std::mutex mu_;
  std::FILE* out_;
  std::FILE* err_;
  bool raw_;
  std::vector<std::uint32_t> streamed_;
  StreamText text_;
  Lookup lookup_;
  std::string command_;
  std::string_view who_;
  json::Value args_;
};

std::expected<Parsed, std::string> parse_args(std::span<const std::string_view> args) {
  Parsed p;
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    std::string_view a = args[i];
    if (a == "--running") {
      p.running = true;
    } else if (a == "--local") {
      p.local = true;
    } else if (a == "--progress") {
      p.progress = true;
    } else if (a == "--json") {
      p.raw = true;
    } else if (a == "--text") {
      p.as_text = true;
    } else if ((a == "--url" || a == "--token-file") && i + 1 < args.size()) {
      if (a == "--url")
        p.url = std::string(args[++i]);
      else
        p.token_file = std::filesystem::path(args[++i]);
    } else {
      return std::unexpected(fmt::format("unknown option: {}", a));
    }
  }
  if (p.running && p.url) return std::unexpected("--running and --url exclude each other");
  if (p.local && (p.running || p.url)) return std::unexpected("--local runs the command here: it excludes --running and --url");
  if (p.raw && p.as_text) return std::unexpected("--json and --text exclude each other");
  if (i >= args.size()) return std::unexpected("no command given");
  p.command = std::string(args[i++]);
  if (i < args.size()) {
    if (args[i] == "-")
      p.json.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    else
      p.json = std::string(args[i]);
    ++i;
  }
  if (i != args.size()) return std::unexpected("too many arguments");
  return p;
}

int in_process(const Parsed& p, InvokeSetup setup, std::FILE* out, std::FILE* err) {
  auto payload = json::parse(p.json);
  if (!payload) {
    fmt::print(err, "quorvane invoke: the arguments are not JSON: {}\n", payload.error().text());
    return 2;
  }
  AppOptions options;
  if (setup.commands) options.commands = setup.commands();
  options.plugins = std::move(setup.plugins);
  auto app = App::create(std::move(options));
  if (!app) {
    fmt::print(err, "quorvane invoke: {}\n", app.error());
    return 2;
  }
  const AppHandle& h = (*app)->handle();
  // What a reply's text names (a cited meeting's title) is asked of the same dispatcher.
  Lookup lookup = [&h](std::string_view command, const json::Value& args) -> std::optional<json::Value> {
    std::promise<Reply> done;
    auto answered = done.get_future();
    InvokeMessage m;
    m.command = std::string(command);
    m.payload = args;
    m.text = json::write(args);
    m.reply = Responder([&done](Reply r) { done.set_value(std::move(r)); });
    h.invoke(std::move(m));
    Reply r = answered.get();
    if (!r.ok) return std::nullopt;
    auto v = json::parse(r.json);
    if (!v) return std::nullopt;
    return std::optional<json::Value>(std::move(*v));
  };
  auto output = std::make_shared<Output>(p, out, err, std::move(lookup));
  h.channels().set_direct_sink([output](std::uint32_t id, std::string_view message) { output->channel_message(id, message); });
  if (setup.register_state) setup.register_state(h);
  // A transfer tells its progress on a terminal (or when asked), never into a pipe unasked.
  if (p.progress || ::isatty(::fileno(err)) == 1) {
    auto progress = std::make_shared<ProgressLines>(err);
    for (std::string_view name : progress_event_names())
      h.listen(std::string(name), [progress, name](const Event& e) { progress->on_event(name, e.payload); });
  }

  std::promise<Reply> promise;
  auto future = promise.get_future();
  InvokeMessage msg;
  msg.command = p.command;
  msg.payload = std::move(*payload);
  msg.text = p.json;
  msg.reply = Responder([&promise](Reply r) { promise.set_value(std::move(r)); });
  h.invoke(std::move(msg));
  Reply r = future.get();
  const int code = output->reply(r.ok, r.json, r.cause);
  std::fflush(out);  // the answer is there to read while the work it started goes on
  // Background work the command started (a summary run, folder filing, an analytics upload) is
  // waited for; what is still running after that must not meet the statics going away at exit.
  if (setup.finish && !setup.finish(h, err)) {
    std::fflush(out);
    std::fflush(err);
    std::_Exit(code);
  }
  return code;
}

std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

std::expected<void, std::string> check_loopback_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::unexpected(fmt::format("{} is not a URL", url));
  // Read back as curl itself will use it, so that "http://127.0.0.1@elsewhere" is judged by the
  // host it really names.
  auto part = [&](CURLUPart which) -> std::string {
    char* v = nullptr;
    if (curl_url_get(u.get(), which, &v, 0) != CURLUE_OK || v == nullptr) return {};
    std::string s(v);
    curl_free(v);
    return s;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  const std::string host = text::ascii_lower(part(CURLUPART_HOST));
  bool loopback = host == "localhost" || host == "[::1]";
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(host.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 && c < 256 &&
      d < 256 && host.find_first_not_of("0123456789.") == std::string::npos)
    loopback = true;
  if (scheme != "http" || !loopback)
    return std::unexpected(fmt::format("refusing to send the token to {}: only http:// to 127.0.0.0/8, localhost or [::1]", url));
  return {};
}

namespace {

// The port a loopback URL (check_loopback_url) names, 80 when it names none.
std::uint16_t url_port(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  char* v = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &v, CURLU_DEFAULT_PORT) != CURLUE_OK || v == nullptr)
    return 0;
  const unsigned long port = std::strtoul(v, nullptr, 10);
  curl_free(v);
  return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

enum class Sent { done, not_reached };

// The client's time limits. A listener that accepts and never answers, or trickles, holds the
// client no longer than these: connecting and the app's proof take at most `connect`
// (QUORVANE_INVOKE_CONNECT_TIMEOUT_S, default 10 s); a command's reply at most `reply`
// (QUORVANE_INVOKE_REPLY_TIMEOUT_S, default an hour: no command of the app runs longer).
struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds reply{std::chrono::hours(1)};
};

std::chrono::milliseconds seconds_setting(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const double s = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(s > 0) || s > 7 * 24 * 3600) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000));
}

Limits limits() {
  Limits l;
  l.connect = seconds_setting("QUORVANE_INVOKE_CONNECT_TIMEOUT_S", l.connect);
  l.reply = seconds_setting("QUORVANE_INVOKE_REPLY_TIMEOUT_S", l.reply);
  return l;
}

struct Http {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  bool too_large = false;  // the answer passed `max_bytes` and was cut off there
  std::string peer;        // "<address>:<port>" of the listener the connection reached
  std::string cause;       // the bridge's cause header of an error reply, decoded
};

struct Request {
  const std::string* token = nullptr;  // none: no Authorization header (the proof)
  const std::string* post_body = nullptr;
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds total{0};
  std::size_t max_bytes = bridge::kReplyLimit;
};

// One request to the bridge; `on_data` takes the body as it arrives (a stream), and a raised
// `stop` ends the transfer. No more than `max_bytes` of the answer are taken.
Http bridge_request(const std::string& url, const Request& req, const std::function<void(std::string_view)>& on_data = {},
                    const std::atomic<bool>* stop = nullptr) {
  Http out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    out.rc = CURLE_FAILED_INIT;
    return out;
  }
  curl_slist* headers = nullptr;
  if (req.token) headers = curl_slist_append(headers, ("Authorization: Bearer " + *req.token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);
  struct Sink {
    Http* out;
    const std::function<void(std::string_view)>* on_data;
    std::size_t max;
    std::size_t taken = 0;
  } sink{&out, &on_data, req.max_bytes};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  if (req.post_body) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, req.post_body->c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(req.post_body->size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    if (len > s->max - s->taken) {
      s->out->too_large = true;
      return std::size_t{0};  // ends the transfer
    }
    s->taken += len;
    if (*s->on_data)
      (*s->on_data)(std::string_view(data, len));
    else
      s->out->body.append(data, len);
    return len;
  });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* user) {
    const std::string_view line(data, size * n);
    const std::string_view name = bridge::kCauseHeader;
    if (line.size() > name.size() + 1 && line[name.size()] == ':' && text::ascii_iequal(line.substr(0, name.size()), name)) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      static_cast<Http*>(user)->cause = bridge::decode_cause(v);
    }
    return size * n;
  });
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &out);
  if (req.connect.count() > 0) curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect.count()));
  if (req.total.count() > 0) curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(req.total.count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  if (stop) {
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
      return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
    });
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, stop);
  }
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");  // the bridge is on this machine
  out.rc = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.status);
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(curl.get(), CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr &&
      curl_easy_getinfo(curl.get(), CURLINFO_PRIMARY_PORT, &port) == CURLE_OK)
    out.peer = fmt::format("{}:{}", ip, port);
  return out;
}

std::string failure_text(const Http& r, const Limits& l, std::chrono::milliseconds total) {
  if (r.too_large) return "the answer is larger than the bridge's reply limit";
  if (r.rc == CURLE_OPERATION_TIMEDOUT)
    return fmt::format("no answer within {} ms (connect limit {} ms)", total.count(), l.connect.count());
  return curl_easy_strerror(r.rc);
}

// Whether the listener at `base` is the app that wrote the token file: it must answer a fresh
// challenge with its proof, which only the holder of the token can make. Nothing of the token or
// of the command is sent before it has.
std::expected<void, std::string> check_proof(const std::string& base, const bridge::Endpoint& e, const Limits& l) {
  auto challenge = bridge::make_token();
  if (!challenge) return std::unexpected(challenge.error());
  Http r = bridge_request(base + std::string(bridge::kProofPath) + "?challenge=" + *challenge,
                          Request{.connect = l.connect, .total = l.connect, .max_bytes = bridge::kTokenFileLimit});
  if (r.rc != CURLE_OK) return std::unexpected(fmt::format("{} gave no proof: {}", base, failure_text(r, l, l.connect)));
  // Good only for the listener this client reached and the process the token file names.
  const auto want = bridge::proof_of(e.token, *challenge, r.peer, e.pid);
  auto v = json::parse(r.body);
  const json::Value* proof = v && r.status == 200 ? v->find("proof") : nullptr;
  if (!want || !proof || !proof->is_string() || proof->as_string() != *want)
    return std::unexpected(fmt::format("{} is not the app that wrote the token file (wrong or no proof)", base));
  return {};
}

// Whether `pid` names a process that runs (one of another user counts too).
bool process_alive(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Whether the process the token file names is the one listening on 127.0.0.1:`port`.
std::expected<void, std::string> check_listener(const bridge::Endpoint& e, std::uint16_t port,
                                                const std::filesystem::path& token_file) {
  const std::string file = token_file.string();
  if (e.pid <= 0 || e.pid > std::numeric_limits<pid_t>::max())
    return std::unexpected(fmt::format("{} names no process", file));
  const auto pid = static_cast<pid_t>(e.pid);
  if (!proc::listens_on_loopback(pid, port))
    return std::unexpected(fmt::format("{} names process {}, which does not listen on 127.0.0.1:{}", file, pid, port));
  return {};
}

// Whether the token file was written by the app of its home that runs now: its pid is the process
// that holds the home's app lock (the kernel's word, not the file's), that process runs quorvane,
// and it is the one listening on the file's port.
std::expected<void, std::string> check_writer(const bridge::Endpoint& e, const std::filesystem::path& token_file) {
  const std::string file = token_file.string();
  if (e.pid <= 0 || e.pid > std::numeric_limits<pid_t>::max())
    return std::unexpected(fmt::format("{} names no process", file));
  const auto pid = static_cast<pid_t>(e.pid);
  if (!process_alive(pid)) return std::unexpected(fmt::format("{} names process {}, which is not running", file, pid));
  const auto holder = proc::flock_holder(token_file.parent_path() / instance::kLockFileName);
  if (!holder || *holder != pid)
    return std::unexpected(fmt::format("{} names process {}, which is not the app running for this home", file, pid));
  if (!instance::is_our_program(proc::exe_of(pid)))
    return std::unexpected(fmt::format("{} names process {}, which does not run quorvane", file, pid));
  return check_listener(e, e.port, token_file);
}

// A per-call channel of the arguments, made on the app's side and read while the command runs;
// its messages go to stderr as an in-process call writes them, under the id the caller gave.
struct ForwardedChannel {
  std::uint32_t given = 0;
  std::uint32_t id = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::thread reader;
};

void replace_channel_refs(json::Value& v, std::map<std::uint32_t, std::uint32_t>& ids,
                          const std::function<std::optional<std::uint32_t>()>& make) {
  if (v.is_string()) {
    if (auto given = parse_channel_ref(v.as_string())) {
      auto it = ids.find(*given);
      if (it == ids.end()) {
        auto made = make();
        if (!made) return;
        it = ids.emplace(*given, *made).first;
      }
      v = json::Value(channel_ref(it->second));
    }
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) replace_channel_refs(e, ids, make);
  } else if (v.is_object()) {
    for (auto& [k, e] : v.as_object()) replace_channel_refs(e, ids, make);
  }
}

// Sends the command to the bridge. With `fallback`, a bridge that cannot be connected to at all
// reports not_reached (nothing was sent, so the command may run elsewhere); every other outcome
// is the answer.
std::string base_of(const Parsed& p, const bridge::Endpoint& endpoint) {
  std::string base = p.url ? *p.url : fmt::format("http://127.0.0.1:{}", endpoint.port);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Call only once the listener has given its proof (check_proof).
Sent send_to_bridge(const Parsed& p, const bridge::Endpoint& endpoint, const Limits& l, std::FILE* out, std::FILE* err,
                    bool fallback, int& code) {
  const std::string base = base_of(p, endpoint);
  // What a reply's text names (a cited meeting's title) is asked of the same app.
  Lookup lookup = [&base, &endpoint, &l](std::string_view command, const json::Value& args) -> std::optional<json::Value> {
    const std::string body = json::write(args);
    Http r = bridge_request(base + "/invoke/" + percent_encode(command),
                            Request{.token = &endpoint.token, .post_body = &body, .connect = l.connect, .total = l.reply});
    if (r.rc != CURLE_OK || r.status < 200 || r.status >= 300) return std::nullopt;
    auto v = json::parse(r.body);
    if (!v) return std::nullopt;
    return std::optional<json::Value>(std::move(*v));
  };
  Output output(p, out, err, std::move(lookup));
  const std::string url = base + "/invoke/" + percent_encode(p.command);

  std::string body = p.json;
  std::list<ForwardedChannel> channels;
  if (body.find(kChannelPrefix) != std::string::npos) {
    if (auto payload = json::parse(body)) {
      std::map<std::uint32_t, std::uint32_t> ids;
      bool unreachable = false;
      replace_channel_refs(*payload, ids, [&]() -> std::optional<std::uint32_t> {
        const std::string empty;
        Http made = bridge_request(base + "/channels", Request{.token = &endpoint.token, .post_body = &empty,
                                                              .connect = l.connect, .total = l.connect});
        if (made.rc != CURLE_OK) unreachable = unreachable || made.rc == CURLE_COULDNT_CONNECT;
        if (made.rc != CURLE_OK || made.status != 200) return std::nullopt;
        auto v = json::parse(made.body);
        const json::Value* id = v ? v->find("id") : nullptr;
        if (!id || id->kind() != json::Kind::UInt || id->as_uint() > UINT32_MAX) return std::nullopt;
        return static_cast<std::uint32_t>(id->as_uint());
      });
      if (unreachable && fallback) return Sent::not_reached;
      body = json::write(*payload);
      for (const auto& [given, id] : ids) {
        auto& c = channels.emplace_back();
        c.given = given;
        c.id = id;
        c.reader = std::thread([&c, &output, url = fmt::format("{}/channels/{}", base, id), token = endpoint.token, l] {
          std::string pending;
          bool closing = false;
          bridge_request(url, Request{.token = &token, .connect = l.connect, .total = l.reply}, [&](std::string_view data) {
            pending.append(data);
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
              const std::string line = pending.substr(0, nl);
              pending.erase(0, nl + 1);
              if (line == "event: close") closing = true;
              else if (line.starts_with("data: ") && !closing)
                output.channel_message(c.given, line.substr(6));
            }
          }, &c.stop);
          c.ended = true;
        });
      }
    }
  }
  auto finish_channels = [&] {
    // The command lets go of its channels when it ends; their last messages arrive just after.
    for (int i = 0; i < 500; ++i) {
      bool all = true;
      for (auto& c : channels) all = all && c.ended;
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& c : channels) {
      c.stop = true;
      c.reader.join();
    }
  };

  Http r = bridge_request(url, Request{.token = &endpoint.token, .post_body = &body, .connect = l.connect, .total = l.reply});
  if (r.rc == CURLE_COULDNT_CONNECT && fallback && channels.empty()) return Sent::not_reached;
  finish_channels();
  if (r.rc != CURLE_OK) {
    fmt::print(err, "quorvane invoke: {}: {}\n", base, failure_text(r, l, l.reply));
    code = 2;
    return Sent::done;
  }
  code = output.reply(r.status >= 200 && r.status < 300, r.body, r.cause);
  return Sent::done;
}

int through_bridge(const Parsed& p, const InvokeSetup& setup, std::FILE* out, std::FILE* err) {
  // The bearer token goes only to this machine's loopback.
  if (p.url)
    if (auto ok = check_loopback_url(*p.url); !ok) {
      fmt::print(err, "quorvane invoke: {}\n", ok.error());
      return 2;
    }
  const std::filesystem::path token_file = p.token_file ? *p.token_file : setup.config_dir / bridge::kTokenFileName;
  auto endpoint = bridge::read_endpoint(token_file);
  if (!endpoint) {
    fmt::print(err, "quorvane invoke: no running app found: {}\n", endpoint.error());
    return 2;
  }
  const Limits l = limits();
  // --url names its listener itself, which must be the process of the token file; otherwise the
  // file must come from the app that runs now.
  if (auto trusted = p.url ? check_listener(*endpoint, url_port(*p.url), token_file) : check_writer(*endpoint, token_file);
      !trusted) {
    fmt::print(err, "quorvane invoke: no running app found: {}\n", trusted.error());
    return 2;
  }
  if (auto proved = check_proof(base_of(p, *endpoint), *endpoint, l); !proved) {
    fmt::print(err, "quorvane invoke: no running app found: {}\n", proved.error());
    return 2;
  }
  int code = 2;
  send_to_bridge(p, *endpoint, l, out, err, false, code);
  return code;
}

}  // namespace

namespace {

// One process owns the settings and the library: while the app of this home serves, the
// command goes to it, unless --local asks for this process. A token file is trusted only once it,
// the process it names and the listener on its port all check out; anything else is a file left
// stale (said once), and the command runs here. The exit code when the app answered; none when
// the command is to run in this process.
std::optional<int> through_serving_app(const Parsed& parsed, const InvokeSetup& setup, std::FILE* out, std::FILE* err) {
  const std::filesystem::path token_file =
      parsed.token_file ? *parsed.token_file : setup.config_dir / bridge::kTokenFileName;
  std::error_code ec;
  if (std::filesystem::symlink_status(token_file, ec).type() == std::filesystem::file_type::not_found) return std::nullopt;
  const Limits l = limits();
  auto stale = [&](const std::string& why) {
    fmt::print(err, "quorvane invoke: {}; running the command in this process\n", why);
  };
  auto endpoint = bridge::read_endpoint(token_file);
  if (!endpoint) {
    stale(fmt::format("{} cannot be trusted ({})", token_file.string(), endpoint.error()));
  } else if (auto trusted = check_writer(*endpoint, token_file); !trusted) {
    stale(trusted.error());
  } else if (parsed.local) {
    fmt::print(err, "quorvane invoke: the running app (pid {}) owns the library and the settings; running the command "
               "in this process because of --local\n", endpoint->pid);
  } else if (auto proved = check_proof(base_of(parsed, *endpoint), *endpoint, l); !proved) {
    stale(proved.error());
  } else {
    int code = 2;
    if (send_to_bridge(parsed, *endpoint, l, out, err, true, code) == Sent::done) return code;
    stale(fmt::format("the app named in {} does not answer on 127.0.0.1:{}", token_file.string(), endpoint->port));
  }
  return std::nullopt;
}

// `who` is the program an error's line names ("quorvane invoke", "quorvane ask").
int run_invoke(std::span<const std::string_view> args, InvokeSetup setup, std::FILE* out, std::FILE* err,
               std::string_view who) {
  // The command table says what there is to run and what each command takes.
  std::vector<std::unique_ptr<Command>> table = setup.commands ? setup.commands() : std::vector<std::unique_ptr<Command>>{};
  std::vector<const CommandInfo*> infos;
  for (const auto& c : table) infos.push_back(&c->info());
  if (auto helped = answer_help(args, infos, kUsage, out, err)) return *helped;
  auto parsed = parse_args(args);
  if (!parsed) {
    fmt::print(err, "quorvane invoke: {}\n{}", parsed.error(), kUsage);
    return 2;
  }
  parsed->who = who;
  const CommandInfo* info = info_named(infos, parsed->command);
  // The shell's plugin commands ("plugin:fs|exists") are not in the table; the shell answers them.
  if (!info && !infos.empty() && !parsed->command.starts_with("plugin:")) {
    fmt::print(err, "quorvane invoke: {}", texts::not_found(parsed->command));
    print_near(err, parsed->command, infos);
    return 2;
  }
  // Arguments that are not JSON are a usage error, the same here and through the app.
  auto payload = json::parse(parsed->json);
  if (!payload) {
    fmt::print(err, "quorvane invoke: the arguments are not JSON: {}\n", payload.error().text());
    return 2;
  }
  // What a person may leave out is filled in: an empty anchor date, a channel to stream.
  if (info && payload->is_object()) {
    parsed->streamed = fill_left_out(*info, *payload);
    if (!parsed->streamed.empty() || payload->as_object().size() != json::parse(parsed->json)->as_object().size())
      parsed->json = json::write(*payload);
  }
  if (parsed->running || parsed->url) return through_bridge(*parsed, setup, out, err);
  if (auto answered = through_serving_app(*parsed, setup, out, err)) return *answered;
  return in_process(*parsed, std::move(setup), out, err);
}

}  // namespace

int invoke_main(std::span<const std::string_view> args, InvokeSetup setup, std::FILE* out, std::FILE* err) {
  return run_invoke(args, std::move(setup), out, err, "quorvane invoke");
}

int ask_main(std::string_view question, InvokeSetup setup) {
  json::Value args = json::Value::object();
  args.as_object().emplace_back("query", json::Value(std::string(question)));
  const std::string payload = json::write(args);
  const std::array<std::string_view, 3> argv = {"--text", "recall_memory", payload};
  return run_invoke(std::span<const std::string_view>(argv), std::move(setup), stdout, stderr, "quorvane ask");
}

int invoke_main(int argc, char** argv, InvokeSetup setup) {
  // Ctrl-C (SIGINT) or SIGTERM ends the call: what this process started (a sidecar, a question's
  // engine run) ends with it, its connection to the app closes, and the exit status is 128 plus
  // the signal. Taken by one thread alone; the threads started later inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  static std::atomic<int> stopped_by{0};
  if (::pthread_sigmask(SIG_BLOCK, &stop, nullptr) == 0)
    std::thread([stop] {
      int sig = 0;
      while (::sigwait(&stop, &sig) != 0) {
      }
      stopped_by.store(sig);  // before any child ends: the call that fails of it is not the answer
      (void)proc::end_children(std::chrono::seconds(1));
      std::fflush(nullptr);
      ::_exit(128 + sig);
    }).detach();
  std::vector<std::string_view> args(argv, argv + argc);
  const int code = invoke_main(std::span<const std::string_view>(args), std::move(setup));
  if (const int sig = stopped_by.load(); sig != 0) {
    std::fflush(nullptr);
    ::_exit(128 + sig);
  }
  return code;
}

}  // namespace shell::cli
