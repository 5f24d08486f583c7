// The person-book slug of a display name, shared by the app and the processing stand-in.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Trimmed and lower-cased; ASCII letters and digits kept, a blank, ' - . _ each a "-" (no leading
// one, no runs, none at the end), other ASCII dropped, any other character its code point in
// lower-case hex ("é" -> "e9"); "person" when nothing is left.
std::string person_slug(std::string_view name);

}  // namespace text
