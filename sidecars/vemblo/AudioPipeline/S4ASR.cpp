/*
 * Transcribes an audio file by the route chosen for its language and returns timed text segments,
 * or an S4Error. The Parakeet route checks the model folder, reads the vocabulary, has the factory
 * build a recogniser on first use and keeps it for later calls; segmentsFromTokenTimings() then
 * cuts its tokens into segments. The CJK route hands the work to a handler that the host must set
 * beforehand. One lock guards both the kept recogniser and the handler, and warmup() uses it to
 * load the model ahead of the first request.
 */
#include "S4ASR.h"

#include <sndfile.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "PipelineFiles.h"
#include "fs/fs.h"
#include "grouping.h"
#include "json/reader.h"
#include "nn/onnx_model.h"
#include "recognizer.h"

namespace AudioPipeline {
namespace {

using Clock = std::chrono::steady_clock;

double elapsedMs(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Wraps a message from a lower layer as passedOn, which S4Error::text() returns unchanged, without
// the "S4:" prefix.
std::unexpected<S4Error> passOn(std::string message) { return std::unexpected(S4Error{S4Error::Case::passedOn, std::move(message)}); }

// An optional sign and one or more digits, nothing else, within the signed 64-bit range.
std::optional<std::int64_t> decimalId(std::string_view key) {
  std::string_view digits = key;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // A lone sign ends here as well as an empty key, so key[0] below is valid.
  if (digits.empty()) return std::nullopt;
  // Checked separately from the parse, because from_chars would accept the "-5" that is left of
  // "+-5" once the plus is gone.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus but not a plus, so only the plus is cut off. A value such as
  // 9223372036854775808 then fails as out of range.
  std::string_view parse = key[0] == '+' ? key.substr(1) : key;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
  if (ec != std::errc() || end != parse.data() + parse.size()) return std::nullopt;
  return value;
}

// The shipped PocketSphinx recogniser of rastik; it starts a fresh stream for every file.
class PocketSphinxRecogniser final : public SpeechRecogniser {
 public:
  explicit PocketSphinxRecogniser(std::unique_ptr<rastik::Recognizer> inner) : inner_(std::move(inner)) {}
  std::expected<RecognitionResult, std::string> recognize(const std::filesystem::path& audio,
                                                          std::string_view languageCode) override {
    auto r = inner_->transcribe(audio, languageCode);
    if (!r) return std::unexpected(r.error());
    RecognitionResult out{std::move(r->text), std::nullopt};
    // Missing timings stay missing, while a present but empty list becomes an empty list.
    if (r->tokenTimings) {
      out.tokenTimings.emplace();
      for (auto& t : *r->tokenTimings) out.tokenTimings->push_back({std::move(t.text), t.start, t.end});
    }
    return out;
  }

 private:
  std::unique_ptr<rastik::Recognizer> inner_;
};

// 32-bit float mono CAF, the warm-up file's container.
std::expected<void, S4Error> writePCMasCAF(const std::vector<float>& samples, int sampleRate,
                                           const std::filesystem::path& url) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE;
  SNDFILE* file = sf_open(url.c_str(), SFM_WRITE, &info);
  // No handle exists after a failed open, so the reason is asked for with a null one.
  if (!file) return passOn(fmt::format("cannot create {}: {}", url.string(), sf_strerror(nullptr)));
  const sf_count_t written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  // The text is copied before sf_close(), which invalidates the handle. A short write counts as
  // failure, and an error on closing is reported only if the write itself went well.
  std::string error = written == static_cast<sf_count_t>(samples.size()) ? "" : sf_strerror(file);
  if (sf_close(file) != 0 && error.empty()) error = "cannot close the file";
  if (!error.empty()) return passOn(fmt::format("cannot write {}: {}", url.string(), error));
  return {};
}

}  // namespace

std::string S4Error::text() const {
  switch (kind) {
    case Case::transcriptionFailed: return "S4: transcription failed — " + message;
    case Case::modelNotLoaded: return "S4: Parakeet model not loaded";
    case Case::passedOn: return message;
  }
  // Reached only if kind holds a value outside the enumerators.
  return message;
}

// The models are loaded when the returned function is called, not when the factory is made. The
// ModelSet is ignored: rastik loads its own models.
RecogniserFactory pocketSphinxFactory() {
  return [](const ModelSet&) -> std::expected<std::unique_ptr<SpeechRecogniser>, std::string> {
    auto inner = rastik::loadModels();
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<PocketSphinxRecogniser>(std::move(*inner));
  };
}

// Only the exact values "cpu" and "all" change the choice. An unset variable or any other text,
// "CPU" included, gives cpuAndNeuralEngine.
S4ComputeUnits computeUnits() {
  const char* value = std::getenv("QVMOCK_S4_BACKEND");
  if (value && std::string_view(value) == "cpu") return S4ComputeUnits::cpuOnly;
  if (value && std::string_view(value) == "all") return S4ComputeUnits::all;
  return S4ComputeUnits::cpuAndNeuralEngine;
}

// Does nothing without a trace path, though callers have already formatted the message by then.
void traceWrite(const std::optional<std::filesystem::path>& trace, std::string_view message) {
  if (!trace) return;
  appendTraceLine(*trace, fmt::format("{} {}\n", isoNowUtc(), message));
}

// Checks that every bundle entry exists, fills in the network paths and reads the vocabulary, in
// that order, so an incomplete folder fails before anything is parsed. The set is local until the
// end, so no error leaves a half-filled one behind. The code relies on the order of
// kBundleEntries: the four networks at 0 to 3, the vocabulary at 4.
std::expected<ModelSet, S4Error> loadParakeetModels(const std::filesystem::path& modelFolder, S4ComputeUnits units,
                                                    const std::optional<std::filesystem::path>& trace) {
  for (std::string_view entry : kBundleEntries) {
    const auto path = modelFolder / entry;
    // With an error code, exists() does not throw, and a path that cannot be examined counts as
    // missing.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
      return std::unexpected(S4Error::failed(fmt::format("Bundle file missing: {} at {}", entry, path.string())));
  }
  ModelSet set;
  set.folder = modelFolder;
  set.computeUnits = units;
  const int code = static_cast<int>(units);
  // The networks are compiled CoreML models, which no runtime here can execute: "loading" one is
  // taking its place in the set; the recogniser the factory builds does the recognition.
  struct Step {
    // The steps hold pointers into set and into unitsText, so both have to outlive the loop and
    // set must not be moved before it ends.
    const char* name;
    const char* units;
    std::filesystem::path* target;
    std::string_view entry;
  };
  const std::string unitsText = fmt::format("(units={})", code);
  const Step steps[] = {{"Preprocessor", "(cpuOnly)", &set.preprocessor, kBundleEntries[0]},
                        {"Encoder", unitsText.c_str(), &set.encoder, kBundleEntries[1]},
                        {"Decoder", unitsText.c_str(), &set.decoder, kBundleEntries[2]},
                        {"Joint", unitsText.c_str(), &set.joint, kBundleEntries[3]}};
  for (const Step& step : steps) {
    traceWrite(trace, fmt::format("S4 {} load start {}", step.name, step.units));
    const auto started = Clock::now();
    *step.target = modelFolder / step.entry;
    traceWrite(trace, fmt::format("S4 {} load DONE — elapsed_ms={:.0f}", step.name, elapsedMs(started)));
  }

  traceWrite(trace, "S4 vocab parse start");
  const auto vocabPath = modelFolder / kBundleEntries[4];
  auto text = fs::read_regular_file(vocabPath, nn::onnx::kMaxModelBytes);
  if (!text) return passOn(text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return passOn(fmt::format("{}: {}", vocabPath.string(), parsed.error().text()));
  const auto unexpectedFormat = [] {
    return std::unexpected(
        S4Error::failed("parakeet_vocab.json has unexpected format (expected [String:String] or [String])"));
  };
  if (parsed->is_object()) {
    // One value that is not a string rejects the whole vocabulary, even under a key that the next
    // loop would skip.
    for (const auto& [key, value] : parsed->as_object()) {
      if (!value.is_string()) return unexpectedFormat();
    }
    for (const auto& [key, value] : parsed->as_object()) {
      // Keys that are not whole numbers are left out without an error. Keys with the same value,
      // such as "7" and "+7", share one entry, and the later one wins.
      if (auto id = decimalId(key)) set.vocabulary[*id] = value.as_string();
    }
  } else if (parsed->is_array()) {
    // In the array form the position is the token id, starting at 0.
    std::int64_t index = 0;
    for (const auto& value : parsed->as_array()) {
      if (!value.is_string()) return unexpectedFormat();
      set.vocabulary[index++] = value.as_string();
    }
  } else {
    return unexpectedFormat();
  }
  traceWrite(trace, fmt::format("S4 vocab parse DONE — tokens={}", set.vocabulary.size()));
  return set;
}

// Joins tokens into segments that close at a sentence end or once they span 12 seconds. Without
// tokens the fallback text becomes one segment with times 0 and 0, or no segment if it is empty
// too.
std::vector<ASRSegment> segmentsFromTokenTimings(const std::optional<std::vector<S4TokenTiming>>& tokens,
                                                 const std::string& fallbackText) {
  std::vector<ASRSegment> out;
  if (!tokens || tokens->empty()) {
    if (!fallbackText.empty()) out.push_back({0, 0, fallbackText});
    return out;
  }
  bool open = false;
  std::int64_t segStart = 0;
  std::int64_t lastEnd = 0;
  std::string running;
  for (const S4TokenTiming& token : *tokens) {
    std::string text = token.text;
    // The word-start marker becomes a space, so plain concatenation puts the blanks between words.
    if (text.starts_with(rastik::kWordStartMarker)) text.replace(0, rastik::kWordStartMarker.size(), " ");
    const std::int64_t start = rastik::toMilliseconds(token.start);
    const std::int64_t end = rastik::toMilliseconds(token.end);
    if (!open) {
      open = true;
      segStart = start;
      running = rastik::trimBlanks(text);
      lastEnd = end;
      // The token that opens a segment is not tested for an ending, so a segment closes on its
      // second token at the earliest.
      continue;
    }
    running += text;
    // Only the copy is trimmed; running keeps its blanks for the tokens still to come.
    std::string trimmed = rastik::trimBlanks(running);
    lastEnd = end;
    // The minimum of 5 characters keeps very short sentences together with what follows. "Yes."
    // has 4 and stays open; followed by " sir." it becomes "Yes sir." with 8 and closes.
    const bool sentenceEnd = !trimmed.empty() &&
                             (trimmed.back() == '.' || trimmed.back() == '!' || trimmed.back() == '?') &&
                             rastik::graphemeCount(trimmed) >= 5;
    // The length runs from the segment's start to this token's end: a start at 1000 ms and an end
    // at 13000 ms reach the limit. The cut falls after the current token, even in the middle of a
    // sentence.
    if (sentenceEnd || end - segStart >= 12000) {
      out.push_back({segStart, end, std::move(trimmed)});
      running.clear();
      open = false;
    }
  }
  // Text after the last cut is kept with the end time of the last token, unless it is blank.
  if (open) {
    std::string trimmed = rastik::trimBlanks(running);
    if (!trimmed.empty()) out.push_back({segStart, lastEnd, std::move(trimmed)});
  }
  return out;
}

// Nothing is loaded here; the first Parakeet transcription or warmup() does that.
S4ASRRouter::S4ASRRouter(std::optional<std::filesystem::path> resourceFolder, RecogniserFactory factory)
    : resourceFolder_(std::move(resourceFolder)), factory_(std::move(factory)) {}

void S4ASRRouter::setCjkSenseVoiceHandler(CjkHandler handler) {
  // transcribeParakeet() and warmup() hold this lock while they load and recognise, so setting the
  // handler can wait for a running transcription.
  std::lock_guard guard(lock_);
  cjkSenseVoiceHandler_ = std::move(handler);
}

std::expected<std::vector<ASRSegment>, S4Error> S4ASRRouter::transcribe(const NormalizedAudio& audio,
                                                                        ASRLanguage language,
                                                                        const std::string& languageHint) {
  switch (language) {
    case ASRLanguage::englishParakeet: return transcribeParakeet(audio);
    case ASRLanguage::cjkSenseVoice: {
      // A copy taken under the lock stays usable if the handler is replaced while it runs.
      CjkHandler handler;
      {
        std::lock_guard guard(lock_);
        handler = cjkSenseVoiceHandler_;
      }
      // The host's handler runs outside the router's lock: it may take long and call back in.
      if (!handler)
        return std::unexpected(S4Error::failed("CJK SenseVoice handler not set — call setCjkSenseVoiceHandler first"));
      return handler(audio, languageHint);
    }
    case ASRLanguage::cjkWhisperTurbo:
      return std::unexpected(S4Error::failed("CJK Whisper Turbo is not available in this build"));
  }
  return std::unexpected(S4Error::failed("unknown language route"));
}

// Both callers hold lock_ and store the result themselves, so a failed load leaves
// parakeetManager_ empty and the next call tries again.
std::expected<std::shared_ptr<SpeechRecogniser>, S4Error> S4ASRRouter::loadRecogniser(
    const std::filesystem::path& modelFolder, const std::optional<std::filesystem::path>& trace) {
  auto set = loadParakeetModels(modelFolder, computeUnits(), trace);
  if (!set) return std::unexpected(set.error());
  traceWrite(trace, "S4 model set built — creating recogniser");
  traceWrite(trace, "S4 recogniser model load start");
  const auto started = Clock::now();
  auto recogniser = factory_(*set);
  if (!recogniser) return passOn(recogniser.error());
  traceWrite(trace, fmt::format("S4 recogniser loaded in {:.1f} s — model ready", elapsedMs(started) / 1000.0));
  // A null pointer from the factory passes through as success, which is why both callers test the
  // pointer after storing it.
  return std::shared_ptr<SpeechRecogniser>(std::move(*recogniser));
}

std::expected<std::vector<ASRSegment>, S4Error> S4ASRRouter::transcribeParakeet(const NormalizedAudio& audio) {
  // Held through loading and recognition, so simultaneous calls load the model once and use the
  // recogniser one at a time.
  std::lock_guard guard(lock_);
  const auto trace = traceTarget("QVMOCK_S4_TRACE", "s4-progress.txt");
  if (!parakeetManager_) {
    // Read here for the trace line alone; computeUnits() makes the actual choice.
    const char* backend = std::getenv("QVMOCK_S4_BACKEND");
    traceWrite(trace, fmt::format("S4 ENTER async-load — backend={} model={}", backend ? backend : "ane(default)",
                                  kModelFolderName));
    if (!resourceFolder_)
      return std::unexpected(S4Error::failed("parakeet-tdt-0.6b-v3 dir not in Bundle.main.resourceURL"));
    const auto modelFolder = *resourceFolder_ / kModelFolderName;
    std::error_code ec;
    if (!std::filesystem::exists(modelFolder, ec))
      return std::unexpected(S4Error::failed(
          fmt::format("Bundle resource missing: parakeet-tdt-0.6b-v3/ not found at {}", modelFolder.string())));
    auto loaded = loadRecogniser(modelFolder, trace);
    if (!loaded) return std::unexpected(loaded.error());
    parakeetManager_ = std::move(*loaded);
    if (!parakeetManager_) return std::unexpected(S4Error{S4Error::Case::modelNotLoaded, {}});
  }
  traceWrite(trace, "S4 creating fresh decoder state (2 layers)");
  traceWrite(trace, fmt::format("S4 transcribe start — file={}", audio.scratchURL.filename().string()));
  auto result = parakeetManager_->recognize(audio.scratchURL, "en");
  if (!result) return passOn(result.error());
  traceWrite(trace, fmt::format("S4 transcribe DONE — tokens={} text_len={}",
                                result->tokenTimings ? result->tokenTimings->size() : 0,
                                rastik::graphemeCount(result->text)));
  return segmentsFromTokenTimings(result->tokenTimings, result->text);
}

// Loads the recogniser if needed and runs one artificial file through it, discarding the text. A
// transcription that starts meanwhile waits for the lock and then finds the model ready. Loading
// from here writes no trace.
std::expected<void, S4Error> S4ASRRouter::warmup() {
  std::lock_guard guard(lock_);
  std::error_code ec;
  if (!resourceFolder_ || !std::filesystem::exists(*resourceFolder_ / kModelFolderName, ec))
    return std::unexpected(S4Error::failed("S4 warmup: parakeet-tdt-0.6b-v3 bundle dir not found — skip warmup"));
  if (!parakeetManager_) {
    auto loaded = loadRecogniser(*resourceFolder_ / kModelFolderName, std::nullopt);
    if (!loaded) return std::unexpected(loaded.error());
    parakeetManager_ = std::move(*loaded);
    if (!parakeetManager_) return std::unexpected(S4Error::failed("S4 warmup: manager nil after load"));
  }
  const auto file = std::filesystem::temp_directory_path(ec) / ("quorvane-prewarm-" + newUuidUpper() + ".caf");
  // Created before the file is written, so the file is removed on every return below, including a
  // failed write. The error code keeps remove() from throwing inside the destructor.
  struct Remove {
    std::filesystem::path path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remove{file};
  // 240000 samples at 16000 per second make 15 seconds of a constant, very low level.
  if (auto w = writePCMasCAF(std::vector<float>(240000, 0.001F), 16000, file); !w) return std::unexpected(w.error());
  if (auto r = parakeetManager_->recognize(file, "en"); !r) return passOn(r.error());
  return {};
}

}  // namespace AudioPipeline
