// The index books' cluster pages (topic, series and folder clusters share one id space): where
// they live, and their front matter read and written in the page layout.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// A cluster id that arrives from a command names one file of the books folder: not empty, not
// "." or "..", no "/", "\\", "..", NUL or other control characters. Checked before any path is
// built from it.
std::expected<void, std::string> check_cluster_id(std::string_view id);
bool valid_cluster_id(std::string_view id);

// One in-process lock per book, held around each read-change-write of it. Recursive, so a
// command that holds a book across several steps may call the steps that take it again.
std::unique_lock<std::recursive_mutex> lock_book(std::string_view id);

// What the meetings say about one cluster id.
struct ClusterEvidence {
  std::string name;
  std::string color;
  std::string created;
  std::string last_seen;
  std::uint64_t member_count = 0;
};

// Over every readable meeting; none when no meeting names the id.
std::optional<ClusterEvidence> gather_cluster_evidence(std::string_view id);
// The book as stored, or made from the meetings' evidence and written when missing.
std::expected<types::ClusterIndexFrontmatter, std::string> get_cluster_index(const std::string& id);
// Description and aliases replaced; the cached fields refreshed from the meetings.
std::expected<types::ClusterIndexFrontmatter, std::string> update_cluster_index(const std::string& id,
                                                                               const std::string& description,
                                                                               const std::vector<std::string>& aliases);
// Creates the book when missing and hands it to the desktop's opener; the book's path.
std::expected<std::string, std::string> open_cluster_index_file(const std::string& id);

}  // namespace commands::cluster_index
