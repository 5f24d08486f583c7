#include "segments.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "audio_decode.h"

namespace rastik {

namespace {

// Where the utterance starting at `begin` ends, given that more than plan.maxSamples follow it:
// the middle of the quietest stretch after plan.minSamples. Reads samples[begin, begin + max).
std::size_t nextCut(const std::int16_t* samples, std::size_t begin, const SplitPlan& plan) {
  const std::size_t frame = std::max<std::size_t>(1, plan.frameSamples);
  const std::size_t quietFrames = std::max<std::size_t>(1, plan.quietSamples / frame);
  const std::size_t lo = begin + std::min(plan.minSamples, plan.maxSamples);
  const std::size_t hi = begin + plan.maxSamples;
  const std::size_t frames = (hi - lo) / frame;
  std::size_t cut = hi;
  if (frames >= quietFrames) {
    // Integer sums, so sliding the window adds no rounding drift.
    std::vector<std::int64_t> energy(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      std::int64_t sum = 0;
      for (std::size_t i = lo + f * frame; i < lo + (f + 1) * frame; ++i)
        sum += std::int64_t{samples[i]} * samples[i];
      energy[f] = sum;
    }
    std::int64_t window = 0;
    for (std::size_t f = 0; f < quietFrames; ++f) window += energy[f];
    std::int64_t best = window;
    std::size_t bestAt = 0;
    for (std::size_t f = quietFrames; f < frames; ++f) {
      window += energy[f] - energy[f - quietFrames];
      if (window < best) {
        best = window;
        bestAt = f + 1 - quietFrames;
      }
    }
    cut = lo + bestAt * frame + quietFrames * frame / 2;
  }
  return cut;
}

// Cuts [begin, n) of `samples` as splitIntoUtterances describes, appending to `ranges`.
void splitRange(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t n, const SplitPlan& plan,
                std::vector<SampleRange>& ranges) {
  while (n - begin > plan.maxSamples) {
    const std::size_t cut = nextCut(samples.data(), begin, plan);
    ranges.emplace_back(begin, cut);
    begin = cut;
  }
  if (begin < n) ranges.emplace_back(begin, n);
}


// Audio is read 10 s at a time; with the longest piece that bounds what is held, however long the
// recording.
constexpr std::size_t kBlockSamples = 10 * audio::kSampleRate;

}  // namespace

std::expected<std::size_t, std::string> forEachSpeechPiece(const std::filesystem::path& audioPath,
                                                           const GatePlan& gate, const SplitPlan& split,
                                                           const SpeechPieceSink& sink) {
  // Two passes over the file, each through a bounded window: the first finds the speech, the
  // second hands it on. Decoding the audio twice costs far less than holding an hour of it.
  auto levels = audio::Reader::open(audioPath);
  if (!levels) return std::unexpected(levels.error());
  std::vector<float> level;
  std::size_t total = 0;
  std::vector<std::int16_t> block;
  while (!levels->atEnd()) {
    block.clear();
    if (auto r = levels->read(block, kBlockSamples); !r) return std::unexpected(r.error());
    appendFrameLevels(block.data(), block.size(), gate.frameSamples, level);
    total += block.size();
  }
  block = {};

  auto reader = audio::Reader::open(audioPath);
  if (!reader) return std::unexpected(reader.error());
  // window holds samples [windowStart, windowStart + window.size()) of the file.
  std::vector<std::int16_t> window;
  std::size_t windowStart = 0;
  auto fill = [&](std::size_t upTo) -> std::expected<void, std::string> {
    const std::size_t have = windowStart + window.size();
    if (upTo > have) return reader->read(window, upTo - have);
    return {};
  };
  auto dropBefore = [&](std::size_t at) {
    const std::size_t n = std::min(window.size(), at - windowStart);
    window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(n));
    windowStart += n;
  };
  // Only the speech is handed on; each stretch keeps its own place on the file's clock, so word
  // times need no shifting.
  for (auto [begin, end] : joinStretches(speechFromLevels(level, total, gate), gate)) {
    while (begin < end) {
      // Skipped silence is read past in bounded steps too.
      while (windowStart + window.size() < begin) {
        if (auto r = fill(std::min(begin, windowStart + window.size() + kBlockSamples)); !r)
          return std::unexpected(r.error());
        dropBefore(std::min(begin, windowStart + window.size()));
        if (reader->atEnd()) break;
      }
      dropBefore(begin);
      std::size_t cut = end;
      if (end - begin > split.maxSamples) {
        if (auto r = fill(begin + split.maxSamples); !r) return std::unexpected(r.error());
        if (window.size() < split.maxSamples) break;  // the file ended early
        cut = windowStart + nextCut(window.data(), 0, split);
      } else if (auto r = fill(end); !r) {
        return std::unexpected(r.error());
      }
      cut = std::min(cut, windowStart + window.size());
      if (cut <= begin) break;
      if (auto r = sink(window.data(), begin, cut); !r) return std::unexpected(r.error());
      begin = cut;
    }
  }
  return total;
}


void appendFrameLevels(const std::int16_t* samples, std::size_t n, std::size_t frameSamples,
                       std::vector<float>& level) {
  // Power per frame in dB; digital silence gets a floor far below any recording's noise.
  const std::size_t frame = std::max<std::size_t>(1, frameSamples);
  // The frame's mean is taken off first: a DC offset is no sound, and would lift every frame alike.
  for (std::size_t lo = 0; lo < n; lo += frame) {
    const std::size_t hi = std::min(n, lo + frame);
    std::int64_t sum = 0, squares = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      sum += samples[i];
      squares += std::int64_t{samples[i]} * samples[i];
    }
    const auto count = static_cast<double>(hi - lo);
    const double variance = std::max(0.0, (static_cast<double>(squares) - static_cast<double>(sum) * static_cast<double>(sum) / count) / count);
    level.push_back(static_cast<float>(10.0 * std::log10(variance + 1e-3)));
  }
}

std::vector<SampleRange> splitIntoUtterances(const std::vector<std::int16_t>& samples,
                                                                     const SplitPlan& plan) {
  std::vector<SampleRange> ranges;
  splitRange(samples, 0, samples.size(), plan, ranges);
  return ranges;
}

std::vector<SampleRange> findSpeech(const std::vector<std::int16_t>& samples,
                                                            const GatePlan& plan) {
  std::vector<float> level;
  appendFrameLevels(samples.data(), samples.size(), plan.frameSamples, level);
  return speechFromLevels(level, samples.size(), plan);
}

std::vector<SampleRange> speechFromLevels(const std::vector<float>& level, std::size_t n,
                                                                  const GatePlan& plan) {
  std::vector<SampleRange> ranges;
  const std::size_t frame = std::max<std::size_t>(1, plan.frameSamples);
  if (level.empty()) return ranges;
  // The floor and the speech level are measured on the frames that hold any sound: zeros padded
  // between turns are no noise of the recording, and taken as its floor they would put the
  // threshold under the recording's own hiss, so that every pause with hiss in it counted as
  // speech.
  std::vector<float> sorted;
  for (float l : level)
    if (l >= plan.leastFloorDb) sorted.push_back(l);
  if (sorted.empty()) sorted = level;
  const std::size_t frames = sorted.size();
  const auto floorAt = static_cast<std::size_t>(std::clamp(plan.floorPercentile, 0.0, 1.0) * (frames - 1));
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(floorAt), sorted.end());
  const double noiseFloor = std::max<double>(sorted[floorAt], plan.minFloorDb);
  const double loudest = *std::max_element(level.begin(), level.end());
  double height = plan.thresholdDb;
  if (plan.adaptiveShare > 0) {
    // Where the recording's speech stands only a little over its floor (quiet, hoarse or whispered
    // speech, a hiss under it), the threshold comes down with it.
    const auto speechAt = static_cast<std::size_t>(std::clamp(plan.speechPercentile, 0.0, 1.0) * (frames - 1));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(speechAt), sorted.end());
    const double speech = std::max<double>(sorted[speechAt], noiseFloor);
    height = std::clamp(plan.adaptiveShare * (speech - noiseFloor), plan.minThresholdDb, plan.thresholdDb);
  }
  // Steady noise, a tone or speech without a single pause: nothing to tell apart, so keep it all
  // rather than guess.
  if (loudest - noiseFloor < height) {
    ranges.emplace_back(0, n);
    return ranges;
  }
  const double threshold = noiseFloor + height;
  const std::size_t minFrames = std::max<std::size_t>(1, plan.minSpeechSamples / frame);
  std::size_t f = 0;
  while (f < level.size()) {
    if (level[f] <= threshold) {
      ++f;
      continue;
    }
    std::size_t last = f;
    while (last + 1 < level.size() && level[last + 1] > threshold) ++last;
    if (last + 1 - f >= minFrames) {
      const std::size_t begin = f * frame > plan.hangoverSamples ? f * frame - plan.hangoverSamples : 0;
      const std::size_t end = std::min(n, (last + 1) * frame + plan.hangoverSamples);
      if (!ranges.empty() && begin <= ranges.back().second) {
        ranges.back().second = std::max(ranges.back().second, end);
      } else {
        ranges.emplace_back(begin, end);
      }
    }
    f = last + 1;
  }
  return ranges;
}

std::vector<SampleRange> joinStretches(std::vector<SampleRange> ranges,
                                                               const GatePlan& plan) {
  if (plan.joinGapSamples == 0 || ranges.empty()) return ranges;
  std::vector<SampleRange> joined;
  joined.push_back(ranges.front());
  for (std::size_t k = 1; k < ranges.size(); ++k) {
    auto& last = joined.back();
    const auto [begin, end] = ranges[k];
    if (begin - last.second < plan.joinGapSamples && end - last.first <= plan.joinSpanSamples) last.second = end;
    else joined.push_back(ranges[k]);
  }
  return joined;
}


namespace {

// 10 ms frames and the 30 ms window each frame's voicing is judged on.
constexpr std::size_t kFrame = audio::kSampleRate / 100;
constexpr std::size_t kVoicingWindow = 3 * kFrame;
// Pitch periods between 400 Hz and 60 Hz, in samples.
constexpr std::size_t kShortestPeriod = audio::kSampleRate / 400;
constexpr std::size_t kLongestPeriod = audio::kSampleRate / 60;
// How alike the window is to itself one period later (normalised correlation) for a voice:
// vowels and voiced consonants reach 0.6 and more, hiss and pink noise stay far under.
constexpr double kVoicedCorrelation = 0.5;
// Frames this far over the piece's quiet floor are looked at for a voice at all.
constexpr double kVoicingOverFloorDb = 9.0;

// Lower case, letters, digits and apostrophes only: how two heard words are compared.
std::string plainWord(std::string_view text) {
  std::string out;
  for (unsigned char c : text)
    if (std::isalnum(c) || c == '\'' || c >= 0x80) out += static_cast<char>(std::tolower(c));
  return out;
}

// Where a piece is best cut in two: the middle of its quietest stretch of `quiet` samples whose
// both sides are at least `least` long, looked for in the middle third.
std::size_t quietestNearMiddle(const std::int16_t* samples, std::size_t count, std::size_t least, std::size_t quiet,
                               std::size_t frame) {
  frame = std::max<std::size_t>(1, frame);
  const std::size_t quietFrames = std::max<std::size_t>(1, quiet / frame);
  const std::size_t lo = std::max(least, count / 3), hi = std::min(count - least, 2 * count / 3);
  if (hi <= lo + quietFrames * frame) return count / 2;
  std::vector<std::int64_t> energy;
  for (std::size_t at = lo; at + frame <= hi; at += frame) {
    std::int64_t sum = 0;
    for (std::size_t i = at; i < at + frame; ++i) sum += std::int64_t{samples[i]} * samples[i];
    energy.push_back(sum);
  }
  std::int64_t window = 0;
  for (std::size_t f = 0; f < quietFrames; ++f) window += energy[f];
  std::int64_t best = window;
  std::size_t bestAt = 0;
  for (std::size_t f = quietFrames; f < energy.size(); ++f) {
    window += energy[f] - energy[f - quietFrames];
    if (window < best) {
      best = window;
      bestAt = f + 1 - quietFrames;
    }
  }
  return lo + bestAt * frame + quietFrames * frame / 2;
}

}  // namespace

bool audible(const std::int16_t* samples, std::size_t count) {
  std::vector<float> level;
  appendFrameLevels(samples, count, kFrame, level);
  return !level.empty() && *std::max_element(level.begin(), level.end()) >= kAudibleDb;
}

double voicedSeconds(const std::int16_t* samples, std::size_t count) {
  std::vector<float> level;
  appendFrameLevels(samples, count, kFrame, level);
  if (level.empty()) return 0;
  std::vector<float> sorted = level;
  const std::size_t floorAt = sorted.size() / 10;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(floorAt), sorted.end());
  // Never under an RMS of 10 (about -70 dBFS), so dither over digital silence is no voice.
  const double floor = std::max<double>(sorted[floorAt], 20.0);
  // The window, less its mean (a DC offset is no voice), is compared with itself one period later
  // for every period in the voice's range.
  std::vector<double> x(kVoicingWindow + kLongestPeriod + 1);
  std::size_t voiced = 0;
  // Every second frame is judged, and stands for the one after it too: a voice lasts longer.
  for (std::size_t f = 0; f < level.size(); f += 2) {
    if (level[f] < floor + kVoicingOverFloorDb) continue;
    const std::size_t centre = f * kFrame + kFrame / 2;
    if (centre < kVoicingWindow / 2 + 1 || centre + kVoicingWindow / 2 + kLongestPeriod + 1 > count) continue;
    const std::size_t from = centre - kVoicingWindow / 2;
    double mean = 0;
    for (std::size_t i = 0; i < x.size(); ++i) mean += samples[from + i];
    mean /= static_cast<double>(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(samples[from + i]) - mean;
    double own = 0;
    for (std::size_t i = 0; i < kVoicingWindow; ++i) own += x[i] * x[i];
    if (own <= 0) continue;
    // The shifted window's energy slides along with the period.
    double shifted = 0;
    for (std::size_t i = kShortestPeriod; i < kShortestPeriod + kVoicingWindow; ++i) shifted += x[i] * x[i];
    double best = 0;
    for (std::size_t period = kShortestPeriod; period <= kLongestPeriod; ++period) {
      double product = 0;
      for (std::size_t i = 0; i < kVoicingWindow; ++i) product += x[i] * x[i + period];
      if (shifted > 0) best = std::max(best, product / std::sqrt(own * shifted));
      shifted += x[period + kVoicingWindow] * x[period + kVoicingWindow] - x[period] * x[period];
    }
    if (best >= kVoicedCorrelation) ++voiced;
  }
  return static_cast<double>(2 * voiced * kFrame) / audio::kSampleRate;
}

std::size_t cutLoops(std::vector<HeardWord>& words) {
  std::vector<std::string> plain;
  for (const auto& w : words) plain.push_back(plainWord(w.text));
  const std::size_t before = words.size();
  for (std::size_t start = 0; start < plain.size(); ++start) {
    for (std::size_t period = 1; period <= 8; ++period) {
      const std::size_t needed = period == 1 ? 6 : 3;
      if (start + period * needed > plain.size()) break;
      std::size_t rounds = 1;
      while (start + (rounds + 1) * period <= plain.size() &&
             std::equal(plain.begin() + static_cast<std::ptrdiff_t>(start),
                        plain.begin() + static_cast<std::ptrdiff_t>(start + period),
                        plain.begin() + static_cast<std::ptrdiff_t>(start + rounds * period)))
        ++rounds;
      if (rounds < needed || plain[start].empty()) continue;
      // Two rounds stay, as many as a speaker plausibly says; the words after the loop stay too.
      const auto from = static_cast<std::ptrdiff_t>(start + 2 * period), to = static_cast<std::ptrdiff_t>(start + rounds * period);
      words.erase(words.begin() + from, words.begin() + to);
      plain.erase(plain.begin() + from, plain.begin() + to);
      break;
    }
  }
  return before - words.size();
}

std::expected<std::vector<HeardPiece>, std::string> hearChecked(const std::int16_t* samples, std::size_t count,
                                                                const CheckPlan& plan, const PieceListener& listen) {
  auto heard = listen(samples, count);
  if (!heard) return std::unexpected(heard.error());
  const bool looped = cutLoops(*heard) > 0;
  std::vector<HeardPiece> whole{{0, count, std::move(*heard)}};
  if (plan.minPieceSamples == 0 || count < 2 * plan.minPieceSamples) return whole;
  const double voiced = voicedSeconds(samples, count);
  const auto words = static_cast<double>(whole.front().words.size());
  if (voiced < plan.minVoicedSeconds || (!looped && words * plan.secondsPerWord >= voiced)) return whole;
  // Too few words for the voice in it, or a loop: the model lost its way somewhere in the piece.
  const std::size_t cut = quietestNearMiddle(samples, count, plan.minPieceSamples, plan.quietSamples, plan.frameSamples);
  auto first = hearChecked(samples, cut, plan, listen);
  if (!first) return std::unexpected(first.error());
  auto second = hearChecked(samples + cut, count - cut, plan, listen);
  if (!second) return std::unexpected(second.error());
  std::size_t halves = 0;
  for (const auto& p : *first) halves += p.words.size();
  for (auto& p : *second) {
    halves += p.words.size();
    p.begin += cut;
    p.end += cut;
    first->push_back(std::move(p));
  }
  if (halves <= whole.front().words.size()) return whole;
  return first;
}

// The neural recognizer's gate: kSpeechGate's 15 dB over the floor, coming down to half
// the distance between floor and speech (at least 6 dB) where speech stands less far out — pink
// noise 8 dB under real voices: 0.27 word error rate, against 0.61 with the fixed threshold. The
// floor may be as low as the audio goes: speech 25 dB quieter than the shared recordings (about
// -65 dBFS) is still speech, and a piece of mere dither never reaches the model (audible()). Only
// frames of nothing but zeros are no part of it (under -20 dB: a stray least bit at most; the
// quantised hiss of a quiet recording stands over it): turns joined with zeros between them, as
// flite's meetings are, put the threshold under the voices' own hiss otherwise, and the pieces
// then start and end wherever the hiss does. The 300 ms hangover gives the model the lead-in and
// ending it heard in training (200 ms lost the last word of quiet clips; kSpeechGate's). Stretches less than 2 s
// apart are heard together, up to a piece's length: the model hears a sentence better whole than
// cut at a breath.
const GatePlan kNeuralGate = [] {
  GatePlan gate = kSpeechGate;
  gate.minFloorDb = 0.0;
  gate.joinGapSamples = 2 * audio::kSampleRate;
  gate.joinSpanSamples = 12 * audio::kSampleRate;
  gate.adaptiveShare = 0.5;
  gate.minThresholdDb = 6.0;
  gate.leastFloorDb = -20.0;
  return gate;
}();

// A piece is heard again when it gave fewer than one word for every 2 s of voiced speech (people
// say three to twelve words a voiced second), down to pieces of 2 s.
const CheckPlan kNeuralCheck{
    .secondsPerWord = 2.0,
    .minVoicedSeconds = 1.0,
    .minPieceSamples = 2 * audio::kSampleRate,
    .quietSamples = audio::kSampleRate / 5,
    .frameSamples = audio::kSampleRate / 100,
};

NeuralPlans neuralPlans(std::string_view model) {
  NeuralPlans plans{kNeuralGate, {}, kNeuralCheck};
  // Both models were trained on short utterances, but they do not lose speech in long pieces
  // alike. tiny: pieces of at most 12 s, cut in the quietest 200 ms after 8 s; on the real
  // recordings joined without pauses into stretches of 20-30 s, 20 s pieces lose words in their
  // middle (13.1% word error rate against 12.0%), though flite's meetings are heard better whole.
  // base: pieces of at most 20 s, cut after 12 s; it hears those joined real voices better so
  // (12.0% against 14.8% in 12 s pieces), and flite's meetings too (0.5% against 2.4% on three
  // minutes): the longer context settles words that a shorter piece leaves in doubt.
  const bool base = model == "base";
  const std::size_t longest = (base ? 20u : 12u) * audio::kSampleRate;
  plans.gate.joinSpanSamples = longest;
  plans.pieces = SplitPlan{
      .maxSamples = longest,
      .minSamples = (base ? 12u : 8u) * audio::kSampleRate,
      .quietSamples = audio::kSampleRate / 5,
      .frameSamples = audio::kSampleRate / 100,
  };
  return plans;
}

}  // namespace rastik
