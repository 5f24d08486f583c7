// The canonical byte form of a JSON document stored on the Q9: sorted keys, NFC text, integers
// only, no white space. Equal content gives equal bytes, so equal content hashes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace srcoftruth_canonical {

class CanonError {
 public:
  enum class Kind { FloatNotAllowed, InvalidTimestamp, DuplicateKey, JsonParse };
  CanonError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The display text callers report.
  std::string text() const;

 private:
  Kind kind_;
  std::string detail_;
};

// The input must be one JSON document as UTF-8 text.
std::expected<std::string, CanonError> canonicalize(std::string_view input);

}  // namespace srcoftruth_canonical
