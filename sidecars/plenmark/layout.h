// Page geometry and the page-break rule of the HTML-to-PDF tool.
//
// Lengths are points; one CSS pixel of the laid-out page counts as one point, so the web view is
// laid out 595 CSS pixels wide. Vertical positions are document coordinates: 0 is the top of the
// document and values grow downwards. Nothing here needs a web engine.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"

namespace plenmark {

inline constexpr double PAGE_WIDTH_PT = 595;
inline constexpr double PAGE_HEIGHT_PT = 842;
inline constexpr double PAGE_MARGIN_TB = 28;
inline constexpr double CONTENT_SLICE_HEIGHT_PT = PAGE_HEIGHT_PT - 2 * PAGE_MARGIN_TB;  // 786

// One element that must not be split across pages: its top and bottom edge.
using Span = std::pair<double, double>;

struct LayoutMeasurement {
  double height = 0;  // content height, > 0 once measured
  std::vector<Span> avoidSpans;             // in document order
};

// The script that measures the loaded page: content height and the boxes of every element whose
// computed style asks not to be broken inside.
std::string_view layout_probe_script();

// Reads the probe's result: an object whose "height" is a positive finite number, and whose
// "spans", when it is a list of lists of numbers, gives one span for every two-number entry (any
// other shape only drops the spans). Anything else means the probe failed; the text says why.
// A failed probe must not turn into a one-page PDF that looks like a success.
std::expected<LayoutMeasurement, std::string> read_probe_result(const json::Value& result);

// Where each page begins: 0 first, then each break chosen so that an unbreakable element that the
// plain break would cut moves whole to the next page, unless it already begins on the current one.
std::vector<double> page_starts(double height, const std::vector<Span>& avoidSpans);

struct Slice {
  double top = 0;     // s(i)
  double height = 0;  // h(i), at most CONTENT_SLICE_HEIGHT_PT
};

// The slice of page `index` (from 0) for the given page starts and content height.
Slice page_slice(const std::vector<double>& starts, std::size_t index, double height);

// Shortest text that reads back as the same double; whole numbers keep one decimal (786.0) and
// magnitudes below 0.0001 or from 2^53 up take an exponent of at least two digits (1e-05).
std::string double_text(double v);

}  // namespace plenmark
