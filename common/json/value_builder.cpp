#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace json {

void ValueBuilder::u128(unsigned __int128 v) {
  if (v <= UINT64_MAX)
    put(Value(static_cast<std::uint64_t>(v)));
  else
    put(Value(static_cast<double>(v)));
}

void ValueBuilder::f64(double v) { put(std::isfinite(v) ? Value(v) : Value()); }
void ValueBuilder::f32(float v) {
  if (!std::isfinite(v)) return put(Value());
  // The tree holds 64-bit floats: a 32-bit value goes in as the double nearest to its own
  // shortest digits, which is written back as those same digits (0.45479402, not the widened
  // 0.4547940194606781).
  std::string digits;
  append_float(digits, v);
  double d = v;
  std::from_chars(digits.data(), digits.data() + digits.size(), d);
  put(Value(d));
}

void ValueBuilder::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
  } else if (stack_.back().is_array()) {
    stack_.back().as_array().push_back(std::move(v));
  } else {
    stack_.back().as_object().emplace_back(std::move(key_), std::move(v));
  }
}

void ValueBuilder::open(Value container) {
  keys_.push_back(std::move(key_));
  stack_.push_back(std::move(container));
}

void ValueBuilder::pop() {
  Value v = std::move(stack_.back());
  stack_.pop_back();
  key_ = std::move(keys_.back());
  keys_.pop_back();
  put(std::move(v));
}

}  // namespace json
