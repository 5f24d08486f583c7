#include "moonshine.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "audio_decode.h"
#include "fs/fs.h"
#include "hearing_threads.h"
#include "nn/onnx_session.h"
#include "output.h"

namespace rastik {

namespace {

constexpr std::int64_t kStartToken = 1;
constexpr std::int64_t kEndToken = 2;
// The package's own bound on the length of a transcript: 6 tokens for every second of audio.
constexpr double kTokensPerSecond = 6.0;

// The encoder's first convolution spans 127 samples in steps of 64, and the two after it shorten
// the sequence again; shorter pieces are padded with silence to half a second.
constexpr std::size_t kMinPieceSamples = audio::kSampleRate / 2;

std::string sha256Of(const std::filesystem::path& path, std::string& error) {
  // A model file is a regular file of bounded size: a link to a device or a FIFO would be read
  // without end, or wait for a writer.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    error = std::filesystem::exists(path, ec) ? "is not a regular file" : "cannot be read";
    return {};
  }
  if (const auto size = std::filesystem::file_size(path, ec); ec || size > nn::onnx::kMaxModelBytes) {
    error = fmt::format("is larger than {} bytes", nn::onnx::kMaxModelBytes);
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot be read";
    return {};
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    error = "cannot be hashed";
    return {};
  }
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    EVP_MD_CTX_free(ctx);
    error = "cannot be read";
    return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int k = 0; k < length; ++k) hex += fmt::format("{:02x}", digest[k]);
  return hex;
}

std::filesystem::path selfFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// How many tokens at the end of `tokens` repeat a pattern of one to four tokens beyond its first
// two rounds, once the pattern has come round eight times; 0 otherwise.
template <class T>
std::size_t repeatedTail(const std::vector<T>& tokens) {
  constexpr std::size_t kRounds = 8;
  for (std::size_t period = 1; period <= 4; ++period) {
    if (tokens.size() < period * kRounds) continue;
    std::size_t rounds = 1;
    const std::size_t n = tokens.size();
    while ((rounds + 1) * period <= n) {
      bool same = true;
      for (std::size_t k = 0; k < period && same; ++k)
        same = tokens[n - 1 - k].id == tokens[n - 1 - k - rounds * period].id;
      if (!same) break;
      ++rounds;
    }
    if (rounds >= kRounds) return (rounds - 2) * period;
  }
  return 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::expected<const NeuralModel*, std::string> chosenNeuralModel() {
  const char* value = std::getenv(std::string(kNeuralModelVariable).c_str());
  const std::string_view wanted = value ? value : "";
  if (wanted.empty()) return &kDefaultNeuralModel;
  for (const NeuralModel* model : {&kBaseModel, &kTinyModel})
    if (wanted == model->key) return model;
  return std::unexpected(fmt::format("{} is {}; it may be {} or {}", kNeuralModelVariable, wanted, kBaseModel.key,
                                     kTinyModel.key));
}

std::filesystem::path installedModelFolder(const NeuralModel& model) {
  std::error_code ec;
  const auto installed = (selfFolder() / ".." / "Resources" / "models" / std::string(model.folder)).lexically_normal();
  if (std::filesystem::is_directory(installed, ec)) return installed;
#ifdef RASTIK_BUILD_RESOURCES
  const auto built = std::filesystem::path(RASTIK_BUILD_RESOURCES) / "models" / std::string(model.folder);
  if (std::filesystem::is_directory(built, ec)) return built;
#endif
  return installed;
}

std::filesystem::path neuralModelFolder() {
  if (const char* dir = std::getenv(std::string(kNeuralModelDirVariable).c_str()); dir && *dir) return dir;
  auto chosen = chosenNeuralModel();
  return installedModelFolder(chosen ? **chosen : kDefaultNeuralModel);
}

const NeuralModel& modelInFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::exists(folder / std::string(kBaseModel.encoder), ec) ? kBaseModel : kTinyModel;
}

std::vector<NeuralChoice> neuralChoices() {
  if (const char* dir = std::getenv(std::string(kNeuralModelDirVariable).c_str()); dir && *dir)
    return {{&modelInFolder(dir), dir}};
  auto chosen = chosenNeuralModel();
  if (!chosen)
    diagnostic(fmt::format("[rastik] warning: {}; recognising speech with the {} model", chosen.error(),
                           kDefaultNeuralModel.key));
  const NeuralModel* first = chosen ? *chosen : &kDefaultNeuralModel;
  const NeuralModel* other = first == &kBaseModel ? &kTinyModel : &kBaseModel;
  return {{first, installedModelFolder(*first)}, {other, installedModelFolder(*other)}};
}

std::expected<void, std::string> checkNeuralModel(const std::filesystem::path& folder, const NeuralModel& model) {
  for (const NeuralModelFile& file : model.files) {
    const auto path = folder / file.name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
      return std::unexpected(
          fmt::format("speech model file missing: {} (install it with {})", path.string(), kNeuralInstallCommand));
    std::string error;
    const std::string digest = sha256Of(path, error);
    if (!error.empty())
      return std::unexpected(fmt::format("speech model file {}: {} (reinstall it with {})", error, path.string(),
                                         kNeuralInstallCommand));
    if (digest != file.sha256)
      return std::unexpected(fmt::format(
          "speech model file damaged: {} (not the published file; reinstall it with {})", path.string(),
          kNeuralInstallCommand));
  }
  return {};
}

struct MoonshineModel::Impl {
  nn::onnx::Session encoder;
  nn::onnx::Session decoder;
  std::vector<std::string> vocabulary;
  int layers = 0;
  int heads = 0;
  int headSize = 0;
};

MoonshineModel::MoonshineModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MoonshineModel::~MoonshineModel() = default;

std::expected<std::unique_ptr<MoonshineModel>, std::string> MoonshineModel::load(const std::filesystem::path& folder,
                                                                                 const NeuralModel& model) {
  if (auto ok = checkNeuralModel(folder, model); !ok) return std::unexpected(ok.error());
  auto tokens = fs::read_regular_file(folder / "tokens.txt", nn::onnx::kMaxModelBytes);
  if (!tokens) return std::unexpected("speech model could not be loaded: " + tokens.error());
  std::vector<std::string> vocabulary;
  // One token a line, split at line feeds only: a token may hold a carriage return.
  for (std::size_t at = 0; at < tokens->size();) {
    const std::size_t end = std::min(tokens->find('\n', at), tokens->size());
    vocabulary.push_back(tokens->substr(at, end - at));
    at = end + 1;
  }
  auto encoder = nn::onnx::Session::load(folder / std::string(model.encoder));
  if (!encoder) return std::unexpected("speech model could not be loaded: " + encoder.error());
  auto decoder = nn::onnx::Session::load(folder / std::string(model.decoder));
  if (!decoder) return std::unexpected("speech model could not be loaded: " + decoder.error());
  // Every step of a piece reads the same encoder output and cross-attention cache: what the
  // decoder computes from them alone is computed once a piece.
  std::vector<std::string> steady = {"encoder_hidden_states"};
  for (int layer = 0; layer < model.layers; ++layer)
    for (const char* kind : {"key", "value"}) steady.push_back(fmt::format("past_key_values.{}.encoder.{}", layer, kind));
  if (auto held = decoder->holdSteady(steady); !held)
    return std::unexpected("speech model could not be loaded: " + held.error());
  auto impl = std::make_unique<Impl>(Impl{std::move(*encoder), std::move(*decoder), std::move(vocabulary), model.layers,
                                          model.heads, model.headSize});
  return std::unique_ptr<MoonshineModel>(new MoonshineModel(std::move(impl)));
}

std::unique_ptr<MoonshineModel> MoonshineModel::share() const {
  auto impl = std::make_unique<Impl>(Impl{impl_->encoder.share(), impl_->decoder.share(), impl_->vocabulary,
                                          impl_->layers, impl_->heads, impl_->headSize});
  return std::unique_ptr<MoonshineModel>(new MoonshineModel(std::move(impl)));
}

std::string MoonshineModel::tokenText(std::int64_t id) const {
  if (id <= kEndToken || static_cast<std::size_t>(id) >= impl_->vocabulary.size()) return {};
  const std::string& t = impl_->vocabulary[static_cast<std::size_t>(id)];
  // <0x41>: one byte of UTF-8.
  if (t.size() == 6 && t.starts_with("<0x") && t.back() == '>') {
    const int hi = hexDigit(t[3]), lo = hexDigit(t[4]);
    if (hi >= 0 && lo >= 0) return std::string(1, static_cast<char>(hi * 16 + lo));
  }
  return t;
}

std::string MoonshineModel::decode(const std::vector<std::int64_t>& ids) const {
  std::string text;
  for (auto id : ids) text += tokenText(id);
  std::string out;
  for (std::size_t k = 0; k < text.size();) {
    if (text.compare(k, kWordStartMarker.size(), kWordStartMarker) == 0) {
      out += ' ';
      k += kWordStartMarker.size();
    } else {
      out += text[k++];
    }
  }
  return out;
}

std::expected<std::vector<MoonshineModel::Token>, std::string> MoonshineModel::generate(const std::vector<float>& samples) {
  using nn::Tensor;
  std::vector<Token> tokens;
  if (samples.empty()) return tokens;
  // What the decoder held of this piece (its cross-attention keys and values, tens of MiB for a
  // long piece) is let go once the piece is heard, not kept while the next one is encoded.
  struct LetGo {
    nn::onnx::Session& decoder;
    ~LetGo() { decoder.letGo(); }
  } letGo{impl_->decoder};
  Tensor audio = Tensor::make(nn::DType::f32, {1, static_cast<std::int64_t>(samples.size())});
  std::copy(samples.begin(), samples.end(), audio.f());
  auto encoded = impl_->encoder.run({{"input_values", audio}});
  if (!encoded) return std::unexpected("speech model failed: " + encoded.error());
  const Tensor hidden = encoded->at("last_hidden_state");

  std::map<std::string, Tensor> inputs;
  for (int layer = 0; layer < impl_->layers; ++layer)
    for (const char* part : {"decoder", "encoder"})
      for (const char* kind : {"key", "value"})
        inputs[fmt::format("past_key_values.{}.{}.{}", layer, part, kind)] =
            Tensor::make(nn::DType::f32, {0, impl_->heads, 1, impl_->headSize});
  inputs["encoder_hidden_states"] = hidden;
  const auto maxTokens =
      static_cast<std::size_t>(static_cast<double>(samples.size()) / audio::kSampleRate * kTokensPerSecond);
  std::int64_t last = kStartToken;
  for (std::size_t step = 0; step < maxTokens; ++step) {
    inputs["input_ids"] = Tensor::fromI64({last}, {1, 1});
    Tensor useCache = Tensor::make(nn::DType::boolean, {1});
    useCache.data<std::uint8_t>()[0] = step > 0 ? 1 : 0;
    inputs["use_cache_branch"] = useCache;
    auto out = impl_->decoder.run(inputs);
    if (!out) return std::unexpected("speech model failed: " + out.error());
    const Tensor& logits = out->at("logits");
    const std::int64_t vocab = logits.shape.empty() ? 0 : logits.shape.back();
    if (vocab < 3 || logits.type != nn::DType::f32)
      return std::unexpected("speech model failed: logits of the wrong shape");
    const float* row = logits.f() + logits.size() - vocab;
    const std::int64_t best = std::max_element(row, row + vocab) - row;
    if (best == kEndToken) break;
    double sum = 0;
    for (std::int64_t k = 0; k < vocab; ++k) sum += std::exp(static_cast<double>(row[k] - row[best]));
    tokens.push_back({best, static_cast<float>(1.0 / sum)});
    last = best;
    if (const std::size_t loop = repeatedTail(tokens); loop > 0) {
      // Greedy decoding caught in a loop ("0-0-0-0-..."): the loop is not speech; two rounds of it
      // stay, as many as a speaker plausibly says.
      tokens.resize(tokens.size() - loop);
      break;
    }
    // The self-attention cache grows every step; the cross-attention one is the first step's.
    for (auto& [name, value] : *out) {
      if (!name.starts_with("present.")) continue;
      const bool crossAttention = name.find(".encoder.") != std::string::npos;
      if (step == 0 || !crossAttention) inputs["past_key_values." + name.substr(8)] = std::move(value);
    }
  }
  return tokens;
}

std::vector<TimedWord> placeWords(const std::vector<std::pair<std::string, float>>& words, const std::int16_t* samples,
                                  std::size_t count) {
  std::vector<TimedWord> placed;
  if (words.empty()) return placed;
  constexpr std::size_t frame = audio::kSampleRate / 100;
  std::vector<float> level;
  appendFrameLevels(samples, count, frame, level);
  const double seconds = static_cast<double>(count) / audio::kSampleRate;
  // Voiced frames: within 25 dB of the piece's loudest, and over its quiet floor.
  std::vector<std::size_t> voiced;
  if (!level.empty()) {
    const float loudest = *std::max_element(level.begin(), level.end());
    std::vector<float> sorted = level;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 10), sorted.end());
    const float floor = sorted[sorted.size() / 10];
    const float threshold = std::max(loudest - 25.0f, floor + 6.0f);
    for (std::size_t f = 0; f < level.size(); ++f)
      if (level[f] >= threshold) voiced.push_back(f);
  }
  if (voiced.empty())
    for (std::size_t f = 0; f < std::max<std::size_t>(level.size(), 1); ++f) voiced.push_back(f);
  // Each word weighs its letters and digits, plus one for the gap before the next.
  std::vector<double> weight;
  double total = 0;
  for (const auto& [text, confidence] : words) {
    double w = 1;
    for (unsigned char c : text)
      if (std::isalnum(c) || c >= 0x80) w += 1;
    weight.push_back(w);
    total += w;
  }
  // Word k takes voiced frames [cut[k], cut[k + 1]), at least one, so words never overlap. The
  // shares are by letters between anchors: the piece's ends, and the pauses, each the boundary of
  // the words nearest it (a word that ends a sentence or clause is nearer), the longest pauses
  // first. A pause is where one speaker stops and the next starts: without its anchor the first
  // word after it would begin in the words before it, and go to their speaker.
  const std::size_t frames = voiced.size(), n = words.size();
  std::map<std::size_t, std::size_t> anchor = {{0, 0}, {n, frames}};  // word boundary → voiced frame
  auto distribute = [&] {
    std::vector<std::size_t> cut(n + 1, 0);
    for (auto it = anchor.begin(); std::next(it) != anchor.end(); ++it) {
      const auto [ka, pa] = *it;
      const auto [kb, pb] = *std::next(it);
      double span = 0, at = 0;
      for (std::size_t k = ka; k < kb; ++k) span += weight[k];
      cut[ka] = pa;
      for (std::size_t k = ka; k < kb; ++k) {
        at += weight[k];
        const auto share = static_cast<std::size_t>(std::lround(at / span * static_cast<double>(pb - pa)));
        cut[k + 1] = k + 1 == kb ? std::max(pb, cut[k] + 1) : std::max(cut[k] + 1, pa + share);
      }
    }
    return cut;
  };
  constexpr std::size_t kPauseFrames = 15;   // 150 ms without voice
  constexpr double kReachFrames = 100;       // how far a boundary moves to a pause
  std::vector<std::pair<std::size_t, std::size_t>> pauses;  // unvoiced frames, the voiced frame after
  for (std::size_t f = 1; f < frames; ++f)
    if (voiced[f] - voiced[f - 1] - 1 >= kPauseFrames) pauses.emplace_back(voiced[f] - voiced[f - 1] - 1, f);
  std::stable_sort(pauses.begin(), pauses.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [gap, at] : pauses) {
    const auto cut = distribute();
    std::optional<std::size_t> best;
    double bestCost = kReachFrames;
    for (std::size_t k = 1; k < n; ++k) {
      if (anchor.count(k)) continue;
      const auto next = anchor.upper_bound(k), previous = std::prev(next);
      if (at < previous->second + (k - previous->first) || next->second < at + (next->first - k)) continue;
      const std::string& before = words[k - 1].first;
      const char last = before.empty() ? ' ' : before.back();
      const double bonus = last == '.' || last == '?' || last == '!' ? 60 : last == ',' || last == ';' || last == ':' ? 25 : 0;
      const double cost = std::abs(static_cast<double>(cut[k]) - static_cast<double>(at)) - bonus;
      if (cost < bestCost) bestCost = cost, best = k;
    }
    if (best) anchor[*best] = at;
  }
  const std::vector<std::size_t> cut = distribute();
  double previousEnd = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::size_t first = std::min(frames - 1, cut[k]);
    const std::size_t last = std::min(frames - 1, cut[k + 1] - 1);
    TimedWord w;
    w.text = words[k].first;
    w.confidence = words[k].second;
    w.start = std::clamp(static_cast<double>(voiced[first] * frame) / audio::kSampleRate, previousEnd, seconds);
    w.end = std::clamp(static_cast<double>((voiced[last] + 1) * frame) / audio::kSampleRate, w.start, seconds);
    previousEnd = w.end;
    placed.push_back(std::move(w));
  }
  return placed;
}

namespace {

class NeuralRecognizer final : public Recognizer {
 public:
  // models[k] is worker k's; all share the first one's weights.
  NeuralRecognizer(std::vector<std::unique_ptr<MoonshineModel>> models, std::unique_ptr<WordAligner> aligner,
                   NeuralPlans plans)
      : models_(std::move(models)), aligner_(std::move(aligner)), plans_(std::move(plans)) {}

  std::expected<Transcription, std::string> transcribe(const std::filesystem::path& audioPath,
                                                       std::optional<std::string_view>) override {
    // The model hears English only; the hint has nothing to choose between.
    if (aligner_) aligner_->startFile();
    // Each piece is checked as it is heard, on whichever worker is free, and heard again in
    // shorter pieces where the model lost speech (segments.h); the pieces' words are placed in
    // the file's order.
    return transcribeOnThreads(
        audioPath, plans_.gate, plans_.pieces, models_.size(),
        [&](std::size_t worker, const std::int16_t* samples, std::size_t count) {
          MoonshineModel& model = *models_[worker];
          return hearChecked(samples, count, plans_.check,
                             [&](const std::int16_t* piece, std::size_t n) { return listen(model, piece, n); });
        },
        [&](HeardPieces pieces, const std::int16_t* samples, std::size_t begin, std::size_t, std::string& text,
            std::vector<TokenTiming>& tokens) -> std::expected<void, std::string> {
          for (const HeardPiece& piece : pieces)
            place(samples + piece.begin, piece.end - piece.begin, begin + piece.begin, piece.words, text, tokens);
          return {};
        });
  }

 private:
  // The words the model hears in one piece.
  static std::expected<std::vector<HeardWord>, std::string> listen(MoonshineModel& model, const std::int16_t* samples,
                                                                   std::size_t count) {
    std::vector<HeardWord> words;
    if (!audible(samples, count)) return words;
    std::vector<float> audio(std::max(count, kMinPieceSamples), 0.0f);
    for (std::size_t k = 0; k < count; ++k) audio[k] = static_cast<float>(samples[k]) / 32768.0f;
    auto heard = model.generate(audio);
    if (!heard) return std::unexpected(heard.error());
    // Tokens to words: a word starts at a token with the marker; its confidence is its least
    // sure token's.
    for (const auto& token : *heard) {
      std::string piece = model.tokenText(token.id);
      const bool starts = piece.starts_with(kWordStartMarker);
      if (starts) piece.erase(0, kWordStartMarker.size());
      if (starts || words.empty()) {
        words.push_back({std::move(piece), token.probability});
      } else {
        words.back().text += piece;
        words.back().confidence = std::min(words.back().confidence, token.probability);
      }
    }
    std::erase_if(words, [](const HeardWord& w) { return trimBlanks(w.text).empty(); });
    return words;
  }

  // Gives the words of the piece at `begin` (samples from the file's start) their times and adds
  // them to the transcript.
  void place(const std::int16_t* samples, std::size_t count, std::size_t begin, const std::vector<HeardWord>& words,
             std::string& text, std::vector<TokenTiming>& tokens) {
    if (words.empty()) return;
    const double offset = static_cast<double>(begin) / audio::kSampleRate;
    std::vector<TimedWord> timed;
    if (aligner_) {
      std::vector<std::string> written;
      for (const auto& w : words) written.push_back(w.text);
      if (auto times = aligner_->align(written, samples, count))
        for (std::size_t k = 0; k < words.size(); ++k)
          timed.push_back({words[k].text, (*times)[k].first, (*times)[k].second, words[k].confidence});
    }
    // Where the aligner cannot place the words, they are spread over the voiced frames.
    if (timed.empty()) {
      std::vector<std::pair<std::string, float>> plain;
      for (const auto& w : words) plain.emplace_back(w.text, w.confidence);
      timed = placeWords(plain, samples, count);
    }
    for (TimedWord& w : timed) {
      const std::string word = trimBlanks(w.text);
      if (!text.empty()) text += ' ';
      text += word;
      tokens.push_back({std::string(kWordStartMarker) + word, offset + w.start, offset + w.end, w.confidence});
    }
  }

  std::vector<std::unique_ptr<MoonshineModel>> models_;
  std::unique_ptr<WordAligner> aligner_;
  NeuralPlans plans_;  // how this model's pieces are cut and checked
};

}  // namespace

std::expected<std::unique_ptr<Recognizer>, std::string> loadNeuralRecognizer(const std::filesystem::path& folder,
                                                                             const NeuralModel& which, std::size_t threads) {
  auto model = MoonshineModel::load(folder, which);
  if (!model) return std::unexpected(model.error());
  std::vector<std::unique_ptr<MoonshineModel>> models;
  models.push_back(std::move(*model));
  for (std::size_t k = 1, n = threads ? threads : hearingThreads(); k < n; ++k) models.push_back(models.front()->share());
  // Word times come from PocketSphinx's aligner; without its model they are spread by letters.
  auto aligner = WordAligner::load();
  if (!aligner) diagnostic("[rastik] warning: " + aligner.error() + "; word times are estimated from the voiced frames");
  return std::unique_ptr<Recognizer>(new NeuralRecognizer(std::move(models), aligner ? std::move(*aligner) : nullptr,
                                                         neuralPlans(which.key)));
}

std::expected<std::unique_ptr<Recognizer>, std::string> loadFirstNeural(const std::vector<NeuralChoice>& choices) {
  std::string error = "no speech model to load";
  for (std::size_t k = 0; k < choices.size(); ++k) {
    auto loaded = loadNeuralRecognizer(choices[k].folder, *choices[k].model);
    if (loaded) return loaded;
    error = loaded.error();
    if (k + 1 < choices.size())
      diagnostic(fmt::format("[rastik] warning: {}; recognising speech with the {} model instead", error,
                             choices[k + 1].model->key));
  }
  return std::unexpected(error);
}

std::expected<std::unique_ptr<Recognizer>, std::string> loadModels() {
  const char* choice = std::getenv(std::string(kRecognizerVariable).c_str());
  const std::string_view wanted = choice ? choice : "";
  if (wanted == "pocketsphinx") return loadPocketSphinx();
  auto neural = loadFirstNeural(neuralChoices());
  if (neural || wanted == "neural") return neural;
  diagnostic("[rastik] warning: " + neural.error() + "; recognising speech with PocketSphinx instead");
  return loadPocketSphinx();
}

}  // namespace rastik
