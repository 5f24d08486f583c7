/*
 * Turns a slug into a file under the person folder, resolves links and parses what it finds. The
 * checks run in order: the slug's text, the resolved path, the open, the read and the parse. Null
 * stands for nothing to show, while an error is kept for a path or file that the system would not
 * resolve or read.
 */
#include "commands/ask/get_dossier.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "log/log.h"
#include "memory/storage.h"

namespace commands::get_dossier {

namespace {

constexpr std::string_view kGetDossierTarget = "quorvane::commands::get_dossier";
namespace fsys = std::filesystem;

// Compares whole path components, not text, so /m/person-old/a.json is not inside /m/person: the
// third component differs. Equal paths count as inside.
bool inside(const fsys::path& file, const fsys::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty() && std::next(d) == folder.end()) break;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

}  // namespace

std::expected<std::optional<::memory::dossier::Dossier>, std::string> get_dossier(const std::string& slug) {
  if (slug.empty() || slug.find('/') != std::string::npos || slug.find('\\') != std::string::npos ||
      slug.find("..") != std::string::npos || slug.find('\0') != std::string::npos)
    return std::nullopt;
  const fsys::path folder = ::memory::storage::brain_cortex_root() / "person";
  const fsys::path path = folder / (slug + ".dossier.json");
  std::error_code ec;
  const fsys::path canonical = fsys::canonical(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(fmt::format("get_dossier: canonicalize {}: {}", path.string(), ec.message()));
  }
  // Both sides are compared in resolved form, since a store reached through a link would otherwise
  // reject its own files.
  fsys::path canonical_folder = fsys::canonical(folder, ec);
  if (ec) canonical_folder = folder;
  if (!inside(canonical, canonical_folder)) {
    logging::warn(kGetDossierTarget, "get_dossier: path escapes cortex/person/ — rejected", {{"slug", slug}, {"path", canonical.string()}});
    return std::nullopt;
  }
  std::ifstream in(canonical, std::ios::binary);
  if (!in) {
    // The file can vanish between canonical() and the open, which still counts as having no
    // dossier. errno is copied before a later call can change it.
    const int e = errno;
    if (e == ENOENT) return std::nullopt;
    return std::unexpected(fmt::format("get_dossier: read {}: {}", canonical.string(), std::error_code(e, std::generic_category()).message()));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad())
    return std::unexpected(fmt::format("get_dossier: read {}: {}", canonical.string(), "I/O error"));
  auto d = ::memory::dossier::read_dossier(bytes);
  if (!d) {
    logging::warn(kGetDossierTarget, "get_dossier: parse failed — returning None (Pending placeholders render)",
                  {{"slug", slug}, {"error", d.error().text()}});
    return std::nullopt;
  }
  return std::optional<::memory::dossier::Dossier>(std::move(*d));
}

}  // namespace commands::get_dossier
