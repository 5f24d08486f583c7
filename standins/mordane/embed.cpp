// `mordane embed`: a deterministic 384-dimension embedder. Each text (its "query: " or
// "passage: " prefix taken off) becomes the signed feature hash of its lower-cased word 1- and
// 2-grams and character 3- to 5-grams, L2-normalised: texts sharing words and word pieces come
// out near each other, unrelated texts near orthogonal. A text with no features is all zeros.
// The vectors go back as JSON, or in the compact form of embed_wire.h when the request asks for it.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "embed_wire.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "subcommands.h"
#include "text/ascii.h"

namespace mordane {
namespace {

constexpr std::size_t kDim = 384;

// FNV-1a over the feature's kind, a separator byte and the feature's bytes, then a final mix, so
// the low bits (the index) and the high bit (the sign) are independent. Built up piece by piece,
// so a feature is hashed where it lies, without a string of its own.
struct Fnv {
  std::uint64_t h = 0xcbf29ce484222325ull;
  explicit Fnv(std::string_view kind) {
    feed(kind);
    h = (h ^ 0x1f) * 0x100000001b3ull;
  }
  void feed(std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  }
  std::uint64_t mixed() const {
    std::uint64_t m = h;
    m ^= m >> 33;
    m *= 0xff51afd7ed558ccdull;
    m ^= m >> 33;
    return m;
  }
};

void add(std::vector<float>& v, std::uint64_t h, float weight) { v[h % kDim] += (h >> 63) ? -weight : weight; }

}  // namespace

std::vector<float> embed_text(std::string_view text) {
  for (std::string_view p : {"query: ", "passage: "})
    if (text.starts_with(p)) {
      text.remove_prefix(p.size());
      break;
    }
  std::vector<float> v(kDim, 0.0f);
  // The words, lower-cased in one buffer, each with a blank before and after it (the padding
  // the character n-grams see): " w1 w2 w3 ", the words found by their offsets.
  std::string padded;
  padded.reserve(text.size() + 2);
  std::vector<std::pair<std::size_t, std::size_t>> words;  // offset in `padded`, length
  padded += ' ';
  std::size_t start = std::string::npos;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80) {
      if (start == std::string::npos) start = padded.size();
      padded += text::ascii_lower(static_cast<char>(c));
    } else if (start != std::string::npos) {
      words.emplace_back(start, padded.size() - start);
      padded += ' ';
      start = std::string::npos;
    }
  }
  if (start != std::string::npos) {
    words.emplace_back(start, padded.size() - start);
    padded += ' ';
  }
  const std::string_view all(padded);
  const Fnv word_kind("w"), pair_kind("b"), gram_kind("c");
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = all.substr(words[i].first, words[i].second);
    Fnv f = word_kind;
    f.feed(w);
    add(v, f.mixed(), 1.0f);
    if (i + 1 < words.size()) {
      Fnv b = pair_kind;
      b.feed(w);
      b.feed(" ");
      b.feed(all.substr(words[i + 1].first, words[i + 1].second));
      add(v, b.mixed(), 0.7f);
    }
    // The word with its blanks: the blank before it ends the word before, the one after it
    // starts the next word's, so " word " lies whole in the buffer.
    const std::string_view pw = all.substr(words[i].first - 1, words[i].second + 2);
    for (std::size_t n = 3; n <= 5; ++n)
      for (std::size_t at = 0; at + n <= pw.size(); ++at) {
        Fnv g = gram_kind;
        g.feed(pw.substr(at, n));
        add(v, g.mixed(), 0.3f);
      }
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
  for (const auto& t : texts->as_array())
    if (!t.is_string()) return faults.answer(json_error("embed: \"texts\" must be an array of strings"), 1);
  // The compact form when the request names it (embed_wire.h), else the JSON every reader takes.
  const auto* form = req->find(embed_wire::kRequestKey);
  std::string out;
  if (form && form->is_string() && form->as_string() == embed_wire::kFormName) {
    out.reserve(embed_wire::kHeaderBytes + texts->as_array().size() * kDim * sizeof(float));
    embed_wire::append_header(out, static_cast<std::uint32_t>(texts->as_array().size()), kDim);
    for (const auto& t : texts->as_array()) embed_wire::append_row(out, embed_text(t.as_string()));
    return faults.answer(out, 0);
  }
  out = "{\"embeddings\":[";
  bool first_row = true;
  for (const auto& t : texts->as_array()) {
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
