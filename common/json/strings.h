// Lists of texts as JSON values.
#pragma once

#include <string>
#include <vector>

#include "json/value.h"

namespace json {

// One JSON string per text, in order.
inline Array strings_to_values(const std::vector<std::string>& texts) {
  Array out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace json
