// The ink placement stage of a live note: anchor its jots to the fresh transcript, save the
// anchors into the live_note block (fail-forward: the jots are never at risk), tell the front end
// where each jot landed, then move the meeting on to summarizing.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/live_note.h"

namespace livenote::pipeline {

struct ComputedAnchors {
  std::vector<types::LiveNoteAnchor> anchors;
  bool complete = false;
};

// What the stage uses of the rest of the app, installed once at start-up (tests replace them).
struct Hooks {
  // The processing sidecar; none: the semantic pass is skipped.
  std::function<std::optional<std::filesystem::path>()> find_mordane;
  // The embedding model is on disk; unset counts as not installed.
  std::function<bool()> embedding_model_installed;
  // Moves meta.md's status (default: the status key, under the meeting's meta.md lock).
  std::function<std::expected<void, std::string>(const std::filesystem::path& meta_md, std::string_view status)> set_status;
  // Starts the summary run of a meeting and returns once it is started.
  std::function<std::expected<void, std::string>(const std::string& meeting_id)> start_summary;
  // Emits one front-end event; unset while the app handle is not registered.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // Saves the block (default: storage::write_live_note).
  std::function<std::expected<void, std::string>(const std::filesystem::path& folder, const types::LiveNoteMeta&)> save;
};
void set_hooks(Hooks hooks);
Hooks hooks();

std::expected<ComputedAnchors, std::string> compute_anchors(const std::filesystem::path& folder,
                                                            const types::LiveNoteMeta& note);
void persist_anchors_fail_forward(const std::filesystem::path& folder, std::string_view meeting_id,
                                  const types::LiveNoteMeta& note);
std::expected<void, std::string> run_placing_ink(const std::string& meeting_id);
std::expected<types::LiveNoteMeta, std::string> reanchor_if_stale(const std::string& meeting_id);
void emit_ink_placed_events(std::string_view meeting_id, const std::vector<types::LiveNoteAnchor>& anchors);

// The payload of one livenote:ink-placed event.
std::string ink_placed_payload(std::string_view meeting_id, const types::LiveNoteAnchor& anchor);

}  // namespace livenote::pipeline
