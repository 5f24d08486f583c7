// The person-dossier projection that follows an encoding: for every person page that lists the
// meeting, two `mordane engrams` tasks (throughline and stand, then golden lines chosen from
// transcript candidates) and <cortex root>/person/<slug>.dossier.json written whole. Every
// failure ends that person's projection and leaves the last good dossier in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace memory::extract {
class LlmClient;
}

namespace memory::hippocampus {

// Projects every person connected to the meeting, one after another. Never fails.
void run_dossier_projection_for_meeting(const std::string& meeting_id, const std::optional<std::string>& engram_commit);
// One person, with the processing sidecar's client (none: the sidecar is looked up).
void dispatch_dossier_for_person(const std::string& meeting_id, const std::string& person_slug,
                                 const std::optional<std::string>& engram_commit,
                                 const extract::LlmClient* client = nullptr);
// The project_dossier_main task object; none when the projection must be skipped.
std::optional<json::Value> load_dossier_main_input(const std::string& person_slug);
// At most 15 utterances of the person with 8 words or more, from the source meetings' transcripts.
std::vector<json::Value> build_golden_candidates_from_transcripts(const std::string& person_slug,
                                                                  const json::Value& main_input);
// Fillers, false starts and repeated words, pairs and triples taken out of a spoken quote.
std::string smooth_golden_quote(std::string_view quote);

}  // namespace memory::hippocampus
