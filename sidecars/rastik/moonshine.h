// rastik's neural recognizer: a Moonshine English speech model, tiny or base (each its authors'
// int8 graphs, an encoder and a merged decoder with a key/value cache) run by the project's own
// inference code (common/nn), with greedy decoding as the model's package does it. Speech is
// found by the gate and cut at pauses into pieces of at most 12 s (base: 20 s), each piece's
// words checked and the piece heard again in shorter pieces where speech was lost (segments.h);
// silence never reaches the model. Each word's time comes from PocketSphinx's aligner on the same piece (WordAligner),
// or, where it cannot place them, from spreading the words over the voiced frames (placeWords).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "recognizer.h"

namespace rastik {

inline constexpr std::string_view kNeuralModelDirVariable = "QUORVANE_RASTIK_NEURAL_DIR";
inline constexpr std::string_view kNeuralModelVariable = "QUORVANE_RASTIK_MODEL";
inline constexpr std::string_view kNeuralInstallCommand = "tools/install-deps";

struct NeuralModelFile {
  std::string_view name;
  std::string_view sha256;
};

// One of the two published models: its folder as tools/install-deps lays it out and the build
// installs it among the resources (<resources>/models/<folder>), its files, each checked at every
// load (a truncated or altered file is refused before it is parsed), and the decoder's size.
struct NeuralModel {
  std::string_view key;     // its QUORVANE_RASTIK_MODEL value
  std::string_view folder;
  std::string_view encoder;
  std::string_view decoder;
  std::array<NeuralModelFile, 3> files;  // the encoder, the decoder, the vocabulary
  int layers = 0;
  int heads = 0;
  int headSize = 0;
};
inline constexpr NeuralModel kTinyModel{
    "tiny", "moonshine-tiny-en", "encoder_model.onnx", "decoder_model_merged.onnx",
    {{{"encoder_model.onnx", "c6fc4b7bc5af75c0591fd157a1f3829b533d18e9769a888fd95a62e470dd4f4a"},
      {"decoder_model_merged.onnx", "eed87831c3a6103534aae7d47a5d485025c659a1323901513961c39fe8a1a367"},
      {"tokens.txt", "0f97b4337921e6e7e9b4620fc73338ee570aecd3c16038bc23870a887e995045"}}},
    6, 8, 36};
// The same family, wider and deeper, in ONNX Runtime's format; the same vocabulary.
inline constexpr NeuralModel kBaseModel{
    "base", "moonshine-base-en", "encoder_model.ort", "decoder_model_merged.ort",
    {{{"encoder_model.ort", "9d1a19e044cbf89a207723d1adb667de89a5671a1e3e611b8ebe721b2c31219c"},
      {"decoder_model_merged.ort", "370e0c1f161d68dc1c2264c1a82024fb123380da3b73f47f05531d1e8d3308c3"},
      {"tokens.txt", "0f97b4337921e6e7e9b4620fc73338ee570aecd3c16038bc23870a887e995045"}}},
    8, 8, 52};
// The model rastik hears with unless QUORVANE_RASTIK_MODEL names the other: base, which once
// loaded costs about 5 CPU s per minute of audio on one core (within the 6 s a default may cost)
// and hears long meetings and unscripted talk far better than tiny.
inline constexpr const NeuralModel& kDefaultNeuralModel = kBaseModel;

// The model QUORVANE_RASTIK_MODEL names ("base" or "tiny"), else the default; another value is
// an error naming the values it may take.
std::expected<const NeuralModel*, std::string> chosenNeuralModel();

// The installed folder of a model: the resources beside the program
// (<exe dir>/../Resources/models/<folder>), else the build tree's.
std::filesystem::path installedModelFolder(const NeuralModel& model);
// The folder the recognizer reads: QUORVANE_RASTIK_NEURAL_DIR when set and not empty, else the
// chosen model's installed folder.
std::filesystem::path neuralModelFolder();
// Which model a folder holds: base when it has base's encoder, else tiny.
const NeuralModel& modelInFolder(const std::filesystem::path& folder);

// The folders the recognizer tries, in order: QUORVANE_RASTIK_NEURAL_DIR alone when set, else the
// chosen model and then the other one.
struct NeuralChoice {
  const NeuralModel* model = nullptr;
  std::filesystem::path folder;
};
// A QUORVANE_RASTIK_MODEL value that names no model is one warning line, and the default is tried
// first.
std::vector<NeuralChoice> neuralChoices();

// Checks every file of the folder (present, readable, its digest). The error names the file and
// the command that installs it.
std::expected<void, std::string> checkNeuralModel(const std::filesystem::path& folder,
                                                  const NeuralModel& model = kDefaultNeuralModel);

// The model itself, for the recognizer and its tests: 16 kHz samples in [-1, 1] to token ids.
class MoonshineModel {
 public:
  static std::expected<std::unique_ptr<MoonshineModel>, std::string> load(const std::filesystem::path& folder,
                                                                          const NeuralModel& model);
  ~MoonshineModel();

  // The same model for another thread: the weights are this one's, the decoding state its own.
  std::unique_ptr<MoonshineModel> share() const;

  struct Token {
    std::int64_t id = 0;
    float probability = 0;  // of the chosen token, after the softmax
  };
  // Greedy decoding: start token 1, end token 2, at most 6 tokens per second of audio.
  std::expected<std::vector<Token>, std::string> generate(const std::vector<float>& samples);

  // The text of a token, "▁" marking a word's start; byte tokens give their byte.
  std::string tokenText(std::int64_t id) const;
  // The text of a sequence of tokens, as the vocabulary spells it, the marker made a space.
  std::string decode(const std::vector<std::int64_t>& ids) const;

 private:
  struct Impl;
  explicit MoonshineModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A word of a piece of speech and where it lies in the piece, in seconds.
struct TimedWord {
  std::string text;
  double start = 0;
  double end = 0;
  float confidence = 0;
};

// Places the recognised words of a piece on its clock: each word gets a share of the piece's
// voiced frames in proportion to its letters, in order, so pauses between phrases get no word;
// each pause of 150 ms or more is the boundary of the words nearest it (a word ending a sentence
// or clause before it is nearer), so a word never starts before the pause that opens it.
std::vector<TimedWord> placeWords(const std::vector<std::pair<std::string, float>>& words, const std::int16_t* samples,
                                  std::size_t count);

// The neural recognizer over a loaded model folder, hearing each file on `threads` threads
// (hearing_threads.h) that share the model's one copy; 0: hearingThreads().
std::expected<std::unique_ptr<Recognizer>, std::string> loadNeuralRecognizer(const std::filesystem::path& folder,
                                                                             const NeuralModel& model = kDefaultNeuralModel,
                                                                             std::size_t threads = 0);

// The first of `choices` that loads; each that does not, but the last, is one warning line (its
// error, and the model rastik hears with instead). The last error when none loads.
std::expected<std::unique_ptr<Recognizer>, std::string> loadFirstNeural(const std::vector<NeuralChoice>& choices);

}  // namespace rastik
