// A file name made of an outside id (a contact's address-book id), the same in every process
// that names or finds such a file.
#pragma once

#include <string>
#include <string_view>

namespace fs {

// Every byte but letters, digits, "-", "_" and "." becomes "_", and no leading dot: never a
// path, never hidden; an empty id is "_".
inline std::string id_file_stem(std::string_view id) {
  std::string out;
  for (char c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    out += keep ? c : '_';
  }
  while (out.starts_with('.')) out[0] = '_';
  return out.empty() ? "_" : out;
}

}  // namespace fs
