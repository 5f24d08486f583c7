// What recall's working memory and ranking read of the store's pages, kept in brain.db beside
// the index: one row per page file of the meeting, person and topic folders with the front-matter
// values those stages use. A question then reads the rows it needs (the pages of the last two
// weeks, the dates of its candidate meetings) instead of every page. The rows follow the files:
// before each use the table is brought up to date from a watch on the page folders (only the
// pages changed since the last look are read again; the first look in a process compares every
// page's file identity with the row's), so a page written by any writer, the user's editor
// included, is seen by the next question.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sqlite/sqlite.h"

namespace memory::recall_pages {

// The facts of one page file; `usable` when it reads as UTF-8 text whose front matter parses as
// a YAML mapping.
struct PageFacts {
  bool usable = false;
  std::string whole;  // the file's text, front matter included (kept only when asked for)
  std::optional<std::string> meeting_id, date, last_seen;
  bool confirmed = false;    // `confirmed_fields` is a non-empty mapping
  bool has_sources = false;  // `source_meetings` is a list
  std::vector<std::string> sources;  // its text items
};
PageFacts read_page(const std::filesystem::path& root, const std::filesystem::path& file);

// The page folders in reading order.
inline constexpr const char* kFolders[] = {"meeting", "person", "topic"};

// Brings the table of the pages under `root` up to date. An error text when brain.db could not
// be read or written (the caller then reads the files).
std::expected<void, std::string> sync(sqlite::Db& db, const std::filesystem::path& root);

// A page of the working memory, as the table holds it.
struct RecentPage {
  std::filesystem::path file;
  std::uint64_t bytes = 0;
};
// The usable pages whose day is at least `min_day` (every usable page when none), latest day
// first, equal days in reading order (folder, then name), taken while `total` plus their lengths
// stays at or below `budget`.
std::expected<std::vector<RecentPage>, std::string> recent_pages(sqlite::Db& db, const std::filesystem::path& root,
                                                                 std::optional<std::int64_t> min_day, std::uint64_t total,
                                                                 std::uint64_t budget);

// Of the meeting pages whose `meeting_id` is one of `ids`: the dates (a page later in reading
// order wins) and the confirmed meetings.
struct MeetingFacts {
  std::unordered_map<std::string, std::string> dates;
  std::unordered_set<std::string> confirmed;
};
std::expected<MeetingFacts, std::string> meeting_facts(sqlite::Db& db, const std::vector<std::string>& ids);

// The (date, meeting id) of every usable meeting page that has both, in reading order; with
// `from` and `to` ("YYYY-MM-DD", years from 1000 on), only those whose date text lies between
// them, both included, through the date index: every real date of those days is among them.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> meeting_dates(
    sqlite::Db& db, std::optional<std::pair<std::string, std::string>> within = std::nullopt);

}  // namespace memory::recall_pages
