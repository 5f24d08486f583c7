// The multipart manifest of the on-device language model: the whole file's size and digest and
// its parts in joining order. Read only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace commands::tvrn4b_provision {

struct PartEntry {
  std::string name;  // last segment of the part's address and the local part file's name
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct Manifest {
  std::string model;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::vector<PartEntry> parts;
};

// The whole answer body; only white space may surround the one JSON value.
std::expected<Manifest, json::Error> read_manifest(std::string_view body);

// The local file of a part. The name comes from a remote manifest, so it must be one plain file
// name: no separator, no "..", no NUL.
std::expected<std::filesystem::path, std::string> part_path(const std::filesystem::path& dir, const PartEntry& part);

// A part or the joined file matches when the sizes agree and the digests agree in either case.
bool part_matches(const PartEntry& part, std::uint64_t size, std::string_view sha256_hex);
bool model_matches(const Manifest& manifest, std::string_view sha256_hex);

}  // namespace commands::tvrn4b_provision

template <>
struct json::Record<commands::tvrn4b_provision::PartEntry> {
  using T = commands::tvrn4b_provision::PartEntry;
  static constexpr std::string_view name = "PartEntry";
  static constexpr auto fields = std::tuple{
      json::required("name", &T::name),
      json::required("bytes", &T::bytes),
      json::required("sha256", &T::sha256),
  };
};
template <>
struct json::Record<commands::tvrn4b_provision::Manifest> {
  using T = commands::tvrn4b_provision::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      json::required("model", &T::model),
      json::required("bytes", &T::bytes),
      json::required("sha256", &T::sha256),
      json::required("parts", &T::parts),
  };
};
