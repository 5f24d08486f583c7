// Importing an audio file as a new meeting (linked, not copied, with a meta.md stub waiting for
// the pipeline), and the one place that starts the processing sidecar on a whole meeting.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"
#include "pipeline/pipeline_queue.h"

namespace commands::import {

struct ImportResult {
  std::string meeting_id;
  bool deduped = false;
  bool operator==(const ImportResult&) const = default;
};

// ASCII letters and digits kept in lower case; every run of anything else is one "-", none at
// either end.
std::string slug(std::string_view stem);
// The stem with "_" and "-" as spaces.
std::string title_of(std::string_view stem);
// "mtg-imp-%Y%m%d-%H%M-<slug>" in local time, "-audio" for an empty slug.
std::string meeting_id_for(const std::tm& local, std::string_view stem);
// The value of the first `audio_hash:` line of a meta.md's front matter, unquoted; none without one.
std::optional<std::string> audio_hash_of(std::string_view meta);
// SHA-256 of the file, read in 64 KiB blocks, as 64 lowercase hex digits.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);
// When a recording was made, for the meeting's date and start time: `listed` (seconds since the
// epoch, as the recorder's own listing gives it) when it is plausible, else the file's
// modification time when that is, else the time of the import. Plausible: from 1990 on and not
// after `now`.
std::tm recorded_local_time(std::optional<std::uint64_t> listed, const std::filesystem::path& file,
                            std::chrono::system_clock::time_point now);
// The meta.md stub of an import. `source_filename`, when given, names the recording the audio in
// the meeting folder was copied from (a link names it by itself).
std::string render_stub(std::string_view id, std::string_view title, const std::tm& local, std::string_view digest,
                        std::string_view picked, std::optional<std::string_view> source_filename = std::nullopt);

// How the meeting holds its audio. A file the user picked stays where it is and the meeting
// links to it. Audio the app fetched into a cache of its own (a device download, a capture)
// must outlive that cache: it goes into the meeting folder itself, as a hard link where the file
// system allows and else as a copy, or always as a copy when the source may be rewritten in place
// by someone else.
enum class AudioPlacement { link_to_source, hard_link_or_copy, copy };

// The raw error texts, unsanitised (for tests and the device code's own logs).
// The meeting folder is built under a hidden stage name in the meetings root
// (storage::meetings::kImportStagePrefix) and renamed into place once its meta.md is written,
// so an import cut short never leaves a half-made meeting under a meeting's name.
// `listed_mtime`: the recording's time as its device lists it (seconds since the epoch), when known.
std::expected<ImportResult, std::string> import_audio_raw(const std::string& path,
                                                          AudioPlacement placement = AudioPlacement::link_to_source,
                                                          std::optional<std::uint64_t> listed_mtime = std::nullopt);
// The command body: errors are the sanitiser's class code (the raw text is logged).
std::expected<ImportResult, std::string> import_audio(const std::string& path,
                                                      AudioPlacement placement = AudioPlacement::link_to_source,
                                                      std::optional<std::uint64_t> listed_mtime = std::nullopt);

// Starts `mordane --meeting-id <id>` in a session of its own, output appended to
// ~/Library/Logs/quorvane/import-<id>.log; the job is the processing queue's handle on it.
std::expected<pipeline_queue::JobPtr, std::string> spawn_meeting_pipeline(const std::string& meeting_id);

}  // namespace commands::import

template <>
struct json::Record<commands::import::ImportResult> {
  using R = commands::import::ImportResult;
  static constexpr std::string_view name = "ImportResult";
  static constexpr auto fields = std::tuple{json::required("meeting_id", &R::meeting_id), json::required("deduped", &R::deduped)};
};
