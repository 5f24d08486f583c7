/*
 * Works out the backend, model and server addresses that a language-model sidecar is given, and
 * converts the settings record to and from JSON. llm_env builds the list in a fixed order and
 * takes its parts from workload_backends_env and effective_llm_model. The debug provider switch
 * overrides the record's backend, workload map and model together.
 */
#include "types/user_config.h"

#include <cstdlib>

#include "log/log.h"
#include "text/text.h"
#include "types/self_hosted_url.h"

namespace types {
std::string default_ui_language() { return "en"; }

std::string UserConfig::effective_llm_model() const {
  if (debug_byok_enabled) {
    switch (debug_byok_provider) {
      case ByokDebugProvider::openai: return "gpt-5.1";
      case ByokDebugProvider::claude: return "claude-sonnet-4-6";
      case ByokDebugProvider::gemini: return "gemini-2.5-pro";
    }
  }
  // A model made of blanks counts as unset and falls through to the backend's default.
  if (llm_model) {
    std::string trimmed = text::trim(*llm_model);
    if (!trimmed.empty()) return trimmed;
  }
  switch (burstcell_backend) {
    case BurstcellBackend::runpod: return "quorvane-burstcell";
    case BurstcellBackend::claude: return "claude-sonnet-4-6";
    case BurstcellBackend::gemini: return "gemini-2.5-pro";
    case BurstcellBackend::tvrn4b: return "tvrn4b";
    case BurstcellBackend::openai:
    case BurstcellBackend::spark:
    case BurstcellBackend::self_hosted: return "gpt-5.1";
  }
  return "gpt-5.1";
}

std::optional<std::string> UserConfig::workload_backends_env() const {
  // An empty map yields no pair at all rather than "{}".
  if (debug_byok_enabled || workload_backends.empty()) return std::nullopt;
  return json::to_text(workload_backends);
}

std::vector<std::pair<std::string, std::string>> UserConfig::llm_env() const {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("QUORVANE_BURSTCELL_BACKEND",
                   debug_byok_enabled ? std::string(json::enum_name(debug_byok_provider))
                                      : std::string(json::enum_name(burstcell_backend)));
  if (auto w = workload_backends_env()) env.emplace_back("QUORVANE_WORKLOAD_BACKENDS", std::move(*w));
  std::string model;
  // This process's own variable wins over the record, even in debug mode. Invalid UTF-8 or blanks
  // alone leave model empty, so the record decides.
  if (const char* own = std::getenv("QUORVANE_LLM_MODEL"); own && text::valid_utf8(own)) model = text::trim(own);
  if (model.empty()) model = effective_llm_model();
  env.emplace_back("QUORVANE_LLM_MODEL", std::move(model));
  if (self_hosted_url) {
    std::string url = text::trim(*self_hosted_url);
    // A URL the checks refuse (credentials inside, plain HTTP to a public host) is not handed on,
    // so no key travels to it.
    if (!url.empty()) {
      // Before :: only namespaces, types and templates are looked up, so this names the namespace
      // and not the member self_hosted_url.
      if (auto ok = self_hosted_url::validate(url); ok) {
        env.emplace_back("QUORVANE_SELF_HOSTED_URL", std::move(url));
      } else {
        // Only the error code is logged, because a refused URL may contain a user name and
        // password.
        logging::warn("quorvane::types::user_config", "llm_env: self-hosted URL refused; not passed on", {{"code", ok.error().code}});
      }
    }
  }
  // The port is loaded once, so the value tested against 0 is the value written even if the server
  // stops in between.
  if (std::uint16_t port = llm_server::TVRN4B_PORT.load(); port != 0)
    env.emplace_back("QUORVANE_TVRN4B_URL", "http://127.0.0.1:" + std::to_string(port));
  return env;
}

std::expected<UserConfig, json::Error> deserialize_user_config_json(std::string_view text) {
  return json::from_text<UserConfig>(text);
}

std::string serialize_user_config_pretty(const UserConfig& c) { return json::to_pretty(c); }
std::string serialize_user_config_compact(const UserConfig& c) { return json::to_text(c); }

}  // namespace types
