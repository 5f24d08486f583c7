#include "tvrn_llm/standin_models.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "storage/meetings.h"

namespace standin_models {
namespace {

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// A missing key and a value of another type both give "", so the checks below need only compare
// strings.
std::string text_of(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

std::optional<std::filesystem::path> resources_dir() {
  // An empty variable counts as unset; an empty path would make the lookup relative to the working
  // directory.
  if (const char* v = std::getenv("QUORVANE_RESOURCES_DIR"); v != nullptr && *v != '\0') return std::filesystem::path(v);
  return storage::meetings::app_resource_dir();
}

std::optional<std::filesystem::path> manifest_path(std::string_view family) {
  auto res = resources_dir();
  if (!res) return std::nullopt;
  return *res / "models" / std::string(family) / std::string(kManifestName);
}

std::expected<std::optional<Manifest>, std::string> read_manifest(const std::filesystem::path& path,
                                                                  std::string_view family) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link is not taken for an absent
  // manifest: it fails the regular-file check below.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return std::optional<Manifest>{};
  if (!std::filesystem::is_regular_file(std::filesystem::status(path, ec)))
    return std::unexpected(fmt::format("stand-in manifest {} is not a regular file", path.string()));
  auto bytes = fs::read_file_bounded(path, kMaxManifestBytes);
  if (!bytes) return std::unexpected(fmt::format("stand-in manifest {} unreadable: {}", path.string(), bytes.error()));
  auto v = json::parse(*bytes);
  if (!v || !v->is_object())
    return std::unexpected(fmt::format("stand-in manifest {} damaged: not a JSON object", path.string()));
  const json::Value* flag = v->find("standin");
  // The flag must be the JSON boolean true; 1 or "true" is refused.
  if (text_of(*v, "model") != kModelId || !flag || !flag->is_bool() || !flag->as_bool())
    return std::unexpected(
        fmt::format("stand-in manifest {} damaged: it does not name a stand-in set (\"model\": \"standin\")", path.string()));
  Manifest m;
  m.path = path;
  m.stands_in_for = text_of(*v, "stands_in_for");
  m.served_by = text_of(*v, "served_by");
  // May stay empty, unlike served_by.
  m.answers = text_of(*v, "answers");
  // Catches a manifest copied into another family's folder.
  if (m.stands_in_for != family)
    return std::unexpected(fmt::format("stand-in manifest {} damaged: it stands in for \"{}\", not \"{}\"", path.string(),
                                       m.stands_in_for, family));
  if (m.served_by.empty())
    return std::unexpected(fmt::format("stand-in manifest {} damaged: \"served_by\" missing", path.string()));
  return std::optional<Manifest>(std::move(m));
}

std::expected<std::optional<Manifest>, std::string> find(std::string_view family) {
  auto p = manifest_path(family);
  if (!p) return std::optional<Manifest>{};
  return read_manifest(*p, family);
}

}  // namespace standin_models
