// Renaming a speaker in one meeting's files: one run of transcript turns, or the name everywhere
// in the meeting (transcript, summary, to-dos, folder brief and the meta.md display names).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"
#include "types/meeting_rows.h"

namespace commands::speaker_rename {

// The front end's request record, described once with the other meeting rows.
using RenameMode = types::RenameMode;
using RenameRequest = types::RenameRequest;

struct RenameOutcome {
  std::uint64_t transcript = 0;
  std::uint64_t summary = 0;
  std::uint64_t meta = 0;
};

using DriftList = std::vector<std::pair<std::string, std::string>>;
// One file written by a bulk rename: what it held before and what the rename wrote.
struct Backup {
  std::filesystem::path path;
  std::string old_text;
  std::string new_text;
};
using BackupList = std::vector<Backup>;

// Whole-word, case-sensitive, literal replacement; a CJK letter counts as a word boundary.
std::pair<std::string, std::uint64_t> replace_whole_word(std::string_view text, std::string_view from,
                                                         std::string_view to);
std::pair<std::string, std::uint64_t> apply_drift_pairs(std::string_view text, const DriftList& drift);
std::string unquote_yaml_scalar(std::string_view value);
// Task-item owner names of the summary that are one edit from, or a prefix of, exactly one roster word.
DriftList find_drifted_names(std::string_view summary, const std::vector<std::string>& roster);

std::expected<RenameOutcome, std::string> relabel_transcript_run(const std::filesystem::path& transcript,
                                                                 std::uint64_t line_index, std::uint64_t line_count,
                                                                 std::string_view from, std::string_view to);
std::expected<RenameOutcome, std::string> rename_across_meeting_files(const std::filesystem::path& transcript,
                                                                      const std::filesystem::path& summary,
                                                                      const std::filesystem::path& meta,
                                                                      std::string_view from, std::string_view to);
// Writes each old text back, first written first, where the file still holds what the rename
// wrote (an edit made meanwhile is kept); the files left without their old text.
std::vector<std::filesystem::path> rollback_writes(const BackupList& backups);

std::expected<RenameOutcome, std::string> rename_in_meeting(RenameRequest req);
// The front-end command: the rename, then in bulk mode its follow-up steps.
std::expected<RenameOutcome, std::string> rename_speaker(RenameRequest req);

// Runs `mordane people-index` for the name and waits for it (within a generous limit), its
// output appended to ~/Library/Logs/quorvane/people-index-rebuild-<slug>.log.
std::expected<void, std::string> people_index_rebuild(const std::string& name);
// The background form started after a bulk rename: failures are logged only.
void people_index_rebuild_task(std::string name);
void set_rebuild_time_limit_for_testing(std::chrono::milliseconds limit);

// Test seam: called before every write of the rename (and of its rollback) with the path and
// whether it is a restore; an error text makes that write fail.
using WriteFault = std::function<std::optional<std::string>(const std::filesystem::path&, bool restore)>;
void set_write_fault_for_testing(WriteFault fault);

}  // namespace commands::speaker_rename

template <>
struct json::Record<commands::speaker_rename::RenameOutcome> {
  using R = commands::speaker_rename::RenameOutcome;
  static constexpr std::string_view name = "RenameOutcome";
  static constexpr auto fields = std::tuple{
      json::required("transcript", &R::transcript),
      json::required("summary", &R::summary),
      json::required("meta", &R::meta),
  };
};
