// `mordane embed`: a deterministic 384-dimension embedder. Each text (its "query: " or
// "passage: " prefix taken off) becomes the signed feature hash of its lower-cased word 1- and
// 2-grams and character 3- to 5-grams, L2-normalised: texts sharing words and word pieces come
// out near each other, unrelated texts near orthogonal. A text with no features is all zeros.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "subcommands.h"
#include "text/ascii.h"

namespace mordane {
namespace {

constexpr std::size_t kDim = 384;

std::uint64_t fnv1a64(std::string_view kind, std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : kind) h = (h ^ c) * 0x100000001b3ull;
  h = (h ^ 0x1f) * 0x100000001b3ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  // a final mix, so the low bits (the index) and the high bit (the sign) are independent
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

void add(std::vector<float>& v, std::string_view kind, std::string_view feature, float weight) {
  std::uint64_t h = fnv1a64(kind, feature);
  v[h % kDim] += (h >> 63) ? -weight : weight;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80) {
      cur += text::ascii_lower(static_cast<char>(c));
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

std::vector<float> embed_text(std::string_view text) {
  for (std::string_view p : {"query: ", "passage: "})
    if (text.starts_with(p)) {
      text.remove_prefix(p.size());
      break;
    }
  std::vector<float> v(kDim, 0.0f);
  auto words = words_of(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    add(v, "w", words[i], 1.0f);
    if (i + 1 < words.size()) add(v, "b", words[i] + " " + words[i + 1], 0.7f);
    const std::string padded = " " + words[i] + " ";
    for (std::size_t n = 3; n <= 5; ++n)
      for (std::size_t at = 0; at + n <= padded.size(); ++at) add(v, "c", std::string_view(padded).substr(at, n), 0.3f);
  }
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  if (norm > 0) {
    const double inv = 1.0 / std::sqrt(norm);
    for (float& x : v) x = static_cast<float>(x * inv);
  }
  return v;
}

int run_embed(const std::vector<std::string>&) {
  Faults faults("EMBED");
  const std::string input = read_stdin();
  // A pre-warmed child whose input closes without a request is simply not needed.
  if (input.find_first_not_of(" \t\r\n") == std::string::npos) return 0;
  faults.before_answer();
  auto req = json::parse(input);
  if (!req || !req->is_object()) return faults.answer(json_error("embed: request is not a JSON object"), 1);
  const auto* texts = req->find("texts");
  if (!texts || !texts->is_array()) return faults.answer(json_error("embed: \"texts\" must be an array of strings"), 1);
  std::string out = "{\"embeddings\":[";
  bool first_row = true;
  for (const auto& t : texts->as_array()) {
    if (!t.is_string()) return faults.answer(json_error("embed: \"texts\" must be an array of strings"), 1);
    if (!first_row) out += ',';
    first_row = false;
    out += '[';
    bool first = true;
    for (float x : embed_text(t.as_string())) {
      if (!first) out += ',';
      first = false;
      json::append_float(out, x);
    }
    out += ']';
  }
  out += "]}";
  return faults.answer(out, 0);
}

}  // namespace mordane
