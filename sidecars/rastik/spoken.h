// Written words as a speaker says them: what the neural recognizer writes (case, punctuation,
// numerals) turned into the lower-case dictionary words the PocketSphinx aligner and the word
// error rate compare.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rastik {

// A whole number in words, as the references spell them ("ninety thousand two hundred ten").
std::string numberWords(unsigned long long n);

// The dictionary words one written word stands for: lower case, punctuation off (an apostrophe
// inside a word stays: "don't"), hyphens and slashes part words, every run of digits a number in
// words ("90210" -> ninety thousand two hundred ten, "3:30" -> three thirty), an ordinal as it is
// said ("21st" -> twenty first), an amount of money with its currency after it ("$9,000" -> nine
// thousand dollars), "%" percent, "&" and. Nothing for a word of punctuation alone.
std::vector<std::string> spokenForms(std::string_view word);

// The same for the words of a sentence, one list per written word: an amount's currency is said
// after the scale word that follows it ("$2 million" -> two, million dollars).
std::vector<std::vector<std::string>> spokenWords(const std::vector<std::string>& words);

}  // namespace rastik
