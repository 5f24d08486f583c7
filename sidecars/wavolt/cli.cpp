/*
 * Turns the words after the program path into one of three argument structs, or into a one-line
 * error message. The first word picks the parser, which gets the rest as a span over the caller's
 * strings. Each parser checks the operand count before it indexes, and stops at the first operand
 * it cannot use.
 */
#include "cli.h"

#include <cmath>

#include "number_text.h"

namespace wavolt {
namespace {

constexpr const char* kUsage = "usage: peaks|render \u2026";
constexpr const char* kPeaksUsage = "usage: peaks <input> <buckets>";
constexpr const char* kSilencesUsage = "usage: silences <input> <threshold> <minDuration> <padding>";
constexpr const char* kRenderUsage = "usage: render <input> <output.m4a> <a1> <b1> \u2026";

std::expected<Command, std::string> parse_peaks(std::span<const std::string> ops) {
  if (ops.size() != 2) return std::unexpected(kPeaksUsage);
  auto n = parse_integer(ops[1]);
  // PeakTable needs at least one bucket, so 0 and negative counts stop here, as does 1000001.
  if (!n || *n < 1 || *n > kMaxBuckets) return std::unexpected(kPeaksUsage);
  return PeaksArgs{ops[0], *n};
}

std::expected<Command, std::string> parse_silences(std::span<const std::string> ops) {
  if (ops.size() != 4) return std::unexpected(kSilencesUsage);
  auto threshold = parse_float(ops[1]);
  if (!threshold) return std::unexpected(kSilencesUsage);
  auto min_duration = parse_double(ops[2]);
  if (!min_duration) return std::unexpected(kSilencesUsage);
  auto padding = parse_double(ops[3]);
  if (!padding) return std::unexpected(kSilencesUsage);
  // The number parsers let inf and nan through. A nan duration or padding makes the comparisons in
  // filter_runs fail, so no run is kept.
  return SilencesArgs{ops[0], *threshold, *min_duration, *padding};
}

std::expected<Command, std::string> parse_render(std::span<const std::string> ops) {
  // Input, output and at least one pair: an accepted command has one segment or more.
  if (ops.size() < 4) return std::unexpected(kRenderUsage);
  auto bounds = ops.subspan(2);
  // "in.wav out.m4a 0 1.5 3" leaves three bounds and is refused, so bounds[i + 1] below exists.
  if (bounds.size() % 2 != 0) return std::unexpected("segments must be start/end pairs");
  RenderArgs out{ops[0], ops[1], {}};
  for (std::size_t i = 0; i < bounds.size(); i += 2) {
    auto start = parse_double(bounds[i]);
    auto end = parse_double(bounds[i + 1]);
    // An infinite bound cannot be placed on a time line, so it is refused like any other
    // unusable pair rather than left to fail (or hang) later.
    if (!start || !end || !std::isfinite(*start) || !std::isfinite(*end) || !(*start < *end))
      return std::unexpected("bad segment");
    out.segments.push_back({*start, *end});
  }
  return out;
}

}  // namespace

std::expected<Command, std::string> parse_command_line(std::span<const std::string> args) {
  if (args.empty()) return std::unexpected(kUsage);
  const std::string& sub = args[0];
  auto ops = args.subspan(1);
  if (sub == "peaks") return parse_peaks(ops);
  if (sub == "silences") return parse_silences(ops);
  if (sub == "render") return parse_render(ops);
  return std::unexpected("unknown subcommand: " + sub);
}

}  // namespace wavolt
