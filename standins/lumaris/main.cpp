// Stand-in for the on-device engine `lumaris`: a loopback HTTP server that takes the engine's
// command line, loads nothing (the "model" must merely exist), and answers chat completions
// under its alias from the prompt's own text through the deterministic answerer (standin_llm).
//
//   lumaris -m <model> -c <ctx> -ngl <layers> --port <port> --host <host> --alias <alias>
//           [--jinja --chat-template-file <template>]
//
//   GET  /health               503 {"status":"loading"} until loaded, then 200 {"status":"ok"}
//   GET  /v1/models            the alias
//   POST /v1/chat/completions  an OpenAI chat-completions reply
//
// Faults by environment:
//   LUMARIS_STANDIN_LOAD_MS      loading time before /health turns ok (default 100)
//   LUMARIS_STANDIN_NEVER_READY  "1": /health answers loading for ever
//   LUMARIS_STANDIN_EXIT_AT_START  exit at once with this code
//   LUMARIS_STANDIN_HTTP_ERROR   answer chat completions with this HTTP status
//   LUMARIS_STANDIN_GARBAGE      "1": /health answers 200 with a body that is not the health reply
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <sstream>

#include <httplib.h>

#include "cli/args.h"
#include "json/reader.h"
#include "standin_llm.h"

namespace {

const char* env(const char* name) { return std::getenv(name); }

// What the model file is: the stand-in set's manifest (the app's resources) names itself; any
// other file is taken as a model this stand-in cannot run, and the extractive answerer serves.
std::string describe_model(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) < 65536 && !ec) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    if (auto v = json::parse(buf.str()); v && v->is_object())
      if (const auto* m = v->find("model"); m && m->is_string() && m->as_string() == "standin")
        return "the stand-in model set (extractive answers quoting the prompt's own text)";
  }
  return "model " + path + " (not loaded: this stand-in answers extractively)";
}

const cli::Spec& spec() {
  static const cli::Spec s{"lumaris",
                           "usage: lumaris -m <model> -c <ctx> -ngl <layers> --port <port> --host <host> --alias <alias>\n"
                           "               [--jinja --chat-template-file <file>]\n",
                           {{"m", 'm', true},
                            {"c", 'c', true},
                            {"ngl", 0, true, true},
                            {"port", 0, true},
                            {"host", 0, true},
                            {"alias", 0, true},
                            {"chat-template-file", 0, true},
                            {"jinja", 0, false}}};
  return s;
}

int usage(const std::string& why) { return cli::usage_error(spec(), why); }

}  // namespace

int main(int argc, char** argv) {
  auto args = cli::parse(spec(), argc, argv);
  if (!args) return args.error();
  if (!args->operands.empty()) return usage("unknown argument " + args->operands[0]);
  const std::string model = args->value("m").value_or("");
  const std::string host = args->value("host").value_or("");
  std::string alias = args->value("alias").value_or("");
  const std::string tmpl = args->value("chat-template-file").value_or("");
  const int port = args->value("port") ? std::atoi(args->value("port")->c_str()) : -1;
  const bool jinja = args->has("jinja");
  if (const char* code = env("LUMARIS_STANDIN_EXIT_AT_START")) return std::atoi(code);
  std::error_code ec;
  if (model.empty() || !std::filesystem::is_regular_file(model, ec)) return usage("model file not found: " + model);
  if (!tmpl.empty() && !std::filesystem::is_regular_file(tmpl, ec)) return usage("chat template not found: " + tmpl);
  if (!tmpl.empty() && !jinja) return usage("--chat-template-file needs --jinja");
  if (port <= 0 || port > 65535 || host.empty()) return usage("--port and --host are required");
  if (alias.empty()) alias = std::filesystem::path(model).filename().string();

  std::atomic<bool> loaded{false};
  const bool never = env("LUMARIS_STANDIN_NEVER_READY") && std::string(env("LUMARIS_STANDIN_NEVER_READY")) == "1";
  const bool garbage = env("LUMARIS_STANDIN_GARBAGE") && std::string(env("LUMARIS_STANDIN_GARBAGE")) == "1";
  const int http_error = env("LUMARIS_STANDIN_HTTP_ERROR") ? std::atoi(env("LUMARIS_STANDIN_HTTP_ERROR")) : 0;
  const long load_ms = env("LUMARIS_STANDIN_LOAD_MS") ? std::atol(env("LUMARIS_STANDIN_LOAD_MS")) : 100;

  httplib::Server server;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    if (garbage) {
      res.status = 200;
      res.set_content("all good, probably", "text/plain");
    } else if (!loaded) {
      res.status = 503;
      res.set_content(R"({"status":"loading"})", "application/json");
    } else {
      res.set_content(R"({"status":"ok"})", "application/json");
    }
  });
  server.Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"object":"list","data":[{"id":")" + alias + R"(","object":"model"}]})", "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    if (!loaded) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})", "application/json");
      return;
    }
    if (http_error) {
      res.status = http_error;
      res.set_content(R"({"error":{"code":)" + std::to_string(http_error) + R"(,"message":"injected failure"}})",
                      "application/json");
      return;
    }
    auto reply = standin_llm::chat_completion(req.body, alias);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
    // A request's line goes to standard error, as a server's request log does: standard output
    // carries only the start-up lines, which a caller reads once and then may leave unread, and a
    // full pipe there would stall every answer after it.
    std::fprintf(stderr, "lumaris: chat completion %d (%zu bytes in)\n", reply.status, req.body.size());
  });

  if (!server.bind_to_port(host, port)) {
    std::fprintf(stderr, "lumaris: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("lumaris: listening on %s:%d as %s, serving %s\n", host.c_str(), port, alias.c_str(),
              describe_model(model).c_str());
  std::fflush(stdout);
  std::thread loader([&] {
    if (never) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(load_ms));
    loaded = true;
    std::printf("lumaris: model loaded\n");
    std::fflush(stdout);
  });
  loader.detach();
  server.listen_after_bind();
  return 0;
}
