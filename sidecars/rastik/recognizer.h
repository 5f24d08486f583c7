// The speech recognizer behind rastik: a small interface giving what the transcription routine
// consumes, and its PocketSphinx backend with the shipped US-English model.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <utility>
#include <vector>

#include "grouping.h"
#include "segments.h"

namespace rastik {

// The language codes a caller may pass as a hint, compared exactly.
inline constexpr std::array<std::string_view, 18> kAcceptedLanguages = {
    "en", "es", "fr", "de", "it", "pt", "ro", "pl", "cs", "sk", "sl", "hr", "bs", "ru", "uk", "be", "bg", "sr"};

// What one transcription gives back.
struct Transcription {
  std::string text;                // the whole transcript
  double durationSeconds = 0;      // of the decoded audio
  double processingSeconds = 0;    // decoding and recognition
  std::optional<std::vector<TokenTiming>> tokenTimings;  // in time order
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Each call starts from a fresh decoder state; only the loaded models are shared between calls.
  // `language` is one of kAcceptedLanguages or none.
  virtual std::expected<Transcription, std::string> transcribe(const std::filesystem::path& audio,
                                                               std::optional<std::string_view> language) = 0;
};

// Where the model lives: QUORVANE_RASTIK_MODEL_DIR when set and not empty, otherwise the folder
// of the Debian pocketsphinx-en-us package. The folder holds the acoustic model folder `en-us`,
// the language model `en-us.lm.bin` and the dictionary `cmudict-en-us.dict`.
struct ModelFiles {
  std::filesystem::path folder;
  std::filesystem::path acousticModel;
  std::filesystem::path languageModel;
  std::filesystem::path dictionary;
};

inline constexpr std::string_view kModelDirVariable = "QUORVANE_RASTIK_MODEL_DIR";
inline constexpr std::string_view kDefaultModelDir = "/usr/share/pocketsphinx/model/en-us";

// Finds the model files and checks that they can be read.
std::expected<ModelFiles, std::string> fetchModels();

// How the acoustic model is evaluated: the library's own way, or eight Gaussians at a time where
// the model allows (the same scores, sooner; tied_scoring.h).
enum class AcousticScoring { library, fast };

// Finds, loads and initialises the PocketSphinx recognizer; the first failing step's description
// is returned.
std::expected<std::unique_ptr<Recognizer>, std::string> loadPocketSphinx(AcousticScoring scoring = AcousticScoring::fast);

// The recognizer rastik uses: the neural one (moonshine.h) when its model is installed and sound,
// otherwise PocketSphinx, after one warning line on standard error that says why.
// QUORVANE_RASTIK_RECOGNIZER chooses one outright: "pocketsphinx", or "neural" (whose failure to
// load is then the error).
inline constexpr std::string_view kRecognizerVariable = "QUORVANE_RASTIK_RECOGNIZER";
std::expected<std::unique_ptr<Recognizer>, std::string> loadModels();

// Word times for words recognised elsewhere (the neural recognizer), by forced alignment:
// PocketSphinx's decoder hears the same audio through a grammar of just those words in their
// order, silence and noise allowed between them, so each word gets the frames its phones match.
// Words the dictionary lacks get no phones of their own: they take the time between their
// aligned neighbours.
class WordAligner {
 public:
  static std::expected<std::unique_ptr<WordAligner>, std::string> load();
  ~WordAligner();

  // Called before each file: the decoder forgets the noise level learnt from the file before, so
  // the same audio gets the same times whatever was heard first.
  void startFile();

  // Each word's start and end in seconds from the start of `samples`, or nothing when the audio
  // does not fit the words (the search never reaches the last word).
  std::optional<std::vector<std::pair<double, double>>> align(const std::vector<std::string>& words,
                                                              const std::int16_t* samples, std::size_t count);

 private:
  struct Impl;
  explicit WordAligner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// PocketSphinx ends the process itself (status 1) on some damaged model files. The reporter is
// called with the description just before, so a mode can still say what its callers expect.
void onRecognizerFatal(void (*reporter)(const std::string& description));

// A whole transcription by pieces: `hear` adds each piece's words to the text and its token
// timings; the duration and the processing time are filled in around it.
using PieceHearer = std::function<std::expected<void, std::string>(
    const std::int16_t* samples, std::size_t begin, std::size_t end, std::string& text, std::vector<TokenTiming>& tokens)>;
std::expected<Transcription, std::string> transcribeByPieces(const std::filesystem::path& audio, const GatePlan& gate,
                                                             const SplitPlan& split, const PieceHearer& hear);

}  // namespace rastik
