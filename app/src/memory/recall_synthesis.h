// The synthesis of recall (recall_synthesis.cpp): themes written by the language model from the
// best sentences found, kept by the grounding guard only when grounded in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "memory/raptor.h"
#include "memory/recall.h"
#include "memory/recall_pivot.h"

namespace memory::recall {

struct Synthesis {
  std::vector<RecallTheme> themes;
  DossierCard card;
  float grounding_rate = 0;
};

// The JSON text of a model reply: a ```json fence, a fence holding an object, or the first
// object found by scanning; none when there is none. Linear in the reply's length.
std::optional<std::string> extract_json_text(std::string_view reply);
// The 3-character windows of a text, each packed as three 21-bit code points.
std::unordered_set<std::uint64_t> trigram_set(std::string_view text);
std::pair<std::vector<RecallTheme>, float> apply_grounding_guard(std::vector<RecallTheme> themes,
                                                                 std::string_view evidence);
// The excerpt line of one hit in the model's prompt.
std::string excerpt_line(const QueryHit& hit);
// `anchor`, the day asked on, goes into the prompt when it is given.
MemoryResult<Synthesis> synthesize(std::string_view question, const Pivot& pivot, const std::vector<QueryHit>& hits,
                                   const raptor::LlmFn& llm, std::string_view anchor = {});

}  // namespace memory::recall
