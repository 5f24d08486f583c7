/*
 * Cuts windows out of decoded audio, runs them through an embedder in groups and writes the rows
 * as JSON. runBatchMode calls extractWindow for each window and hands a group to embedBatch; the
 * resulting rows go to buildBatchOutputJson, or a single one to buildOutputJson. Both builders
 * share appendArray, which refuses numbers that JSON cannot express, and report failure as text
 * instead of returning partial output.
 */
#include "VembloLib.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "json/writer.h"

namespace VembloLib {

std::string AudioError::text() const {
  if (code == 0) return description;
  return fmt::format("{} (vemblo-lib error {})", description, code);
}

std::vector<float> extractWindow(std::span<const float> allSamples, long long startMs, long long endMs) {
  // In this order, in double: (ms / 1000) * 16000, then toward zero. 1001 ms gives 16015.
  const auto start = static_cast<long long>((static_cast<double>(startMs) / 1000.0) * kSampleRate);
  const auto end = static_cast<long long>((static_cast<double>(endMs) / 1000.0) * kSampleRate);
  std::vector<float> window;
  window.reserve(kWindowSamples);
  const auto count = static_cast<long long>(allSamples.size());
  // A window outside the audio, or one whose end is not after its start, is no error here: it
  // comes back as silence of full length.
  if (start >= 0 && start < count && end > start) {
    // A window longer than kWindowSamples keeps only its beginning.
    const long long stop = std::min({end, count, start + kWindowSamples});
    window.assign(allSamples.begin() + start, allSamples.begin() + stop);
  }
  window.resize(kWindowSamples, 0.0f);
  return window;
}

std::expected<AudioPipeline::EmbeddingRows, AudioPipeline::WeSpeakerEmbedderError> runBatchMode(
    AudioPipeline::CliSpeakerEmbedder& embedder, std::span<const float> allSamples, std::span<const Window> windows) {
  // At least 1, since a step of 0 would keep the loop below from advancing.
  const std::size_t batch = static_cast<std::size_t>(std::max(1, embedder.batchSize()));
  AudioPipeline::EmbeddingRows rows;
  rows.reserve(windows.size());
  // One group's windows at a time, so memory stays bounded however many windows are asked for.
  std::vector<std::vector<float>> group;
  for (std::size_t first = 0; first < windows.size(); first += batch) {
    group.clear();
    // Ten windows with a batch size of 8 make groups 0 to 7 and 8 to 9.
    for (std::size_t w = first; w < std::min(first + batch, windows.size()); ++w)
      group.push_back(extractWindow(allSamples, windows[w].first, windows[w].second));
    auto out = embedder.embedBatch(group);
    // The first failing group ends the run, and rows from earlier groups are discarded.
    if (!out) return std::unexpected(out.error());
    for (auto& r : *out) rows.push_back(std::move(r));
  }
  return rows;
}

float l2norm(std::span<const float> v) {
  // The sum is a float, so values beyond about 1.8e19 overflow it to infinity; buildOutputJson
  // checks for that.
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

void appendNumber(std::string& out, float v) { json::append_float(out, v); }

namespace {

// On failure `out` is left with a partial array, so callers must give it up, as both builders do.
std::expected<void, std::string> appendArray(std::string& out, std::span<const float> values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i]))
      return std::unexpected(fmt::format("embedding value {} is not a finite number ({})", i, values[i]));
    if (i) out.push_back(',');
    appendNumber(out, values[i]);
  }
  out.push_back(']');
  return {};
}

}  // namespace

std::expected<std::string, std::string> buildOutputJson(std::span<const float> embedding) {
  std::string out = "{\"embedding\":";
  out.reserve(embedding.size() * 12 + 64);
  if (auto ok = appendArray(out, embedding); !ok) return std::unexpected(ok.error());
  out += fmt::format(",\"shape\":[1,{}],\"l2_norm\":", embedding.size());
  const float norm = l2norm(embedding);
  // Needed although each value has passed as finite, because their squares can still overflow.
  if (!std::isfinite(norm)) return std::unexpected("embedding norm is not a finite number");
  appendNumber(out, norm);
  out.push_back('}');
  return out;
}

std::expected<std::string, std::string> buildBatchOutputJson(const AudioPipeline::EmbeddingRows& embeddings) {
  std::string out = "{\"embeddings\":[";
  // The estimate assumes rows as long as the first; the empty case is tested so that embeddings[0]
  // is not read.
  out.reserve(embeddings.size() * (embeddings.empty() ? 0 : embeddings[0].size() * 12 + 4) + 32);
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    if (i) out.push_back(',');
    if (auto ok = appendArray(out, embeddings[i]); !ok)
      return std::unexpected(fmt::format("window {}: {}", i, ok.error()));
  }
  // batchMode in Cli.cpp strips the opening text and these two characters to join groups, so the
  // form has to stay as it is.
  out += "]}";
  return out;
}

std::string jsonEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (u < 0x20) out += fmt::format("\\u{:04x}", u);
    else out.push_back(c);
  }
  return out;
}

}  // namespace VembloLib
