/*
 * Looks up members by a linear scan over the insertion-ordered vector, while the two writing
 * methods first replace a value of another kind with an empty container.
 */
#include "json/value.h"

namespace json {

double Value::number() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::Float: return as_float();
    default: return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  // With duplicate keys the first one is found.
  for (const auto& [k, v] : as_object())
    if (k == key) return &v;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Value& Value::set(std::string_view key, Value v) {
  if (!is_object()) v_ = Object{};
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  // The returned reference lasts only until the next append, which may reallocate the vector.
  return as_object().emplace_back(std::string(key), std::move(v)).second;
}

Value& Value::push(Value v) {
  if (!is_array()) v_ = Array{};
  return as_array().emplace_back(std::move(v));
}

}  // namespace json
