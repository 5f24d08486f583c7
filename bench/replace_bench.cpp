// The matcher of find-and-replace (`find_matches`) on the text the probes used: 2 MiB of the
// letter "a" in words of 4,000 letters, searched for 4,095 letters "a" and one "b", a phrase that
// nearly matches at every position; and, as the peer, a plain linear search of the same text for
// the same phrase (std::search with the Boyer-Moore-Horspool searcher, case-sensitive, on text
// that is already lower case). Pinned to one core; each figure is the median of 5 interleaved
// repetitions after a warm-up of each. A second row doubles the text, to show the growth.
//
//   taskset -c 3 replace_bench [--mib N] [--reps R]
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "commands/library/transcript_replace.h"

#include "harness.h"
#include "usage.h"

namespace {

std::string hostile_text(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes) {
    text.append(4000, 'a');
    text.push_back(' ');
  }
  text.resize(bytes);
  return text;
}

std::size_t plain_count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  for (auto it = text.begin();;) {
    it = std::search(it, text.end(), searcher);
    if (it == text.end()) break;
    ++n;
    it += static_cast<std::ptrdiff_t>(needle.size());
  }
  return n;
}

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: replace_bench [--mib N] [--reps R]

find-and-replace's matcher on 2 MiB of "a" searched for a phrase that nearly matches at every
position, against a plain Boyer-Moore-Horspool search of the same text; pinned to one core,
medians of interleaved repetitions; a second row doubles the text, to show the growth.

Options:
  --mib N    the text's size in MiB (default 2)
  --reps R   the repetitions of each side (default 5)

Run it: taskset -c 3 build/bench/replace_bench
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage);
  std::size_t mib = 2;
  int reps = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = static_cast<std::size_t>(std::atol(argv[i + 1]));
    if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
  }
  bench::pin_to(bench::pinned_cpu());
  std::string needle(commands::transcript_replace::kMaxPhraseChars - 1, 'a');
  needle.push_back('b');
  fmt::print("{:>8} {:>14} {:>14} {:>8}\n", "MiB", "find_matches s", "plain s", "ratio");
  for (std::size_t size : {mib, 2 * mib}) {
    const std::string text = hostile_text(size << 20);
    std::size_t ours = 0, plain = 0;
    auto [a, b] = bench::interleaved(
        reps, [&] { ours = commands::transcript_replace::find_matches(text, needle).size(); },
        [&] { plain = plain_count(text, needle); });
    if (ours != plain) {
      fmt::print(stderr, "the two searches disagree: {} and {}\n", ours, plain);
      return 1;
    }
    const double ma = bench::median(a), mb = bench::median(b);
    fmt::print("{:>8} {:>14.4f} {:>14.4f} {:>8.1f}\n", size, ma, mb, mb > 0 ? ma / mb : 0.0);
  }
  return 0;
}
