// `mordane rewrite --text <text>`: the text in a cleaner wording, on standard output. The
// stand-in tidies what a language model would reword: runs of blanks become one, each sentence
// starts with a capital and ends with its mark, filler words go.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "standin_llm.h"
#include "subcommands.h"
#include "text/ascii.h"
#include "text/text.h"

namespace mordane {

namespace {

bool filler(std::string_view w) {
  static const std::vector<std::string_view> words{"um", "uh", "erm", "like,", "um,", "uh,", "basically", "basically,"};
  const std::string lower = text::ascii_lower(w);
  for (auto f : words)
    if (lower == f) return true;
  return false;
}

std::string tidy_sentence(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    std::size_t end = pos;
    while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
    if (end > pos) {
      std::string_view w = s.substr(pos, end - pos);
      if (!filler(w)) {
        if (!out.empty()) out += ' ';
        out += w;
      }
    }
    pos = end;
  }
  if (out.empty()) return out;
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  const char last = out.back();
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

}  // namespace

int run_rewrite(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[1] != "--text") {
    std::fputs("usage: mordane rewrite --text <text>\n", stderr);
    return 2;
  }
  Faults faults("REWRITE");
  faults.before_answer();
  std::string out;
  for (const auto& s : standin_llm::sentences(args[2])) {
    std::string t = tidy_sentence(s.text);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return faults.answer(out, 0);
}

}  // namespace mordane
