// The YAML source of the record engine (json/record.h): it offers the calls of json::TextReader
// and json::ValueSource over a parsed Document, so one record description reads JSON and YAML.
//
// YAML's own rules, which the record engine asks for through two extra calls:
//   - a text key takes any scalar as written (`~`, `123` and `true` are texts there), while an
//     optional key still reads a null scalar as none;
//   - a plain empty value reads as an empty list or as a record with no keys;
//   - records are mappings only (no array form).
// Errors use the JSON engine's texts, prefixed with the path of keys to the failing value
// ("speakers[0].color: ", nothing at the top level) and followed by the position of the node
// that shows the fault: the offending scalar or collection, the repeated key, the mapping that
// lacks a key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "yaml/node.h"
#include "yaml/scalar.h"

namespace yaml {

inline constexpr std::size_t kMaxDepth = 128;
// Aliases may be followed at most this many times the number of events in the document.
inline constexpr std::size_t kAliasFactor = 100;

class NodeSource {
 public:
  // A record is a mapping here; a sequence where a record belongs is a wrong type.
  static constexpr bool records_from_mappings_only = true;

  // Reads the document's top node; a document without one reads as an empty mapping.
  NodeSource(const Document& doc, Schema schema);

  json::Tok peek();
  bool read_null() { return !failed_; }
  bool read_bool(bool& out);
  bool read_number(json::Number& out);
  bool read_string(std::string& out);
  bool read_string_view(std::string_view& out, std::string& scratch);

  // Any scalar, read as the text it holds (for text keys and enumeration names).
  bool scalar_as_text() const { return cur_->kind == NodeKind::Scalar; }
  bool read_scalar_text(std::string& out);
  // A plain scalar holding nothing.
  bool empty_value() const { return is_empty_plain(*cur_); }

  bool begin_array();
  bool next_element(bool& more);
  bool end_fixed_array();
  bool begin_object();
  bool next_key(bool& more, std::string_view& key);
  // The same for a record's keys: a key that is not a scalar is not a "field identifier".
  bool next_field(bool& more, std::string_view& key) { return next_key_expecting(more, key, "field identifier"); }
  bool object_colon();

  bool skip_value() { return !failed_; }
  bool parse_value(json::Value& out);

  bool invalid_type(std::string_view expected);
  bool not_an_enum() { return invalid_type("string or map"); }
  std::size_t object_size() const { return cur_->kind == NodeKind::Mapping ? cur_->count / 2 : 0; }
  bool fail(std::string msg);
  bool failed() const { return failed_; }
  const Error& error() const { return err_; }
  Error take_error() { return std::move(err_); }

 private:
  bool next_key_expecting(bool& more, std::string_view& key, std::string_view expected);
  struct Frame {
    const Node* node;
    std::uint32_t pos = 0;    // next link to visit
    bool at_value = false;    // mappings: the current key's value is being read
  };
  const Scalar& resolved();
  bool enter();
  bool follow(const Link& link);
  std::string path() const;
  std::string found() ;

  const Document& doc_;
  Schema schema_;
  const Node* cur_;
  std::vector<Frame> frames_;
  const Node* resolved_for_ = nullptr;
  Scalar resolved_;
  std::size_t aliases_followed_ = 0;
  std::size_t alias_limit_;
  bool failed_ = false;
  Error err_;
};

}  // namespace yaml
