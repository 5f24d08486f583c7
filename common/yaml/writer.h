// Our YAML writer: block style, keys in the order given, no document markers, text ending with a
// line break. It offers the sink calls of json::Writer, so record descriptions write YAML too.
//
// Layout: mappings and sequences in block style; an empty sequence as [] and an empty mapping as
// {}; a sequence in a mapping not indented beyond its key; a mapping inside a sequence item
// starts on the item's line.
//
// The string rule, for every text scalar:
//   1. Text with a line break is a literal block (|), its lines unchanged, with the chomping
//      indicator that keeps its final line breaks exactly (|- none, | one, |+ more) and an
//      indentation indicator when its first line starts with a blank. Where a literal block
//      cannot hold the text exactly (a carriage return, a control character, a line that reads
//      as a front-matter fence "---"), it is written double-quoted with escapes instead.
//   2. Text that a YAML reader could take for something other than text is single-quoted: y, Y,
//      n, N; yes/no/on/off/true/false in lower, capitalised or upper case; anything that reads
//      as null, a boolean, an integer or a float under YAML 1.1 or the core schema; << and =; any
//      text that is, in lower case, one of y, n, yes, no, on, off, true, false, null, nil, nan;
//      and any text that begins with a digit, "+", "-" or ".".
//   3. Any other text is plain where a plain scalar may stand, else single-quoted, else (for
//      characters that only escapes can carry) double-quoted.
// Bytes that are not UTF-8 are written as U+FFFD, so the output always parses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace yaml {

// Rule 2 above: would a plain `text` be read back as something other than this text?
bool needs_quotes(std::string_view text);

// The YAML document of one string scalar, ending with a line break: "plain\n", "'yes'\n", or a
// literal block "|-\n  line one\n  line two\n" (content indented by two blanks), so that
// "key: " followed by it is a top-level entry.
std::string string_to_string(std::string_view text);

// One string scalar that always fits on one line (line breaks escaped in double quotes), ending
// with a line break; for rewriting a single `display_name:` line in place, at any indentation.
std::string display_name_to_string(std::string_view text);

class BlockWriter {
 public:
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
  void value(const json::Value& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  enum class Opened { Root, AfterKey, AsItem };
  struct Frame {
    bool map;
    std::size_t indent;
    Opened opened;
    std::size_t count = 0;
  };
  void begin_container(bool map);
  void end_container(std::string_view empty_form);
  void open_item();
  void scalar_text(std::string_view s);  // a string through the string rule
  void scalar_raw(std::string_view s);   // a number, boolean or null as written

  std::string out_;
  std::vector<Frame> frames_;
  bool inline_ = false;  // the cursor stands right after "- "
};

}  // namespace yaml
