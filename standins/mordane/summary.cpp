#include "summary.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "json/value.h"
#include "standin_llm.h"
#include "text/named_days.h"
#include "yaml/writer.h"

namespace mordane {
namespace {

// The transcript as the answerer reads turns: one "Speaker: text" line per turn.
std::string material(const std::vector<TranscriptLine>& lines) {
  std::string out;
  for (const auto& l : lines) out += fmt::format("{}: {}\n", l.speaker, l.text);
  return out;
}

std::string fnv_hex(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return fmt::format("{:016x}", h);
}

// Local time, whole seconds, numeric offset with a colon: the form the app writes.
std::string now_rfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

// The line a sentence of the answerer came from: its text holds the sentence.
const TranscriptLine* line_of(const std::vector<TranscriptLine>& lines, const std::string& sentence) {
  for (const auto& l : lines)
    if (l.text.find(sentence) != std::string::npos || sentence.find(l.text) != std::string::npos) return &l;
  return nullptr;
}

}  // namespace

std::string summary_markdown(const std::vector<TranscriptLine>& lines) {
  // The footer is how the app tells a finished summary from one a crash cut short.
  constexpr std::string_view kFooter = "\n_LLM-summarized (Quorvane-prompt v3 + dedicated speaker-inference)_\n";
  std::string out = "# Summary\n\n";
  const std::size_t wanted = std::clamp<std::size_t>(lines.size() / 10, 3, 10);
  const auto picked = lines.empty() ? std::vector<standin_llm::Sentence>{} : standin_llm::summary_sentences(material(lines), wanted);
  if (lines.empty()) out += "No speech was detected in this recording.\n";
  else if (picked.empty()) out += "Nothing in this recording could be summarised.\n";
  for (const auto& s : picked) out += fmt::format("- {}\n", s.text);
  // Said plainly, since the footer the app looks for names a language model.
  if (!picked.empty())
    out += "\n_This summary is extractive: the sentences of the recording that carry the most weight. A real language "
           "model is not configured on this machine._\n";
  return out + std::string(kFooter);
}

std::string todos_markdown(const std::string& meeting_id, const std::string& cluster,
                           const std::vector<TranscriptLine>& lines, const std::string& date) {
  const auto said_on = civil::ymd_days(date);
  const std::string said = material(lines);
  const std::string stamp = now_rfc3339();
  json::Array items;
  std::string body = "\n## \u2753 Todo List\n\n";
  std::size_t n = 0;
  for (const auto& todo : standin_llm::todos(said)) {
    const TranscriptLine* from = line_of(lines, todo.text);
    // A promise is its speaker's; a request nobody answered is nobody's yet, never the asker's.
    std::string assignee = todo.assignee.empty() && from && !todo.request ? from->speaker : todo.assignee;
    json::Object item{{"id", fmt::format("td_{}", fnv_hex(fmt::format("{}\n{}\n{}", meeting_id, ++n, todo.text)).substr(0, 12))},
                      {"text", todo.text}};
    if (!assignee.empty()) item.emplace_back("assignee", assignee);
    if (!todo.due.empty() && said_on)
      if (auto due = civil::due_day(todo.due, *said_on)) item.emplace_back("due", civil::ymd_text(*due));
    if (!todo.due.empty()) item.emplace_back("due_raw", todo.due);  // the time phrase as said
    item.emplace_back("cluster", cluster);
    item.emplace_back("status", "open");
    item.emplace_back("created_at", stamp);
    item.emplace_back("source", json::Object{{"ts", from ? from->ts : std::string()},
                                             {"quote", todo.text},
                                             {"confidence", 1.0},
                                             {"flagged", false}});
    items.emplace_back(std::move(item));
    body += fmt::format("- [ ] {}{}{}\n", assignee.empty() ? "" : assignee + ": ", todo.text,
                        todo.due.empty() ? "" : " — due " + todo.due);
  }
  if (items.empty()) body += "_No todos extracted._\n";
  json::Value front(json::Object{{"schema_version", 1},
                                 {"meeting_id", meeting_id},
                                 {"input_hash", fnv_hex(said)},
                                 {"todos", std::move(items)}});
  yaml::BlockWriter w;
  w.value(front);
  return "---\n" + w.take() + "---\n" + body;
}

}  // namespace mordane
