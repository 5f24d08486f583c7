/*
 * Turns a scratch recording into speaker turns and one voice vector per speaker, with the model
 * work kept in a child process. The parent half, diarize, starts this same executable and parses
 * the JSON lines that diarize_main prints there, so the two must change together. In the child,
 * diarize_here measures frame levels, cuts them into stretches of speech, then takes one of two
 * paths by the model that load_diarizer got: follow_turns labels overlapping windows, the other
 * clusters one stretch at a time. Both end in the same Diarization, with voices averaged from unit
 * embeddings.
 */
#include "diarize.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "AgglomerativeCentroidClustering.h"
#include "S0Normalizer.h"
#include "S1Diarizer.h"
#include "SpeakerTurns.h"
#include "json/reader.h"
#include "json/writer.h"
#include "proc/proc.h"

namespace mordane {
namespace {

// Sample counts here assume 16000 samples a second, so 160 samples are 10 ms; the divisions by
// 16000.0 further down rest on the same rate.
constexpr std::size_t kFrame = 160;           // 10 ms
constexpr std::size_t kMaxStretch = 160000;   // one segmentation window
constexpr std::size_t kMaxVoiceStretch = 16000 * 60;  // read a minute at most at once
constexpr std::size_t kMinWindow = 16000;     // the stage's shortest input
constexpr std::size_t kMergeGapFrames = 30;   // pauses shorter than 0.3 s stay inside a stretch
// In frames, so 0.2 s, counted after merging and before padding.
constexpr std::size_t kMinSpeechFrames = 20;  // shorter bursts are clicks, not speech
constexpr std::size_t kPadFrames = 5;

// Half-open range: end is the first sample past the stretch, so neighbouring pieces share a
// boundary without sharing a sample.
struct Stretch {
  std::size_t begin = 0, end = 0;  // samples
};

// Level of every 10 ms frame in dB, read block by block.
std::expected<std::vector<float>, std::string> frame_levels(AudioPipeline::ScratchReader& reader) {
  std::vector<float> levels;
  levels.reserve(reader.samples() / kFrame + 1);
  // A whole multiple of kFrame, so frames stay aligned across blocks and index f in the result is
  // the frame that starts at sample f * kFrame.
  const std::size_t block = kFrame * 6000;  // a minute
  for (std::size_t first = 0; first < reader.samples(); first += block) {
    auto samples = reader.read(first, block);
    if (!samples) return std::unexpected(samples.error());
    for (std::size_t f = 0; f < samples->size(); f += kFrame) {
      // The recording's last frame may be short; dividing by its real length keeps its level
      // comparable with the others.
      const std::size_t n = std::min(kFrame, samples->size() - f);
      double e = 0;
      for (std::size_t i = f; i < f + n; ++i) e += double((*samples)[i]) * (*samples)[i];
      // The small constant keeps the logarithm finite: a frame of pure zeros comes out at -120 dB.
      levels.push_back(static_cast<float>(10 * std::log10(e / n + 1e-12)));
    }
  }
  return levels;
}

// Frames well above the noise floor and within reach of the loudest, merged across short
// pauses, padded a little, long ones split into window-sized pieces.
std::vector<Stretch> speech_stretches(const std::vector<float>& levels, std::size_t samples, std::size_t max_stretch) {
  std::vector<Stretch> out;
  if (levels.empty()) return out;
  std::vector<float> sorted = levels;
  // The noise floor is the 10th percentile of the levels, which a few silent frames cannot drag
  // down as a minimum would be. Partial sorting is enough, and it works on a copy because levels
  // must stay in time order.
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 10, sorted.end());
  const float floor = sorted[sorted.size() / 10];
  const float loudest = *std::max_element(levels.begin(), levels.end());
  // The higher of the two bounds wins. With a floor of -60 and a loudest frame of -20 it is
  // max(-45, -65) = -45 dB; with digital silence as the floor, -120, it is max(-105, -65) = -65
  // dB, so faint noise after silence does not pass as speech. If no frame reaches 15 dB above the
  // floor, no stretch is found.
  const float threshold = std::max(floor + 15.0f, loudest - 45.0f);

  std::vector<std::pair<std::size_t, std::size_t>> runs;  // frames
  for (std::size_t f = 0; f < levels.size();) {
    if (levels[f] < threshold) {
      ++f;
      continue;
    }
    std::size_t g = f;
    while (g < levels.size() && levels[g] >= threshold) ++g;
    // A gap of 29 frames is bridged and one of 30 starts a new run. Merging comes before the
    // length test, so two 10-frame bursts 5 frames apart become one run of 25 and are kept.
    if (!runs.empty() && f - runs.back().second < kMergeGapFrames) runs.back().second = g;
    else runs.emplace_back(f, g);
    f = g;
  }
  for (auto [a, b] : runs) {
    if (b - a < kMinSpeechFrames) continue;
    // Padding is clamped at the start of the recording, since the subtraction is unsigned, and at
    // its end. Runs lie at least 30 frames apart and grow by 5 on each side, so padded stretches
    // cannot overlap.
    const std::size_t begin = (a > kPadFrames ? a - kPadFrames : 0) * kFrame;
    const std::size_t end = std::min(samples, (b + kPadFrames) * kFrame);
    // Rounded up, then shared out evenly, so no tiny tail is left over: 400000 samples with a
    // maximum of 160000 give 3 pieces, cut at 133333 and 266666.
    const std::size_t pieces = (end - begin + max_stretch - 1) / max_stretch;
    for (std::size_t p = 0; p < pieces; ++p)
      out.push_back({begin + (end - begin) * p / pieces, begin + (end - begin) * (p + 1) / pieces});
  }
  return out;
}

std::string error_line(const std::string& message) {
  return json::write(json::Value(json::Object{{"error", message}})) + "\n";
}

// The error goes to standard output, not standard error, because the parent looks for it among the
// result lines; the 1 is the child's exit status.
int fail(const std::string& message) {
  std::fputs(error_line(message).c_str(), stdout);
  return 1;
}

}  // namespace

// A variable that is set but empty counts as unset.
std::filesystem::path model_folder() {
  if (const char* v = std::getenv("MORDANE_STANDIN_MODELS"); v && *v) return v;
  return proc::self_exe().parent_path() / "mordane-models";
}

void raise_quiet_speech(std::vector<float>& samples) {
  double energy = 0;
  for (float v : samples) energy += double(v) * v;
  // Silence has no level to raise and would divide by zero below; the negated test also turns away
  // a NaN energy.
  if (samples.empty() || !(energy > 0)) return;
  const double rms = std::sqrt(energy / double(samples.size()));
  const double target = std::pow(10.0, kSpeechLevelDbfs / 20.0);
  if (rms >= target) return;
  // The target of -30 dBFS is an amplitude of about 0.0316, so an RMS of 0.01 gets a gain of about
  // 3.16. A lone peak of 0.5 would then reach 1.58, hence the clamp to full scale.
  const auto gain = static_cast<float>(target / rms);
  for (float& v : samples) v = std::clamp(v * gain, -1.0f, 1.0f);
}

std::filesystem::path voice_encoder_file() {
  if (const char* v = std::getenv("MORDANE_VOICE_ENCODER"); v && *v) return v;
  return model_folder() / "voice-encoder.qvenc";
}

std::expected<std::shared_ptr<AudioPipeline::S1Diarizer>, std::string> load_diarizer() {
  const auto models = model_folder();
  const auto units = AudioPipeline::ComputeUnits::cpuAndNeuralEngine;
  const auto encoder = voice_encoder_file();
  auto diarizer = AudioPipeline::S1Diarizer::load(models / "segmentation.onnx", encoder, units);
  if (diarizer) return std::move(*diarizer);
  // Only a missing embedder leads to the statistics model. Other failures, such as one in the
  // segmentation model, are returned, as the second load uses that same model.
  if (diarizer.error().kind != AudioPipeline::S1DiarizerError::Case::embedderModelMissing)
    return std::unexpected(fmt::format("speaker models in {}: {}", models.string(), diarizer.error().text()));
  std::string why = diarizer.error().description;
  // The install hint replaces the loader's own description only when the file itself fails the
  // check; otherwise that description says more.
  if (!AudioPipeline::VoiceEncoderEmbedder::isWeightsFile(encoder))
    why = fmt::format("voice encoder {}: missing or not a voice-encoder file; tools/install-deps installs it", encoder.string());
  // Standard error keeps the warning out of the JSON lines; the parent passes it on.
  std::fprintf(stderr, "mordane: warning: %s; speakers are told apart by the statistics model instead\n", why.c_str());
  auto fallback = AudioPipeline::S1Diarizer::load(models / "segmentation.onnx", models / "embedding.onnx", units);
  if (!fallback) return std::unexpected(fmt::format("speaker models in {}: {}", models.string(), fallback.error().text()));
  return std::move(*fallback);
}

namespace {

// Window length and hop of the embeddings that follow the turns (in 10 ms mel frames).
constexpr std::size_t kTurnWindowFrames = 150;
// Embedding, windows.hopSeconds, options.windowSeconds and the frame lookup all derive from this
// pair, so a change here reaches all of them.
constexpr std::size_t kTurnHopFrames = 25;

// Each speaker's voice: the mean of the unit embeddings given to it, of unit length.
std::map<int, std::vector<float>> mean_voices(const std::vector<float>& rows, const std::vector<int>& speaker, std::size_t dims) {
  // Rows must hold dims floats for each entry of speaker, in the same order. Summing in double
  // limits rounding over long recordings.
  std::map<int, std::vector<double>> sums;
  for (std::size_t i = 0; i < speaker.size(); ++i) {
    const float* e = rows.data() + i * dims;
    double norm = 0;
    for (std::size_t k = 0; k < dims; ++k) norm += double(e[k]) * e[k];
    norm = std::sqrt(norm);
    // A zero or non-finite embedding has no direction and would spoil the whole sum. A speaker
    // with nothing but such rows gets no entry in the result.
    if (!(norm > 0) || !std::isfinite(norm)) continue;
    auto& sum = sums[speaker[i]];
    sum.resize(dims, 0.0);
    // Scaling to unit length first gives each window the same weight, whatever the length of its
    // raw vector.
    for (std::size_t k = 0; k < dims; ++k) sum[k] += e[k] / norm;
  }
  std::map<int, std::vector<float>> voices;
  for (auto& [who, sum] : sums) {
    double norm = 0;
    for (double v : sum) norm += v * v;
    norm = std::sqrt(norm);
    if (!(norm > 0)) continue;
    auto& voice = voices[who];
    for (double v : sum) voice.push_back(static_cast<float>(v / norm));
  }
  return voices;
}

// Who speaks when on the voice encoder: windows of every stretch of speech embedded, labelled
// by speakerOfWindows, and every 10 ms of a stretch given the speaker of the window centred
// nearest to it. Each speaker's voice is the mean of its windows (quiet ones raised to the
// encoder's level, as a voiceprint's turns are), so no second pass over the audio is needed.
std::expected<Diarization, std::string> follow_turns(AudioPipeline::ScratchReader& reader, const std::vector<float>& levels,
                                                     const AudioPipeline::VoiceEncoderEmbedder& encoder) {
  const auto stretches = speech_stretches(levels, reader.samples(), kMaxVoiceStretch);
  AudioPipeline::TurnWindows windows;
  windows.dim = AudioPipeline::VoiceEncoderEmbedder::kEmbeddingDim;
  windows.hopSeconds = kTurnHopFrames * 0.01;
  std::vector<std::size_t> firstWindow;  // of each stretch
  // The stretches are read a group at a time, up to kMaxVoiceStretch samples, and the windows of a
  // group embedded in shared batches: the short stretches between pauses cost no more per window
  // than long ones, and the memory stays bounded.
  for (std::size_t next = 0; next < stretches.size();) {
    std::vector<std::vector<float>> group;
    for (std::size_t held = 0; next + group.size() < stretches.size();) {
      const auto& st = stretches[next + group.size()];
      // The first stretch is always taken, so the loop advances; no stretch exceeds the limit by
      // itself. Stretches of 30, 20 and 15 s give a group of the first two, as the third would
      // make 65 s.
      if (!group.empty() && held + (st.end - st.begin) > kMaxVoiceStretch) break;
      auto samples = reader.read(st.begin, st.end - st.begin);
      if (!samples) return std::unexpected(samples.error());
      held += samples->size();
      group.push_back(std::move(*samples));
    }
    // These are views into group, which must stay unchanged until the embedding call returns.
    const std::vector<std::span<const float>> spans(group.begin(), group.end());
    auto rows = encoder.embedWindowsOfStretches(spans, kTurnWindowFrames, kTurnHopFrames);
    if (!rows) return std::unexpected(fmt::format("diarizer: {}", rows.error().text()));
    for (std::size_t g = 0; g < group.size(); ++g, ++next) {
      firstWindow.push_back(windows.size());
      // The stretch's length is split evenly over its windows, so their seconds add up to the
      // speech they cover despite the overlap: 4 s with 8 windows gives 0.5 s each. The maximum
      // avoids dividing by zero when there are none.
      const double share = (stretches[next].end - stretches[next].begin) / 16000.0 /
                           double(std::max<std::size_t>(1, (*rows)[g].size()));
      for (const auto& r : (*rows)[g]) {
        windows.embeddings.insert(windows.embeddings.end(), r.begin(), r.end());
        windows.stretch.push_back(static_cast<int>(next));
        windows.seconds.push_back(share);
      }
    }
  }
  // A closing entry, so that firstWindow[i + 1] - firstWindow[i] is the window count for the last
  // stretch too.
  firstWindow.push_back(windows.size());
  AudioPipeline::SpeakerTurnsOptions options;
  options.windowSeconds = kTurnWindowFrames * 0.01;
  const auto speaker = AudioPipeline::speakerOfWindows(windows, options);

  Diarization out;
  out.model = AudioPipeline::VoiceEncoderEmbedder::modelName;
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    const std::size_t count = firstWindow[i + 1] - firstWindow[i];
    if (count == 0) continue;
    const std::size_t frames = (stretches[i].end - stretches[i].begin + kFrame - 1) / kFrame;
    // In a stretch shorter than 1.5 s the window's centre is taken as the middle of the real
    // audio.
    const std::size_t span = std::min(kTurnWindowFrames, frames);
    // Both frames and centres only rise, so w never has to step back. With full windows centred at
    // frames 75 and 100, frame 87 (centre 87.5) is a tie and stays with the first, and frame 88
    // moves to the second.
    for (std::size_t f = 0, w = 0; f < frames; ++f) {
      // The window whose centre is nearest to this frame's (the earlier one on a tie).
      auto centre = [&](std::size_t k) { return double(k * kTurnHopFrames) + span / 2.0; };
      while (w + 1 < count && std::abs(centre(w + 1) - (f + 0.5)) < std::abs(centre(w) - (f + 0.5))) ++w;
      const int who = speaker[firstWindow[i] + w];
      const double start = (stretches[i].begin + f * kFrame) / 16000.0;
      const double end = std::min(stretches[i].end, stretches[i].begin + (f + 1) * kFrame) / 16000.0;
      // The f > 0 test starts a new turn at each stretch, even for the same speaker, so the pause
      // between stretches is not counted as speech; it also guarantees that back() exists.
      if (f > 0 && out.turns.back().speaker == who) out.turns.back().end = end;
      else out.turns.push_back({start, end, who});
    }
  }
  out.voices = mean_voices(windows.embeddings, speaker, windows.dim);
  return out;
}

}  // namespace

std::expected<Diarization, std::string> diarize_here(const std::filesystem::path& scratch) {
  auto reader = AudioPipeline::ScratchReader::open(scratch);
  if (!reader) return std::unexpected(reader.error());
  auto diarizer = load_diarizer();
  if (!diarizer) return std::unexpected(diarizer.error());

  auto levels = frame_levels(*reader);
  if (!levels) return std::unexpected(levels.error());
  if (const auto& encoder = (*diarizer)->voiceEncoder()) return follow_turns(*reader, *levels, *encoder);
  const auto stretches = speech_stretches(*levels, reader->samples(), kMaxStretch);

  struct Found {
    double start, end;
  };
  std::vector<Found> found;
  std::vector<float> embeddings;
  constexpr std::size_t dims = AudioPipeline::Embedding256::dimensions;
  for (const auto& s : stretches) {
    auto samples = reader->read(s.begin, s.end - s.begin);
    if (!samples) return std::unexpected(samples.error());
    // Taken before the padding below, so the stage is told the length of the real audio.
    const double seconds = samples->size() / 16000.0;
    // Must precede the zero padding, which would lower the RMS: 0.25 s at 0.02 padded to 1 s
    // measures 0.01 and would get twice the gain.
    raise_quiet_speech(*samples);
    if (samples->size() < kMinWindow) samples->resize(kMinWindow, 0.0f);
    auto segments = (*diarizer)->diarize(*samples, seconds);
    if (!segments) return std::unexpected(fmt::format("diarizer: {}", segments.error().text()));
    // One voice in the stretch: the turn is the whole stretch, found against the recording's own
    // level, rather than the frames over the segmentation model's fixed level.
    const bool one_voice = segments->size() == 1;
    for (const auto& seg : *segments) {
      // Skipping before either push keeps found[i] matched with row i of embeddings, which the
      // loop after the clustering relies on.
      if (seg.embedding.values.size() != dims) continue;
      if (one_voice) found.push_back({s.begin / 16000.0, s.end / 16000.0});
      else found.push_back({s.begin / 16000.0 + seg.startTime, s.begin / 16000.0 + seg.endTime});
      embeddings.insert(embeddings.end(), seg.embedding.values.begin(), seg.embedding.values.end());
    }
  }
  // The stage's own clustering: its threshold is the embedding model's.
  const auto clusters = (*diarizer)->clustering().cluster(embeddings, dims);

  // Speakers numbered by their first turn; each speaker's voice the mean of its unit embeddings.
  Diarization out;
  out.model = (*diarizer)->embedderName();
  std::map<int, int> number;
  std::map<int, std::vector<double>> sums;
  for (std::size_t i = 0; i < found.size() && i < clusters.assignments.size(); ++i) {
    // Cluster ids become speaker numbers in order of first use: assignments 7, 2, 7 give speakers
    // 0, 1, 0. The size is read before the insertion, so the first is 0.
    auto [it, added] = number.try_emplace(clusters.assignments[i], static_cast<int>(number.size()));
    out.turns.push_back({found[i].start, found[i].end, it->second});
    const float* e = embeddings.data() + i * dims;
    double norm = 0;
    for (std::size_t k = 0; k < dims; ++k) norm += double(e[k]) * e[k];
    norm = std::sqrt(norm);
    // The turn is already recorded; only the voice average does without this embedding, so a
    // speaker can have turns and no voice.
    if (!(norm > 0) || !std::isfinite(norm)) continue;
    auto& sum = sums[it->second];
    sum.resize(dims, 0.0);
    for (std::size_t k = 0; k < dims; ++k) sum[k] += e[k] / norm;
  }
  for (auto& [speaker, sum] : sums) {
    double norm = 0;
    for (double v : sum) norm += v * v;
    norm = std::sqrt(norm);
    if (!(norm > 0)) continue;
    auto& voice = out.voices[speaker];
    for (double v : sum) voice.push_back(static_cast<float>(v / norm));
  }
  return out;
}

int diarize_main(const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: mordane diarize <scratch file>");
  // Lets the parent's crash and time-limit paths be exercised on demand; pause sits in a loop
  // because it returns after a handled signal.
  if (const char* fault = std::getenv("MORDANE_STANDIN_DIARIZE_FAULT")) {
    if (std::string_view(fault) == "crash") std::abort();
    if (std::string_view(fault) == "hang")
      for (;;) ::pause();
  }
  auto found = diarize_here(args[0]);
  if (!found) return fail(found.error());
  // Output is gathered and written only after success, so a failure prints a lone error object and
  // no partial turns.
  std::string out = json::write(json::Value(json::Object{{"model", found->model}})) + "\n";
  for (const auto& t : found->turns) {
    out += json::write(json::Value(json::Object{{"start", t.start}, {"end", t.end}, {"speaker", t.speaker}}));
    out += '\n';
  }
  for (const auto& [speaker, voice] : found->voices) {
    json::Array values;
    for (float v : voice) values.emplace_back(static_cast<double>(v));
    out += json::write(json::Value(json::Object{{"speaker", speaker}, {"voice", std::move(values)}}));
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

std::expected<Diarization, std::string> diarize(const std::filesystem::path& scratch, std::chrono::milliseconds limit) {
  proc::Options o;
  o.timeout = limit;
  auto r = proc::run(proc::self_exe(), {"diarize", scratch.string()}, o);
  if (!r) return std::unexpected(r.error().text);
  // Tested before the signal, so a child stopped at the limit is reported as late and not as
  // crashed.
  if (r->timed_out) return std::unexpected(fmt::format("diarizer gave no result within {} s and was stopped", limit.count() / 1000));
  if (r->signal) return std::unexpected(fmt::format("diarizer crashed (signal {})", r->signal));
  if (!r->err.empty()) std::fputs(r->err.c_str(), stderr);  // its warnings
  Diarization found;
  std::string_view rest = r->out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    // A last line without a newline uses up the rest, which ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;
    auto v = json::parse(line);
    if (!v || !v->is_object()) return std::unexpected(fmt::format("diarizer: unreadable output line: {}", line));
    if (const auto* e = v->find("error"); e && e->is_string()) return std::unexpected(e->as_string());
    if (const auto* m = v->find("model"); m && m->is_string()) {
      found.model = m->as_string();
      continue;
    }
    // Voice lines also carry a speaker, so they are told apart by this key before the turn check,
    // which would reject them for lacking start and end.
    if (const auto* voice = v->find("voice"); voice && voice->is_array()) {
      const auto* k = v->find("speaker");
      if (!k || !k->is_number()) return std::unexpected(fmt::format("diarizer: unreadable output line: {}", line));
      std::vector<float> values;
      for (const auto& x : voice->as_array())
        if (x.is_number()) values.push_back(static_cast<float>(x.number()));
      // A voice with any non-numeric element is dropped whole, since a shortened vector would no
      // longer line up by dimension; the turns are still kept.
      if (values.size() == voice->as_array().size()) found.voices[static_cast<int>(k->number())] = std::move(values);
      continue;
    }
    const auto *s = v->find("start"), *e = v->find("end"), *k = v->find("speaker");
    if (!s || !e || !k || !s->is_number() || !e->is_number() || !k->is_number())
      return std::unexpected(fmt::format("diarizer: unreadable output line: {}", line));
    found.turns.push_back({s->number(), e->number(), static_cast<int>(k->number())});
  }
  // Checked last, so an error object from the child gives its own message rather than a bare
  // status number.
  if (r->exit_code != 0) return std::unexpected(fmt::format("diarizer exited with status {}", r->exit_code));
  return found;
}

}  // namespace mordane
