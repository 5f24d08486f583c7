// Reading a meeting's todos.md: its front matter split off and parsed, and the to-dos it lists
// turned into records; the to-do status words.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/node.h"

namespace commands::todos {

struct TodoItem {
  std::string id;
  std::string text;
  std::optional<std::string> assignee;
  std::optional<std::string> due;
  std::optional<std::string> due_raw;
  std::string cluster = "unsorted";
  std::string status = "open";
  std::optional<std::string> created_at;
  // From the item's "source" mapping.
  std::optional<std::string> ts;
  std::optional<std::string> quote;
  float confidence = 0;
  bool flagged = false;
};

struct TodosFile {
  std::string meeting_id;
  std::vector<TodoItem> todos;
};

struct TodosFrontMatter {
  yaml::Document yaml;
  std::size_t body_offset = 0;  // just after the closing "---" line
};

// The front matter between the first two "---" lines, parsed as YAML.
std::expected<TodosFrontMatter, std::string> split_todos_frontmatter(std::string_view text);
// The text with every "**" and "__" removed, trimmed.
std::string strip_bold_markers(std::string_view text);
// The string under `key` when `value` is a mapping and the entry is a string; none otherwise.
std::optional<std::string> mapping_get_text(const yaml::Document& doc, const yaml::Node& value, std::string_view key);
// open, trash, others, archive, finished (exactly).
bool is_known_todo_status(std::string_view word);

std::expected<TodosFile, std::string> parse_todos_file(std::string_view text);

// The trimmed profile name from the settings; none when it is empty.
std::expected<std::optional<std::string>, std::string> get_profile_name();
// Trims the name and stores it in the settings.
std::expected<void, std::string> set_profile_name(std::string_view name);

}  // namespace commands::todos
