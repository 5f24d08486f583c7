// Stage 4, what was said: the speech-model bundle loader and the recognition router, which turns
// one normalised recording into time-stamped text segments.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "S0Normalizer.h"
#include "json/record.h"

namespace AudioPipeline {

struct S4Error {
  // `passedOn` carries a loader's or the recogniser's own error text unchanged.
  enum class Case { transcriptionFailed, modelNotLoaded, passedOn };
  Case kind = Case::transcriptionFailed;
  std::string message;
  std::string text() const;
  static S4Error failed(std::string message) { return {Case::transcriptionFailed, std::move(message)}; }
};

struct ASRSegment {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::string text;
  bool operator==(const ASRSegment&) const = default;
};

enum class ASRLanguage { englishParakeet, cjkWhisperTurbo, cjkSenseVoice };

// The compute units of the three heavy networks, with their integer codes.
enum class S4ComputeUnits : int { cpuOnly = 0, all = 2, cpuAndNeuralEngine = 3 };

// One recognised token; only the text and the times (seconds) are used.
struct S4TokenTiming {
  std::string text;
  double start = 0;
  double end = 0;
};
struct RecognitionResult {
  std::string text;
  std::optional<std::vector<S4TokenTiming>> tokenTimings;
};

inline constexpr std::string_view kModelFolderName = "parakeet-tdt-0.6b-v3";
inline constexpr std::string_view kBundleEntries[5] = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                                       "JointDecisionv3.mlmodelc", "parakeet_vocab.json"};

// The loaded bundle: where its four networks are, the vocabulary and the units they run on.
struct ModelSet {
  std::filesystem::path folder;
  std::filesystem::path preprocessor, encoder, decoder, joint;
  std::map<std::int64_t, std::string> vocabulary;
  S4ComputeUnits computeUnits = S4ComputeUnits::cpuAndNeuralEngine;
};

// A recogniser with its models loaded. Each call recognises with a fresh decoder state, so
// nothing of one recording carries into the next.
class SpeechRecogniser {
 public:
  virtual ~SpeechRecogniser() = default;
  virtual std::expected<RecognitionResult, std::string> recognize(const std::filesystem::path& audio,
                                                                  std::string_view languageCode) = 0;
};

// Builds a recogniser from a loaded model set. The default one runs PocketSphinx with its shipped
// US-English model (the bundle's networks are CoreML files that cannot run here).
using RecogniserFactory = std::function<std::expected<std::unique_ptr<SpeechRecogniser>, std::string>(const ModelSet&)>;
RecogniserFactory pocketSphinxFactory();

// QVMOCK_S4_BACKEND: exactly "cpu" → CPU only, exactly "all" → all units, else CPU and Neural Engine.
S4ComputeUnits computeUnits();
// The five entries checked in order, the networks "loaded" with traced timings, the vocabulary
// parsed as an object of decimal ids or an array.
std::expected<ModelSet, S4Error> loadParakeetModels(const std::filesystem::path& modelFolder, S4ComputeUnits units,
                                                    const std::optional<std::filesystem::path>& trace);
void traceWrite(const std::optional<std::filesystem::path>& trace, std::string_view message);

// Token timings cut into segments: a segment closes after ".", "!" or "?" once its trimmed text
// has 5 or more characters, or once it spans 12 s; no timings give the fallback text at 0–0.
std::vector<ASRSegment> segmentsFromTokenTimings(const std::optional<std::vector<S4TokenTiming>>& tokens,
                                                 const std::string& fallbackText);

class S4ASRRouter {
 public:
  using CjkHandler = std::function<std::expected<std::vector<ASRSegment>, S4Error>(const NormalizedAudio&,
                                                                                  const std::string&)>;

  // `resourceFolder` is the host's resource folder holding the model folder; none when it has none.
  explicit S4ASRRouter(std::optional<std::filesystem::path> resourceFolder,
                       RecogniserFactory factory = pocketSphinxFactory());

  void setCjkSenseVoiceHandler(CjkHandler handler);
  std::expected<std::vector<ASRSegment>, S4Error> transcribe(const NormalizedAudio& audio, ASRLanguage language,
                                                             const std::string& languageHint);
  // Loads the recogniser ahead of time and runs it once on 15 s of a faint constant level.
  std::expected<void, S4Error> warmup();

 private:
  std::expected<std::vector<ASRSegment>, S4Error> transcribeParakeet(const NormalizedAudio& audio);
  std::expected<std::shared_ptr<SpeechRecogniser>, S4Error> loadRecogniser(
      const std::filesystem::path& modelFolder, const std::optional<std::filesystem::path>& trace);

  std::optional<std::filesystem::path> resourceFolder_;
  RecogniserFactory factory_;
  std::mutex lock_;  // one operation at a time
  std::shared_ptr<SpeechRecogniser> parakeetManager_;
  CjkHandler cjkSenseVoiceHandler_;
};

}  // namespace AudioPipeline

// {"startMs":..,"endMs":..,"text":..} in that order; reading needs all three and ignores others.
template <>
struct json::Record<AudioPipeline::ASRSegment> {
  static constexpr std::string_view name = "ASRSegment";
  static constexpr auto fields = std::tuple{
      json::required("startMs", &AudioPipeline::ASRSegment::startMs),
      json::required("endMs", &AudioPipeline::ASRSegment::endMs),
      json::required("text", &AudioPipeline::ASRSegment::text),
  };
};
