// The shipped speaker-model index (resources/models/speaker-models.index.json): each model folder
// with its member files, sizes and digests. Read only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace commands::speaker_provision {

struct SpeakerFile {
  std::string path;  // relative to the models folder
  std::uint64_t size = 0;
  std::string sha256;
};

struct SpeakerIndex {
  std::map<std::string, std::vector<SpeakerFile>> dirs;  // folder name -> files
};

// The whole text of the index; only white space may surround the one JSON value. The folders
// stand under `dirs`, or under `files` in an index that has no `dirs` (both forms are shipped by
// the maker's tools); `dirs` wins when both are given.
std::expected<SpeakerIndex, json::Error> read_index(std::string_view text);

// Where a listed file lives under the models folder; the path must be relative, each component
// a plain name.
std::expected<std::filesystem::path, std::string> local_path(const std::filesystem::path& models_dir,
                                                             const SpeakerFile& file);

// A local file counts as present when its size agrees and its digest agrees in either case.
bool file_matches(const SpeakerFile& file, std::uint64_t size, std::string_view sha256_hex);

}  // namespace commands::speaker_provision

template <>
struct json::Record<commands::speaker_provision::SpeakerFile> {
  using T = commands::speaker_provision::SpeakerFile;
  static constexpr std::string_view name = "SpeakerFile";
  static constexpr auto fields = std::tuple{
      json::required("path", &T::path),
      json::required("size", &T::size),
      json::required("sha256", &T::sha256),
  };
};
template <>
struct json::Record<commands::speaker_provision::SpeakerIndex> {
  using T = commands::speaker_provision::SpeakerIndex;
  static constexpr std::string_view name = "SpeakerIndex";
  static constexpr auto fields = std::tuple{json::required("dirs", &T::dirs)};
};
namespace commands::speaker_provision {
// The same index with its folders under `files`.
struct SpeakerIndexByFiles {
  std::map<std::string, std::vector<SpeakerFile>> files;
};
}  // namespace commands::speaker_provision
template <>
struct json::Record<commands::speaker_provision::SpeakerIndexByFiles> {
  using T = commands::speaker_provision::SpeakerIndexByFiles;
  static constexpr std::string_view name = "SpeakerIndex";
  static constexpr auto fields = std::tuple{json::required("files", &T::files)};
};
