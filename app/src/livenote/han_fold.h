// Folding of traditional Chinese characters to their simplified form, so that jots and
// transcripts written in different scripts compare equal character for character.
#pragma once

#include <cstddef>
#include <span>

namespace livenote::han_fold {

// The simplified form of `c`, or `c` itself when the table has no row for it. One step only
// (a target that is itself a source is not folded again); never allocates.
char32_t fold(char32_t c);

// The built-in table, sorted by source (for checks of the generated data).
struct Row {
  char32_t source;
  char32_t target;
};
std::span<const Row> table();
std::size_t table_size();

}  // namespace livenote::han_fold
