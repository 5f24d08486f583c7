// Small helpers for tables of record-reader cases in tests.
#pragma once

#include <string>
#include <string_view>

namespace json::testing {

// "ok", or the reader's error message (without position) — what a case table compares.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error().message;
}

// `base` with the first `from` replaced by `to`: one changed key in an otherwise good record.
inline std::string with(std::string base, std::string_view from, std::string_view to) {
  base.replace(base.find(from), from.size(), to);
  return base;
}

}  // namespace json::testing
