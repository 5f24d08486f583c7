// Whisper processing: transcript through `mordane asr`, to-dos through the chat-completions
// endpoint, the record updates, the failure report and the launch pass over failed whispers; then
// the memory document (content.md, the memory page, the sentence index) and the device push.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "commands/base/error_sanitize.h"
#include "commands/vessik/vessik_link.h"
#include "commands/whispers/whispers.h"
#include "fs/fs.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/git.h"
#include "memory/hippocampus.h"
#include "memory/storage.h"
#include "net/net.h"
#include "platform/keychain.h"
#include "proc/proc.h"
#include "q9lib/srcoftruth-canonical/canonical.h"
#include "runtime/thread_set.h"
#include "shell/app.h"
#include "pipeline/daemon_supervisor.h"
#include "pipeline/sidecars.h"
#include "storage/whispers.h"
#include "text/text.h"
#include "text/hex.h"

namespace commands::whispers {

namespace {

namespace fsys = std::filesystem;
using storage::whispers::WhisperMeta;
using storage::whispers::WhisperStatus;
constexpr std::string_view kWhispersPipelineTarget = "quorvane::commands::whispers";

// Builds the JSON body of an event. Members come out in the order they are listed, and the tests
// compare whole event lines as text, so reordering a list changes what they see.
std::string payload(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, value] : members) v.set(k, value);
  return json::write(v);
}

// Read, edit in memory, write back: `change` touches only its own fields, so the others keep the
// values just read. A failed read returns before anything is written, and either error names the
// step and the whisper. Nothing is locked here; two pipeline runs on one record are kept apart by
// the in_flight() set.
template <class F>
std::expected<void, std::string> update_meta(const fsys::path& folder, std::string_view id, F change) {
  auto meta = storage::whispers::read_meta(folder);
  if (!meta) return std::unexpected(fmt::format("read_meta {}: {}", id, meta.error()));
  change(*meta);
  if (auto w = storage::whispers::write_meta(folder, *meta); !w) return std::unexpected(fmt::format("write_meta {}: {}", id, w.error()));
  return {};
}

// EVP_Digest sets len to 32 for SHA-256, so only those bytes of the larger buffer are encoded,
// giving 64 hex digits.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return util::hex_encode(std::span<const std::uint8_t>(digest, len));
}

// A view, not a copy: the string has to outlive the span, as `content` and `canonical` do across
// their obj_put calls below.
std::span<const std::uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Ids whose run has not ended: a second run would interleave its meta.md updates with the first.
std::mutex& in_flight_mu() {
  // A function-local static is built on first use, and C++ makes that safe when several threads
  // arrive together.
  static std::mutex mu;
  return mu;
}
// Touched only under in_flight_mu(): process_whisper inserts the id and its Release object erases
// it.
std::set<std::string>& in_flight() {
  static std::set<std::string> ids;
  return ids;
}

// The whole value has to be a positive number: "1" gives one second, while "90s", "0", "-5", an
// empty text or a number too large for long long all fall back to 30 minutes.
std::chrono::seconds asr_time_limit() {
  if (auto v = proc::child_env("QUORVANE_WHISPER_ASR_TIMEOUT_SECS")) {
    long long secs = 0;
    const auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), secs);
    if (ec == std::errc() && p == v->data() + v->size() && secs > 0) return std::chrono::seconds(secs);
  }
  return std::chrono::minutes(30);
}

// Trailing slashes go because extract_todos appends a path that begins with one; a base ending in
// "//" loses both. An unset or empty setting means the public endpoint.
std::string api_base() {
  if (auto v = proc::child_env("QUORVANE_OPENAI_API_BASE"); v && !v->empty()) {
    std::string base = *v;
    while (base.ends_with('/')) base.pop_back();
    return base;
  }
  return "https://api.openai.com";
}

// The largest chat reply read; a to-do list is small.
constexpr std::uint64_t kMaxReplyBytes = 1 << 20;

using text::first_chars;

// Turns say "hi" into "say \"hi\"", the form the front matter of the memory page uses for each
// to-do.
std::string quote_escaped(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// ---- record updates ----

std::expected<void, std::string> set_status(const fsys::path& folder, std::string_view id, WhisperStatus status) {
  // Capturing by reference is fine here, since update_meta calls the lambda before it returns.
  return update_meta(folder, id, [&](WhisperMeta& m) { m.status = status; });
}

// Stores the words before the to-do request starts, so they are on disk even when a later step
// fails. The status is left as it was.
std::expected<void, std::string> update_transcript(const fsys::path& folder, std::string_view id, std::string_view transcript) {
  return update_meta(folder, id, [&](WhisperMeta& m) { m.transcript = std::string(transcript); });
}

std::expected<void, std::string> finalize_whisper(const fsys::path& folder, std::string_view id, std::string_view transcript,
                                                  const std::vector<std::string>& todos) {
  // All three fields go out in one write, so the record does not turn ready in one step and gain
  // its to-dos in another.
  return update_meta(folder, id, [&](WhisperMeta& m) {
    m.status = WhisperStatus::ready;
    m.transcript = std::string(transcript);
    m.todos = todos;
  });
}

std::string transcript_preview_str(std::string_view text) { return storage::whispers::transcript_preview_str(text); }

// ---- speech to text ----

std::expected<std::string, std::string> run_asr(const fsys::path& audio, std::string_view whisper_id) {
  // Looked up on each call, so a changed sidecar setting takes effect on the next run. Without a
  // sidecar the function returns before any process is started.
  const auto mordane = ::storage::sidecars::find_mordane();
  if (!mordane) return std::unexpected(std::string("mordane not found for ASR"));
  // The environment entries and the descriptors to keep open come from the same lease and are
  // handed over together. The lease is a local, so it lives until this function returns, after the
  // sidecar run is over.
  auto lease = ::daemon_supervisor::get_daemon_fd_env_vars();
  ::storage::sidecars::MordaneRun run{.args = {"asr", "--audio", audio.string()}, .program = *mordane};
  run.env = lease.env();
  run.keep_fds = lease.fds();
  // Kept in seconds as well, because the timeout message prints it: a limit of 1 gives "timed out
  // after 1 s".
  const auto limit = asr_time_limit();
  run.limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto result = ::storage::sidecars::run_mordane(run);
  if (!result) return std::unexpected("spawn mordane asr: " + ::storage::sidecars::start_reason(result.error()));
  // Tested before the exit code: a process that was stopped for taking too long has no meaningful
  // code of its own.
  if (result->timed_out)
    return std::unexpected(fmt::format("mordane asr timed out after {} s and was stopped", limit.count()));
  if (result->exit_code != 0)
    return std::unexpected(fmt::format("mordane asr exited with code {}: {}", result->exit_code, text::trim(text::lossy_utf8(result->err))));
  // Stray bytes are made valid UTF-8 first, so the output can go both to the parser and, when
  // parsing fails, into the error text.
  const std::string out = text::trim(text::lossy_utf8(result->out));
  auto parsed = json::parse(out);
  if (!parsed) return std::unexpected(fmt::format("parse mordane asr output JSON: {}: {}", parsed.error().text(), out));
  const json::Value* t = parsed->find("text");
  // A missing "text", one that is not a string and one holding only blanks all end as empty words,
  // which count as silence and not as a failure: {"text":"   "} succeeds with the marker.
  const std::string words = t && t->is_string() ? text::trim(t->as_string()) : std::string();
  if (words.empty()) {
    logging::info(kWhispersPipelineTarget, "whisper ASR: mordane asr returned empty text (silent audio)", {{"whisper_id", whisper_id}});
    // The marker lets a caller tell silence from speech; process_whisper replaces it with the
    // readable placeholder before anything is stored.
    return std::string(kSilentMarker);
  }
  // Used for the log alone, so a missing language shows as "?" and stops nothing. The length
  // logged beside it is in bytes, not characters.
  const json::Value* lang = parsed->find("language");
  logging::info(kWhispersPipelineTarget, "whisper ASR: mordane asr complete (unified room logic)",
                {{"whisper_id", whisper_id}, {"lang", lang && lang->is_string() ? lang->as_string() : std::string("?")}, {"len", words.size()}});
  return words;
}

// ---- to-dos ----

std::string todo_request_json(std::string_view transcript) {
  // One user message carries both the instruction and the transcript. The transcript comes last,
  // after "transcript:" and a line feed, which is where the test endpoint cuts it out again.
  json::Value message = json::Value::object();
  message.set("role", "user");
  message.set("content", fmt::format("Extract any actionable todos from the user's voice memo. Return JSON list of plain strings. "
                                     "If no todos, return [].\n\nVoice memo transcript:\n{}",
                                     transcript));
  json::Value request = json::Value::object();
  request.set("model", "gpt-4.1");
  json::Value messages = json::Value::array();
  messages.as_array().push_back(std::move(message));
  request.set("messages", std::move(messages));
  // A reply cut short by this cap is no longer a complete JSON list, so extract_todos would read
  // it as no to-dos.
  request.set("max_tokens", 512);
  // Zero asks for the most repeatable answer. That matters beyond this call: the to-dos are part
  // of content_hash, so a different list on a re-run rewrites the documents.
  request.set("temperature", 0.0);
  return json::write(request);
}

// Errors are kept for a failing keychain, a failed transfer and a reply that is not JSON. A
// missing key, an error object or prose gives an empty list instead. The pipeline goes on either
// way; an error only adds a warning to the log.
std::expected<std::vector<std::string>, std::string> extract_todos(std::string_view transcript, std::string_view whisper_id) {
  auto key = platform::keychain::get(kTodoKeyService, "default");
  // Two layers: the outer result says whether the keychain could be asked, the inner one whether
  // it holds the item.
  if (!key) return std::unexpected("Keychain: " + key.error());
  if (!*key) return std::vector<std::string>{};  // no item: no request, no warning
  // An item saved as "sk-test" plus a line feed is sent as "sk-test"; the line feed would
  // otherwise land inside the Authorization header. An item of line feeds only becomes empty and
  // counts as no key.
  std::string secret = **key;
  while (secret.ends_with('\n')) secret.pop_back();
  if (secret.empty()) return std::vector<std::string>{};
  logging::info(kWhispersPipelineTarget, "whisper todos: calling LLM", {{"whisper_id", whisper_id}});

  net::HttpRequest request;
  request.url = api_base() + "/v1/chat/completions";
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = todo_request_json(transcript);
  request.bearer = secret;  // set in-process, never on a command line
  // The cap is 1,048,576 bytes. A longer reply comes back as a nonzero curl code, not as a
  // shortened body, so half a reply is never parsed.
  request.max_bytes = kMaxReplyBytes;
  request.connect_timeout = std::chrono::seconds(30);
  request.max_time = std::chrono::minutes(5);
  const net::HttpResponse response = net::http(request);
  if (response.outcome.curl_code != 0) return std::unexpected(fmt::format("curl exit {}", response.outcome.curl_code));

  auto parsed = json::parse(response.body);
  if (!parsed) return std::unexpected("parse response: " + parsed.error().text());
  // Starting from an empty list means that a reply without choices, without a message or without
  // string content reads as no to-dos; {"error":{...}} takes this path.
  std::string content = "[]";
  if (const json::Value* choices = parsed->find("choices"); choices && choices->is_array() && !choices->as_array().empty())
    if (const json::Value* message = choices->as_array().front().find("message"))
      if (const json::Value* c = message->find("content"); c && c->is_string()) content = c->as_string();
  std::vector<std::string> todos;
  // The model's answer is JSON text inside a JSON string, hence the second parse.
  auto list = json::parse(text::trim(content));
  if (!list || !list->is_array()) return todos;  // prose or an object: none, silently
  for (const json::Value& item : list->as_array()) {
    // One item of another type drops the whole list: ["a", 1] gives nothing, not ["a"].
    if (!item.is_string()) return std::vector<std::string>{};
    todos.push_back(item.as_string());
  }
  logging::info(kWhispersPipelineTarget, "whisper todos: extracted", {{"whisper_id", whisper_id}, {"todo_count", todos.size()}});
  return todos;
}

// ---- failure report ----

std::optional<fsys::path> failure_log_path() {
  // Without a home there is no place for the log. emit_failed then skips the file but still logs,
  // sends the event and marks the record.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fsys::path(home) / "Library" / "Logs" / "quorvane" / "whisper-failures.log";
}

// The one exit for failures. The raw text goes to the user's own log file; the application log and
// the event get only the code made from it. The record is marked last. The file steps are best
// effort, so a full disk or a missing directory does not keep the event from going out.
void emit_failed(const shell::AppHandle& app, std::string_view whisper_id, std::string_view raw_error) {
  if (auto log_path = failure_log_path()) {
    std::error_code ec;
    // The error code is not looked at: if the directory could not be made, the open below fails
    // and the file part is skipped.
    fsys::create_directories(log_path->parent_path(), ec);
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    // Fills the caller's own tm; plain localtime shares one buffer between threads, and runs may
    // fail at the same time.
    localtime_r(&t, &local);
    const std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}  {}  {}\n", local, whisper_id, raw_error);
    // One append of the whole line, so lines of concurrent failures never interleave.
    const int fd = ::open(log_path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      [[maybe_unused]] const auto n = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  const std::string code = error_sanitize::sanitize_log(raw_error, "emit_failed");
  logging::error(kWhispersPipelineTarget, "whisper pipeline failed (sanitized)", {{"whisper_id", whisper_id}, {"code", code}});
  app.emit_json("w://failed", payload({{"whisper_id", std::string(whisper_id)}, {"reason", code}}));
  // This function also reports ids that failed this very check, so the id is tested again before
  // it becomes part of a path. For "../a" the event goes out but no folder is touched.
  if (fs::check_component(whisper_id)) {
    const fsys::path folder = storage::whispers::whisper_root() / std::string(whisper_id);
    std::error_code ec;
    // Only an existing folder is marked. A failed status write is dropped, because reporting it
    // through this function would lead straight back here.
    if (fsys::is_directory(folder, ec)) (void)set_status(folder, whisper_id, WhisperStatus::failed);
  }
}

// ---- the pipeline ----

void process_whisper(const shell::AppHandle& app, const std::string& id) {
  {
    // insert tells whether this call is the first for the id. The lock ends with the block, before
    // the slow work, so different whispers run side by side.
    std::lock_guard lock(in_flight_mu());
    if (!in_flight().insert(id).second) {
      logging::info(kWhispersPipelineTarget, "process_whisper: already running for this whisper, skipping", {{"whisper_id", id}});
      return;
    }
  }
  // Declared after the successful insert, so a skipped duplicate does not erase the id of the run
  // in progress. Its destructor frees the id on each return below. It holds a reference, so the
  // caller's string must last for the whole call.
  struct Release {
    const std::string& id;
    ~Release() {
      std::lock_guard lock(in_flight_mu());
      in_flight().erase(id);
    }
  } release{id};

  // Has to come before the id is joined to the root: a name with a separator or ".." would
  // otherwise open a folder elsewhere.
  if (auto ok = fs::check_component(id); !ok) return emit_failed(app, id, "invalid whisper id: " + ok.error());
  const fsys::path folder = storage::whispers::whisper_root() / id;
  // Also the first proof that the record can be read and written; an unknown id ends here, before
  // the sidecar is started.
  if (auto s = set_status(folder, id, WhisperStatus::transcribing); !s) return emit_failed(app, id, s.error());
  app.emit_json("w://transcribing-started", payload({{"whisper_id", id}}));

  auto asr = run_asr(folder / "audio.mp3", id);
  if (!asr) {
    emit_failed(app, id, asr.error());
    (void)set_status(folder, id, WhisperStatus::failed);
    return;
  }
  // From here on silence is ordinary text: the placeholder is stored, previewed, hashed and
  // written into the documents like spoken words.
  const std::string transcript = *asr == kSilentMarker ? std::string(kNoSpeech) : *asr;
  if (auto u = update_transcript(folder, id, transcript); !u) return emit_failed(app, id, u.error());
  app.emit_json("w://transcribing-done", payload({{"whisper_id", id}, {"transcript_preview", transcript_preview_str(transcript)}}));

  // Stays empty when the request fails: a whisper without to-dos is still usable, so it becomes
  // ready all the same.
  std::vector<std::string> todos;
  if (auto t = extract_todos(transcript, id))
    todos = std::move(*t);
  else
    logging::warn(kWhispersPipelineTarget, "todo extraction failed; continuing with empty todos", {{"whisper_id", id}, {"error", t.error()}});
  // Ready is recorded before the documents are written. If encode_whisper then fails, emit_failed
  // turns the status to failed, and the next launch pass picks the whisper up.
  if (auto f = finalize_whisper(folder, id, transcript, todos); !f) return emit_failed(app, id, f.error());
  app.emit_json("w://todos-extracted", payload({{"whisper_id", id}, {"todo_count", todos.size()}}));

  // Three good outcomes: indexed and not_indexed are logged below, unchanged passes without a line
  // here. The device push follows each of them.
  auto encoded = encode_whisper(folder, id, transcript, todos);
  if (!encoded) return emit_failed(app, id, "encode failed: " + encoded.error());
  // "indexed" only once the sentence rows are in.
  if (*encoded == WhisperIndexing::indexed)
    logging::info(kWhispersPipelineTarget, "whisper encode: content.md written + indexed", {{"whisper_id", id}});
  else if (*encoded == WhisperIndexing::not_indexed)
    logging::warn(kWhispersPipelineTarget, "whisper encode: content.md written, not indexed", {{"whisper_id", id}});
  // Returns nothing: a push that fails or is skipped leaves the whisper ready.
  push_whisper_to_vessik(app, folder, id);
  logging::info(kWhispersPipelineTarget, "whisper pipeline complete", {{"whisper_id", id}, {"todo_count", todos.size()}});
}

void spawn_process_whisper(const shell::AppHandle& app, std::string whisper_id) {
  // Work a one-shot command line waits for before it exits: a transcription cut off with the
  // process would leave the whisper at "transcribing" for good (a launch leaves that status alone).
  auto work = std::make_shared<runtime::WorkGuard>(fmt::format("the transcription of whisper {}", whisper_id));
  // Everything is captured by value, because the task may run after this function has returned.
  // The closure holds the work guard, so the guard lasts at least until process_whisper is done.
  app.spawn([app, id = std::move(whisper_id), work] { process_whisper(app, id); });
}

// Returns how many whispers were started again. A folder with a bad record is logged and passed
// over, so it cannot stop the pass for the others.
std::size_t reconcile_failed(const shell::AppHandle& app) {
  std::size_t count = 0;
  for (const fsys::path& dir : storage::whispers::list_whisper_dirs()) {
    auto meta = storage::whispers::read_meta(dir);
    if (!meta) {
      logging::warn(kWhispersPipelineTarget, "reconcile_failed: bad meta, skipping", {{"dir", dir.string()}, {"error", meta.error()}});
      continue;
    }
    if (meta->status != WhisperStatus::failed) continue;
    // The folder is what the pipeline will open: its name must be the recorded id.
    if (dir.filename().string() != meta->whisper_id || !fs::check_component(meta->whisper_id)) {
      logging::warn(kWhispersPipelineTarget, "reconcile_failed: bad meta, skipping", {{"dir", dir.string()}, {"error", "whisper_id does not name its folder"}});
      continue;
    }
    // The reset comes before the spawn. The other way round, this write could land on top of the
    // status the new run has already set.
    if (auto s = set_status(dir, meta->whisper_id, WhisperStatus::importing); !s) {
      logging::warn(kWhispersPipelineTarget, "reconcile_failed: status reset failed, skipping", {{"id", meta->whisper_id}, {"error", s.error()}});
      continue;
    }
    spawn_process_whisper(app, meta->whisper_id);
    logging::info(kWhispersPipelineTarget, "reconcile_failed: re-enqueued", {{"whisper_id", meta->whisper_id}});
    ++count;
  }
  if (count != 0) logging::info(kWhispersPipelineTarget, "reconcile_failed: re-queued failed whispers", {{"count", count}});
  return count;
}

// ---- memory document ----

std::string content_hash(std::string_view transcript, const std::vector<std::string>& todos) {
  // "a" with {"b", "c"} hashes "a|b|c", and no to-dos still leaves the separator: "hi" hashes
  // "hi|". Date, start time and duration are not part of it, so a change in those alone does not
  // rewrite the documents.
  std::string input(transcript);
  input += '|';
  for (std::size_t i = 0; i < todos.size(); ++i) {
    if (i != 0) input += '|';
    input += todos[i];
  }
  return sha256_hex(input);
}

// 65 gives "1:05". Minutes do not roll over into hours: 4000 gives "66:40".
std::string duration_text(std::uint32_t seconds) { return fmt::format("{}:{:02}", seconds / 60, seconds % 60); }

std::string render_content_md(const WhisperMeta& meta, std::string_view id, std::string_view transcript,
                              const std::vector<std::string>& todos, std::string_view hash) {
  // The first line of the document carries the hash in the spelling encode_whisper searches for,
  // so that line and the search have to change together.
  std::string block;
  for (std::size_t i = 0; i < todos.size(); ++i) {
    if (i != 0) block += '\n';
    block += "- " + todos[i];
  }
  if (todos.empty()) block = "_(none)_";
  return fmt::format(
      "[//]: # content_hash: {}\n\n# Whisper \u00b7 {} \u00b7 {}\n\nwhisper_id: {}\nDuration: {}\n\n## Transcript\n\n{}\n\n## Todos\n\n{}\n",
      hash, meta.date, meta.start_time, id, duration_text(meta.duration_seconds), transcript, block);
}

std::string render_whisper_page(const WhisperMeta& meta, std::string_view id, std::string_view transcript,
                                const std::vector<std::string>& todos, std::string_view hash) {
  // Here the hash stands in double quotes, and the page check in encode_whisper includes them. The
  // excerpt is cut to 200 characters, not bytes, so a multi-byte character is not split.
  std::string out = "---\nkind: whisper\n";
  out += fmt::format("whisper_id: \"{}\"\ndate: \"{}\"\nduration_seconds: {}\ncontent_hash: \"{}\"\nencoding_version: 1\n", id,
                     meta.date, meta.duration_seconds, hash);
  out += fmt::format("source_path: \"whispers/{}/\"\ntodos:\n", id);
  if (todos.empty()) out += "  []\n";
  for (const auto& t : todos) out += "  - " + quote_escaped(t) + "\n";
  out += "---\n\n## Transcript excerpt\n\n" + first_chars(transcript, 200) + "\n";
  return out;
}

std::expected<WhisperIndexing, std::string> encode_whisper(const fsys::path& folder, std::string_view id,
                                                           std::string_view transcript,
                                                           const std::vector<std::string>& todos) {
  // Read again for the date, start time and duration the documents show; transcript and to-dos
  // come from the caller.
  auto meta = storage::whispers::read_meta(folder);
  if (!meta) return std::unexpected("encode_whisper: read_meta: " + meta.error());
  if (auto ok = fs::check_component(id); !ok) return std::unexpected("encode_whisper: invalid whisper id: " + ok.error());
  const std::string hash = content_hash(transcript, todos);
  const fsys::path content = folder / "content.md";
  // A file that cannot be read counts as changed. So does one whose hash line was edited away,
  // which is how a damaged document gets repaired by a new run.
  if (auto old = fs::read_file(content); old && old->find("content_hash: " + hash) != std::string::npos) {
    logging::debug(kWhispersPipelineTarget, "encode_whisper: no-op (content unchanged)", {{"whisper_id", id}});
    return WhisperIndexing::unchanged;
  }
  if (auto w = fs::atomic_write(content, render_content_md(*meta, id, transcript, todos, hash), fs::FileMode::keep_or_default); !w)
    return std::unexpected("encode_whisper: write content.md: " + w.error());
  const fsys::path pages = ::memory::storage::memory_root() / "whisper";
  std::error_code ec;
  fsys::create_directories(pages, ec);
  if (ec) return std::unexpected("encode_whisper: create memory/whisper dir: " + ec.message());
  const fsys::path page = pages / (std::string(id) + ".md");
  // The page is compared by its own hash: when only content.md was lost or edited, the page keeps
  // its text and its modification time.
  const auto old_page = fs::read_file(page);
  if (!old_page || old_page->find("content_hash: \"" + hash + "\"") == std::string::npos) {
    const ::memory::git::TreeWrite writing;  // a commit of the memory never stages it half-replaced
    if (auto w = fs::atomic_write(page, render_whisper_page(*meta, id, transcript, todos, hash), fs::FileMode::keep_or_default); !w)
      return std::unexpected("encode_whisper: write engram: " + w.error());
  }
  // The index files whispers under the same id column as meetings. A failure here is a warning and
  // not an error, since both documents are already written.
  if (auto idx = ::memory::hippocampus::HippocampusFs{}.index_meeting_in_brain_db(id, transcript, static_cast<double>(meta->duration_seconds)); !idx) {
    logging::warn(kWhispersPipelineTarget, "encode_whisper: brain.db indexing failed (recoverable — run rebuild_brain_db)",
                  {{"whisper_id", id}, {"error", idx.error().message}});
    return WhisperIndexing::not_indexed;
  }
  return WhisperIndexing::indexed;
}

// ---- device push ----

std::string ref_name_for_whisper(std::string_view id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(id.data(), id.size(), digest, &len, EVP_sha256(), nullptr);
  // Four digest bytes make eight hex digits, ten characters with the prefix. The name depends on
  // the id alone, so a later push reaches the same ref.
  return "w_" + util::hex_encode(std::span<const std::uint8_t>(digest, 4));
}

// The order is content, then the record that names it, then the ref. The ref therefore moves only
// after the device has accepted both objects, and a push that stops halfway leaves the old one in
// place.
void push_whisper_to_vessik(const shell::AppHandle& app, const fsys::path& folder, std::string_view id) {
  const auto state = app.state<vessik::VessikState>();
  if (!state) {
    logging::debug(kWhispersPipelineTarget, "push_whisper_to_vessik: VessikState not available");
    return;
  }
  {
    // A probe only: when another transfer holds the device, the push is skipped instead of waiting
    // for it. The lock is dropped again at the end of the block, before the file is read.
    auto slot = state->client.try_lock();
    if (!slot) {
      logging::debug(kWhispersPipelineTarget, "push_whisper_to_vessik: VessikState locked, skipping");
      return;
    }
    if (!(*slot)->client) {
      logging::debug(kWhispersPipelineTarget, "push_whisper_to_vessik: no Vessik connection, skipping");
      return;
    }
  }
  auto content = fs::read_file(folder / "content.md");
  if (!content) {
    logging::warn(kWhispersPipelineTarget, "push_whisper_to_vessik: content.md unreadable, skipping push", {{"whisper_id", id}, {"error", content.error()}});
    return;
  }
  const std::string ref = ref_name_for_whisper(id);
  std::string content_sha;
  {
    // Each device step takes the lock for itself, so others can use the device in between. That is
    // why the client is checked anew each time: it may have been disconnected since the last step.
    auto slot = state->client.lock();
    if (!slot->client) {
      logging::debug(kWhispersPipelineTarget, "push_whisper_to_vessik: client gone before push");
      return;
    }
    auto sha = slot->client->obj_put(bytes_of(*content));
    if (!sha) {
      logging::warn(kWhispersPipelineTarget, "push_whisper_to_vessik: obj_put failed", {{"whisper_id", id}, {"error", sha.error()}});
      return;
    }
    content_sha = std::move(*sha);
  }
  // Taken at push time, so completed_at tells when the push ran, not when the memo was spoken.
  // Pushing the same content a second later gives a different record and so a new commit.
  const auto now = std::chrono::system_clock::now();
  auto meta = storage::whispers::read_meta(folder);
  if (!meta) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::Object record{{"type", "whisper"},
                      {"whisper_id", std::string(id)},
                      {"content_sha", content_sha},
                      {"duration_s", meta->duration_seconds},
                      {"completed_at", vessik::format_civil_utc(vessik::civil_utc_from_unix_secs(secs < 0 ? 0 : static_cast<std::uint64_t>(secs)))},
                      {"spec", "2"}};
  const std::string serialized = json::write(json::Value(std::move(record)));
  // The record is stored in canonical form, so the stored bytes depend on its values and not on
  // how the writer laid them out.
  auto canonical = srcoftruth_canonical::canonicalize(serialized);
  if (!canonical) {
    logging::warn(kWhispersPipelineTarget, "push_whisper_to_vessik: canonicalize failed", {{"whisper_id", id}, {"error", canonical.error().text()}});
    return;
  }
  std::string commit_sha;
  {
    auto slot = state->client.lock();
    if (!slot->client) return;
    auto sha = slot->client->obj_put(bytes_of(*canonical));
    if (!sha) {
      logging::warn(kWhispersPipelineTarget, "push_whisper_to_vessik: commit obj_put failed", {{"whisper_id", id}, {"error", sha.error()}});
      return;
    }
    commit_sha = std::move(*sha);
  }
  {
    auto slot = state->client.lock();
    if (!slot->client) return;
    // The value just read is the one the swap expects, so a ref moved by someone else in the
    // meantime is not overwritten. A ref that already names this record is left alone.
    const std::string current = slot->client->ref_get(ref).value_or("");
    if (current != commit_sha)
      if (auto r = slot->client->ref_cas(ref, current, commit_sha); !r) {
        logging::warn(kWhispersPipelineTarget, "push_whisper_to_vessik: ref_cas failed (non-fatal)", {{"whisper_id", id}, {"error", r.error().text}});
        return;
      }
  }
  logging::info(kWhispersPipelineTarget, "push_whisper_to_vessik: pushed to Vessik", {{"whisper_id", id}, {"commit_sha", commit_sha}, {"ref_name", ref}});
}

}  // namespace commands::whispers
