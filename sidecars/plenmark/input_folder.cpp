#include "input_folder.h"

#include <glib.h>

#include <algorithm>
#include <fmt/format.h>
#include <memory>
#include <system_error>

namespace plenmark {
namespace fs = std::filesystem;

namespace {

struct GFreeDeleter {
  void operator()(char* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

bool is_inside(const fs::path& folder, const fs::path& p) {
  auto [f, q] = std::ranges::mismatch(folder, p);
  return f == folder.end() && q != p.end();
}

}  // namespace

InputFolder::InputFolder(const fs::path& inputPath) {
  std::error_code ec;
  fs::path absolute = fs::absolute(inputPath, ec);
  if (ec) absolute = inputPath;
  // A trailing slash (a folder named as input) leaves an empty last component; drop it so the
  // document is the folder itself and its parent is the readable location.
  if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path())
    absolute = absolute.parent_path();
  document_ = absolute;
  documentName_ = absolute.filename().string();
  fs::path folder = absolute.parent_path();
  fs::path canonical = fs::weakly_canonical(folder, ec);
  folder_ = ec ? folder.lexically_normal() : canonical;
}

std::string InputFolder::document_uri() const {
  GString_ escaped(g_uri_escape_string(documentName_.c_str(), nullptr, FALSE));
  return fmt::format("{}://input/{}", kInputScheme, escaped.get());
}

std::expected<fs::path, ResolveError> InputFolder::resolve(std::string_view uriPath) const {
  // An escaped NUL makes g_uri_unescape_segment fail; a literal one cannot name a file either.
  if (uriPath.find('\0') != std::string_view::npos) return std::unexpected(ResolveError::BadPath);
  std::string raw(uriPath);
  GString_ decoded(g_uri_unescape_segment(raw.data(), raw.data() + raw.size(), nullptr));
  if (!decoded) return std::unexpected(ResolveError::BadPath);
  std::string_view rel(decoded.get());
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return std::unexpected(ResolveError::NotFound);

  // The document itself is served as named, even when it is a link to a file elsewhere: the user
  // chose it. Everything else must really live inside the folder.
  if (rel == documentName_) return document_;

  fs::path wanted = folder_ / fs::path(rel);
  if (!is_inside(folder_, wanted.lexically_normal())) return std::unexpected(ResolveError::OutsideFolder);
  std::error_code ec;
  fs::path real = fs::canonical(wanted, ec);
  if (ec) return std::unexpected(ResolveError::NotFound);
  if (!is_inside(folder_, real)) return std::unexpected(ResolveError::OutsideFolder);
  return real;
}

std::string_view resolve_error_text(ResolveError e) {
  switch (e) {
    case ResolveError::NotFound: return "file not found";
    case ResolveError::OutsideFolder: return "access outside the input folder is not allowed";
    case ResolveError::BadPath: return "malformed path";
  }
  return "malformed path";
}

}  // namespace plenmark
