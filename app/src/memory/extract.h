// The memory's language-model client and the two extraction requests built on it. Every
// language-model job of the memory is one task object handed to `mordane engrams`; which engine
// answers is the sidecar's choice from the environment this client sets from the user's
// configuration on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "types/memory_types.h"

namespace memory::extract {

struct ExtractError {
  enum class Kind { EmptyTranscript, TooManyTouchedEngrams, ParseFailed, TransportError, ScriptMissing };
  Kind kind;
  std::string text;          // ParseFailed, TransportError, ScriptMissing
  std::uint64_t persons = 0;  // TooManyTouchedEngrams
  std::uint64_t topics = 0;
  // "EmptyTranscript", "TooManyTouchedEngrams: {} persons, {} topics", "ParseFailed: {}", …
  std::string display() const;
  bool operator==(const ExtractError&) const = default;
};

class LlmClient {
 public:
  virtual ~LlmClient() = default;
  // The sidecar's standard output for one task (JSON text), decoded lossily as UTF-8; not parsed.
  virtual std::expected<std::string, ExtractError> call(std::string_view task_json) const = 0;
  // The replies of many tasks (compact JSON, one line each), in order, each as `call` gives it.
  // Here one call after another; a client whose sidecar takes many tasks a start answers them so.
  virtual std::vector<std::expected<std::string, ExtractError>> call_many(const std::vector<std::string>& tasks) const;
};

// A child that has not exited this long after its task was sent is killed and reaped, and the
// call fails with a TransportError naming the limit. Process-wide; default 30 minutes.
void set_child_time_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds child_time_limit();

class SubprocessLlmClient final : public LlmClient {
 public:
  // ScriptMissing "mordane binary not found (checked dev build + bundled sidecar)" without one.
  static std::expected<SubprocessLlmClient, ExtractError> create();
  static SubprocessLlmClient with_path(std::filesystem::path mordane) { return SubprocessLlmClient(std::move(mordane)); }
  // Loads the configuration, runs the on-device engine's pre-flight, then `mordane engrams`
  // with the configuration's language-model environment.
  std::expected<std::string, ExtractError> call(std::string_view task_json) const override;
  // One `mordane engrams --batch` for all the tasks, within one call's time limit; should that
  // run fail, end late or answer other than one line a task, each task is called on its own.
  std::vector<std::expected<std::string, ExtractError>> call_many(const std::vector<std::string>& tasks) const override;

 private:
  explicit SubprocessLlmClient(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The error a failed child's "error" text stands for, by how it begins.
ExtractError classify_error(std::string_view text);

// ---- entity extraction and engram updates ----

enum class EntityKind { Person, Organization, Product };

struct ExtractedEntity {
  std::string name;
  EntityKind kind = EntityKind::Person;
  std::string slug;
  std::string evidence_quote;
};

struct EntityExtraction {
  std::vector<ExtractedEntity> entities;
  std::vector<std::string> warnings;
  std::string model;
  std::uint32_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
};

// This module's meeting record (not the meeting folder's).
struct MeetingMeta {
  std::string meeting_id, title, date;
  std::uint64_t duration_seconds = 0;
  std::vector<types::SpeakerMeta> speakers;
  std::vector<types::ClusterMeta> clusters;
  // The meeting's own summary (summary.md without its heading and footer); empty when it has
  // none. It goes to the model as "summary", so the meeting page summarises what the meeting
  // summary says.
  std::string summary;
};

struct FieldEvidence {
  std::string quote;
  std::optional<double> ts_start, ts_end;
};

struct MeetingEngramUpdate {
  json::Value frontmatter = json::Value::object();
  std::string body;
};

struct EngramUpdate {
  std::string path, slug;
  json::Value frontmatter = json::Value::object();
  std::string body;
  std::map<std::string, FieldEvidence> field_evidence;
};

struct EngramUpdates {
  MeetingEngramUpdate meeting_engram;
  std::vector<EngramUpdate> person_updates, topic_updates;
  std::vector<std::string> warnings;
  std::string model;
  std::uint32_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
};

std::expected<EntityExtraction, ExtractError> extract_entities(std::string_view transcript, std::string_view meeting_id,
                                                               std::string_view meeting_title,
                                                               std::string_view meeting_date, const LlmClient& client);

// `existing` maps engram paths ("person/<slug>.md", "topic/<slug>.md") to their current text.
std::expected<EngramUpdates, ExtractError> extract_engram_updates(std::string_view transcript, const MeetingMeta& meeting,
                                                                  const std::map<std::string, std::string>& existing,
                                                                  const LlmClient& client);

// Lower-cased ASCII letters and digits, other runs as one "-", none leading or trailing; an
// empty result is "entity-" and the FNV-1a 32-bit hash of the trimmed name in 8 hex digits.
// Always a safe single path component.
std::string entity_slug(std::string_view name);

}  // namespace memory::extract
