// `mordane test-connection --engine <engine> [--url <url>]`: one call to the engine, answered by
// one JSON line: {"ok":true,"detectedModel":…,"latencyMs":…} or {"ok":false,"errorKind":…,
// "message":…}. Each provider is called in its own wire format at the base URL of its setting,
// with the user's key read from the keychain here (never from an argument or the environment):
//   byok_openai     POST <QUORVANE_OPENAI_BASE_URL>/v1/chat/completions, bearer
//   byok_anthropic  POST <QUORVANE_ANTHROPIC_BASE_URL>/v1/messages, x-api-key
//   byok_gemini     POST <QUORVANE_GEMINI_BASE_URL>/v1beta/models/<model>:generateContent, x-goog-api-key
//   self_hosted     POST <--url or QUORVANE_SELF_HOSTED_URL>/v1/chat/completions, bearer when a key is stored
//   burstcell       GET <--url or QUORVANE_BURSTCELL_URL>/health, bearer from the "quorvane-runpod" item
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/app/provider_keys.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "net/net.h"
#include "platform/keychain.h"
#include "subcommands.h"
#include "text/text.h"

namespace mordane {

namespace {

// The result carries its own quotes: callers splice it straight after a colon, so quotes added
// around it would break the JSON.
std::string js(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

// Returns 0 because a failed check is still an answer; the caller of the command reads "ok" in the
// line, not the exit code. Each failing path below returns this call directly, so a run prints one
// line.
int say_failed(std::string_view kind, std::string_view message) {
  std::printf("{\"ok\":false,\"errorKind\":%s,\"message\":%s}\n", js(kind).c_str(), js(message).c_str());
  return 0;
}

std::string trim_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A variable that is unset or holds only blanks gives `fallback`, which is returned as it stands;
// a set value comes back trimmed.
std::string setting(const char* name, std::string fallback) {
  auto v = env(name);
  return v && !text::trim(*v).empty() ? text::trim(*v) : fallback;
}

// The stored key of a provider; none when there is none (or no keychain answers).
std::optional<std::string> key_of(std::string_view provider) {
  auto service = commands::livenote::provider_service(provider);
  if (!service) return std::nullopt;
  auto k = platform::keychain::get(*service, "default");
  // Two levels to check: the lookup itself may have failed, or it worked and found no item. Both
  // read as "no key" to the caller.
  if (!k || !*k) return std::nullopt;
  return **k;
}

}  // namespace

// Each engine's branch only fills in `req`; sending, timing and the mapping of statuses to error
// kinds are shared below. A branch returns early when a key or URL it cannot do without is absent,
// so nothing is sent then.
int run_test_connection(const std::vector<std::string>& args) {
  std::string engine, url;
  // Flags are read in pairs from index 1, with args[0] left unread. A flag given twice keeps its
  // last value.
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--engine") engine = args[i + 1];
    else if (args[i] == "--url") url = args[i + 1];
    else return say_failed("bad_args", "unknown argument " + args[i]);
  }
  std::string model = setting("QUORVANE_LLM_MODEL", "");
  net::HttpRequest req;
  // The status checks below need a 401 or 404 to come back as a reply with a code, not as a failed
  // transfer.
  req.fail = false;
  req.connect_timeout = std::chrono::seconds(10);
  req.max_time = std::chrono::seconds(60);
  req.method = "POST";
  req.headers.emplace_back("Content-Type", "application/json");
  const std::string ping = "Reply with the word ok.";
  if (engine == "byok_openai" || engine == "self_hosted") {
    // The key is required for OpenAI only; a self-hosted server without a stored key is called
    // with no bearer.
    auto key = key_of(engine == "byok_openai" ? "openai" : "selfhosted");
    if (!key && engine == "byok_openai") return say_failed("auth", "No OpenAI API key is stored.");
    // --url counts for the self-hosted server alone, where it wins over the variable. The OpenAI
    // base has a built-in fallback, so the empty check below concerns the self-hosted case.
    std::string base = engine == "byok_openai" ? setting("QUORVANE_OPENAI_BASE_URL", "https://api.openai.com")
                                               : (url.empty() ? setting("QUORVANE_SELF_HOSTED_URL", "") : text::trim(url));
    if (base.empty()) return say_failed("invalid_url", "No self-hosted server URL is set.");
    if (model.empty()) model = engine == "byok_openai" ? "gpt-4o-mini" : "default";
    req.url = trim_slash(base) + "/v1/chat/completions";
    if (key) req.bearer = *key;
    // Eight tokens are enough, since the text of the answer is never looked at: only the status
    // and the model's name matter.
    req.body = "{\"model\":" + js(model) + ",\"max_tokens\":8,\"messages\":[{\"role\":\"user\",\"content\":" + js(ping) + "}]}";
  } else if (engine == "byok_anthropic") {
    auto key = key_of("anthropic");
    if (!key) return say_failed("auth", "No Anthropic API key is stored.");
    if (model.empty()) model = "claude-3-5-haiku-latest";
    req.url = trim_slash(setting("QUORVANE_ANTHROPIC_BASE_URL", "https://api.anthropic.com")) + "/v1/messages";
    req.headers.emplace_back("x-api-key", *key);
    // The Messages API requires a version header on each request.
    req.headers.emplace_back("anthropic-version", "2023-06-01");
    req.body = "{\"model\":" + js(model) + ",\"max_tokens\":8,\"messages\":[{\"role\":\"user\",\"content\":" + js(ping) + "}]}";
  } else if (engine == "byok_gemini") {
    auto key = key_of("gemini");
    if (!key) return say_failed("auth", "No Gemini API key is stored.");
    if (model.empty()) model = "gemini-1.5-flash";
    // Gemini takes the model in the path, so the body below does not name it.
    req.url = trim_slash(setting("QUORVANE_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com")) + "/v1beta/models/" +
              model + ":generateContent";
    req.headers.emplace_back("x-goog-api-key", *key);
    req.body = "{\"contents\":[{\"parts\":[{\"text\":" + js(ping) + "}]}]}";
  } else if (engine == "burstcell") {
    std::string base = url.empty() ? setting("QUORVANE_BURSTCELL_URL", "") : text::trim(url);
    if (base.empty()) return say_failed("invalid_url", "No Burstcell endpoint is configured.");
    // Replaces the POST set for the other engines: the health check sends no body and runs no
    // model.
    req.method = "GET";
    req.body.clear();
    req.url = trim_slash(base) + "/health";
    // Optional, as for a self-hosted server: without a stored key the request simply goes out with
    // no bearer.
    if (auto k = platform::keychain::get("quorvane-runpod", "default"); k && *k) req.bearer = **k;
  } else {
    return say_failed("unknown_engine", "unknown engine " + engine);
  }

  // Times the HTTP call alone, not the keychain lookup; the steady clock keeps a change of system
  // time out of the result.
  const auto start = std::chrono::steady_clock::now();
  net::HttpResponse r = net::http(req);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!r.outcome.ok()) return say_failed("network", "could not reach " + req.url + ": " + r.outcome.message);
  const long code = r.outcome.reply_code;
  // The statuses with a kind of their own come before the general range check, which would
  // otherwise report them all as "server".
  if (code == 401 || code == 403) return say_failed("auth", "The server refused the API key (HTTP " + std::to_string(code) + ").");
  if (code == 404) return say_failed("model_not_found", "The server does not know this model or path (HTTP 404).");
  if (code == 429) return say_failed("rate_limited", "The server is rate limiting requests (HTTP 429).");
  if (code < 200 || code >= 300) return say_failed("server", "The server answered HTTP " + std::to_string(code) + ".");
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) return say_failed("bad_response", "The server's answer is not a JSON object.");
  // Starts from the model asked for and is replaced by what the server reports; "modelVersion" is
  // read last and wins over "model".
  std::string detected = model;
  if (auto* m = v->find("model"); m && m->is_string()) detected = m->as_string();
  if (auto* m = v->find("modelVersion"); m && m->is_string()) detected = m->as_string();
  if (engine == "burstcell") {
    // Only an unsigned number above zero counts; a missing "workers" object or a value of another
    // kind is treated as no worker.
    const json::Value* ready = v->find("workers") && v->find("workers")->is_object() ? v->find("workers")->find("ready") : nullptr;
    const bool any = ready && ready->kind() == json::Kind::UInt && ready->as_uint() > 0;
    if (!any) {
      // An idle worker is good enough: {"ready":0,"idle":2} passes, while {"ready":0,"idle":0}
      // ends as no_workers.
      const json::Value* idle = v->find("workers") && v->find("workers")->is_object() ? v->find("workers")->find("idle") : nullptr;
      if (!(idle && idle->kind() == json::Kind::UInt && idle->as_uint() > 0))
        return say_failed("no_workers", "The Burstcell endpoint answers but has no worker ready.");
    }
    if (detected.empty()) detected = "burstcell";
  }
  // The cast is there for %lld, as the integer type of count() differs between platforms.
  std::printf("{\"ok\":true,\"detectedModel\":%s,\"latencyMs\":%lld}\n", js(detected).c_str(), static_cast<long long>(ms));
  return 0;
}

}  // namespace mordane
