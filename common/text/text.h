// Small text helpers shared by the app and the sidecars.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Removes white space as Unicode defines it (not only ASCII) from both ends.
std::string trim(std::string_view s);
// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view s);

}  // namespace text
