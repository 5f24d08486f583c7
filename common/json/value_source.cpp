/*
 * Serves an in-memory tree of Values through token-style reading calls. cur_ points at the value
 * to be read next, and stack_ holds a frame for each open container with the index of its next
 * child. Stepping moves cur_ to that child, and running out pops the frame. Values and keys are
 * pointed into, not copied, so the tree must outlive the reading unchanged.
 */
#include "json/reader.h"

namespace json {

// ---- parsed values ----

Tok ValueSource::peek() {
  switch (cur_->kind()) {
    case Kind::Null: return Tok::Null;
    case Kind::Bool: return cur_->as_bool() ? Tok::True : Tok::False;
    case Kind::UInt:
    case Kind::Int:
    case Kind::Float: return Tok::Number;
    case Kind::String: return Tok::String;
    case Kind::Array: return Tok::Array;
    case Kind::Object: return Tok::Object;
  }
  return Tok::Invalid;
}

bool ValueSource::read_number(Number& out) {
  out.kind = cur_->kind();
  if (out.kind == Kind::UInt)
    out.u = cur_->as_uint();
  else if (out.kind == Kind::Int)
    out.i = cur_->as_int();
  else
    out.f = cur_->as_float();
  return true;
}

bool ValueSource::begin_array() {
  // The kind is not tested here; on a non-array, as_array() in next_element throws.
  stack_.push_back({cur_, 0});
  return true;
}

bool ValueSource::next_element(bool& more) {
  if (failed_) return false;
  Frame& f = stack_.back();
  const Array& a = f.container->as_array();
  if (f.index < a.size()) {
    cur_ = &a[f.index++];
    more = true;
  } else {
    stack_.pop_back();
    more = false;
  }
  return true;
}

bool ValueSource::end_fixed_array() {
  if (failed_) return false;
  Frame& f = stack_.back();
  const std::size_t n = f.container->as_array().size();
  // With 3 elements and 2 read, 2 < 3 fails and reports length 3.
  if (f.index < n) return fail(message::invalid_length(n, message::fewer_elements));
  stack_.pop_back();
  return true;
}

bool ValueSource::begin_object() {
  stack_.push_back({cur_, 0});
  return true;
}

bool ValueSource::next_key(bool& more, std::string_view& key) {
  if (failed_) return false;
  Frame& f = stack_.back();
  const Object& o = f.container->as_object();
  if (f.index < o.size()) {
    const Member& m = o[f.index++];
    key = m.first;
    cur_ = &m.second;
    more = true;
  } else {
    stack_.pop_back();
    more = false;
  }
  return true;
}

bool ValueSource::invalid_type(std::string_view expected) {
  return fail(message::invalid_type(describe::of(*cur_), expected));
}

bool ValueSource::fail(std::string msg) {
  // The first error is kept, and the stepping methods return false from then on.
  if (failed_) return false;
  failed_ = true;
  err_.message = std::move(msg);
  return false;
}

}  // namespace json
