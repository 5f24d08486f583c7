/*
 * Reads both kinds of front matter from YAML and writes them as JSON; the json::Record tables in
 * the header give the keys and the field rules for both directions.
 */
#include "types/index_frontmatter.h"

#include "yaml/record.h"

namespace types {

std::expected<ClusterIndexFrontmatter, json::Error> read_cluster_index_frontmatter(std::string_view yaml_text) {
  return yaml::from_yaml<ClusterIndexFrontmatter>(yaml_text);
}

std::string write_cluster_index_frontmatter(const ClusterIndexFrontmatter& v) { return json::to_text(v); }

std::expected<PersonIndexFrontmatter, json::Error> read_person_index_frontmatter(std::string_view yaml_text) {
  return yaml::from_yaml<PersonIndexFrontmatter>(yaml_text);
}

std::string write_person_index_frontmatter(const PersonIndexFrontmatter& v) { return json::to_text(v); }

}  // namespace types
