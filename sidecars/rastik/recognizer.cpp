#include "recognizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fsg_model.h>

#include "audio_decode.h"
#include "spoken.h"
#include "tied_scoring.h"

namespace rastik {

// The decoder's owner, outside the file's own names: the word aligner's state, declared in the
// header, holds one too.
struct DecoderFree {
  void operator()(ps_decoder_t* ps) const { ps_free(ps); }
};
using DecoderPtr = std::unique_ptr<ps_decoder_t, DecoderFree>;

namespace {

// PocketSphinx reports through one process-wide callback. We keep its last error so that a
// failing call can say why, and drop its chatter so standard error stays one line per message.
struct SphinxMessages {
  std::string lastError;
  std::string context;  // what was being done, for a fatal message
  void (*fatalReporter)(const std::string&) = nullptr;
};

SphinxMessages& sphinxMessages() {
  static SphinxMessages messages;
  return messages;
}

// "ERROR: \"file.c\", line 12: text" -> "text"
std::string withoutSourcePrefix(std::string text) {
  if (auto at = text.find("\", line "); at != std::string::npos) {
    if (auto colon = text.find(": ", at); colon != std::string::npos) text.erase(0, colon + 2);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

void onSphinxMessage(void* userData, err_lvl_t level, const char* format, ...) {
  if (level < ERR_ERROR) return;
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  auto* messages = static_cast<SphinxMessages*>(userData);
  messages->lastError = withoutSourcePrefix(buf);
  // The library ends the process right after a fatal message.
  if (level == ERR_FATAL && messages->fatalReporter) messages->fatalReporter(messages->context + messages->lastError);
}

void captureSphinxMessages() {
  SphinxMessages& messages = sphinxMessages();
  messages.lastError.clear();
  // The configuration dump is printed straight to the log stream, past the callback.
  err_set_logfp(nullptr);
  err_set_callback(&onSphinxMessage, &messages);
}

std::string sphinxReason(std::string_view fallback) {
  std::string& last = sphinxMessages().lastError;
  std::string reason = last.empty() ? std::string(fallback) : last;
  last.clear();
  return reason;
}

struct ConfigFree {
  void operator()(cmd_ln_t* c) const { cmd_ln_free_r(c); }
};
using ConfigPtr = std::unique_ptr<cmd_ln_t, ConfigFree>;

// Samples per frame of the decoder's features (160: 100 frames a second).
double frameSamplesOf(ps_decoder_t* ps) {
  const long frameRate = cmd_ln_int32_r(ps_get_config(ps), "-frate");
  return frameRate > 0 ? audio::kSampleRate / static_cast<double>(frameRate) : 160.0;
}

// Fillers (<s>, </s>, <sil>, [NOISE], [SPEECH]) mark silence and noise, not words.
bool isFiller(std::string_view word) { return word.empty() || word.front() == '<' || word.front() == '['; }

// "to(2)" is the second pronunciation of "to".
std::string_view baseWord(std::string_view word) {
  if (word.size() > 3 && word.back() == ')') {
    if (auto open = word.rfind('('); open != std::string_view::npos && open > 0) return word.substr(0, open);
  }
  return word;
}

std::expected<void, std::string> checkReadable(const std::filesystem::path& path, bool folder) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status))
    return std::unexpected(fmt::format("speech model not found: {}", path.string()));
  if (folder != std::filesystem::is_directory(status))
    return std::unexpected(
        fmt::format("speech model {} is not a {}", path.string(), folder ? "folder" : "regular file"));
  if (::access(path.c_str(), folder ? (R_OK | X_OK) : R_OK) != 0)
    return std::unexpected(
        fmt::format("speech model {} is not readable: {}", path.string(), std::generic_category().message(errno)));
  return {};
}

// Utterances of at most 30 s, cut in the quietest 200 ms of their last 10 s: long enough for the
// language model's context, short enough to keep the decoder's lattice small on hour-long files.
constexpr SplitPlan kUtterancePlan{
    .maxSamples = 30 * audio::kSampleRate,
    .minSamples = 20 * audio::kSampleRate,
    .quietSamples = audio::kSampleRate / 5,
    .frameSamples = audio::kSampleRate / 100,
};


}  // namespace

std::expected<Transcription, std::string> transcribeByPieces(const std::filesystem::path& audioPath, const GatePlan& gate,
                                                             const SplitPlan& split, const PieceHearer& hear) {
  const auto started = std::chrono::steady_clock::now();
  Transcription result;
  std::vector<TokenTiming> tokens;
  auto total = forEachSpeechPiece(audioPath, gate, split, [&](const std::int16_t* samples, std::size_t begin, std::size_t end) {
    return hear(samples, begin, end, result.text, tokens);
  });
  if (!total) return std::unexpected(total.error());
  result.durationSeconds = static_cast<double>(*total) / audio::kSampleRate;
  result.tokenTimings = std::move(tokens);
  result.processingSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

namespace {

class PocketSphinxRecognizer final : public Recognizer {
 public:
  explicit PocketSphinxRecognizer(DecoderPtr decoder)
      : decoder_(std::move(decoder)), frameSamples_(frameSamplesOf(decoder_.get())) {}

  std::expected<Transcription, std::string> transcribe(const std::filesystem::path& audioPath,
                                                       std::optional<std::string_view>) override {
    // The shipped model is US English; the hint has nothing to choose between.
    // A new stream forgets the noise level learnt from the previous file, so each file is heard
    // afresh; within the file it carries from one utterance to the next.
    captureSphinxMessages();
    if (ps_start_stream(decoder_.get()) < 0)
      return std::unexpected("speech recognizer: " + sphinxReason("cannot start stream"));
    return transcribeByPieces(audioPath, kSpeechGate, kUtterancePlan,
                              [&](const std::int16_t* samples, std::size_t begin, std::size_t end, std::string& text,
                                  std::vector<TokenTiming>& tokens) {
                                return decodeUtterance(samples, begin, end, text, tokens);
                              });
  }

 private:
  // `samples` holds the file's samples from `begin` on.
  std::expected<void, std::string> decodeUtterance(const std::int16_t* samples, std::size_t begin,
                                                   std::size_t end, std::string& text,
                                                   std::vector<TokenTiming>& tokens) {
    ps_decoder_t* ps = decoder_.get();
    captureSphinxMessages();
    if (ps_start_utt(ps) < 0) return std::unexpected("speech recognizer: " + sphinxReason("cannot start utterance"));
    const int processed = ps_process_raw(ps, samples, end - begin, FALSE, TRUE);
    const int ended = ps_end_utt(ps);
    if (processed < 0 || ended < 0)
      return std::unexpected("speech recognizer: " + sphinxReason("decoding failed"));

    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    if (!hyp || !*hyp) return {};
    if (!text.empty()) text += ' ';
    text += hyp;

    // Word posteriors come from the lattice; asking for the utterance's probability computes them.
    ps_get_prob(ps);
    logmath_t* logmath = ps_get_logmath(ps);
    const double offset = static_cast<double>(begin) / audio::kSampleRate;
    const double limit = static_cast<double>(end) / audio::kSampleRate;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
      std::string_view word = ps_seg_word(seg);
      if (isFiller(word)) continue;
      int startFrame = 0;
      int endFrame = 0;
      ps_seg_frames(seg, &startFrame, &endFrame);
      int32 acoustic = 0;
      int32 language = 0;
      int32 backoff = 0;
      const int32 posterior = ps_seg_prob(seg, &acoustic, &language, &backoff);
      const double confidence = std::clamp(logmath_exp(logmath, posterior), 0.0, 1.0);
      TokenTiming token;
      token.text = std::string(kWordStartMarker) + std::string(baseWord(word));
      token.start = std::min(limit, offset + startFrame * frameSamples_ / audio::kSampleRate);
      token.end = std::clamp(offset + (endFrame + 1) * frameSamples_ / audio::kSampleRate, token.start, limit);
      token.confidence = static_cast<float>(confidence);
      tokens.push_back(std::move(token));
    }
    return {};
  }

  DecoderPtr decoder_;
  double frameSamples_ = 160.0;
};

}  // namespace

void onRecognizerFatal(void (*reporter)(const std::string& description)) { sphinxMessages().fatalReporter = reporter; }

std::expected<ModelFiles, std::string> fetchModels() {
  const char* configured = std::getenv(std::string(kModelDirVariable).c_str());
  ModelFiles files;
  files.folder = configured && *configured ? std::filesystem::path(configured) : std::filesystem::path(kDefaultModelDir);
  files.acousticModel = files.folder / "en-us";
  files.languageModel = files.folder / "en-us.lm.bin";
  files.dictionary = files.folder / "cmudict-en-us.dict";
  if (auto r = checkReadable(files.folder, true); !r) return std::unexpected(r.error());
  if (auto r = checkReadable(files.acousticModel, true); !r) return std::unexpected(r.error());
  for (const char* part : {"mdef", "means", "variances", "transition_matrices"}) {
    if (auto r = checkReadable(files.acousticModel / part, false); !r) return std::unexpected(r.error());
  }
  if (auto r = checkReadable(files.languageModel, false); !r) return std::unexpected(r.error());
  if (auto r = checkReadable(files.dictionary, false); !r) return std::unexpected(r.error());
  return files;
}

std::expected<std::unique_ptr<Recognizer>, std::string> loadPocketSphinx(AcousticScoring scoring) {
  auto files = fetchModels();
  if (!files) return std::unexpected(files.error());

  captureSphinxMessages();
  const std::string loading = fmt::format("speech model could not be loaded from {}: ", files->folder.string());
  sphinxMessages().context = loading;
  const std::string hmm = files->acousticModel.string();
  const std::string lm = files->languageModel.string();
  const std::string dict = files->dictionary.string();
  // The decoder's settings, measured by CPU time and word error rate on ten minutes of the
  // benchmark's meeting speech, on varied meetings (twelve sentences by three voices, shuffled),
  // on held-out sentences with and without pink noise, and on the README's demo meeting, against
  // plain pocketsphinx_continuous on the same audio (speech gate in front in every case):
  //  - "-remove_silence no": silence frames stay in, so frame numbers are times in the audio.
  //  - "-pl_window 5": a phonetic loop looking 5 frames ahead prunes unlikely words early
  //    (without it: up to a point worse on varied meetings).
  //  - "-ds 2": the acoustic model's scores are computed for every second frame and reused for
  //    the one between (speech changes little in 10 ms); "-ds 3" costs 3-9 points.
  //  - "-maxhmmpf 1500 -maxwpf 4": at most 1500 active HMMs and 4 word exits per frame, so noisy
  //    stretches cannot blow the search up. 4 exits give the same transcripts as 10 on every set but
  //    the held-out sentences in loud noise (1.5 points worse there, still 7 under plain) for 7% less
  //    CPU; 3 changes words on varied meetings.
  //  - "-lw 5": the first pass leans less on the language model than its 6.5, so words the
  //    acoustics favour survive into the word lattice; the second pass and the best path rescore
  //    them with their own weights. It buys back what the HMM limit costs: 6.5 with even 2000 HMMs
  //    is 1.5 points worse; with 5 the error rate is at or under plain's on every set.
  // On recordings of real people (bench/rastik_wer: the shared set, and copies of it with noise or
  // through an 8 kHz band) these settings are as good as any of the dozens tried: more HMMs, a
  // narrower last-phone beam, "-ds 1", other language-model weights and the library's own limits
  // all land within a few words in a hundred of them, about what a different last bit of the audio
  // (sox's dither) moves.
  // Measured and left out: two Gaussians per codebook ("-topn 2", with tighter limits: twice as
  // fast as plain, but 4-6 points worse on varied meetings), "-fwdflat no" (5% faster, 1-2 points
  // worse), narrower beams ("-beam 1e-40 -wbeam 1e-25": 3-14 points worse), "-lw 4.5" (up to half a
  // point better, about half again slower), "-lw 3" (no better, twice as slow), noise removal off
  // (2 points better where silence is digital zero, 14 points worse in loud pink noise).
  ConfigPtr config(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                               dict.c_str(), "-remove_silence", "no", "-pl_window", "5", "-ds", "2", "-lw", "5",
                               "-maxhmmpf", "1500", "-maxwpf", "4", static_cast<char*>(nullptr)));
  if (!config) return std::unexpected("speech model configuration failed: " + sphinxReason("invalid arguments"));

  DecoderPtr decoder(ps_init(config.get()));
  sphinxMessages().context = "speech recognizer: ";
  if (!decoder) return std::unexpected(loading + sphinxReason("unknown error"));
  // The library's own scoring stays where the faster one does not apply (another model kind).
  if (scoring == AcousticScoring::fast) useFastTiedScoring(decoder.get());
  return std::unique_ptr<Recognizer>(new PocketSphinxRecognizer(std::move(decoder)));
}

struct WordAligner::Impl {
  DecoderPtr decoder;
  double frameSamples = 160.0;
};

WordAligner::WordAligner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WordAligner::~WordAligner() = default;

std::expected<std::unique_ptr<WordAligner>, std::string> WordAligner::load() {
  auto files = fetchModels();
  if (!files) return std::unexpected(files.error());
  captureSphinxMessages();
  const std::string loading = fmt::format("word aligner could not be loaded from {}: ", files->folder.string());
  sphinxMessages().context = loading;
  const std::string hmm = files->acousticModel.string();
  const std::string dict = files->dictionary.string();
  // No language model: every utterance is searched through a grammar of its own words.
  // "-remove_silence no" keeps frame numbers times in the audio; "-ds 2" as the recognizer.
  ConfigPtr config(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-remove_silence",
                               "no", "-ds", "2", static_cast<char*>(nullptr)));
  if (!config) return std::unexpected("word aligner configuration failed: " + sphinxReason("invalid arguments"));
  DecoderPtr decoder(ps_init(config.get()));
  sphinxMessages().context = "word aligner: ";
  if (!decoder) return std::unexpected(loading + sphinxReason("unknown error"));
  useFastTiedScoring(decoder.get());
  auto impl = std::make_unique<Impl>();
  impl->frameSamples = frameSamplesOf(decoder.get());
  impl->decoder = std::move(decoder);
  return std::unique_ptr<WordAligner>(new WordAligner(std::move(impl)));
}

void WordAligner::startFile() {
  captureSphinxMessages();
  ps_start_stream(impl_->decoder.get());
}

std::optional<std::vector<std::pair<double, double>>> WordAligner::align(const std::vector<std::string>& words,
                                                                         const std::int16_t* samples,
                                                                         std::size_t count) {
  ps_decoder_t* ps = impl_->decoder.get();
  captureSphinxMessages();
  // The grammar: one path, state k to k + 1 through the k-th dictionary word (or with no word
  // where the dictionary lacks it); the search adds silence and noise at every state.
  const std::vector<std::vector<std::string>> forms = spokenWords(words);
  std::vector<std::string> path;  // "" where a word has no phones
  for (const auto& said : forms) {
    for (const auto& form : said) {
      char* phones = ps_lookup_word(ps, form.c_str());
      path.push_back(phones ? form : std::string());
      std::free(phones);
    }
  }
  if (std::all_of(path.begin(), path.end(), [](const std::string& w) { return w.empty(); })) return std::nullopt;
  const auto states = static_cast<int32>(path.size() + 1);
  fsg_model_t* fsg = fsg_model_init("align", ps_get_logmath(ps), 1.0f, states);
  if (!fsg) return std::nullopt;
  fsg->start_state = 0;
  fsg->final_state = states - 1;
  for (std::size_t k = 0; k < path.size(); ++k) {
    const auto from = static_cast<int32>(k);
    if (path[k].empty()) fsg_model_null_trans_add(fsg, from, from + 1, 0);
    else fsg_model_trans_add(fsg, from, from + 1, 0, fsg_model_word_add(fsg, path[k].c_str()));
  }
  const bool set = ps_set_fsg(ps, "align", fsg) == 0 && ps_set_search(ps, "align") == 0;
  fsg_model_free(fsg);  // the decoder keeps its own reference
  if (!set) return std::nullopt;
  if (ps_start_utt(ps) < 0) return std::nullopt;
  const int processed = ps_process_raw(ps, samples, count, FALSE, TRUE);
  if (ps_end_utt(ps) < 0 || processed < 0) return std::nullopt;
  int32 score = 0;
  if (!ps_get_hyp(ps, &score)) return std::nullopt;
  // The aligned dictionary words in order, their frames.
  std::vector<std::pair<int, int>> frames;
  std::vector<std::string> heard;
  for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
    // A step of the grammar without a word comes back as "(NULL)".
    const char* text = ps_seg_word(seg);
    if (!text || isFiller(text) || std::string_view(text) == "(NULL)") continue;
    const std::string_view word = text;
    int startFrame = 0, endFrame = 0;
    ps_seg_frames(seg, &startFrame, &endFrame);
    heard.emplace_back(baseWord(word));
    frames.emplace_back(startFrame, endFrame);
  }
  std::vector<std::string> expected;
  for (const auto& w : path)
    if (!w.empty()) expected.push_back(w);
  if (heard != expected) return std::nullopt;
  // Back to the written words: each spans its dictionary words; one without any takes the time
  // between its neighbours.
  const double seconds = static_cast<double>(count) / audio::kSampleRate;
  auto at = [&](int frame) { return std::min(seconds, frame * impl_->frameSamples / audio::kSampleRate); };
  std::vector<std::pair<double, double>> times(words.size(), {-1.0, -1.0});
  std::size_t p = 0, aligned = 0;
  for (std::size_t w = 0; w < words.size(); ++w)
    for (std::size_t f = 0; f < forms[w].size(); ++f, ++p) {
      if (path[p].empty()) continue;
      const auto [first, last] = frames[aligned++];
      if (times[w].first < 0) times[w].first = at(first);
      times[w].second = at(last + 1);
    }
  double previousEnd = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (times[w].first >= 0) {
      times[w].first = std::max(times[w].first, previousEnd);
      times[w].second = std::max(times[w].second, times[w].first);
      previousEnd = times[w].second;
      continue;
    }
    double next = seconds;
    for (std::size_t v = w + 1; v < words.size(); ++v)
      if (times[v].first >= 0) {
        next = times[v].first;
        break;
      }
    times[w] = {previousEnd, std::max(previousEnd, next)};
  }
  return times;
}

}  // namespace rastik
