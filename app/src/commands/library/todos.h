// Reading a meeting's todos.md: its front matter split off and parsed, and the to-dos it lists
// turned into records; the to-do status words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "types/meeting_meta.h"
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
  bool has_source = false;  // the item had a "source" mapping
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

struct QuoteEvidence {
  std::string ts;
  std::string quote;
  float confidence = 0;
  bool flagged = false;
};

// One to-do as the front end gets it.
struct TodoRow {
  std::string id;
  std::string meeting_id;
  std::string meeting_title;
  std::string meeting_date;
  std::string text;
  std::optional<std::string> assignee;
  std::optional<std::string> due;
  std::optional<std::string> due_raw;
  std::string cluster;
  std::optional<std::string> cluster_name;
  std::string status;
  std::optional<QuoteEvidence> source;
  std::optional<std::string> created_at;  // not written: the list's sort key
};

// The rows of a meeting folder's todos.md in file order; empty when it is missing or does not
// read (DEBUG).
std::vector<TodoRow> read_meeting_todos(const std::filesystem::path& folder, const std::string& title,
                                        const std::string& date, const std::vector<types::ClusterMeta>& clusters);
// The rows of one status across the library: newest created_at first, then due ascending (rows
// without due last), stable.
std::expected<std::vector<TodoRow>, std::string> list_todos_impl(std::string_view category,
                                                                 const std::filesystem::path& root);
std::expected<void, std::string> update_todo_status(std::string_view id, std::string_view meeting_id,
                                                    std::string_view new_status);
// Removes trashed to-dos whose trashed_at lies more than `days` days back; the number removed.
std::uint64_t purge_old_trash(std::uint32_t days);
// After a speaker rename: the to-dos assigned exactly to `name` move from "open" to "others"
// when the name is not the user's (by the profile name, either containing the other, ignoring
// case), and from "others" to "open" when it is. The new file text, or none when nothing moves,
// no profile name is set or the file does not read.
std::optional<std::string> rename_todo_assignee(std::string_view todos_text, std::string_view name,
                                                const std::optional<std::string>& profile_name, std::string_view stamp);
// After a speaker is named `name`: a to-do whose assignee is one word that is no word of the
// meeting's `roster` and sounds like `name`'s first word (`text::sounds_alike`), like no other
// roster name's, is `name`'s: the recogniser's "Preya" where Priya Shah speaks. The new file text,
// or none when no assignee changes or the file does not read.
std::optional<std::string> heard_assignees_named(std::string_view todos_text, std::string_view name,
                                                 const std::vector<std::string>& roster, std::string_view stamp);
// The speaker rename's step for one meeting folder: reclassifies its todos.md with the stored
// profile name and the current local stamp and writes it when it changed.
std::expected<void, std::string> reclassify_after_rename(const std::filesystem::path& folder, std::string_view name);
// The whole file from its front matter: known keys first, then the others; the body regenerated.
std::expected<std::string, std::string> render_todos_file(const json::Value& front_matter);

// Now in local time as RFC 3339 with whole seconds and a numeric offset.
std::string local_rfc3339_now();
// Seconds since 1970 of an RFC 3339 text ("Z" or a numeric offset, optional fraction); none when
// it does not read.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// The trimmed profile name from the settings; none when it is empty.
std::expected<std::optional<std::string>, std::string> get_profile_name();
// Trims the name and stores it in the settings.
std::expected<void, std::string> set_profile_name(std::string_view name);

}  // namespace commands::todos

template <>
struct json::Record<commands::todos::QuoteEvidence> {
  using R = commands::todos::QuoteEvidence;
  static constexpr std::string_view name = "QuoteEvidence";
  static constexpr auto fields = std::tuple{json::required("ts", &R::ts), json::required("quote", &R::quote),
                                            json::required("confidence", &R::confidence), json::required("flagged", &R::flagged)};
};

template <>
struct json::Record<commands::todos::TodoRow> {
  using R = commands::todos::TodoRow;
  static constexpr std::string_view name = "TodoRow";
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::required("meetingId", &R::meeting_id),
      json::required("meetingTitle", &R::meeting_title),
      json::required("meetingDate", &R::meeting_date),
      json::required("text", &R::text),
      json::optional("assignee", &R::assignee),
      json::optional("due", &R::due),
      json::optional("dueRaw", &R::due_raw),
      json::required("cluster", &R::cluster),
      json::optional("clusterName", &R::cluster_name),
      json::required("status", &R::status),
      json::optional("source", &R::source),
  };
};
