// summary.md and todos.md of a processed meeting, from its transcript lines, through the
// deterministic extractive answerer: the summary is the transcript's heaviest sentences, the
// to-dos are its sentences that commit someone to an action, with the speaker as assignee.
#pragma once

#include <string>
#include <vector>

namespace mordane {

struct TranscriptLine {
  std::string ts;       // hh:mm:ss
  std::string speaker;  // the display name on the line
  std::string text;
};

// "# Summary", then one item per summary sentence; a meeting with nothing said says so.
std::string summary_markdown(const std::vector<TranscriptLine>& lines);

// The whole todos.md: front matter (schema_version, meeting_id, input_hash, todos) and the
// check-list body the app renders from it. `date` ("YYYY-MM-DD", the meeting's day) turns each
// to-do's time phrase into its `due` day; none when it is empty.
std::string todos_markdown(const std::string& meeting_id, const std::string& cluster,
                           const std::vector<TranscriptLine>& lines, const std::string& date = {});

}  // namespace mordane
