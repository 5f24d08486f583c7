/*
 * Decides from the word before a full stop whether the stop belongs to a short form: it walks back
 * over letters and dots, then looks the word up.
 */
#include "text/sentence_ends.h"

#include <algorithm>
#include <array>
#include <string>

#include "text/ascii.h"

namespace text {

bool short_form_dot(std::string_view text, std::size_t dot) {
  if (dot >= text.size() || text[dot] != '.') return false;
  std::size_t k = dot;
  while (k > 0 && (((text[k - 1] | 0x20) >= 'a' && (text[k - 1] | 0x20) <= 'z') || text[k - 1] == '.')) --k;
  if (k == dot) return false;
  // Inner dots stay in the word, so the last dot of "e.g." looks up "e.g".
  const std::string w = ascii_lower(text.substr(k, dot - k));
  static constexpr std::array<std::string_view, 19> titles = {"mr",  "mrs", "ms",  "dr",  "st",     "prof", "jr",
                                                              "sr",  "vs",  "e.g", "i.e", "a.m",    "p.m",  "approx",
                                                              "fig", "mt",  "sen", "gen", "messrs"};
  if (std::find(titles.begin(), titles.end(), w) != titles.end()) return true;
  // "No. 5", "etc. 2": only before a number, else they end what is said as often as not
  if (w == "no" || w == "etc") {
    std::size_t j = dot + 1;
    while (j < text.size() && text[j] == ' ') ++j;
    return j < text.size() && text[j] >= '0' && text[j] <= '9';
  }
  // Capitals are tested in the original text, as w is lower-cased: "J." is an initial, "j." is
  // not.
  return w.size() == 1 && text[k] >= 'A' && text[k] <= 'Z';  // an initial
}

}  // namespace text
