// One transcription and its result file, shared by the one-shot and the server mode.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "grouping.h"
#include "recognizer.h"

namespace rastik {

using Clock = std::chrono::steady_clock;

// Seconds from `start` to now.
inline double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct AsrResult {
  std::string audioPath;       // absolute
  double derivedDuration = 0;  // seconds
  double asrElapsed = 0;       // the recognizer's call alone
  double totalElapsed = 0;     // since the caller's start instant
  double modelLoadElapsed = 0;
  float derivedRtfx = 0;
  std::string text;
  std::vector<Segment> segments;
  std::optional<std::string> languageHint;  // as the caller passed it
};

inline constexpr std::string_view kModelVersion = "parakeet-tdt-0.6b-v3";
inline constexpr std::string_view kEncoderPrecision = "int8";

// A relative path is taken against the working folder.
std::filesystem::path absolutePath(const std::filesystem::path& path);

std::expected<AsrResult, std::string> transcribeFile(const std::string& audioPath, Recognizer& recognizer,
                                                     const std::optional<std::string>& language,
                                                     Clock::time_point startInstant, double modelLoadSeconds);

// The result file's object, its keys in the sorted order they are written in.
struct ResultWord {
  float confidence = 0;
  std::int64_t end_ms = 0;
  std::int64_t start_ms = 0;
  std::string text;
};
struct ResultSegment {
  std::int64_t end_ms = 0;
  std::int64_t start_ms = 0;
  std::string text;
  std::vector<ResultWord> words;
};
struct ResultFile {
  double audio_duration_seconds = 0;
  std::string audio_path;
  std::string encoder_precision;
  std::optional<std::string> language_hint;  // left out when none
  double model_load_seconds = 0;
  std::string model_version;
  double rtfx = 0;
  std::vector<ResultSegment> segments;
  std::string text;
  double wall_clock_seconds = 0;
  double wall_clock_total_seconds = 0;
};

ResultFile resultDictionary(const AsrResult& result);

// The indented JSON text of the result file (no line feed at the end).
std::string resultFileText(const ResultFile& file);

// Writes the result file so that a reader sees either the old file or the whole new one.
std::expected<void, std::string> writeResultFile(const std::filesystem::path& path, const AsrResult& result);

}  // namespace rastik
