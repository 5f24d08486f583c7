/*
 * Answers word look-ups from two newline-separated text blocks that are defined elsewhere. On the
 * first look-up, `each_line` cuts a block into lines and a function-local static keeps the
 * resulting set or map for later calls. The keys are views into the blocks, not copies, so the
 * blocks must stay alive and unchanged while look-ups are made. Matching is exact, which is why
 * callers pass lower case.
 */
#include "lexicon.h"

#include <charconv>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "text/ascii.h"

namespace standin_llm::lexicon_data {
extern const std::string_view kGivenNames;
extern const std::string_view kCommonWords;
}  // namespace standin_llm::lexicon_data

namespace standin_llm::lexicon {
namespace {

// Skips empty lines, and the last line needs no newline after it.
template <class F>
void each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!line.empty()) f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

const std::unordered_set<std::string_view>& names() {
  static const std::unordered_set<std::string_view> set = [] {
    std::unordered_set<std::string_view> s;
    each_line(lexicon_data::kGivenNames, [&](std::string_view l) { s.insert(l); });
    return s;
  }();
  return set;
}

const std::unordered_map<std::string_view, double>& frequencies() {
  static const std::unordered_map<std::string_view, double> map = [] {
    std::unordered_map<std::string_view, double> m;
    each_line(lexicon_data::kCommonWords, [&](std::string_view l) {
      // A line without a tab has no number to read and is left out.
      const auto tab = l.find('\t');
      if (tab == std::string_view::npos) return;
      // "4.17": whole and hundredths, read without the locale.
      const std::string_view num = l.substr(tab + 1);
      int whole = 0, frac = 0;
      const auto dot = num.find('.');
      std::from_chars(num.data(), num.data() + (dot == std::string_view::npos ? num.size() : dot), whole);
      double scale = 1;
      if (dot != std::string_view::npos) {
        std::from_chars(num.data() + dot + 1, num.data() + num.size(), frac);
        // Counting the digits keeps leading zeros right: "4.05" gives whole 4, frac 5 and scale
        // 100, so 4.05 and not 4.5.
        for (std::size_t i = dot + 1; i < num.size(); ++i) scale *= 10;
      }
      m.emplace(l.substr(0, tab), whole + frac / scale);
    });
    return m;
  }();
  return map;
}

}  // namespace

bool loaded() { return !names().empty() && !frequencies().empty(); }

bool is_given_name(std::string_view word) { return names().count(word) > 0; }

double zipf(std::string_view word) {
  auto it = frequencies().find(word);
  return it == frequencies().end() ? 0.0 : it->second;
}

// An unlisted word scores 0.0, below the threshold, so it is not common.
bool is_common(std::string_view word) { return zipf(word) >= kCommonZipf; }

}  // namespace standin_llm::lexicon
