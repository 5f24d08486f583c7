// Comparing a recorded hexadecimal digest with one computed here. Listings, manifests and indexes
// may write their digests in either case; a file whose bytes match must count as present, or it
// would be fetched again on every run.
#pragma once

#include <string_view>

namespace fs {

// Equal as hexadecimal digests: same length, letters compared without regard to case.
constexpr bool hex_digest_equal(std::string_view recorded, std::string_view computed) {
  if (recorded.empty() || recorded.size() != computed.size()) return false;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    char a = recorded[i], b = computed[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace fs
