// Reading the YAML of an engram's front matter into a value tree (keys in file order).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"
#include "yaml/node.h"

namespace memory::hippocampus {

// The front matter as a mapping: an empty front matter is an empty mapping; a document that is
// not a mapping, a syntax error, a second document or a tree blown up by aliases is an error.
std::expected<json::Value, std::string> parse_frontmatter_yaml(std::string_view yaml_text);
// The same for a document already loaded.
std::expected<json::Value, std::string> frontmatter_value(const yaml::Document& doc);

// The member when it is a string, else none.
const std::string* string_member(const json::Value& v, std::string_view key);

}  // namespace memory::hippocampus

namespace memory::hippocampus {

// A front-matter map written as block YAML, ending with a line break (our YAML writer).
std::string frontmatter_to_yaml(const json::Value& map);

}  // namespace memory::hippocampus
