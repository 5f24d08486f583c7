/*
 * Runs one recognizer call on an audio file and turns its outcome into a JSON result file.
 * transcribeFile resolves the path, times the call, groups the tokens into segments and fills an
 * AsrResult; resultDictionary copies that into a ResultFile, which resultFileText prints and
 * writeResultFile puts on disk. The json::Record specialisations tie the struct members to the
 * JSON keys. Failures travel back as strings in std::expected.
 */
#include "transcribe.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/record.h"

template <>
struct json::Record<rastik::ResultWord> {
  using W = rastik::ResultWord;
  static constexpr std::string_view name = "ResultWord";
  static constexpr auto fields = std::tuple{
      json::required("confidence", &W::confidence),
      json::required("end_ms", &W::end_ms),
      json::required("start_ms", &W::start_ms),
      json::required("text", &W::text),
  };
};

template <>
struct json::Record<rastik::ResultSegment> {
  using S = rastik::ResultSegment;
  static constexpr std::string_view name = "ResultSegment";
  static constexpr auto fields = std::tuple{
      json::required("end_ms", &S::end_ms),
      json::required("start_ms", &S::start_ms),
      json::required("text", &S::text),
      json::required("words", &S::words),
  };
};

// The keys are listed in sorted order, as they stand in the written text, so a new member belongs
// at its alphabetical place. Only language_hint may be absent: it is dropped when the optional is
// empty, while an empty string is still written.
template <>
struct json::Record<rastik::ResultFile> {
  using F = rastik::ResultFile;
  static constexpr std::string_view name = "ResultFile";
  static constexpr auto fields = std::tuple{
      json::required("audio_duration_seconds", &F::audio_duration_seconds),
      json::required("audio_path", &F::audio_path),
      json::required("encoder_precision", &F::encoder_precision),
      json::optional("language_hint", &F::language_hint).omit_if_none(),
      json::required("model_load_seconds", &F::model_load_seconds),
      json::required("model_version", &F::model_version),
      json::required("rtfx", &F::rtfx),
      json::required("segments", &F::segments),
      json::required("text", &F::text),
      json::required("wall_clock_seconds", &F::wall_clock_seconds),
      json::required("wall_clock_total_seconds", &F::wall_clock_total_seconds),
  };
};

namespace rastik {

namespace {


// Maps the caller's hint to an entry of kAcceptedLanguages. A missing, empty or unlisted hint
// gives nullopt, so an unlisted language does not fail the transcription. The result comes from
// the list's entry, not from the argument.
std::optional<std::string_view> recognizerLanguage(const std::optional<std::string>& language) {
  if (!language || language->empty()) return std::nullopt;
  auto found = std::find(kAcceptedLanguages.begin(), kAcceptedLanguages.end(), *language);
  if (found == kAcceptedLanguages.end()) return std::nullopt;
  return *found;
}

}  // namespace

// The error_code overload reports failure without throwing; the path is then returned as it was
// given.
std::filesystem::path absolutePath(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute;
}

std::expected<AsrResult, std::string> transcribeFile(const std::string& audioPath, Recognizer& recognizer,
                                                     const std::optional<std::string>& language,
                                                     Clock::time_point startInstant, double modelLoadSeconds) {
  const auto callStart = Clock::now();
  const std::filesystem::path absolute = absolutePath(audioPath);
  auto run = recognizer.transcribe(absolute, recognizerLanguage(language));
  if (!run) return std::unexpected(run.error());

  AsrResult result;
  // Both times are read before the tokens are grouped, so that work is not counted. totalElapsed
  // also covers whatever the caller did after startInstant.
  result.asrElapsed = secondsSince(callStart);
  result.totalElapsed = secondsSince(startInstant);
  // A named vector lets both arms of the conditional be lvalues, so tokens binds without a copy
  // and stays valid until the function returns.
  const std::vector<TokenTiming> noTokens;
  const std::vector<TokenTiming>& tokens = run->tokenTimings ? *run->tokenTimings : noTokens;
  result.segments = groupSegments(tokens);
  result.derivedDuration = run->durationSeconds;
  // Without a positive duration from the recognizer, the end of the last token stands in for it;
  // with no tokens either, the reported value stays.
  if (result.derivedDuration <= 0 && !tokens.empty()) result.derivedDuration = tokens.back().end;
  // Seconds of audio handled per second of recognition: 2.5 s of audio in 0.25 s gives 10.
  if (result.derivedDuration > 0 && result.asrElapsed > 0) {
    result.derivedRtfx = static_cast<float>(result.derivedDuration / result.asrElapsed);
  } else {
    result.derivedRtfx = static_cast<float>(run->durationSeconds) / static_cast<float>(run->processingSeconds);
  }
  result.audioPath = absolute.string();
  result.text = std::move(run->text);
  result.modelLoadElapsed = modelLoadSeconds;
  // The hint is kept as passed, even when recognizerLanguage turned it into nullopt, so the file
  // shows what was asked for.
  result.languageHint = language;
  return result;
}

ResultFile resultDictionary(const AsrResult& result) {
  ResultFile file;
  file.audio_duration_seconds = result.derivedDuration;
  file.audio_path = result.audioPath;
  file.encoder_precision = kEncoderPrecision;
  file.language_hint = result.languageHint;
  file.model_load_seconds = result.modelLoadElapsed;
  file.model_version = kModelVersion;
  file.rtfx = static_cast<double>(result.derivedRtfx);
  file.text = result.text;
  file.wall_clock_seconds = result.asrElapsed;
  file.wall_clock_total_seconds = result.totalElapsed;
  file.segments.reserve(result.segments.size());
  for (const Segment& segment : result.segments) {
    // The braces fill ResultSegment by position, end before start. Both are 64-bit integers, so
    // reordering the struct's members would swap the times without a compile error. The words
    // below depend on their order in the same way.
    ResultSegment out{segment.endMs, segment.startMs, segment.text, {}};
    out.words.reserve(segment.words.size());
    for (const Word& word : segment.words) out.words.push_back({word.confidence, word.endMs, word.startMs, word.text});
    file.segments.push_back(std::move(out));
  }
  return file;
}

std::string resultFileText(const ResultFile& file) { return json::to_pretty(file); }

std::expected<void, std::string> writeResultFile(const std::filesystem::path& path, const AsrResult& result) {
  // The folder of a bare file name is the working folder.
  auto written = fs::atomic_write(absolutePath(path), resultFileText(resultDictionary(result)));
  // The message names the path as the caller gave it, not its absolute form.
  if (!written) return std::unexpected(fmt::format("cannot write {}: {}", path.string(), written.error()));
  return {};
}

}  // namespace rastik
