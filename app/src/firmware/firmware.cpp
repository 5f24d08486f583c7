#include "firmware/firmware.h"

#include <fmt/format.h>

#include "fs/digest.h"
#include "fs/fs.h"
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "net/proxy.h"
#include "log/log.h"
#include "memory/storage.h"
#include "net/net.h"
#include "proc/proc.h"
#include "storage/meetings.h"
#include "text/hex.h"

namespace firmware {

std::expected<std::filesystem::path, std::string> image_path(const std::filesystem::path& dir,
                                                             const VersionEntry& image) {
  if (auto ok = fs::check_component(image.ota_bin); !ok)
    return std::unexpected(fmt::format("refusing firmware image name: {}", ok.error()));
  return dir / image.ota_bin;
}

bool image_matches(const VersionEntry& image, std::uint64_t size, std::string_view sha256_hex) {
  return size == image.size && fs::hex_digest_equal(image.sha256, sha256_hex);
}

}  // namespace firmware

// ---- where firmware comes from ----

namespace firmware {

namespace {

constexpr std::string_view kFirmwareTarget = "quorvane::firmware";
// An index is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxIndexBytes = 4u << 20;

Settings settings_of(const shell::AppHandle& app) {
  Settings s;
  if (auto registered = app.state<Settings>()) s = *registered;
  if (!s.resource_dir) {
    // The bundle's layout: Contents/MacOS/<exe> beside Contents/Resources.
    s.resource_dir = storage::meetings::app_resource_dir();
  }
  if (!s.base_url) {
    if (const char* v = std::getenv("QUORVANE_FIRMWARE_BASE_URL"); v && *v) s.base_url = std::string(v);
  }
  return s;
}

std::optional<std::string> check_image(std::string_view name, std::span<const std::uint8_t> bytes, std::uint64_t size,
                                       std::string_view sha256) {
  if (bytes.size() != size)
    return fmt::format("firmware image size mismatch for {}: file is {} bytes, manifest says {}", name, bytes.size(), size);
  const std::string got = sha256_hex(bytes);
  if (!fs::hex_digest_equal(sha256, got))
    return fmt::format("firmware image sha256 mismatch for {}: got {}, manifest says {}", name, got, sha256);
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& p) {
  auto text = fs::read_file(p);
  if (!text) return std::unexpected(text.error());
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

// One version part: an unsigned decimal with an optional "+"; anything else is 0.
std::uint64_t version_part(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::array<std::uint64_t, 3> triple(std::string_view v) {
  std::array<std::uint64_t, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = v.find('.');
    out[i] = version_part(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

std::filesystem::path partial_path(const std::filesystem::path& image) {
  std::filesystem::path p = image;
  if (p.has_extension()) p.replace_extension("part");
  else p += ".part";
  return p;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return util::hex_encode(std::span<const std::uint8_t>(digest, len));
}

std::optional<std::filesystem::path> firmware_root(const shell::AppHandle& app) {
  const Settings s = settings_of(app);
  if (!s.resource_dir) return std::nullopt;
  const auto dir = *s.resource_dir / "firmware";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / "index.json", ec)) return std::nullopt;
  return dir;
}

std::expected<FirmwareIndex, std::string> load_index(const shell::AppHandle& app) {
  auto root = firmware_root(app);
  if (!root) return std::unexpected(std::string("firmware index.json not found in bundle resources"));
  auto text = fs::read_file_bounded(*root / "index.json", kMaxIndexBytes);
  if (!text) return std::unexpected(fmt::format("read firmware index.json: {}", text.error()));
  auto index = read_index(*text);
  if (!index) return std::unexpected(fmt::format("parse firmware index.json: {}", index.error().text()));
  return std::move(*index);
}

std::optional<std::string_view> codename(k7::device::TovrinModel model) {
  switch (model) {
    case k7::device::TovrinModel::K7: return "K7";
    case k7::device::TovrinModel::R5: return "R5";
    case k7::device::TovrinModel::R5V: return "R5V";
    default: return std::nullopt;
  }
}

std::optional<FirmwareEntry> bundled_for_model(const FirmwareIndex& index, k7::device::TovrinModel model) {
  auto name = codename(model);
  if (!name) return std::nullopt;
  auto it = index.models.find(std::string(*name));
  if (it == index.models.end()) return std::nullopt;
  return it->second;
}

std::filesystem::path firmware_cache_dir(const shell::AppHandle& app) {
  const Settings s = settings_of(app);
  return s.cache_dir ? *s.cache_dir : memory::storage::app_support_dir() / "firmware";
}

std::filesystem::path firmware_cache_path(const shell::AppHandle& app, std::string_view ota_bin) {
  return firmware_cache_dir(app) / std::string(ota_bin);
}

bool is_newer(std::string_view candidate, std::string_view reference) { return triple(candidate) > triple(reference); }

std::expected<std::vector<std::uint8_t>, std::string> load_image_at(const shell::AppHandle& app, std::string_view ota_bin,
                                                                    std::uint64_t size, std::string_view sha256) {
  // The index names the file; it must stay one plain name inside the firmware folders.
  if (auto ok = fs::check_component(ota_bin); !ok)
    return std::unexpected(fmt::format("refusing firmware image name: {}", ok.error()));
  const std::string name(ota_bin);
  const std::filesystem::path cached = firmware_cache_path(app, name);

  // 1. Cache.
  if (auto bytes = read_bytes(cached)) {
    auto bad = check_image(name, *bytes, size, sha256);
    if (!bad) return std::move(*bytes);
    logging::warn(kFirmwareTarget, "cached firmware image failed verification — refetching", {{"image", name}, {"error", *bad}});
    std::error_code ec;
    std::filesystem::remove(cached, ec);
  }
  // 2. Resources: a bad shipped image is final.
  if (auto root = firmware_root(app)) {
    if (auto bytes = read_bytes(*root / name)) {
      if (auto bad = check_image(name, *bytes, size, sha256)) return std::unexpected(*bad);
      return std::move(*bytes);
    }
  }
  // 3. Download.
  std::error_code ec;
  std::filesystem::create_directories(cached.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create firmware cache dir: {}", ec.message()));
  std::string last = "no firmware source configured";
  const std::filesystem::path part = partial_path(cached);
  const Settings s = settings_of(app);
  std::vector<std::string> sources;
  if (s.base_url) sources.push_back(*s.base_url + "/" + name);
  auto install = [&](std::vector<std::uint8_t> bytes, const std::string& url) -> std::expected<std::vector<std::uint8_t>, std::string> {
    std::error_code rename_ec;
    std::filesystem::rename(part, cached, rename_ec);
    if (rename_ec) return std::unexpected(fmt::format("install firmware image into cache: {}", rename_ec.message()));
    logging::info(kFirmwareTarget, "firmware image fetched + verified", {{"image", name}, {"source", url}});
    return bytes;
  };
  for (const auto& url : sources) {
    // A partial file that already holds the whole length would make a resumed request ask for
    // nothing (and fail for ever): check it as it is, and start over when it is wrong.
    if (auto have = std::filesystem::file_size(part, ec); !ec && have >= size) {
      if (auto bytes = read_bytes(part); bytes && !check_image(name, *bytes, size, sha256)) return install(std::move(*bytes), url);
      std::filesystem::remove(part, ec);
    }
    net::HttpRequest req;
    req.url = url;
    req.proxy = net::proxy::proxy_from_args(net::proxy::download_proxy_args(url));
    req.fail = true;
    req.follow = true;
    req.retries = 2;
    req.retry_delay = std::chrono::seconds(1);
    req.resume = true;
    req.speed_limit = 102400;
    req.speed_time = std::chrono::seconds(30);
    req.output = part;
    req.max_bytes = size;  // more than the index says is not this image
    auto got = net::http(req);
    if (!got.outcome.ok()) {
      last = fmt::format("download {}: curl exited {} — {}", url, got.outcome.curl_code, got.outcome.message);
      continue;
    }
    auto bytes = read_bytes(part);
    if (!bytes) {
      last = fmt::format("read downloaded firmware {}: {}", part.string(), bytes.error());
      continue;
    }
    if (auto bad = check_image(name, *bytes, size, sha256)) {
      std::filesystem::remove(part, ec);
      last = *bad;
      continue;
    }
    return install(std::move(*bytes), url);
  }
  return std::unexpected(fmt::format("could not fetch firmware image {}: {}", name, last));
}

}  // namespace firmware
