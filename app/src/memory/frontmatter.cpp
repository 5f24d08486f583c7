/*
 * Converts front matter between YAML text and a JSON value tree; text is loaded into a document
 * first, and frontmatter_value makes the checks for both ways of reading.
 */
#include "memory/frontmatter.h"

#include "yaml/node.h"
#include "yaml/scalar.h"

namespace memory::hippocampus {

std::expected<json::Value, std::string> parse_frontmatter_yaml(std::string_view yaml_text) {
  auto doc = yaml::Document::load(yaml_text);
  if (!doc) return std::unexpected(doc.error().text());
  return frontmatter_value(*doc);
}

std::expected<json::Value, std::string> frontmatter_value(const yaml::Document& doc) {
  const yaml::Node* root = doc.root();
  // Comes before the mapping check, since an empty plain scalar is not a mapping and would be
  // refused there.
  if (!root || yaml::is_empty_plain(*root)) return json::Value::object();
  if (root->kind != yaml::NodeKind::Mapping)
    return std::unexpected(std::string("invalid type: front matter is not a mapping"));
  auto v = yaml::to_value_limited(doc, *root, yaml::Schema::Core);
  if (!v) return std::unexpected(v.error().text());
  return std::move(*v);
}

// The result points into v, so it must not be used after v is changed or destroyed.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace memory::hippocampus

#include "yaml/writer.h"

namespace memory::hippocampus {

std::string frontmatter_to_yaml(const json::Value& map) {
  yaml::BlockWriter w;
  w.value(map);
  return w.take();
}

}  // namespace memory::hippocampus
