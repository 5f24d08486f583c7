#include "shell/cli.h"

#include <curl/curl.h>

#include <cctype>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "json/reader.h"
#include "shell/bridge.h"

namespace shell::cli {

namespace {

constexpr std::string_view kUsage =
    "usage: quorvane invoke [--running | --url <http://127.0.0.1:PORT>] [--token-file <path>] <command> [<json>|-]\n";

struct Parsed {
  std::optional<std::string> url;
  bool running = false;
  std::optional<std::filesystem::path> token_file;
  std::string command;
  std::string json = "{}";
};

std::expected<Parsed, std::string> parse_args(std::span<const std::string_view> args) {
  Parsed p;
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    std::string_view a = args[i];
    if (a == "--running") {
      p.running = true;
    } else if ((a == "--url" || a == "--token-file") && i + 1 < args.size()) {
      if (a == "--url")
        p.url = std::string(args[++i]);
      else
        p.token_file = std::filesystem::path(args[++i]);
    } else {
      return std::unexpected(fmt::format("unknown or incomplete option {}", a));
    }
  }
  if (p.running && p.url) return std::unexpected("--running and --url exclude each other");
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

void print_line(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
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
  h.channels().set_direct_sink([err](std::uint32_t id, std::string_view message) {
    print_line(err, fmt::format(R"({{"channel":{},"message":{}}})", id, message));
  });
  if (setup.register_state) setup.register_state(h);

  std::promise<Reply> promise;
  auto future = promise.get_future();
  InvokeMessage msg;
  msg.command = p.command;
  msg.payload = std::move(*payload);
  msg.text = p.json;
  msg.reply = Responder([&promise](Reply r) { promise.set_value(std::move(r)); });
  h.invoke(std::move(msg));
  Reply r = future.get();
  print_line(out, r.json);
  if (setup.finish) setup.finish();
  return r.ok ? 0 : 1;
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

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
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
  std::string host = part(CURLUPART_HOST);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

int through_bridge(const Parsed& p, const InvokeSetup& setup, std::FILE* out, std::FILE* err) {
  // The bearer token goes only to this machine's loopback.
  if (p.url)
    if (auto ok = check_loopback_url(*p.url); !ok) {
      fmt::print(err, "quorvane invoke: {}\n", ok.error());
      return 2;
    }
  auto endpoint = p.token_file ? bridge::read_endpoint(*p.token_file) : bridge::read_token_file(setup.config_dir);
  if (!endpoint) {
    fmt::print(err, "quorvane invoke: no running app found: {}\n", endpoint.error());
    return 2;
  }
  std::string base = p.url ? *p.url : fmt::format("http://127.0.0.1:{}", endpoint->port);
  while (base.ends_with('/')) base.pop_back();
  const std::string url = base + "/invoke/" + percent_encode(p.command);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    fmt::print(err, "quorvane invoke: curl could not start\n");
    return 2;
  }
  const std::string auth = "Authorization: Bearer " + endpoint->token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, p.json.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(p.json.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");  // the bridge is on this machine
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    fmt::print(err, "quorvane invoke: {}: {}\n", base, curl_easy_strerror(rc));
    return 2;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  print_line(out, body);
  return status >= 200 && status < 300 ? 0 : 1;
}

}  // namespace

int invoke_main(std::span<const std::string_view> args, InvokeSetup setup, std::FILE* out, std::FILE* err) {
  auto parsed = parse_args(args);
  if (!parsed) {
    fmt::print(err, "quorvane invoke: {}\n{}", parsed.error(), kUsage);
    return 2;
  }
  if (parsed->running || parsed->url) return through_bridge(*parsed, setup, out, err);
  return in_process(*parsed, std::move(setup), out, err);
}

int invoke_main(int argc, char** argv, InvokeSetup setup) {
  std::vector<std::string_view> args(argv, argv + argc);
  return invoke_main(std::span<const std::string_view>(args), std::move(setup));
}

}  // namespace shell::cli
