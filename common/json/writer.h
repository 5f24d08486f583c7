// Compact and pretty JSON writers.
//
// Compact: no white space between tokens. Pretty: two spaces per level, one member or element per
// line, ": " between key and value, empty containers as [] and {}, no line feed after the last
// closing bracket. Floats are written in the shortest form that reads back to the same value; a
// whole number of ordinary size keeps a fraction part (0.0, 12.0), very large or small ones use an
// exponent (1e16, 1.5e-7); a float that is not finite is written as null. Strings escape the double
// quote, the backslash and control characters; every other character is written as UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace json {

void append_float(std::string& out, double v);
void append_float(std::string& out, float v);
void append_escaped(std::string& out, std::string_view s);  // with the surrounding quotes
void append_decimal(std::string& out, unsigned __int128 v);

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) { out_.reserve(128); }

  void null();
  void boolean(bool b);
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void u128(unsigned __int128 v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view k);
  void end_object();

  void value(const Value& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  bool pretty_;
  bool after_key_ = false;
  struct Frame {
    bool first = true;
  };
  std::vector<Frame> frames_;
};

std::string write(const Value& v);         // compact, sized from the last reply this thread wrote
std::string write_pretty(const Value& v);  // pretty
// The compact form straight to a file descriptor, in chunks of 64 KiB, for large replies and
// files; the error is the operating system's text of the first failed write.
std::expected<void, std::string> write_to_fd(int fd, const Value& v);

// Builds a Value with the same calls as Writer, so record writers serve both.
class ValueBuilder {
 public:
  void null() { put(Value()); }
  void boolean(bool b) { put(Value(b)); }
  void uint(std::uint64_t v) { put(Value(v)); }
  void sint(std::int64_t v) { put(Value(v)); }
  void u128(unsigned __int128 v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s) { put(Value(s)); }
  void begin_array() { open(Value::array()); }
  void end_array() { pop(); }
  void begin_object() { open(Value::object()); }
  void key(std::string_view k) { key_ = k; }
  void end_object() { pop(); }
  void value(const Value& v) { put(v); }

  Value take() { return std::move(root_); }

 private:
  void put(Value v);
  void open(Value container);
  void pop();
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::string key_;
  Value root_;
};

}  // namespace json
