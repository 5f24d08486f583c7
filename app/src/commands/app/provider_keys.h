// The user's own provider keys (the bring-your-own OpenAI key and one key per provider) in the
// keychain. The app stores, finds and removes them and never reads one back: the front end only
// learns whether a key is stored (the key id "default"), and the processing sidecar reads the
// keys itself under the same service names.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace commands::ai_engine {

// "quorvane-openai-byok", or the whole of QUORVANE_BYOK_TEST_SERVICE when set.
std::string byok_service();
// Every occurrence of `key` in `text` replaced by "<redacted>", left to right.
std::string redact_key(std::string_view text, std::string_view key);
std::expected<std::string, std::string> set_byok_key(const std::string& key);
std::optional<std::string> get_byok_key_id();

}  // namespace commands::ai_engine

namespace commands::livenote {

// The service name of "openai", "anthropic", "gemini" or "selfhosted" (QUORVANE_PROVIDER_KEY_TEST_PREFIX
// and "-" before it when set); any other name is refused.
std::expected<std::string, std::string> provider_service(std::string_view provider);
std::expected<std::string, std::string> set_provider_key(const std::string& provider, const std::string& key);
std::expected<void, std::string> clear_provider_key(const std::string& provider);
std::expected<std::optional<std::string>, std::string> get_provider_key_id(const std::string& provider);

}  // namespace commands::livenote
