/*
 * Finds and fetches application updates. check walks the endpoints in order, and the first
 * manifest that can be read settles the answer, by its platform entry and by comparing its version
 * with the running one. download takes the resulting Update, fetches the artefact into memory,
 * verifies it and then writes it to the cache folder. Both go through fetch, which applies the URL
 * rule, the time limits and the size cap. Nothing is kept between calls, so the caller carries the
 * Update from check to download and the Downloaded on to install_unsupported.
 */
#include "shell/updater.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/record.h"
#include "log/log.h"
#include "net/net.h"
#include "shell/minisign.h"

namespace shell::updater {

namespace {

constexpr std::string_view kUpdaterTarget = "quorvane::shell::updater";

struct PlatformEntry {
  std::string signature;
  std::string url;
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;
};

}  // namespace
}  // namespace shell::updater

// The specialisation must stand outside shell::updater and before check reads a Manifest. A
// missing signature reads as empty instead of making the manifest unreadable, so check can still
// offer the version and download refuses it with its own message.
template <>
struct json::Record<shell::updater::PlatformEntry> {
  using T = shell::updater::PlatformEntry;
  static constexpr std::string_view name = "PlatformEntry";
  static constexpr auto fields = std::tuple{
      defaulted("signature", &T::signature),
      required("url", &T::url),
  };
};

template <>
struct json::Record<shell::updater::Manifest> {
  using T = shell::updater::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      optional("notes", &T::notes),
      optional("pub_date", &T::pub_date),
      required("platforms", &T::platforms),
  };
};

namespace shell::updater {

namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kManifestTimeoutMs = 30'000;
// A download may take long on a slow line, but not stall: below 1 KiB/s for 60 s it ends.
constexpr long kArtifactTimeoutMs = 30L * 60 * 1000;
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 60;

// check uses unreachable to tell an endpoint that merely did not deliver, which it passes over,
// from a fault it must report. download uses the text alone.
struct FetchError {
  std::string text;
  bool unreachable = false;  // no answer at all, or not a 200
};

std::expected<std::string, FetchError> fetch(const std::string& url, std::size_t cap, bool artifact) {
  if (auto ok = check_url(url); !ok) return std::unexpected(FetchError{ok.error()});
  net::HttpRequest req;
  req.url = url;
  req.fail = false;  // the status is judged here
  req.follow = true;
  req.connect_timeout = std::chrono::milliseconds(kConnectTimeoutMs);
  req.max_time = std::chrono::milliseconds(artifact ? kArtifactTimeoutMs : kManifestTimeoutMs);
  if (artifact) {
    req.speed_limit = kLowSpeedBytes;
    req.speed_time = std::chrono::seconds(kLowSpeedSeconds);
  }
  req.max_bytes = cap;
  auto r = net::http(req);
  // Tested before the general failure below, because an oversized reply must not count as
  // unreachable: check would then take it for a missing manifest and report no update instead of
  // an error.
  if (r.outcome.curl_code == 63 /* CURLE_FILESIZE_EXCEEDED */ || r.outcome.message.starts_with("reply larger than"))
    return std::unexpected(FetchError{fmt::format("{} is larger than the limit of {} bytes", url, cap)});
  if (!r.outcome.ok()) return std::unexpected(FetchError{fmt::format("{}: {}", url, r.outcome.message), true});
  if (r.outcome.reply_code != 200)
    return std::unexpected(FetchError{fmt::format("{}: HTTP status {}", url, r.outcome.reply_code), true});
  // The body is a member of r, so without the move it would be copied, and an artefact can be
  // large.
  return std::move(r.body);
}


// An empty pre means a release. Build metadata is dropped in parsing and not kept here.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool updater_all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Gives none for empty text, for anything but digits and for a value beyond 64 bits, so
// parse_version refuses such a MAJOR, MINOR or PATCH.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!updater_all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty parts, so "rc..1" gives "rc", "" and "1" and parse_version can refuse the gap. The
// result has at least one part, even for empty text. The views point into s and live no longer
// than its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format("`{}` is not a version (MAJOR.MINOR.PATCH)", text)); };
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  // Cut before the search for a dash, since build metadata may hold one: "1.0.0+a-b" is the
  // release 1.0.0, not a pre-release "b".
  s = s.substr(0, s.find('+'));  // build metadata does not order versions
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    // A dash with nothing after it is refused here; further down an empty pre would pass for a
    // release.
    if (pre.empty()) return bad();
  }
  auto parts = split(s, '.');
  if (parts.size() != 3) return bad();
  Version v;
  auto ma = number(parts[0]), mi = number(parts[1]), pa = number(parts[2]);
  if (!ma || !mi || !pa) return bad();
  v.major = *ma, v.minor = *mi, v.patch = *pa;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (id.empty()) return bad();
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A release is newer than any of its pre-releases.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  // The first differing identifier decides. For rc.2 and rc.10 the first pair is equal, then 2 and
  // 10 compare as numbers and give -1, where text order would put "10" first.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto na = number(a[i]), nb = number(b[i]);
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // With the shared identifiers equal, the longer list is newer: rc.1 comes after rc.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Takes the last path segment without query or fragment, so a path ending in /quorvane.tar.gz?x=1
// gives quorvane.tar.gz. Both the URL and the version come from the manifest, so the name built
// from the version is checked as well before the fixed name takes over.
std::string file_name_for(const Update& update) {
  std::string_view url = update.url;
  url = url.substr(0, url.find_first_of("?#"));
  std::string name(url.substr(url.rfind('/') + 1));
  if (name.empty() || !fs::check_component(name)) name = fmt::format("quorvane-{}.update", update.version);
  if (!fs::check_component(name)) name = "quorvane.update";
  return name;
}

}  // namespace

std::string platform_key() {
#if defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#elif defined(_WIN32)
  constexpr std::string_view os = "windows";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
  constexpr std::string_view arch = "i686";
#elif defined(__arm__)
  constexpr std::string_view arch = "armv7";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return fmt::format("{}-{}", os, arch);
}

std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  if (!va) return std::unexpected(va.error());
  auto vb = parse_version(b);
  if (!vb) return std::unexpected(vb.error());
  // The first unequal number settles the order, and pre-releases count only when all three are
  // equal: 1.0.0-beta.2 is newer than 0.21.1.
  for (auto [x, y] : {std::pair{va->major, vb->major}, {va->minor, vb->minor}, {va->patch, vb->patch}})
    if (x != y) return x < y ? -1 : 1;
  return compare_pre(va->pre, vb->pre);
}

std::expected<void, std::string> check_url(std::string_view url) {
  const std::string text(url);
  auto refused = net::refuse_url(text);
  if (!refused) return {};
  // Text that is no URL keeps its own message; every other refusal is reported as the HTTPS rule.
  if (refused->ends_with("is not a URL")) return std::unexpected(*refused);
  return std::unexpected(fmt::format("refusing {}: updates come over HTTPS only", url));
}

std::expected<std::optional<Update>, std::string> check(const UpdaterOptions& options) {
  const std::string target = options.target.empty() ? platform_key() : options.target;
  std::optional<std::string> fault;  // a manifest that was fetched but could not be used
  for (const auto& endpoint : options.endpoints) {
    auto body = fetch(endpoint, options.max_manifest_bytes, false);
    if (!body) {
      logging::warn(kUpdaterTarget, "updater: manifest not fetched", {{"endpoint", endpoint}, {"error", body.error().text}});
      // A refused URL or an oversized manifest is a fault, a dead endpoint or a status other than
      // 200 is not. The first fault is kept and surfaces only if no later endpoint settles the
      // check.
      if (!body.error().unreachable && !fault) fault = body.error().text;
      continue;
    }
    auto manifest = json::from_text<Manifest>(*body);
    if (!manifest) {
      std::string text = fmt::format("{}: the update manifest cannot be read: {}", endpoint, manifest.error().text());
      logging::warn(kUpdaterTarget, "updater: bad manifest", {{"endpoint", endpoint}, {"error", text}});
      if (!fault) fault = std::move(text);
      continue;
    }
    auto newer = compare_versions(manifest->version, options.current_version);
    // Unlike an unreadable manifest, a version that does not parse ends the check without trying
    // the next endpoint.
    if (!newer) return std::unexpected(fmt::format("{}: {}", endpoint, newer.error()));
    auto entry = manifest->platforms.find(target);
    if (entry == manifest->platforms.end()) {
      logging::info(kUpdaterTarget, "updater: no update for this platform", {{"endpoint", endpoint}, {"target", target}});
      return std::nullopt;
    }
    if (*newer <= 0) {
      logging::info(kUpdaterTarget, "updater: up to date", {{"version", options.current_version}, {"offered", manifest->version}});
      return std::nullopt;
    }
    return Update{manifest->version, manifest->pub_date, manifest->notes, entry->second.url, entry->second.signature};
  }
  if (fault) return std::unexpected(*fault);
  return std::nullopt;
}

std::expected<Downloaded, std::string> download(const UpdaterOptions& options, const Update& update) {
  auto refuse = [&](std::string why) {
    logging::warn(kUpdaterTarget, "updater: update refused", {{"version", update.version}, {"error", why}});
    return std::unexpected(fmt::format("update {} refused: {}", update.version, why));
  };
  // The folder, the key and the signature's form are checked before the fetch, so a hopeless
  // update costs no download.
  if (options.cache_dir.empty()) return refuse("no cache folder to keep it in");
  auto key = minisign::parse_public_key_base64(options.pubkey);
  if (!key) return refuse("no usable public key to check it with: " + key.error());
  // A signature of nothing but white space counts as missing, as does the empty one a manifest
  // without the key leaves.
  if (update.signature.find_first_not_of(" \t\r\n") == std::string::npos)
    return refuse("the update manifest carries no signature for it");
  auto sig = minisign::parse_signature_base64(update.signature);
  if (!sig) return refuse(sig.error());
  auto bytes = fetch(update.url, options.max_artifact_bytes, true);
  if (!bytes) return refuse("download failed: " + bytes.error().text);
  // Verified while still in memory; moving this below the write would leave refused data in the
  // cache folder.
  if (auto ok = minisign::verify(*key, *sig, *bytes); !ok) return refuse(ok.error());

  if (auto made = fs::create_private_dirs(options.cache_dir); !made) return refuse(fmt::format("cannot {}", made.error()));
  const std::filesystem::path dest = options.cache_dir / file_name_for(update);
  if (auto w = fs::atomic_write(dest, *bytes); !w) return refuse(fmt::format("cannot write {}: {}", dest.string(), w.error()));
  logging::info(kUpdaterTarget, "updater: verified update saved",
                {{"version", update.version}, {"path", dest.string()}, {"trusted_comment", sig->trusted_comment}});
  return Downloaded{update.version, dest};
}

std::string install_unsupported(const Downloaded& d) {
  return fmt::format(
      "installing updates is not supported on this build; the verified update {} was saved to {}", d.version,
      d.path.string());
}

}  // namespace shell::updater
