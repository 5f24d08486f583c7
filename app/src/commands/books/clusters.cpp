/*
 * Builds the cluster list in one pass over the meetings: a tally per cluster id is filled from the
 * readable meta files, then each tally entry becomes a row. The row takes its description and
 * cadence from the cluster's book page when there is one, and the cadence sets how many days may
 * pass before the row counts as stale. Dates travel as text and turn into day numbers just for
 * that check. The rows are sorted last, since the tally is ordered by id.
 */
#include "commands/books/clusters.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "commands/books/cluster_index.h"
#include "log/log.h"
#include "storage/meetings.h"
#include "text/civil_time.h"

namespace commands::clusters {
namespace {

constexpr std::string_view kClustersTarget = "quorvane::commands::clusters";

// A decimal whole number, a leading "+" allowed (and "-" for a signed type).
template <class T>
std::optional<T> whole_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so the end check rejects "12a"; ec
  // covers overflow and text without digits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Days since 1970-01-01; only differences of two are used.
std::int64_t day_number(const Ymd& d) { return civil::days_from_civil<std::int64_t>(d.year, d.month, d.day); }

}  // namespace

std::optional<Ymd> parse_ymd(std::string_view text) {
  // For "2024-03-05" a is 4 and b is 7. A year with a leading minus puts a at 0, which leaves an
  // empty year and gives none.
  const std::size_t a = text.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = text.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto y = whole_number<std::int32_t>(text.substr(0, a));
  auto m = whole_number<std::uint32_t>(text.substr(a + 1, b - a - 1));
  auto d = whole_number<std::uint32_t>(text.substr(b + 1));
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  return Ymd{*y, *m, *d};
}

Ymd civil_from_unix(std::int64_t seconds) {
  // floor rounds towards the past, so -1 second is 1969-12-31 and not 1970-01-01.
  const std::chrono::sys_days days{std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{seconds}})};
  const std::chrono::year_month_day ymd{days};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

std::uint32_t cadence_window(const std::optional<std::string>& cadence) {
  // No cadence and an unknown word both give 90; the words match exactly, so "Weekly" is unknown.
  if (!cadence) return 90;
  if (*cadence == "daily") return 7;
  if (*cadence == "weekly") return 28;
  if (*cadence == "biweekly") return 42;
  if (*cadence == "monthly") return 92;
  if (*cadence == "quarterly") return 200;
  return 90;
}

std::optional<types::ClusterRow> next_cluster_row(std::map<std::string, ClusterTally>::const_iterator& it,
                                                  std::map<std::string, ClusterTally>::const_iterator end, Ymd today) {
  if (it == end) return std::nullopt;
  // The iterator moves on before the row is filled; the bound references stay valid because map
  // nodes don't move.
  const auto& [id, tally] = *it++;
  types::ClusterRow row;
  row.id = id;
  row.name = tally.name;
  row.color = tally.color;
  row.meeting_count = tally.meeting_count;
  row.last_active_date = tally.last_active_date;
  // An id from a meeting file is only looked up when it names a file of the books folder.
  if (cluster_index::valid_cluster_id(id)) {
    const auto path = cluster_index::cluster_index_path(id);
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec))
      if (auto page = cluster_index::read_cluster_frontmatter(path)) {
        row.description = page->description;
        if (page->cadence && !page->cadence->empty()) row.cadence = page->cadence;
      }
  }
  // Runs after the cadence is known. With "weekly" 28 days is still fresh and 29 is stale; an
  // unreadable date leaves the default.
  if (auto last = parse_ymd(tally.last_active_date))
    row.is_stale = day_number(today) - day_number(*last) > static_cast<std::int64_t>(cadence_window(row.cadence));
  return row;
}

std::vector<types::ClusterRow> list_clusters_impl(std::int64_t now_unix_seconds) {
  const Ymd today = civil_from_unix(now_unix_seconds);
  std::map<std::string, ClusterTally> tally;
  for (const auto& dir : storage::meetings::list_meeting_dirs()) {
    auto meta = storage::meetings::read_meta(dir.path);
    if (!meta) {
      logging::warn(kClustersTarget, "list_clusters: skipping bad meta", {{"dir", dir.path.string()}, {"error", meta.error()}});
      continue;
    }
    for (const auto& c : meta->clusters) {
      // A new entry starts at 0, so the increment below counts its first meeting like the later
      // ones.
      auto [it, fresh] = tally.try_emplace(c.id, ClusterTally{c.name, c.color, meta->date, 0});
      ++it->second.meeting_count;
      // Text order is date order for zero-padded year-month-day dates. On a tie the name seen
      // first stays.
      if (!fresh && meta->date > it->second.last_active_date) {
        it->second.last_active_date = meta->date;
        it->second.name = c.name;
      }
    }
  }
  std::vector<types::ClusterRow> rows;
  rows.reserve(tally.size());
  auto it = tally.cbegin();
  while (auto row = next_cluster_row(it, tally.cend(), today)) rows.push_back(std::move(*row));
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.last_active_date != b.last_active_date) return a.last_active_date > b.last_active_date;
    if (a.meeting_count != b.meeting_count) return a.meeting_count > b.meeting_count;
    // Ids are unique map keys, so no two rows tie and the order is repeatable.
    return a.id < b.id;
  });
  return rows;
}

std::vector<types::ClusterRow> list_clusters_impl() {
  const auto now = std::chrono::system_clock::now();
  return list_clusters_impl(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

}  // namespace commands::clusters
