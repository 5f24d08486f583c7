#include "layout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace plenmark {

std::string_view layout_probe_script() {
  // Heights are whole CSS pixels. Only the plain "avoid" value marks an element as unbreakable;
  // the page- and column-specific avoid values do not. The legacy page-break-inside reads "avoid"
  // for an element whose break-inside is avoid-page (it is that value's old spelling), so it
  // counts only where break-inside does not say otherwise.
  return R"JS((function () {
  var height = 0;
  var body = document.body;
  if (body && body.offsetHeight !== 0) {
    height = body.offsetHeight;
    // The offset height leaves out the space above the body (its margin, and a first child's
    // margin collapsed into it), so slicing 0..offsetHeight would drop the last lines. The body's
    // bottom edge is where its content really ends.
    var bottom = Math.ceil(body.getBoundingClientRect().bottom + window.scrollY);
    if (bottom > height) height = bottom;
  } else if (document.documentElement && document.documentElement.offsetHeight !== 0) {
    height = document.documentElement.offsetHeight;
  }
  var spans = [];
  var all = document.querySelectorAll('*');
  for (var i = 0; i < all.length; i++) {
    var style = window.getComputedStyle(all[i]);
    var inside = style.breakInside;
    var legacy = style.pageBreakInside === 'avoid' && inside !== 'avoid-page' && inside !== 'avoid-column';
    if (inside !== 'avoid' && !legacy) continue;
    var box = all[i].getBoundingClientRect();
    if (!(box.height > 0)) continue;
    spans.push([box.top + window.scrollY, box.bottom + window.scrollY]);
  }
  return { height: height, spans: spans };
})())JS";
}

std::expected<LayoutMeasurement, std::string> read_probe_result(const json::Value& result) {
  if (!result.is_object() || result.as_object().empty())
    return std::unexpected("the probe returned no measurement");
  const json::Value* height = result.find("height");
  if (height == nullptr || !height->is_number()) return std::unexpected("the probe returned no content height");
  // A non-finite height would never let the page-break loop end.
  if (!(height->number() > 0) || !std::isfinite(height->number()))
    return std::unexpected(fmt::format("content height is {}", double_text(height->number())));

  LayoutMeasurement m;
  m.height = height->number();
  const json::Value* spans = result.find("spans");
  if (spans == nullptr || !spans->is_array()) return m;
  const bool well_formed = std::ranges::all_of(spans->as_array(), [](const json::Value& e) {
    return e.is_array() &&
           std::ranges::all_of(e.as_array(), [](const json::Value& n) { return n.is_number(); });
  });
  if (!well_formed) return m;
  for (const json::Value& e : spans->as_array())
    if (e.as_array().size() == 2) m.avoidSpans.emplace_back(e.as_array()[0].number(), e.as_array()[1].number());
  return m;
}

std::vector<double> page_starts(double height, const std::vector<Span>& avoidSpans) {
  std::vector<double> starts{0};
  if (!(height > 0) || !std::isfinite(height)) return starts;
  double current = 0;
  for (;;) {
    const double candidate = current + CONTENT_SLICE_HEIGHT_PT;
    if (candidate >= height) break;
    // Only the first span that the candidate cuts counts, so a container marked unbreakable is
    // decided on before the elements inside it.
    auto cut = std::ranges::find_if(avoidSpans, [candidate](const Span& s) {
      return s.first < candidate && candidate < s.second;
    });
    const double next = (cut != avoidSpans.end() && cut->first > current) ? cut->first : candidate;
    starts.push_back(next);
    current = next;
  }
  return starts;
}

Slice page_slice(const std::vector<double>& starts, std::size_t index, double height) {
  const double top = starts[index];
  const double end = index + 1 < starts.size() ? starts[index + 1] : height;
  return Slice{top, std::min(end - top, CONTENT_SLICE_HEIGHT_PT)};
}

std::string double_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  const double mag = std::fabs(v);
  if (mag < 1e-4 || mag >= 9007199254740992.0) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // to_chars writes e-05 / e+16 already: a signed exponent of at least two digits.
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace plenmark
