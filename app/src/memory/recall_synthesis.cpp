// The synthesis of recall: the language model writes themes from the best sentences found, and
// the grounding guard keeps only those that cite the meetings found and repeat their wording.
#include "memory/recall_synthesis.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/frontmatter.h"
#include "memory/readers.h"
#include "text/text.h"

namespace memory::recall {
namespace {

constexpr std::size_t kExcerptBudget = 8000;

// At most n bytes, shortened to the last whole character.
std::string first_bytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

}  // namespace

std::optional<std::string> extract_json_text(std::string_view reply) {
  if (const std::size_t a = reply.find("```json"); a != std::string_view::npos) {
    const std::size_t from = a + 7;
    if (const std::size_t b = reply.find("```", from); b != std::string_view::npos)
      return text::trim(reply.substr(from, b - from));
  }
  if (const std::size_t a = reply.find("```"); a != std::string_view::npos) {
    if (const std::size_t b = reply.find("```", a + 3); b != std::string_view::npos) {
      std::string inner = text::trim(reply.substr(a + 3, b - a - 3));
      if (inner.starts_with("{")) return inner;
    }
  }
  // The matching "}" of every "{" in one pass (the first "}" that brings the depth counted from
  // that "{" back to zero is the one a stack pairs with it), so the scan stays linear.
  std::vector<std::size_t> match(reply.size(), std::string_view::npos), open;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == '{') {
      open.push_back(i);
    } else if (reply[i] == '}' && !open.empty()) {
      match[open.back()] = i;
      open.pop_back();
    }
  }
  for (std::size_t i = reply.find('{'); i != std::string_view::npos; i = reply.find('{', i + 1)) {
    const std::string_view rest = reply.substr(i);
    // An object can only go on with a key or end at once; anything else cannot parse, and
    // skipping the parser for it keeps a reply full of stray braces cheap.
    const std::size_t next = rest.find_first_not_of(" \t\n\r", 1);
    const bool may_parse = next != std::string_view::npos && (rest[next] == '"' || rest[next] == '}');
    if (may_parse && json::parse(rest)) return std::string(rest);
    if (match[i] != std::string_view::npos) return std::string(reply.substr(i, match[i] - i + 1));
  }
  return std::nullopt;
}

std::unordered_set<std::uint64_t> trigram_set(std::string_view s) {
  const std::u32string cps = text::code_points(s);
  std::unordered_set<std::uint64_t> out;
  for (std::size_t i = 0; i + 3 <= cps.size(); ++i)
    out.insert(static_cast<std::uint64_t>(cps[i]) << 42 | static_cast<std::uint64_t>(cps[i + 1]) << 21 | cps[i + 2]);
  return out;
}

std::pair<std::vector<RecallTheme>, float> apply_grounding_guard(std::vector<RecallTheme> themes,
                                                                 std::string_view evidence) {
  if (themes.empty()) return {{}, 0.0f};
  const auto e = trigram_set(lower(evidence));
  const std::size_t total = themes.size();
  std::vector<RecallTheme> kept;
  for (auto& t : themes) {
    const std::string body = lower(t.body);
    const auto b = trigram_set(body);
    std::size_t shared = 0;
    for (auto g : b) shared += e.count(g);
    const float overlap = b.empty() ? 0.0f : static_cast<float>(shared) / static_cast<float>(b.size());
    const bool cited = !t.citations.empty();
    if (cited && (overlap >= 0.3f || body.size() <= 40)) {
      kept.push_back(std::move(t));
    } else {
      logging::debug(kRecallTarget, "recall: theme dropped by grounding guard",
                     {{"overlap", overlap}, {"has_citation", cited}, {"body", first_bytes(t.body, 60)}});
    }
  }
  const float rate = static_cast<float>(kept.size()) / static_cast<float>(total);
  return {std::move(kept), rate};
}

std::string excerpt_line(const QueryHit& hit) {
  std::string line = "[meeting:" + hit.meeting_id.value_or("unknown");
  if (hit.ts_range) line += fmt::format(" [{:.0f}s-{:.0f}s]", hit.ts_range->first, hit.ts_range->second);
  line += "] ";
  line += hit.excerpt;
  return line;
}

MemoryResult<Synthesis> synthesize(std::string_view question, const Pivot& pivot, const std::vector<QueryHit>& hits,
                                   const raptor::LlmFn& llm, std::string_view anchor) {
  if (hits.empty()) return Synthesis{};
  std::string excerpts;
  std::size_t used = 0;
  for (const auto& h : hits) {
    std::string line = excerpt_line(h);
    if (used + line.size() > kExcerptBudget) break;
    used += line.size();
    if (!excerpts.empty()) excerpts += "\n\n";
    excerpts += line;
  }
  // The day asked on goes with the question: "yesterday" and "last week" mean nothing without it.
  const std::string anchor_line = anchor.empty() ? std::string() : fmt::format("\nAnchor date: {}", anchor);
  const std::string prompt = fmt::format("Query: {}\nPivot type: {}{}\n\nMeeting excerpts:\n{}\n\nProduce the JSON synthesis.",
                                         question, pivot_kind_text(pivot.kind), anchor_line, excerpts);
  json::Writer w;
  w.begin_object();
  w.key("task");
  w.string("recall_synthesis");
  w.key("user");
  w.string(prompt);
  w.key("max_tokens");
  w.uint(1500);
  w.end_object();
  auto reply = llm(w.take());
  if (!reply) return memory_error(MemoryFailure::EngineFailed, "synthesize: LLM call: " + reply.error());

  std::optional<json::Value> obj;
  if (auto t = extract_json_text(*reply))
    if (auto v = json::parse(*t)) obj = std::move(*v);
  if (!obj) {
    logging::warn(kRecallTarget, "synthesize: could not parse LLM response; returning empty", {{"query", std::string(question)}});
    return Synthesis{};
  }
  Synthesis s;
  if (obj->is_object()) {
    if (const json::Value* t = obj->find("themes")) s.themes = readers::read_recall_themes(*t);
    if (const json::Value* card = obj->find("dossier_card"); card && card->is_object()) {
      auto take = [&](std::string_view key, std::optional<std::string>& into) {
        if (const std::string* v = hippocampus::string_member(*card, key)) into = *v;
      };
      take("role_line", s.card.role_line);
      take("day_headline", s.card.day_headline);
      take("stat_line", s.card.stat_line);
    }
  }
  // A citation of a meeting that none of the hits came from points at no source we gave.
  std::unordered_set<std::string> sources;
  for (const auto& h : hits)
    if (h.meeting_id) sources.insert(*h.meeting_id);
  for (auto& t : s.themes) {
    std::erase_if(t.citations, [&](const RecallCitation& c) { return !sources.count(c.meeting_id); });
    for (auto& c : t.citations) c.side = "theirs";
  }
  std::string evidence;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i) evidence += ' ';
    evidence += hits[i].excerpt;
  }
  auto [kept, rate] = apply_grounding_guard(std::move(s.themes), evidence);
  s.themes = std::move(kept);
  s.grounding_rate = rate;
  return s;
}

}  // namespace memory::recall
