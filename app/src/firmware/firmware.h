// The shipped firmware index (resources/firmware/index.json): per recorder model the image that
// ships with this release and further versions, each with its file name, length and digest.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "k7/device.h"
#include "shell/app.h"

namespace firmware {

struct VersionEntry {
  std::string version;
  std::string ota_bin;  // the image's file name in the firmware folder
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const VersionEntry&, const VersionEntry&) = default;
};

struct FirmwareEntry {
  std::string codename;
  std::string version;
  std::string min_ota_fw;
  std::string ota_bin;
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<VersionEntry> versions;
  friend bool operator==(const FirmwareEntry&, const FirmwareEntry&) = default;
};

struct FirmwareIndex {
  std::uint32_t schema = 0;
  std::map<std::string, FirmwareEntry> models;  // "K7", "R5", "R5V"
  friend bool operator==(const FirmwareIndex&, const FirmwareIndex&) = default;
};

// The whole text of index.json; only white space may surround the one JSON value.
inline std::expected<FirmwareIndex, json::Error> read_index(std::string_view text) {
  return json::from_text<FirmwareIndex>(text);
}
inline std::expected<std::vector<VersionEntry>, json::Error> read_versions(std::string_view text) {
  return json::from_text<std::vector<VersionEntry>>(text);
}

// The image's file in `dir`. `ota_bin` names one file, so it must be a plain name: an index (or
// a downloaded copy of one) cannot point outside the firmware folder.
std::expected<std::filesystem::path, std::string> image_path(const std::filesystem::path& dir,
                                                             const VersionEntry& image);

// An image is the one the index names when its length equals `size` and its digest equals
// `sha256` with letters compared without regard to case.
bool image_matches(const VersionEntry& image, std::uint64_t size, std::string_view sha256_hex);

// ---- where firmware comes from ----

// Where this app's firmware lives. The app registers none and gets the defaults: the bundle's
// Resources/firmware, the app support folder's "firmware" cache, and the download base URL of the
// setting QUORVANE_FIRMWARE_BASE_URL (no value ships: with none set nothing is downloaded).
struct Settings {
  std::optional<std::filesystem::path> resource_dir;  // the app's resource folder
  std::optional<std::filesystem::path> cache_dir;     // default <app support>/firmware
  std::optional<std::string> base_url;                // "https://…/firmware", no trailing slash
};

// The firmware resource folder: "firmware" in the resource folder, when it holds index.json.
std::optional<std::filesystem::path> firmware_root(const shell::AppHandle& app);
std::expected<FirmwareIndex, std::string> load_index(const shell::AppHandle& app);
// The entry of the model's codename ("K7", "R5", "R5V"); none for other models.
std::optional<std::string_view> codename(k7::device::TovrinModel model);
std::optional<FirmwareEntry> bundled_for_model(const FirmwareIndex& index, k7::device::TovrinModel model);
std::filesystem::path firmware_cache_dir(const shell::AppHandle& app);
std::filesystem::path firmware_cache_path(const shell::AppHandle& app, std::string_view ota_bin);
// The verified image: from the cache, else the resources, else downloaded into the cache.
std::expected<std::vector<std::uint8_t>, std::string> load_image_at(const shell::AppHandle& app, std::string_view ota_bin,
                                                                    std::uint64_t size, std::string_view sha256);
// Major.minor.patch compared as numbers; a part that is no number counts as 0.
bool is_newer(std::string_view candidate, std::string_view reference);
// The SHA-256 of the bytes, 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace firmware

template <>
struct json::Record<firmware::VersionEntry> {
  using T = firmware::VersionEntry;
  static constexpr std::string_view name = "VersionEntry";
  static constexpr auto fields = std::tuple{
      json::required("version", &T::version),
      json::required("ota_bin", &T::ota_bin),
      json::required("size", &T::size),
      json::required("sha256", &T::sha256),
  };
};
template <>
struct json::Record<firmware::FirmwareEntry> {
  using T = firmware::FirmwareEntry;
  static constexpr std::string_view name = "FirmwareEntry";
  static constexpr auto fields = std::tuple{
      json::required("codename", &T::codename),
      json::required("version", &T::version),
      json::defaulted("min_ota_fw", &T::min_ota_fw),
      json::required("ota_bin", &T::ota_bin),
      json::required("size", &T::size),
      json::required("sha256", &T::sha256),
      json::defaulted("versions", &T::versions),
  };
};
template <>
struct json::Record<firmware::FirmwareIndex> {
  using T = firmware::FirmwareIndex;
  static constexpr std::string_view name = "FirmwareIndex";
  static constexpr auto fields = std::tuple{
      json::defaulted("schema", &T::schema),
      json::required("models", &T::models),
  };
};
