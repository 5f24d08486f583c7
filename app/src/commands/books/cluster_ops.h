// The cluster operations (merge, rename, colour, retire a series, backfill membership) and the
// line editors they share. Meetings name their clusters in the `clusters` block of meta.md; every
// edit here works on that text line by line, so each line an edit does not target stays byte for
// byte as it was (line ends become line feeds).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "storage/meetings.h"
#include "types/library_replies.h"

namespace commands::cluster_ops {

// ---- line model ----

// Lines at line feeds; a carriage return before a line feed is dropped; a final piece without a
// line feed is a line; a final line feed starts no extra line.
std::vector<std::string_view> split_lines(std::string_view text);
// The id of an item line ("- id:" after leading blanks): the rest trimmed, surrounding double
// quotes removed. None for any other line.
std::optional<std::string> item_id(std::string_view line);
// One YAML scalar that reads back as `text` and stays on its line (plain when that is safe).
std::string yaml_scalar(std::string_view text);
// True when the text holds a control character (a name or id must not).
bool has_control(std::string_view text);

// ---- toolkit ----

bool cluster_exists(std::string_view cluster_id);
std::optional<std::string> frontmatter_value(std::string_view text, std::string_view key);
std::string set_frontmatter_key(std::string_view text, std::string_view key, std::string_view value);

struct Rename {
  std::string name;
};
struct Recolor {
  std::string color;
};
struct Retarget {
  std::string id, name, color;
};
using ClusterEntryEdit = std::variant<Rename, Recolor, Retarget>;

// The edited text, or none when the file has no front matter. Pure: nothing is read or written.
std::optional<std::string> edit_cluster_entry(std::string_view text, std::string_view target_id,
                                              const ClusterEntryEdit& edit);
// Reads the file, edits its text and writes the result back atomically when it changed (an edit
// giving none leaves the file alone): true when written. `what` names the file in the errors:
// "read <what><path>: …", "atomic_write <what><path>: …".
std::expected<bool, std::string> rewrite_text(const std::filesystem::path& path,
                                              const std::function<std::optional<std::string>(std::string_view)>& edit,
                                              std::string_view what = "");
// Reads meta.md, edits the target's item and writes it back when the text changed.
std::expected<bool, std::string> rewrite_cluster_entry(const std::filesystem::path& meta_path, std::string_view target_id,
                                                       const ClusterEntryEdit& edit);
std::filesystem::path topic_engram_path(std::string_view cluster_name);
// The name the first meeting (in the order given) that lists the id gives it.
std::optional<std::string> next_meeting_in_cluster(const std::vector<storage::meetings::MeetingDir>& dirs,
                                                   std::string_view cluster_id);

// ---- merge ----

std::string remove_cluster_entry(std::string_view text, std::string_view cluster_id);
std::string engram_body(std::string_view text);
std::expected<std::uint64_t, std::string> merge_topic_engrams(std::string_view src_name, std::string_view dst_name);
std::expected<types::MergeClustersResult, std::string> merge_clusters(const std::string& src_id, const std::string& dst_id);

// ---- rename and colour ----

std::expected<types::MeetingsTouched, std::string> rename_cluster(const std::string& cluster_id, const std::string& new_name);
std::expected<void, std::string> set_cluster_color(const std::string& cluster_id, const std::string& color);
std::expected<void, std::string> set_index_color(std::string_view cluster_id, std::string_view color);

// ---- series retirement ----

std::optional<std::string> strip_series_entry(std::string_view text, std::string_view series_id);
std::expected<types::MeetingsTouched, std::string> retire_series(const std::string& cluster_id);

// ---- membership backfill ----

inline constexpr float kBackfillMinScore = 0.65f;

// The scores of the memory's hits for a query inside one meeting, best first.
using MeetingQuery =
    std::function<std::expected<std::vector<float>, std::string>(std::string_view query, std::string_view meeting_id)>;
// The memory store's own query over brain.db.
MeetingQuery memory_meeting_query();

// The backfill candidate test: a finished meeting (processed, failed or complete) that does not
// list the cluster yet gives its folder and the meeting_id of its front matter. Never fails.
std::optional<std::pair<std::filesystem::path, std::string>> backfill_candidate(std::string_view cluster_id,
                                                                                const std::filesystem::path& folder);
// Inserts `entry` (whole lines) at the end of the first block-form `clusters:` list; a
// "clusters: []" line becomes a block holding the entry, and a front matter without the key gets
// one before its closing line. None when the text has no front matter or its list is in a flow
// form that holds items.
std::optional<std::string> append_cluster_entry(std::string_view text, std::string_view entry);
std::expected<types::MembershipBackfillResult, std::string> backfill_cluster_membership(const std::string& cluster_id,
                                                                                        const MeetingQuery& query);
std::expected<types::MembershipBackfillResult, std::string> backfill_cluster_membership(const std::string& cluster_id);

}  // namespace commands::cluster_ops
