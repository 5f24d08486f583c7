#include "livenote/han_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace livenote::han_fold {
namespace {

struct Pair {
  std::uint32_t source;
  std::uint32_t target;
};

constexpr Pair kTable[] = {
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
  const auto* it = std::lower_bound(std::begin(kTable), std::end(kTable), static_cast<std::uint32_t>(c),
                                    [](const Pair& p, std::uint32_t v) { return p.source < v; });
  if (it != std::end(kTable) && it->source == static_cast<std::uint32_t>(c)) return static_cast<char32_t>(it->target);
  return c;
}

std::size_t table_size() { return std::size(kTable); }

}  // namespace livenote::han_fold
