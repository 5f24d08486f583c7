// The pages of the index books: one meeting as a page (its meta.md fields and what its summary
// says), and the meetings of a topic or person book as short rows, newest first. Read only.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/library_replies.h"

namespace commands::page_index {

std::string strip_frontmatter(std::string_view text);
// The bullet items under the level-two heading `heading` (its text compared in lower case).
std::vector<std::string> section_items(std::string_view body, std::string_view heading);
// The to-do items under a "todo list" or "action items" heading, check boxes, owner prefixes and
// unspecified deadlines taken off.
std::vector<types::PageTodo> todo_items(std::string_view body);
// The first two sentences of the summary's first paragraph.
std::string excerpt_of(std::string_view body);

std::optional<types::PageRow> page_row(const std::filesystem::path& folder);
std::expected<types::MeetingPage, std::string> get_page(const std::string& meeting_id);
std::expected<std::vector<types::PageRow>, std::string> list_pages_in_book(const std::string& book_id, const std::string& kind);

}  // namespace commands::page_index
