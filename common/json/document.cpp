#include "json/document.h"

// Parsing: document_builder.cpp reads through the reader's calls (one unit of the unity build with
// reader.cpp, so they inline), fast_document.cpp is the one-pass reading tried first.

namespace json {

Document::Ref Document::root() const { return {this, &root_}; }

std::optional<Document::Ref> Document::Ref::find(std::string_view key) const {
  if (kind() != Kind::Object) return std::nullopt;
  for (std::size_t i = 0; i < size(); ++i)
    if (this->key(i) == key) return value(i);
  return std::nullopt;
}

namespace {

Value to_value_of(const Document::Ref& r) {
  switch (r.kind()) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(r.as_bool());
    case Kind::UInt: return Value(r.as_uint());
    case Kind::Int: return Value(r.as_int());
    case Kind::Float: return Value(r.as_float());
    case Kind::String: return Value(r.as_string());
    case Kind::Array: {
      Array a;
      a.reserve(r.size());
      for (std::size_t i = 0; i < r.size(); ++i) a.push_back(to_value_of(r[i]));
      return Value(std::move(a));
    }
    case Kind::Object: {
      Object o;
      o.reserve(r.size());
      for (std::size_t i = 0; i < r.size(); ++i) o.emplace_back(std::string(r.key(i)), to_value_of(r.value(i)));
      return Value(std::move(o));
    }
  }
  return Value();
}

}  // namespace

Value Document::to_value() const { return to_value_of(root()); }

}  // namespace json
