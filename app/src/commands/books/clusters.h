// The cluster list: every cluster the meetings name, with its colour, count, latest date and
// whether it has gone quiet for longer than its cadence allows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "types/library_replies.h"

namespace commands::clusters {

struct ClusterTally {
  std::string name;   // from the meeting with the greatest date
  std::string color;  // from the first meeting that named the id
  std::string last_active_date;
  std::uint64_t meeting_count = 0;
};

struct Ymd {
  std::int32_t year = 0;
  std::uint32_t month = 0, day = 0;
};

std::optional<Ymd> parse_ymd(std::string_view text);
// The UTC calendar date of seconds since the epoch.
Ymd civil_from_unix(std::int64_t seconds);
// Days allowed without a new meeting: by the book's cadence word, 90 without one.
std::uint32_t cadence_window(const std::optional<std::string>& cadence);

// The row of one tally entry, enriched from the cluster's book; `it` moves on. None at the end.
std::optional<types::ClusterRow> next_cluster_row(std::map<std::string, ClusterTally>::const_iterator& it,
                                                  std::map<std::string, ClusterTally>::const_iterator end, Ymd today);
// Every cluster over all meetings, staleness judged against the system clock (or the given time).
std::vector<types::ClusterRow> list_clusters_impl();
std::vector<types::ClusterRow> list_clusters_impl(std::int64_t now_unix_seconds);

}  // namespace commands::clusters
