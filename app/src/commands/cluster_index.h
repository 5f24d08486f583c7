// The index books' cluster pages (topic, series and folder clusters share one id space): where
// they live, and their front matter read and written in the page layout.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "types/index_frontmatter.h"

namespace commands::cluster_index {

// index/clusters under the parent of the meetings root (the root itself when it has none).
std::filesystem::path clusters_index_dir();
std::filesystem::path cluster_index_path(std::string_view id);
// The front matter of an index book (cluster or person) as YAML text: blank lines may come before
// the opening "---"; the body after the closing one is never read.
std::expected<std::string, std::string> book_front_matter(const std::filesystem::path& path);
std::expected<types::ClusterIndexFrontmatter, std::string> read_cluster_frontmatter(const std::filesystem::path& path);
std::string render_cluster_frontmatter(const types::ClusterIndexFrontmatter& page);
// Between double quotes: backslashes doubled, double quotes and line feeds escaped, carriage
// returns dropped. The labels' and folders' page lines and membership entries use it.
std::string quoted_form(std::string_view s);

}  // namespace commands::cluster_index
