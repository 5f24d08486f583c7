// File listings of a model repository, as the public model hub (a list of HfEntry) and ModelScope
// (one MsListResponse, capitalised keys) answer. Read only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace commands::coreml_provision {

struct HfLfs {
  std::uint64_t size = 0;
  std::string oid;  // the large file's SHA-256 when the hub gives it
};

struct HfEntry {
  std::string type;  // provisioning keeps "file"
  std::string path;
  std::uint64_t size = 0;
  std::optional<HfLfs> lfs;
};

struct MsFileEntry {
  std::string Type;  // provisioning keeps "blob"
  std::string Path;
  std::uint64_t Size = 0;
};

struct MsListData {
  std::vector<MsFileEntry> Files;
};

struct MsListResponse {
  std::optional<MsListData> Data;
};

// The whole answer body; only white space may surround the one JSON value.
std::expected<std::vector<HfEntry>, json::Error> read_hf_listing(std::string_view body);
std::expected<MsListResponse, json::Error> read_ms_listing(std::string_view body);

// The size provisioning takes for a hub item: the large file's size when given and not 0.
std::uint64_t effective_size(const HfEntry& entry);

// Where a listed item goes under the local model folder. The listing's path comes from a remote
// service, so it must be a relative path of plain names (no "..", no absolute path).
std::expected<std::filesystem::path, std::string> local_path(const std::filesystem::path& model_dir,
                                                             std::string_view item_path);

}  // namespace commands::coreml_provision

template <>
struct json::Record<commands::coreml_provision::HfLfs> {
  using T = commands::coreml_provision::HfLfs;
  static constexpr std::string_view name = "HfLfs";
  static constexpr auto fields = std::tuple{json::required("size", &T::size), json::defaulted("oid", &T::oid)};
};
template <>
struct json::Record<commands::coreml_provision::HfEntry> {
  using T = commands::coreml_provision::HfEntry;
  static constexpr std::string_view name = "HfEntry";
  static constexpr auto fields = std::tuple{
      json::required("type", &T::type),
      json::required("path", &T::path),
      json::defaulted("size", &T::size),
      json::defaulted("lfs", &T::lfs),  // absent or null: none, also at the end of the array form
  };
};
template <>
struct json::Record<commands::coreml_provision::MsFileEntry> {
  using T = commands::coreml_provision::MsFileEntry;
  static constexpr std::string_view name = "MsFileEntry";
  static constexpr auto fields = std::tuple{
      json::required("Type", &T::Type),
      json::required("Path", &T::Path),
      json::required("Size", &T::Size),
  };
};
template <>
struct json::Record<commands::coreml_provision::MsListData> {
  using T = commands::coreml_provision::MsListData;
  static constexpr std::string_view name = "MsListData";
  static constexpr auto fields = std::tuple{json::required("Files", &T::Files)};
};
template <>
struct json::Record<commands::coreml_provision::MsListResponse> {
  using T = commands::coreml_provision::MsListResponse;
  static constexpr std::string_view name = "MsListResponse";
  static constexpr auto fields = std::tuple{json::optional("Data", &T::Data)};
};
