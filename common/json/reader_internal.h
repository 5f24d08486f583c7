// What the reader and the Document's one-pass reading share, inside the json library only.
#pragma once

#include <string_view>

#include "json/document.h"

namespace json {

inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number's exponent after its `e`: the sign and the digits from `p` on, capped where no double
// needs more, `p` moved past them. False, `p` at the fault, where no digit follows the sign.
inline bool read_exponent(const char*& p, const char* end, int& exponent) {
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == end || !is_digit(*p)) return false;
  while (p < end && is_digit(*p)) {
    if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    ++p;
  }
  if (negative) exponent = -exponent;
  return true;
}

// The first reading of a Document (fast_document.cpp): the common forms of JSON text in one
// tight pass into `doc`, its root in `root`. False, without a word, at anything it leaves to the
// reader.
bool read_common_forms(std::string_view text, Document& doc, Document::Node& root);

}  // namespace json
