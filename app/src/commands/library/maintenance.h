// Repairs made once at every launch (zombie meetings, orphan remote-GPU markers, meetings that
// never reached the memory store or lack their index.md). The switch between the user's meetings
// and the demo corpus, and wiping the local library, are in demo_corpus.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/meeting_meta.h"

namespace commands::maintenance {

// ---- launch sweeps ----

// The front matter of a meta.md text (blank lines before the opening "---" skipped), each line
// followed by "\n"; none without an opening or a closing "---".
std::optional<std::string> extract_frontmatter(std::string_view meta_text);
std::string mark_meta_failed(std::string_view meta_text, std::string_view frontmatter);
std::string mark_meta_complete(std::string_view meta_text, std::string_view frontmatter);
// The same with the UTC time of "summary_failed_at" given.
std::string mark_meta_failed_at(std::string_view meta_text, std::string_view frontmatter, std::string_view utc_stamp);

// One read of every meeting's meta.md (the folders of the meetings root holding a regular
// meta.md, dot folders skipped), shared by the launch sweeps that look at all of them, so a start
// reads and parses each file once. A sweep that rewrites a meta.md updates its entry.
struct MetaRead {
  // The folder as text (the root, a slash, the name as listed): a path object per meeting costs
  // a large library more than reading its meta.md.
  std::string dir;
  std::filesystem::path folder() const { return dir; }
  std::string name;  // lossy for display
  bool utf8_name = true;
  std::optional<std::string> read_error;  // why meta.md could not be read
  bool has_frontmatter = false;
  std::optional<types::MeetingStatus> status;
  // For a processed or complete meeting: the path where its meeting page belongs in the memory
  // store, as text (a path object per meeting costs a large library more than its reading).
  std::optional<std::string> engram;
  // Kept only for a meeting still at work, the one kind the zombie sweep rewrites: the text and
  // its front matter (a large library is not held in memory whole).
  std::string text, frontmatter;
};
struct LaunchScan {
  std::filesystem::path root;
  std::optional<std::string> list_error;  // the root could not be listed
  std::vector<MetaRead> meetings;
};
LaunchScan scan_meetings();

// Each reads the library itself, or takes what one scan read.
void sweep_zombie_meetings();
void sweep_zombie_meetings(LaunchScan& scan);
// Gives each cluster one colour across its meetings: the colour of its latest meeting (the
// smallest colour among equal dates) is written into every meeting that names it otherwise.
void sweep_cluster_color_normalization();
// The colour line edit of that sweep: the first `color:` line of each `- id:` entry whose id (its
// double quotes removed) is `cluster_id`, inside the front matter, becomes `color: "<colour>"`.
std::string normalize_cluster_color(std::string_view meta_text, std::string_view cluster_id, std::string_view color);
void sweep_orphan_burstcell_markers();
void reconcile_pending_encodes();
void reconcile_pending_encodes(const LaunchScan& scan);
// The finished meetings the memory has not taken in as they are now (no meeting page, or a
// re-encode mark): what reconcile_pending_encodes fires encodes for.
std::vector<std::string> meetings_to_encode();
// The longest a `mordane index` run may take before its group is killed.
inline constexpr std::chrono::minutes kIndexRunLimit{30};
void reconcile_pending_indexes(std::chrono::milliseconds limit = kIndexRunLimit);

}  // namespace commands::maintenance
