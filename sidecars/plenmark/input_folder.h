// The folder the page may read: the one that holds the input file, and everything below it.
//
// The page is served through a URI scheme of our own rather than file URLs, so every load the page
// makes passes through `resolve`, which refuses anything that ends up outside the folder (through
// "..", an encoded slash or a symbolic link) before a byte is read.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace plenmark {

inline constexpr std::string_view kInputScheme = "plenmark-input";

enum class ResolveError { NotFound, OutsideFolder, BadPath };

class InputFolder {
 public:
  // `inputPath` as given on the command line; a relative path is taken against the working folder.
  explicit InputFolder(const std::filesystem::path& inputPath);

  // The URI the page is loaded from.
  std::string document_uri() const;

  // Maps the (still percent-encoded) path of a request to the file to serve.
  std::expected<std::filesystem::path, ResolveError> resolve(std::string_view uriPath) const;

 private:
  std::filesystem::path document_;  // absolute input path, not resolved
  std::string documentName_;        // its last component
  std::filesystem::path folder_;    // canonical folder that holds it
};

std::string_view resolve_error_text(ResolveError e);

}  // namespace plenmark
