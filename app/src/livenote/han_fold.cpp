/*
 * Maps a character to its simplified form by binary search in a constant table included at compile
 * time; the build fails unless the rows rise strictly by source, the order the search relies on.
 */
#include "livenote/han_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace livenote::han_fold {
namespace {

constexpr Row kTable[] = {
#include "livenote/han_fold_table.inc"
};

constexpr bool sorted_unique() {
  for (std::size_t i = 1; i < std::size(kTable); ++i)
    if (kTable[i - 1].source >= kTable[i].source) return false;
  return true;
}
static_assert(sorted_unique(), "han_fold_table.inc must be sorted by source with no repeats");

}  // namespace

char32_t fold(char32_t c) {
  const auto* it = std::lower_bound(std::begin(kTable), std::end(kTable), c,
                                    [](const Row& r, char32_t v) { return r.source < v; });
  // lower_bound stops at the first source not below c, so a miss lands on a larger source or the
  // end.
  if (it != std::end(kTable) && it->source == c) return it->target;
  return c;
}

std::span<const Row> table() { return kTable; }
std::size_t table_size() { return std::size(kTable); }

}  // namespace livenote::han_fold
