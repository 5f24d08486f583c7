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
// words ("90210" -> ninety thousand two hundred ten, "3:30" -> three thirty), "%" percent, "&"
// and. Nothing for a word of punctuation alone.
std::vector<std::string> spokenForms(std::string_view word);

// The dictionary words of each written word of a sentence, as spokenForms gives them, with an
// amount of money said as it is said: "$2" is "two dollars", and in "$2 million" the dollars come
// after the million (so both are the written words' own: "two" of "$2", "million dollars" of
// "million"). A written form whose words are not where the speaker says them pulls the words
// around it out of place when they are aligned to the audio.
std::vector<std::vector<std::string>> spokenForms(const std::vector<std::string>& words);

}  // namespace rastik
