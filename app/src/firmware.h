// The shipped firmware index (resources/firmware/index.json): per recorder model the image that
// ships with this release and further versions, each with its file name, length and digest.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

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
std::expected<FirmwareIndex, json::Error> read_index(std::string_view text);
std::expected<std::vector<VersionEntry>, json::Error> read_versions(std::string_view text);

// The image's file in `dir`. `ota_bin` names one file, so it must be a plain name: an index (or
// a downloaded copy of one) cannot point outside the firmware folder.
std::expected<std::filesystem::path, std::string> image_path(const std::filesystem::path& dir,
                                                             const VersionEntry& image);

// An image is the one the index names when its length equals `size` and its digest equals
// `sha256` with letters compared without regard to case.
bool image_matches(const VersionEntry& image, std::uint64_t size, std::string_view sha256_hex);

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
