// The unit reader's words, shared by every kind of answer: how a unit's text is read into words,
// the word lists that tell a subject from a day, a number or a function word, and how names are
// matched however the recogniser spells them. The units themselves (`Unit`, `transcript_units`,
// `units_from_lines`, `stem`, `names_in`, `quoted`) are in answers.h. The sentences and turns of a
// prompt's text are read here too.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace standin_llm::answers_impl {

bool alnum(char c);  // a letter, a digit or a byte of a UTF-8 sequence
bool digit(char c);
std::string trim_copy(std::string_view s);
// Lower-cased words: letters, digits, inner apostrophes ("i'll") and inner colons of clock times.
std::vector<std::string> words(std::string_view s);

const std::unordered_set<std::string>& function_words();
const std::set<std::string>& month_words();
const std::set<std::string>& day_words();
const std::set<std::string>& span_words();
const std::set<std::string>& ordinal_words();
const std::set<std::string>& number_words();
bool is_numeral(const std::string& w);
bool day_ordinal(const std::string& w);

// Name words as they sound ("Jon" and "john", "Anna" and "ana" are one).
std::string name_key(std::string_view word);
bool same_name(const std::string& a, const std::string& b);
bool clause_opening(const std::vector<std::string>& w, std::size_t i);
std::string capital(std::string s);

// The words of a text as written (punctuation at their ends taken off) and lower-cased.
struct Spoken {
  std::vector<std::string> as_written, lowered;
};
Spoken spoken(std::string_view text);

// The sentence reader's words (`turns`, `sentences` and `content_words` are in standin_llm.h).
bool is_alpha(char c);
bool is_upper(char c);
bool is_digit(char c);
bool is_space(char c);
std::string trim(std::string_view s);
const std::unordered_set<std::string>& stop_words();
// Words of a sentence as written: letters, digits, apostrophes and inner hyphens.
std::vector<std::string> raw_words(std::string_view s);
// A turn line's speaker label, taken off the front of `line`; empty when it has none.
std::string take_speaker(std::string& line);
std::size_t word_count(std::string_view s);

}  // namespace standin_llm::answers_impl
