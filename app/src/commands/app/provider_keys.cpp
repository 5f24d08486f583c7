/*
 * Stores, looks up and removes provider API keys in the keychain, where an entry is found by a
 * service name plus the fixed account "default". A setter trims the key, refuses a blank one,
 * works out the service name and writes; a failed write comes back as text with the key masked.
 * Lookups read the entry but pass on only the fixed id, so the key itself goes no further. With no
 * test variable set, the ai_engine functions and the livenote ones given "openai" work on the same
 * entry, so each sees what the other stored.
 */
#include "commands/app/provider_keys.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/keychain.h"
#include "text/text.h"

namespace commands {

namespace {

constexpr std::string_view kAccount = "default";
constexpr std::string_view kKeyId = "default";
// The keychain is reached through its library, not a tool: there is no exit code, and the texts
// carry the one a tool gives when it has none (as the mail password's do).
constexpr int kNoExitCode = -1;

}  // namespace

namespace ai_engine {

std::string byok_service() {
  // A variable set to an empty string still counts as set, since getenv then returns a non-null
  // pointer.
  if (const char* s = std::getenv("QUORVANE_BYOK_TEST_SERVICE")) return s;
  return "quorvane-openai-byok";
}

std::string redact_key(std::string_view text, std::string_view key) {
  // An empty key must leave here: find would match it at pos without moving forward, and the loop
  // would not end.
  if (key.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    // With text "bad abab!" and key "ab" the matches are at 4 and 6, giving "bad
    // <redacted><redacted>!". The search resumes after the whole match, so overlapping matches are
    // not looked for.
    const std::size_t at = text.find(key, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out += "<redacted>";
    pos = at + key.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::expected<std::string, std::string> set_byok_key(const std::string& key) {
  const std::string trimmed = text::trim(key);
  if (trimmed.empty()) return std::unexpected(std::string("BYOK key cannot be empty"));
  // The mask uses the trimmed key because that is the form handed to the keychain, and so the one
  // its error text could repeat.
  if (auto r = platform::keychain::set(byok_service(), kAccount, trimmed); !r)
    return std::unexpected(fmt::format("Keychain write failed (exit {}): {}", kNoExitCode,
                                       text::trim(redact_key(text::lossy_utf8(r.error()), trimmed))));
  return std::string(kKeyId);
}

std::optional<std::string> get_byok_key_id() {
  auto r = platform::keychain::get(byok_service(), kAccount);
  // A failed read and a read that finds nothing both come back as nullopt, so the caller can't
  // tell them apart.
  if (!r || !*r) return std::nullopt;
  return std::string(kKeyId);
}

}  // namespace ai_engine

namespace livenote {

std::expected<std::string, std::string> provider_service(std::string_view provider) {
  std::string base;
  if (provider == "openai") base = "quorvane-openai-byok";
  else if (provider == "anthropic") base = "quorvane-anthropic";
  else if (provider == "gemini") base = "quorvane-gemini";
  else if (provider == "selfhosted") base = "quorvane-selfhosted";
  else {
    // Quotes and backslashes in the refused name are escaped so that its limits stay clear in the
    // message: a"b is shown as "a\"b".
    std::string quoted = "\"";
    for (char c : provider) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    return std::unexpected("unknown provider: " + quoted + "; expected openai|anthropic|gemini|selfhosted");
  }
  // The prefix is put before every provider's name: "t" turns "quorvane-gemini" into
  // "t-quorvane-gemini". It does not affect byok_service, which has its own variable.
  if (const char* p = std::getenv("QUORVANE_PROVIDER_KEY_TEST_PREFIX")) return std::string(p) + "-" + base;
  return base;
}

std::expected<std::string, std::string> set_provider_key(const std::string& provider, const std::string& key) {
  const std::string trimmed = text::trim(key);
  // The key is checked before the provider, so a blank key with an unknown provider reports the
  // blank key.
  if (trimmed.empty()) return std::unexpected("API key for provider " + provider + " cannot be empty");
  auto service = provider_service(provider);
  if (!service) return std::unexpected(service.error());
  if (auto r = platform::keychain::set(*service, kAccount, trimmed); !r)
    return std::unexpected(fmt::format("Keychain write failed for provider {} (exit {}): {}", provider, kNoExitCode,
                                       text::trim(ai_engine::redact_key(text::lossy_utf8(r.error()), trimmed))));
  return std::string(kKeyId);
}

std::expected<void, std::string> clear_provider_key(const std::string& provider) {
  auto service = provider_service(provider);
  if (!service) return std::unexpected(service.error());
  // A key that was never stored is removed as well as one that was.
  if (auto r = platform::keychain::remove(*service, kAccount); !r)
    return std::unexpected(
        fmt::format("Keychain delete failed for provider {} (exit {}): {}", provider, kNoExitCode, text::trim(r.error())));
  return {};
}

std::expected<std::optional<std::string>, std::string> get_provider_key_id(const std::string& provider) {
  auto service = provider_service(provider);
  if (!service) return std::unexpected(service.error());
  auto r = platform::keychain::get(*service, kAccount);
  // An unknown provider is an error, but a failed keychain read is reported as success with an
  // empty optional, the same as no key.
  if (!r || !*r) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(kKeyId));
}

}  // namespace livenote

}  // namespace commands
