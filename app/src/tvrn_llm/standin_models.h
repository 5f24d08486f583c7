// The model set the build installs with the app's resources where the real models cannot be had:
// each family's folder under <resources>/models holds a manifest that names the set as stand-ins
// ("model": "standin") and says what serves it (the `lumaris` stand-in with its extractive
// answerer for the language model, `mordane embed` for the embeddings). Nothing in it pretends to
// be the real file: the provisioning code recognises the manifest, reports the stand-in by name,
// and prefers a real model whenever one is installed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace standin_models {

inline constexpr std::string_view kModelId = "standin";
inline constexpr std::string_view kManifestName = "standin-manifest.json";
// The families, as the manifest's "stands_in_for" names them and as their folders are named.
inline constexpr std::string_view kLanguageModel = "tvrn4b";
inline constexpr std::string_view kEmbeddingModel = "multilingual-e5-small";

struct Manifest {
  std::filesystem::path path;  // the manifest file itself
  std::string stands_in_for;   // the family
  std::string served_by;       // what answers for it ("lumaris", "mordane embed")
  std::string answers;         // what its answers are, in a few words
};

// The app's resources: QUORVANE_RESOURCES_DIR when set (a test or an unbundled run), else the
// folder "Resources" beside the executable's folder. None when neither can be had.
std::optional<std::filesystem::path> resources_dir();
// <resources>/models/<family>/standin-manifest.json
std::optional<std::filesystem::path> manifest_path(std::string_view family);

// The stand-in set of a family at `path`: none when there is no manifest there; an error naming
// the damage when the file is there but unreadable, not JSON, not a stand-in manifest or for
// another family.
std::expected<std::optional<Manifest>, std::string> read_manifest(const std::filesystem::path& path,
                                                                  std::string_view family);
// read_manifest(manifest_path(family)); none when the resources cannot be found.
std::expected<std::optional<Manifest>, std::string> find(std::string_view family);

}  // namespace standin_models
