/*
 * Finds the endpoint URL and the API key for the remote GPU worker, and keeps a signed
 * configuration cached from the network. The user's own file is tried first, then the cached
 * remote file, then the bundled default; the last two supply only a URL, never a key. A refresh
 * downloads the configuration with its signature and writes the cache only after the signature and
 * the URL have passed. The two halves meet only in that cache file.
 */
#include "commands/remote_gpu/burstcell_config.h"

#include <cstdlib>
#include <vector>

#include "commands/remote_gpu/burstcell_remote.h"

#include "fs/fs.h"
#include "json/reader.h"
#include "log/log.h"
#include "net/net.h"
#include "platform/keychain.h"
#include "proc/proc.h"
#include "runtime/thread_set.h"
#include "shell/minisign.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace commands::burstcell {

namespace {

constexpr std::string_view kBurstcellConfigTarget = "quorvane::commands::burstcell";


// A failed read and an absent entry both count as no key. Trimming drops a line break stored with
// the key, and a key of nothing but white space is no key either.
std::optional<std::string> keychain_key() {
  auto k = platform::keychain::get("quorvane-runpod", "default");
  if (!k || !*k) return std::nullopt;
  std::string key = text::trim(text::lossy_utf8(**k));
  if (key.empty()) return std::nullopt;
  return key;
}

// Accepts any JSON value: one that is not an object, or whose "api_key" is not a string, gives no
// key instead of an error.
std::optional<std::string> file_key(const json::Value& v) {
  const json::Value* k = v.is_object() ? v.find("api_key") : nullptr;
  if (!k || !k->is_string()) return std::nullopt;
  std::string key = text::trim(k->as_string());
  if (key.empty()) return std::nullopt;
  return key;
}

// A missing file and one that does not parse look the same to the caller, which then moves on to
// its next source.
std::optional<json::Value> read_json(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::filesystem::path resource_default() {
  const auto exe = proc::self_exe().parent_path();
  // The first match wins: the program's folder, its parent, then a "Resources" folder beside the
  // program's folder, then one inside it.
  for (const auto& dir : {exe, exe.parent_path(), exe.parent_path() / "Resources", exe / "Resources"}) {
    auto p = dir / "burstcell-endpoints.default.json";
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  // Nothing was found, but a path is still returned; reading it fails and resolve_config() passes
  // over this layer.
  return exe / "Resources" / "burstcell-endpoints.default.json";
}

std::string strip_all(std::string s, std::string_view suffix) {
  while (s.size() >= suffix.size() && s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

// The bases of the signed configuration (two, tried in order) and the key it is signed with.
std::vector<std::string> config_bases() {
  return {setting("QUORVANE_BURSTCELL_CONFIG_BASE_1", "https://config.quorvane.app/app"),
          setting("QUORVANE_BURSTCELL_CONFIG_BASE_2", "https://quorvane.app/app")};
}

std::expected<void, std::string> verify_config(std::string_view config, std::string_view signature_body) {
  const std::string key_text = text::trim(setting("QUORVANE_BURSTCELL_CONFIG_PUBKEY", ""));
  // Without a configured key the check fails, so no remote configuration is accepted unverified.
  if (key_text.empty()) return std::unexpected(std::string("pubkey: not configured"));
  auto key = shell::minisign::parse_public_key_base64(key_text);
  if (!key) return std::unexpected("pubkey parse: " + key.error());
  // The body is a whole signature file wrapped in base64, so it is decoded first and parsed
  // second.
  auto sig_file = shell::minisign::base64_decode(text::trim(text::lossy_utf8(signature_body)));
  if (!sig_file) return std::unexpected("signature base64: " + sig_file.error());
  auto sig = shell::minisign::parse_signature(text::lossy_utf8(*sig_file));
  if (!sig) return std::unexpected("signature decode: " + sig.error());
  if (!sig->prehashed) return std::unexpected(std::string("signature invalid: legacy signatures are not accepted"));
  // The signature covers the bytes exactly as they were fetched, so the text must not be trimmed
  // or rewritten before this call.
  if (auto ok = shell::minisign::verify(*key, *sig, config); !ok) return std::unexpected("signature invalid: " + ok.error());
  return {};
}

}  // namespace

// An environment setting, or `fallback` when it is unset or empty.
std::string setting(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

std::filesystem::path user_file() { return storage::user_config::config_dir() / "burstcell-endpoints.json"; }
std::filesystem::path remote_cache_file() { return storage::user_config::config_dir() / "burstcell-endpoints.remote.json"; }

// The region comes from "default_region", or is "us" when that is missing or not a string. Its
// entry may be an object with a "url" or the URL itself as a string.
std::optional<std::string> endpoint_url(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  std::string region = "us";
  if (auto* r = v.find("default_region"); r && r->is_string()) region = r->as_string();
  const json::Value* endpoints = v.find("endpoints");
  if (!endpoints || !endpoints->is_object()) return std::nullopt;
  const json::Value* entry = endpoints->find(region);
  if (!entry) return std::nullopt;
  std::string url;
  if (entry->is_object() && entry->find("url") && entry->find("url")->is_string()) url = entry->find("url")->as_string();
  else if (entry->is_string()) url = entry->as_string();
  else return std::nullopt;
  url = strip_all(strip_all(strip_all(url, "/openai/v1"), "/openai"), "/");
  if (url.empty()) return std::nullopt;
  return url;
}

std::optional<BurstcellEndpoint> load_config_file(const std::filesystem::path& path, bool keychain) {
  auto v = read_json(path);
  if (!v) return std::nullopt;
  auto url = endpoint_url(*v);
  if (!url) return std::nullopt;
  std::optional<std::string> key = keychain ? file_key(*v) : std::nullopt;
  // A key written in the file wins over the keychain.
  if (!key && keychain) key = keychain_key();
  if (!key) return std::nullopt;
  return BurstcellEndpoint{*url, *key};
}

// A layer that lacks a URL or a key is skipped, so an error means that none of the three gave
// both.
std::expected<BurstcellEndpoint, std::string> resolve_config() {
  if (auto user = load_config_file(user_file(), true)) return *user;
  // The other layers give the URL only; the key is the user's own (their file or the keychain).
  for (const auto& layer : {remote_cache_file(), resource_default()}) {
    auto v = read_json(layer);
    if (!v) continue;
    auto url = endpoint_url(*v);
    if (!url) continue;
    std::optional<std::string> key;
    // The user's file may hold a key without a usable URL; that key is then paired with this
    // layer's URL.
    if (auto u = read_json(user_file())) key = file_key(*u);
    if (!key) key = keychain_key();
    if (!key) continue;
    return BurstcellEndpoint{*url, *key};
  }
  return std::unexpected(std::string("no Burstcell config resolved (user / remote-cache / bundled default all absent or incomplete)"));
}

// A transfer that takes over 20 seconds, or 8 to connect, fails instead of holding up its caller.
std::expected<std::string, std::string> fetch_url(const std::string& url, const std::atomic<bool>* cancel) {
  net::HttpRequest req;
  req.url = url;
  req.cancel = cancel;
  req.connect_timeout = std::chrono::seconds(8);
  req.max_time = std::chrono::seconds(20);
  req.max_bytes = 1 << 20;  // a configuration is small; anything larger is not one
  auto r = net::http(req);
  if (!r.outcome.ok()) return std::unexpected("curl " + url + ": exit " + std::to_string(r.outcome.curl_code));
  return r.body;
}

// True means a new cache was installed and false that neither base gave a usable configuration.
// The only error is a failed write of the cache.
std::expected<bool, std::string> refresh_burstcell_remote_config(const std::atomic<bool>* cancel) {
  for (const auto& base : config_bases()) {
    const std::string config_url = base + "/burstcell-config.json";
    auto config = fetch_url(config_url, cancel);
    if (!config || config->empty()) continue;
    // The signature sits beside the configuration under the same name plus ".sig", and both must
    // come from the same base.
    auto sig = fetch_url(config_url + ".sig", cancel);
    if (!sig || sig->empty()) continue;
    if (auto ok = verify_config(*config, *sig); !ok) {
      logging::warn(kBurstcellConfigTarget, "REQ-475: remote Burstcell config signature invalid — ignoring (fail-safe)",
                    {{"url", config_url}, {"error", ok.error()}});
      continue;
    }
    auto v = json::parse(*config);
    if (!v) continue;
    // Checked before the write, so a signed configuration without a usable URL cannot replace a
    // good cache.
    if (!endpoint_url(*v)) {
      logging::warn(kBurstcellConfigTarget, "REQ-475: remote Burstcell config verified but has no usable url — ignoring");
      continue;
    }
    // The atomic write: a reader sees the old cache or the new one, never part of one.
    if (auto w = fs::atomic_write(remote_cache_file(), *config); !w) return std::unexpected("install remote cache: " + w.error());
    logging::info(kBurstcellConfigTarget, "REQ-475: remote Burstcell config verified + cached", {{"url", config_url}});
    return true;
  }
  return false;
}

bool refresh_remote_config_command() {
  // A failed write and a refresh that found nothing both come back as false.
  auto r = refresh_burstcell_remote_config();
  return r && *r;
}

void spawn_launch_refresh() {
  // Owned with the other remote GPU side jobs, so the process's end waits for it or cancels it.
  auto started = runtime::background_threads().start([](const std::atomic<bool>& cancel) {
    // The thread's own flag is passed down to the transfers, so a shutdown can also interrupt a
    // running download.
    auto r = refresh_burstcell_remote_config(&cancel);
    if (cancel) return;  // cut short as the process ends: no outcome to tell
    if (!r)
      logging::warn(kBurstcellConfigTarget, "REQ-475: remote Burstcell config refresh failed (fail-safe to bundled)", {{"error", r.error()}});
    else if (*r)
      logging::info(kBurstcellConfigTarget, "REQ-475: remote Burstcell config updated at launch");
    else
      logging::info(kBurstcellConfigTarget, "REQ-475: no remote Burstcell config — using bundled default");
  });
  if (!started)
    logging::warn(kBurstcellConfigTarget, "REQ-475: remote Burstcell config refresh failed (fail-safe to bundled)",
                  {{"error", started.error()}});
}

}  // namespace commands::burstcell
