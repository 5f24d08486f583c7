// Whisper notes from a recorder: which recorder files are whispers, their ids, the importing stub
// written before a pull and the staging of the pulled bytes into the whispers folder.
#pragma once

#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "k7/whisper_staging.h"
#include "records/replies.h"
#include "storage/whispers.h"

namespace shell {
class AppHandle;
}

namespace commands::whispers {

// The local wall-clock time now, as the notes' ids and dates are written.
std::tm local_now();


// Which recorder files are whispers, their ids and the importing stub: the recorder area's
// whisper staging, under the names the command bodies use.
using ::k7::whisper_staging::emit_whisper_importing_stub;
using ::k7::whisper_staging::is_whisper_file;
using ::k7::whisper_staging::whisper_id_for;

// The recorder area's staging (audio.mp3 and meta.md), then the whisper's processing on the
// async pool. Errors: those of the staging.
std::expected<std::string, std::string> stage_recorder_whisper(std::string_view file_name,
                                                               std::span<const std::uint8_t> bytes,
                                                               const shell::AppHandle& app,
                                                               std::optional<std::string> whisper_id);

// ---- record updates (read-modify-write of meta.md) ----
// Errors: "read_meta {id}: {error}", "write_meta {id}: {error}".
std::expected<void, std::string> set_status(const std::filesystem::path& folder, std::string_view id,
                                            storage::whispers::WhisperStatus status);
std::expected<void, std::string> update_transcript(const std::filesystem::path& folder, std::string_view id,
                                                   std::string_view transcript);
// Status "ready", the transcript and the to-dos (replacing any earlier list).
std::expected<void, std::string> finalize_whisper(const std::filesystem::path& folder, std::string_view id,
                                                  std::string_view transcript, const std::vector<std::string>& todos);
std::string transcript_preview_str(std::string_view text);

// ---- processing ----

// What run_asr answers when the sidecar heard no speech: NUL and "SILENT".
inline constexpr std::string_view kSilentMarker{"\0SILENT", 7};
inline constexpr std::string_view kNoSpeech = "(no speech detected)";
// The keychain item of the to-do request's key (account "default").
inline constexpr std::string_view kTodoKeyService = "quorvane-openai";

// The whole pipeline for one whisper: transcript, to-dos, content.md, memory page, device push,
// with the w:// events. A second call for an id whose run has not ended logs and returns.
void process_whisper(const shell::AppHandle& app, const std::string& whisper_id);
// process_whisper on the async pool.
void spawn_process_whisper(const shell::AppHandle& app, std::string whisper_id);
// `mordane asr --audio <path>` under a time limit (QUORVANE_WHISPER_ASR_TIMEOUT_SECS, default 30
// minutes); the text, or kSilentMarker for no speech.
std::expected<std::string, std::string> run_asr(const std::filesystem::path& audio, std::string_view whisper_id);
// To-dos from the chat-completions endpoint (QUORVANE_OPENAI_API_BASE, default
// "https://api.openai.com") with the key of kTodoKeyService; no key gives none without a request.
std::expected<std::vector<std::string>, std::string> extract_todos(std::string_view transcript, std::string_view whisper_id);
// The request body of extract_todos.
std::string todo_request_json(std::string_view transcript);
// Failure log line, sanitised ERROR log, w://failed and status "failed". Never fails.
void emit_failed(const shell::AppHandle& app, std::string_view whisper_id, std::string_view raw_error);
// <HOME>/Library/Logs/quorvane/whisper-failures.log; none without HOME.
std::optional<std::filesystem::path> failure_log_path();
// At launch: every failed whisper back to importing and processed again. Returns how many.
std::size_t reconcile_failed(const shell::AppHandle& app);

// ---- memory document and device push ----

// SHA-256 hex of transcript + "|" + to-dos joined with "|".
std::string content_hash(std::string_view transcript, const std::vector<std::string>& todos);
// "M:SS", minutes unbounded.
std::string duration_text(std::uint32_t seconds);
std::string render_content_md(const storage::whispers::WhisperMeta& meta, std::string_view id, std::string_view transcript,
                              const std::vector<std::string>& todos, std::string_view hash);
std::string render_whisper_page(const storage::whispers::WhisperMeta& meta, std::string_view id, std::string_view transcript,
                                const std::vector<std::string>& todos, std::string_view hash);
// What encoding did with the sentence index: nothing to do (content unchanged), the rows are in,
// or writing them failed (a warning; the documents are written all the same).
enum class WhisperIndexing { unchanged, indexed, not_indexed };
std::expected<WhisperIndexing, std::string> encode_whisper(const std::filesystem::path& folder, std::string_view id,
                                                           std::string_view transcript,
                                                           const std::vector<std::string>& todos);
// "w_" + the first 4 bytes of SHA-256(id) in hex.
std::string ref_name_for_whisper(std::string_view id);
// Best effort: content.md and a commit record to the connected Q9, and the whisper's ref moved.
void push_whisper_to_vessik(const shell::AppHandle& app, const std::filesystem::path& folder, std::string_view id);

// ---- commands ----

std::vector<storage::whispers::WhisperSummary> list_whispers_impl();
std::optional<storage::whispers::WhisperRecord> get_whisper(std::string_view id);
std::expected<void, std::string> delete_whisper(const shell::AppHandle& app, std::string_view id);
// Lines "- `id` (date start_time)\n" of the combined whispers, in order.
std::string whisper_source_lines(const std::vector<std::pair<std::filesystem::path, storage::whispers::WhisperMeta>>& whispers);
std::expected<records::CombineResult, std::string> combine_whispers(std::vector<std::string> ids);
std::expected<records::WhisperMigrationResult, std::string> migrate_misrouted_whispers_impl(const shell::AppHandle& app);
// Every audio file FFmpeg can read, decoded in order and encoded as one mono MP3. The error names
// the file that would not decode by its index (files.size() for the encoder's own failures).
struct AudioError {
  std::size_t file = 0;
  std::string text;
};
std::expected<std::vector<std::uint8_t>, AudioError> concat_audio_to_mp3(const std::vector<std::filesystem::path>& files);

}  // namespace commands::whispers
