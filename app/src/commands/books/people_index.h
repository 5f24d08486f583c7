// Person books: index/people/<slug>.md beside the meetings root, one per person who speaks in
// meetings, caching the person's name, first and last meeting and number of meetings.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/index_frontmatter.h"

namespace commands::people_index {

inline constexpr std::string_view kPersonColor = "#0E8A93";

using PersonBook = types::PersonIndexFrontmatter;

struct PersonEvidence {
  std::string created;
  std::string last_seen;
  std::uint32_t meeting_count = 0;
};

// Lower-cased; ASCII letters and digits kept, blanks and ' - . _ become one "-", other ASCII
// dropped, other characters as lower-case hex code points; "person" when nothing is left.
std::string person_slug(std::string_view name);
std::filesystem::path people_index_dir();
std::filesystem::path person_book_path(std::string_view slug);
std::expected<PersonBook, std::string> read_person_frontmatter(const std::filesystem::path& path);
std::string render_person_frontmatter(const PersonBook& book);
// `name` already trimmed and lower-cased; none when no meeting has such a speaker.
std::optional<PersonEvidence> scan_person_by_name(std::string_view name);
std::expected<PersonBook, std::string> get_person_index(const std::string& person_id);
std::expected<std::vector<PersonBook>, std::string> list_people();
// Removes the book when no meeting names the person any more (and the person's empty memory
// scaffold with it); true when the book went.
std::expected<bool, std::string> cleanup_orphaned_person_book(std::string_view slug);
// The launch sweep: every book whose person no meeting names any more goes. Nothing is removed
// while the meetings root lists no meeting (an unmounted or unreadable root proves nothing).
// The number of books removed.
std::uint64_t sweep_orphaned_person_books();
bool is_empty_person_scaffold(std::string_view front_matter, std::string_view body);

}  // namespace commands::people_index
