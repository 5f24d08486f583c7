// How rastik cuts a recording into pieces a recognizer hears: where the audio holds speech (a
// gate on each 10 ms frame's level, measured against the recording's own noise floor and speech
// level), pieces cut in pauses and no longer than the recognizer hears best, and a check of what
// each piece gave back (a piece of voiced speech heard as too few words, or as a loop, is heard
// again in shorter pieces).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_decode.h"

namespace rastik {

using SampleRange = std::pair<std::size_t, std::size_t>;  // [begin, end) in samples

// How long audio is cut into utterances for the decoder: pieces of at most `maxSamples`, each
// cut (after `minSamples`) in the middle of the quietest stretch of `quietSamples` found there,
// so that cuts fall into pauses rather than words. Returns [begin, end) sample ranges that cover
// the input without gaps.
struct SplitPlan {
  std::size_t maxSamples;
  std::size_t minSamples;
  std::size_t quietSamples;
  std::size_t frameSamples;
};
std::vector<SampleRange> splitIntoUtterances(const std::vector<std::int16_t>& samples, const SplitPlan& plan);

// Where the audio holds speech, so the recognizer never spends time on the silence between turns:
// 10 ms frames whose level stands above the threshold are speech; each stretch is kept
// `hangoverSamples` longer at both ends, so soft word onsets and endings stay in, and stretches
// closer than twice that merge. Audio with too little dynamic range to tell speech from noise is
// kept whole. Returns sorted, disjoint [begin, end) sample ranges on the audio's own clock.
//
// The threshold stands `thresholdDb` over the file's noise floor (a low percentile of all frames,
// never taken as lower than `minFloorDb`). With `adaptiveShare` above 0 it comes down where the
// recording's speech (a high percentile of its frames) stands less far over its floor: to that
// share of the distance, but never under `minThresholdDb` — so quiet, hoarse or whispered speech
// over a hiss is speech too, not only what stands 15 dB clear of it.
struct GatePlan {
  std::size_t frameSamples;
  double thresholdDb;
  double floorPercentile;  // 0..1
  double minFloorDb;       // the floor is never taken as lower
  std::size_t hangoverSamples;
  std::size_t minSpeechSamples;  // shorter bursts (clicks) are not speech
  // Stretches less than this apart join into one, as long as the whole spans at most
  // joinSpanSamples: a recognizer that hears whole sentences better gets them whole.
  std::size_t joinGapSamples = 0;
  std::size_t joinSpanSamples = 0;
  double adaptiveShare = 0;      // 0: the fixed threshold alone
  double minThresholdDb = 0;     // the adaptive threshold's least height over the floor
  double speechPercentile = 0.95;
  // Frames under this level (dB) are left out when the floor and the speech level are measured:
  // digital silence and one-bit dither (under 0 dB) are padding, not the recording's noise.
  // Where every frame is under it, all count.
  double leastFloorDb = -100;
};
// The silence gate both recognizers start from. 15 dB over the floor sits well under voiced
// speech yet over room noise and dither; the floor never counts as lower than 20 dB (an RMS of
// 10, about -70 dBFS), so digital silence next to dithered silence does not make the dither look
// like speech. The 300 ms hangover at both ends keeps unvoiced onsets ("s", "f", "h") and trailing
// stops that sit under the threshold, and gives a decoder the silence it expects around an
// utterance; bursts under 30 ms (clicks) are not speech.
inline constexpr GatePlan kSpeechGate{
    .frameSamples = audio::kSampleRate / 100,
    .thresholdDb = 15.0,
    .floorPercentile = 0.1,
    .minFloorDb = 20.0,
    .hangoverSamples = 3 * audio::kSampleRate / 10,
    .minSpeechSamples = 3 * audio::kSampleRate / 100,
};
std::vector<SampleRange> findSpeech(const std::vector<std::int16_t>& samples, const GatePlan& plan);
// The same in two steps, for audio read block by block: the level of every frame (blocks are
// whole frames but for the last), then the stretches of speech among `n` samples.
void appendFrameLevels(const std::int16_t* samples, std::size_t n, std::size_t frameSamples, std::vector<float>& level);
std::vector<SampleRange> speechFromLevels(const std::vector<float>& level, std::size_t n, const GatePlan& plan);
// Joins sorted stretches as GatePlan's join fields say.
std::vector<SampleRange> joinStretches(std::vector<SampleRange> ranges, const GatePlan& plan);

// Reads the audio file twice through a bounded window (levels first, then the speech) and hands
// the sink each piece of speech that `gate` finds, cut by `split` where it runs long: `samples`
// holds the file's samples from `begin` on, up to `end`. Returns the file's length in samples.
using SpeechPieceSink =
    std::function<std::expected<void, std::string>(const std::int16_t* samples, std::size_t begin, std::size_t end)>;
std::expected<std::size_t, std::string> forEachSpeechPiece(const std::filesystem::path& audio, const GatePlan& gate,
                                                           const SplitPlan& split, const SpeechPieceSink& sink);

// Whether any 10 ms frame of the piece reaches kAudibleDb (dB of the mean square of 16-bit
// samples): a piece that does not is digital silence or dither, which the gate keeps whole when
// the file has nothing louder, and holds nothing a recognizer could hear.
inline constexpr double kAudibleDb = 25.0;  // an RMS of 18, about -65 dBFS
bool audible(const std::int16_t* samples, std::size_t count);

// A word as a recognizer hears it, its confidence in [0, 1].
struct HeardWord {
  std::string text;
  float confidence = 0;
};

// Seconds of voiced speech in the samples: 10 ms frames over the piece's own floor whose
// 30 ms around them repeat at a pitch between 60 and 400 Hz (noise and hiss do not).
double voicedSeconds(const std::int16_t* samples, std::size_t count);

// A recognizer caught in a loop says the same words over and over where the speaker did not:
// where one to eight words come round again and again (a single word six times or more, two to
// eight words three times or more), the loop is cut to two rounds. Returns how many words went.
std::size_t cutLoops(std::vector<HeardWord>& words);

// The check of every piece's result. A piece with at least `minVoicedSeconds` of voiced speech
// that came back as fewer than one word per `secondsPerWord` of it, or as a loop, is heard again
// in two halves cut in the quietest stretch near its middle, down to pieces of `minPieceSamples`;
// the halves' words replace the whole's when they hold more. Each piece's words are heard once,
// so none is doubled at a cut.
struct CheckPlan {
  double secondsPerWord = 2.0;
  double minVoicedSeconds = 1.0;
  std::size_t minPieceSamples = 0;
  std::size_t quietSamples = 0;
  std::size_t frameSamples = 0;
};
struct HeardPiece {
  std::size_t begin = 0, end = 0;  // within the piece given
  std::vector<HeardWord> words;
};
using PieceListener =
    std::function<std::expected<std::vector<HeardWord>, std::string>(const std::int16_t* samples, std::size_t count)>;
std::expected<std::vector<HeardPiece>, std::string> hearChecked(const std::int16_t* samples, std::size_t count,
                                                                const CheckPlan& plan, const PieceListener& listen);

// The neural recognizer's plans, shared with the benchmark that hears the same pieces with the
// model's reference runtime: the gate and the check, and for each model ("tiny" or "base") the
// longest piece it hears best, which stretches join up to.
extern const GatePlan kNeuralGate;
extern const CheckPlan kNeuralCheck;
struct NeuralPlans {
  GatePlan gate;
  SplitPlan pieces;
  CheckPlan check;
};
NeuralPlans neuralPlans(std::string_view model);

}  // namespace rastik
