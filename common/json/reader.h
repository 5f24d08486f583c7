// The two sources a record reader pulls from: JSON text (with positions) and a parsed Value.
// Both offer the same calls, so one record description gives a text reader and a value reader.
// Every call returns false once the source has failed; the first error is kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/value.h"

namespace json {

enum class Tok { Null, True, False, Number, String, Array, Object, Invalid };

struct Number {
  Kind kind = Kind::UInt;  // UInt, Int or Float
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view raw;  // the number as written (text source only)
};

inline constexpr int kMaxDepth = 128;

class TextReader {
 public:
  explicit TextReader(std::string_view text, int max_depth = kMaxDepth)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  Tok peek();
  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  bool read_string(std::string& out);
  // Zero-copy when the string holds no escape; otherwise decoded into `scratch`.
  bool read_string_view(std::string_view& out, std::string& scratch);

  bool begin_array();
  bool next_element(bool& more);  // consumes ',' or ']'
  bool end_fixed_array();         // after the last element a fixed-length reader wants
  bool begin_object();
  bool next_key(bool& more, std::string_view& key);  // consumes ',' or '}' and the key
  bool object_colon();

  bool skip_value();
  bool parse_value(Value& out);
  // Only white space may follow the value.
  bool finish();

  // Fails with "invalid type: <what comes next>, expected <expected>".
  bool invalid_type(std::string_view expected);
  // An enumeration found something that is neither string nor object.
  bool not_an_enum() { return fail_syntax(message::expected_value); }
  // A fault in the meaning, reported at the last byte consumed.
  bool fail(std::string msg);
  bool failed() const { return failed_; }
  const Error& error() const { return err_; }
  Error take_error() { return std::move(err_); }

 private:
  bool fail_syntax(std::string_view msg);  // reported at the byte that shows it
  bool fail_at(std::string msg, const char* at);
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  bool literal(std::string_view word);
  bool scan_string(std::string_view& out, std::string& scratch);
  bool skip_string();
  bool enter();
  void leave() { --depth_; }
  bool open_container();     // past white space and the opening bracket, one level deeper
  void close_container();    // past the closing bracket at the cursor: the container is done
  bool past_comma(char close);  // past a comma and white space; fails on `close` right after
  bool expect_key_start();

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  int max_depth_ = kMaxDepth;
  bool failed_ = false;
  Error err_;
  std::string scratch_;
  // One flag per open container: true until its first element or key has been read.
  std::vector<char> first_;
  // What parse_value has read of the containers still open.
  std::vector<Value> elements_;
  std::vector<Member> members_;
};

class ValueSource {
 public:
  explicit ValueSource(const Value& v) : cur_(&v) {}

  Tok peek();
  bool read_null() { return true; }
  bool read_bool(bool& out) {
    out = cur_->as_bool();
    return true;
  }
  bool read_number(Number& out);
  bool read_string(std::string& out) {
    out = cur_->as_string();
    return true;
  }
  bool read_string_view(std::string_view& out, std::string&) {
    out = cur_->as_string();
    return true;
  }

  bool begin_array();
  bool next_element(bool& more);
  bool end_fixed_array();
  bool begin_object();
  bool next_key(bool& more, std::string_view& key);
  bool object_colon() { return true; }

  bool skip_value() { return true; }
  bool parse_value(Value& out) {
    out = *cur_;
    return true;
  }

  bool invalid_type(std::string_view expected);
  bool not_an_enum() { return invalid_type("string or map"); }
  // The single-key check of an enumeration's object form.
  std::size_t object_size() const { return cur_->as_object().size(); }
  bool fail(std::string msg);
  bool failed() const { return failed_; }
  const Error& error() const { return err_; }
  Error take_error() { return std::move(err_); }

 private:
  struct Frame {
    const Value* container;
    std::size_t index;
  };
  const Value* cur_;
  std::vector<Frame> stack_;
  bool failed_ = false;
  Error err_;
};

// One value with only white space around it; at most `max_depth` nested arrays and objects.
std::expected<Value, Error> parse(std::string_view text, int max_depth = kMaxDepth);

}  // namespace json
