// The word lists the entity and topic finders read: real given names (the 1990 US Census, public
// domain) and how common an English word is (wordfreq's Zipf scale: 7 for "the", 3 for a word met
// once in a million). Both are built into the library from the lists tools/install-deps lays out;
// without them `loaded` is false and every look-up answers "not known".
#pragma once

#include <string_view>

namespace standin_llm::lexicon {

bool loaded();
// `word` in lower case.
bool is_given_name(std::string_view word);
// The word's Zipf frequency, 0 when the list does not hold it.
double zipf(std::string_view word);
// A word so often used that it names no subject on its own ("country", "consider", "leisure").
inline constexpr double kCommonZipf = 3.5;
bool is_common(std::string_view word);

}  // namespace standin_llm::lexicon
