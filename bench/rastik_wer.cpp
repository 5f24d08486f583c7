// One benchmark: rastik and its peers run on the same corpora, and their figures stand in one report.
// rastik's word error rate beside its peers, with their CPU time and peak memory, on real and on
// synthetic speech. The sides: rastik as it ships (the neural recognizer, Moonshine tiny English
// run by common/nn); the same model run by ONNX Runtime (bench/moonshine_ort.py, the onnxruntime
// wheel from PyPI in a virtual environment the benchmark makes) two ways: each clip whole in
// windows of at most 30 s ("ORT whole"), and on rastik's own pieces, cut and checked by the same
// code as rastik's ("ORT pieces"), so that what segmentation does and what the runtime's numerics
// do are told apart; rastik's PocketSphinx recognizer (QUORVANE_RASTIK_RECOGNIZER=pocketsphinx,
// what rastik was before); and plain `pocketsphinx_continuous` (default settings, the same
// model). With --base DIR the base model gets the same three sides (rastik with
// QUORVANE_RASTIK_MODEL=base, ONNX Runtime whole and on the pieces, from the model folder DIR).
// Each side runs every file as a user would (rastik one-shot, the others on the file), each child
// pinned to one core, five rounds; the error rate is words edited over reference words, summed
// over a set's files, scored as shared/real-speech/wer.py scores them (run on each side's
// transcripts; the bench's own scoring where wer.py is not there); CPU time and memory are medians
// over the rounds. The sides take turns on the first core, in an order that turns by one every
// round; with two cores, two sides run at once, one per core, swapping cores.
//
// The sets, in this order:
//   real          recordings of real people with their words (`--real`, by default the
//                 shared/real-speech folder beside the source tree), reported whole and in two
//                 halves: settings are chosen on the tuning half and confirmed on the other;
//   stressed      made here from the same recordings, where a recognizer loses speech: joined
//                 without pauses into stretches of 20-30 s ("joined"), 25 dB quieter ("quiet"),
//                 at 0.8 and 1.25 times the tempo ("slow", "fast"), through a telephone band
//                 (300-3400 Hz at 8 kHz, "phone");
//   real6         each of them in six slightly different copies (shifted by a few milliseconds,
//                 a little slower or faster, quieter), halves as above: the error rate a setting
//                 can be expected to give on such speech, less what chance does on one copy;
//   real+noise    the same recordings with pink noise 20 dB under each file's level (sox,
//                 repeatable): real voices, but noise made here;
//   real 8 kHz    the same recordings through an 8 kHz band, as an old recorder hears them;
//   alsa voice    the eight spoken channel names ALSA ships (real voice, two words each), when
//                 /usr/share/sounds/alsa holds them: never used to choose settings;
//   script        the benchmarks' ten flite sentences, each followed by a pause;
//   varied        three minutes of speech.h's varied meeting (seed 67);
//   demo          the README demo's meeting, made as tools/demo-import makes it;
//   long          a varied meeting of `--long-minutes` (seed 68).
// Every set's row also counts the clips a side heard as nothing. After the table, rastik's words
// are set beside ONNX Runtime's on the same pieces: how many pieces came back with the same words,
// and each one that did not.
// Start-up (loading the model) is paid once per file by every side; rastik's server mode pays it
// once per process, so the table also gives the CPU ratio with each side's start-up (its median on
// 0.1 s of silence, same run) taken off every file.
//
//   rastik_wer [--real DIR] [--rounds N] [--cores A[,B]] [--long-minutes M] [--sets a,b,...]
//              [--rastik PATH] [--ort-venv DIR] [--base DIR] [--sides a,b,...]
// --sides keeps only the named sides; rastik always runs, first.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/reader.h"
#include "moonshine.h"
#include "proc/proc.h"
#include "segments.h"
#include "spoken.h"
#include "test_support.h"

#include "harness.h"
#include "speech.h"
#include "usage.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real set's tuning half; every other recording is in the confirming half. Each half has a
// reading of the audiobook, sentences of the toolkit speaker and one or two short clips.
// How far under each recording's level (its RMS, pauses included) the added pink noise lies.
constexpr double kNoiseDb = 20.0;

const std::set<std::string> kTuningHalf = {"goforward", "lv0870", "spk2_snt2", "spk2_snt4", "stars"};

struct Clip {
  fs::path wav;
  std::string reference;
  bool tuning = false;
};

struct Set {
  std::string name;
  std::vector<Clip> clips;
  bool halves = false;
  double seconds = 0;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The text as the error rate compares it: hyphens and slashes part words, and every run of digits
// is a number written out.
std::string spoken(const std::string& text) {
  std::string spaced;
  for (char c : text) spaced += (c == '-' || c == '/') ? ' ' : c;
  std::string out;
  std::string digits;
  auto flush = [&] {
    if (digits.empty()) return;
    out += " " + (digits.size() <= 12 ? rastik::numberWords(std::stoull(digits)) : digits) + " ";
    digits.clear();
  };
  for (char c : spaced) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits += c;
      continue;
    }
    if (c == ',' && !digits.empty()) continue;  // 10,000
    flush();
    out += c;
  }
  flush();
  return out;
}

// Word-level edits between reference and hypothesis, and the reference's word count.
std::pair<std::size_t, std::size_t> edits(const std::string& referenceText, const std::string& hypothesisText) {
  const std::string reference = spoken(referenceText), hypothesis = spoken(hypothesisText);
  const auto ref = rastik::testing::words(reference);
  const double rate = rastik::testing::wordErrorRate(reference, hypothesis);
  return {static_cast<std::size_t>(std::lround(rate * static_cast<double>(ref.size()))), ref.size()};
}

double sox_seconds(const fs::path& wav) {
  auto r = proc::run("soxi", {"-D", wav.string()}, {.timeout = 30s});
  return r && r->ok() ? std::atof(r->out.c_str()) : 0.0;
}

// Repeatable: sox dithers when it resamples or mixes, and from a fresh random seed unless told
// otherwise; a different last bit moves these small sets' error rates by several points.
bool sox(std::vector<std::string> args) {
  args.insert(args.begin(), "-R");
  return bench::run_tool("sox", args, 10min);
}

std::optional<double> rms_of(const fs::path& wav) {
  auto r = proc::run("sox", {wav.string(), "-n", "stat"}, {.timeout = 30s});
  if (!r || !r->ok()) return std::nullopt;
  const auto at = r->err.find("RMS     amplitude:");
  if (at == std::string::npos) return std::nullopt;
  return std::atof(r->err.c_str() + at + 18);
}

std::optional<Set> real_set(const fs::path& folder) {
  Set s{.name = "real", .clips = {}, .halves = true};
  std::vector<fs::path> wavs;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".wav" && fs::exists(fs::path(e.path()).replace_extension(".txt"))) wavs.push_back(e.path());
  std::sort(wavs.begin(), wavs.end());
  for (const auto& w : wavs)
    s.clips.push_back({w, read_text(fs::path(w).replace_extension(".txt")), kTuningHalf.contains(w.stem().string())});
  if (s.clips.empty()) return std::nullopt;
  return s;
}

// The real recordings with noise added, or through a narrow band: real voices, conditions made here.
std::optional<Set> derived_set(const Set& real, const fs::path& dir, bool noise) {
  Set s{.name = noise ? "real+noise" : "real 8 kHz", .clips = {}, .halves = true};
  fs::create_directories(dir);
  for (const Clip& c : real.clips) {
    const std::string stem = c.wav.stem().string();
    const fs::path out = dir / (stem + ".wav");
    if (noise) {
      const fs::path pink = dir / (stem + ".pink.wav");
      if (!sox({"-n", "-r", "16000", "-c", "1", "-b", "16", pink.string(), "synth", fmt::format("{}", sox_seconds(c.wav)),
                "pinknoise"}))
        return std::nullopt;
      auto speech = rms_of(c.wav);
      auto hiss = rms_of(pink);
      if (!speech || !hiss || *hiss <= 0) return std::nullopt;
      const double gain = *speech / std::pow(10.0, kNoiseDb / 20.0) / *hiss;
      if (!sox({"-m", "-v", "1", c.wav.string(), "-v", fmt::format("{}", gain), pink.string(), "-b", "16", out.string()}))
        return std::nullopt;
    } else {
      const fs::path narrow = dir / (stem + ".8k.wav");
      if (!sox({c.wav.string(), "-r", "8000", narrow.string()}) || !sox({narrow.string(), "-r", "16000", out.string()}))
        return std::nullopt;
    }
    s.clips.push_back({out, c.reference, c.tuning});
  }
  return s;
}

// The real recordings in six slightly different copies each: as they are, starting 3 ms and 6 ms
// later, 3% slower and 3% faster, and 6 dB quieter starting 8 ms later. A shift of a few
// milliseconds moves every 10 ms frame and a small change of speed is another speaking rate, so
// which words a decoder happens to get right or wrong on one copy averages out over six: with 90
// words, one setting's error rate moves by several points between such copies of the same audio.
std::optional<Set> perturbed_set(const Set& real, const fs::path& dir) {
  Set s{.name = "real, 6 copies", .clips = {}, .halves = true};
  fs::create_directories(dir);
  const std::vector<std::pair<std::string, std::vector<std::string>>> copies = {
      {"same", {}},
      {"later3", {"pad", "0.003", "0"}},
      {"later6", {"pad", "0.006", "0"}},
      {"slower", {"speed", "0.97", "rate", "16000"}},
      {"faster", {"speed", "1.03", "rate", "16000"}},
      {"quieter", {"gain", "-6", "pad", "0.008", "0"}},
  };
  for (const Clip& c : real.clips) {
    for (const auto& [name, effects] : copies) {
      const fs::path out = dir / fmt::format("{}.{}.wav", c.wav.stem().string(), name);
      std::vector<std::string> args{c.wav.string(), "-b", "16", out.string()};
      args.insert(args.end(), effects.begin(), effects.end());
      if (!sox(args)) return std::nullopt;
      s.clips.push_back({out, c.reference, c.tuning});
    }
  }
  return s;
}

// The real recordings under the conditions where a recognizer loses speech. "joined": in their
// order, back to back, in stretches of 20-30 s (as many stretches as 20 s go into the whole, each
// closed once it reaches its share); the others clip by clip: 25 dB quieter, at 0.8 and 1.25
// times the tempo (pitch kept), through a telephone band (300-3400 Hz, 8 kHz).
std::optional<Set> stressed_set(const Set& real, const fs::path& dir, const std::string& kind) {
  Set s{.name = kind, .clips = {}};
  fs::create_directories(dir);
  if (kind == "joined") {
    double total = 0;
    std::vector<double> seconds;
    for (const Clip& c : real.clips) total += seconds.emplace_back(sox_seconds(c.wav));
    const std::size_t stretches = std::max<std::size_t>(1, static_cast<std::size_t>(total / 20.0));
    const double share = total / static_cast<double>(stretches);
    std::vector<std::string> join;
    std::string reference;
    double length = 0;
    auto close = [&] {
      const fs::path out = dir / fmt::format("stretch{}.wav", s.clips.size());
      join.push_back(out.string());
      if (!sox(join)) return false;
      s.clips.push_back({out, reference});
      join.clear();
      reference.clear();
      length = 0;
      return true;
    };
    for (std::size_t i = 0; i < real.clips.size(); ++i) {
      join.push_back(real.clips[i].wav.string());
      reference += real.clips[i].reference + " ";
      length += seconds[i];
      if ((length >= share && s.clips.size() + 1 < stretches) || i + 1 == real.clips.size())
        if (!close()) return std::nullopt;
    }
    return s;
  }
  std::vector<std::string> effect;
  if (kind == "quiet") effect = {"gain", "-25"};
  else if (kind == "slow") effect = {"tempo", "0.8"};
  else if (kind == "fast") effect = {"tempo", "1.25"};
  else if (kind == "phone") effect = {"sinc", "300-3400", "rate", "8000", "rate", "16000"};
  else return std::nullopt;
  for (const Clip& c : real.clips) {
    const fs::path out = dir / c.wav.filename();
    std::vector<std::string> args{c.wav.string(), "-b", "16", out.string()};
    args.insert(args.end(), effect.begin(), effect.end());
    if (!sox(args)) return std::nullopt;
    s.clips.push_back({out, c.reference, c.tuning});
  }
  return s;
}

std::optional<Set> alsa_set(const fs::path& dir) {
  const fs::path folder = "/usr/share/sounds/alsa";
  Set s{.name = "alsa voice", .clips = {}};
  if (!fs::is_directory(folder)) return std::nullopt;
  fs::create_directories(dir);
  std::vector<fs::path> wavs;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".wav" && e.path().stem() != "Noise") wavs.push_back(e.path());
  std::sort(wavs.begin(), wavs.end());
  for (const auto& w : wavs) {
    const fs::path out = dir / w.filename();
    if (!sox({w.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()})) return std::nullopt;
    std::string words = w.stem().string();
    std::replace(words.begin(), words.end(), '_', ' ');
    s.clips.push_back({out, words});
  }
  if (s.clips.empty()) return std::nullopt;
  return s;
}

std::optional<Set> script_set(const fs::path& dir) {
  fs::create_directories(dir);
  constexpr double kPauses[] = {0.6, 1.2, 0.4, 2.5, 0.8, 4.0, 0.5, 1.5, 0.7, 6.0};
  auto turns = bench::speak_turns(dir, [&](std::size_t i) { return kPauses[i]; }, 300s);
  if (!turns) return std::nullopt;
  std::vector<std::string> join;
  std::string reference;
  for (std::size_t i = 0; i < turns->size(); ++i) {
    join.push_back((*turns)[i].string());
    reference += bench::kScript[i].second + " ";
  }
  join.push_back((dir / "script.wav").string());
  if (!sox(join)) return std::nullopt;
  return Set{.name = "script", .clips = {{dir / "script.wav", reference}}};
}

std::optional<Set> varied_set(const std::string& name, const fs::path& dir, double seconds, unsigned seed) {
  fs::create_directories(dir);
  auto m = bench::make_varied_meeting(dir, seconds, seed);
  if (!m) return std::nullopt;
  return Set{.name = name, .clips = {{m->wav, m->reference}}};
}

// The README demo's meeting, turn for turn as tools/demo-import speaks it.
std::optional<Set> demo_set(const fs::path& dir) {
  fs::create_directories(dir);
  const std::pair<const char*, const char*> turns[] = {
      {"slt", "Good morning team. Let us review the launch plan and the budget for the next quarter."},
      {"rms", "The budget is still open. I will send the updated numbers to everyone before Friday."},
      {"slt", "Thank you. Please book the large room for the review on Tuesday."},
      {"rms", "The design team finished the new product page yesterday."},
  };
  std::vector<std::string> join;
  std::string reference;
  for (std::size_t i = 0; i < std::size(turns); ++i) {
    const fs::path raw = dir / fmt::format("turn{}.wav", i), padded = dir / fmt::format("pause{}.wav", i);
    if (!bench::run_tool("flite", {"-voice", turns[i].first, "-t", turns[i].second, "-o", raw.string()}, 60s) ||
        !sox({raw.string(), padded.string(), "pad", "0", "0.6"}))
      return std::nullopt;
    join.push_back(padded.string());
    reference += std::string(turns[i].second) + " ";
  }
  join.push_back((dir / "standup.wav").string());
  if (!sox(join)) return std::nullopt;
  return Set{.name = "demo", .clips = {{dir / "standup.wav", reference}}};
}

struct Side {
  std::string name;
  // The command for one file, and where its transcript is read from afterwards.
  std::function<std::vector<std::string>(const fs::path& wav, const fs::path& work)> command;
  std::function<std::string(const fs::path& work)> transcript;
  std::vector<std::pair<std::string, std::string>> env;
  // For a side that hears rastik's pieces: its words piece by piece (rastik's first cut of the
  // file, before any piece is heard again), for setting them beside another side's.
  std::function<std::vector<std::string>(const fs::path& wav, const fs::path& work)> pieces = {};
  std::string model = {};  // "tiny" or "base" for the sides of one model; empty for the others
};

// One side's pass over a set: total CPU, largest peak, the transcripts.
struct Pass {
  double cpu = 0;
  long peak_kib = 0;
  std::vector<std::string> hypotheses;
  std::vector<std::vector<std::string>> pieces;  // per clip, when the side gives them
  bool ok = true;
};

Pass run_set(const Side& side, const Set& set, int core, const fs::path& work) {
  Pass p;
  fs::create_directories(work);
  for (const Clip& c : set.clips) {
    auto s = bench::run_child_pinned(core, side.command(c.wav, work), work / "stdout.txt", side.env);
    if (!s) {
      p.ok = false;
      return p;
    }
    p.cpu += s->cpu_seconds;
    p.peak_kib = std::max(p.peak_kib, s->peak_kib);
    p.hypotheses.push_back(side.transcript(work));
    if (side.pieces) p.pieces.push_back(side.pieces(c.wav, work));
  }
  return p;
}

// rastik's first cut of a file into pieces (the gate and the longest piece; what the check hears
// again lies inside them), on the file's clock in milliseconds.
std::vector<std::pair<std::int64_t, std::int64_t>> first_pieces(const fs::path& wav, const rastik::NeuralPlans& plans) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  (void)rastik::forEachSpeechPiece(wav, plans.gate, plans.pieces,
                                   [&](const std::int16_t*, std::size_t begin, std::size_t end) -> std::expected<void, std::string> {
                                     out.emplace_back(static_cast<std::int64_t>(begin / 16), static_cast<std::int64_t>(end / 16));
                                     return {};
                                   });
  return out;
}

// rastik's words of each piece (cut as `plans` cut them for its model), by where the result file
// puts them.
std::vector<std::string> rastik_pieces(const fs::path& wav, const fs::path& work, const rastik::NeuralPlans& plans) {
  const auto cut = first_pieces(wav, plans);
  std::vector<std::string> out(cut.size());
  auto result = json::parse(read_text(work / "result.json"));
  const json::Value* segments = result ? result->find("segments") : nullptr;
  if (!segments || !segments->is_array()) return out;
  for (const auto& segment : segments->as_array()) {
    const json::Value* words = segment.find("words");
    if (!words || !words->is_array()) continue;
    for (const auto& word : words->as_array()) {
      const auto start = static_cast<std::int64_t>(word.find("start_ms")->number());
      std::size_t k = 0;
      while (k + 1 < cut.size() && cut[k + 1].first <= start) ++k;
      if (k < out.size()) out[k] += (out[k].empty() ? "" : " ") + word.find("text")->as_string();
    }
  }
  return out;
}

// The child of the "ORT pieces" side: each file cut and checked by rastik's own code, every piece
// heard by the reference runtime (moonshine_ort.py --serve, its own child, so its CPU and memory
// count here). Writes one transcript line per file to OUT and, per file, one line of each first
// piece's words to PIECES (pieces separated by a tab).
//   rastik_wer --ort-pieces PYTHON MODEL_DIR OUT PIECES FILE.wav...
int ort_pieces_main(int argc, char** argv) {
  if (argc < 7) return 2;
  const std::string python = argv[2], model = argv[3];
  const fs::path out = argv[4], piecesOut = argv[5], scratch = fs::path(out).replace_extension(".piece.wav");
  auto server = proc::Child::spawn(python, {(fs::path(QUORVANE_SOURCE_DIR) / "bench" / "moonshine_ort.py").string(), "--serve", model});
  if (!server) {
    std::fprintf(stderr, "cannot start %s\n", python.c_str());
    return 1;
  }
  std::ofstream lines(out), pieceLines(piecesOut);
  // The pieces rastik cuts for the model in that folder.
  const rastik::NeuralPlans plans = rastik::neuralPlans(rastik::modelInFolder(model).key);
  for (int i = 6; i < argc; ++i) {
    std::string text;
    std::vector<std::string> firsts;
    auto listen = [&](const std::int16_t* samples, std::size_t count) -> std::expected<std::vector<rastik::HeardWord>, std::string> {
      std::vector<rastik::HeardWord> words;
      if (!rastik::audible(samples, count)) return words;
      // Padded with silence to half a second, as rastik pads the pieces it gives the model.
      std::vector<std::int16_t> padded(samples, samples + count);
      padded.resize(std::max<std::size_t>(count, 8000), 0);
      if (!rastik::testing::writeWav(scratch, padded.data(), padded.size())) return std::unexpected("cannot write " + scratch.string());
      if (!server->write(scratch.string() + "\n")) return std::unexpected("the reference runtime went away");
      auto line = server->read_line(std::chrono::minutes(10));
      if (!line) return std::unexpected("the reference runtime gave no answer: " + server->drain_stderr());
      std::stringstream in(*line);
      for (std::string w; in >> w;) words.push_back({w, 1.0f});
      return words;
    };
    auto total = rastik::forEachSpeechPiece(argv[i], plans.gate, plans.pieces,
                                            [&](const std::int16_t* samples, std::size_t begin, std::size_t end) -> std::expected<void, std::string> {
                                              auto heard = rastik::hearChecked(samples, end - begin, plans.check, listen);
                                              if (!heard) return std::unexpected(heard.error());
                                              std::string piece;
                                              for (const auto& p : *heard)
                                                for (const auto& w : p.words) piece += (piece.empty() ? "" : " ") + w.text;
                                              text += (text.empty() || piece.empty() ? "" : " ") + piece;
                                              firsts.push_back(piece);
                                              return {};
                                            });
    if (!total) {
      std::fprintf(stderr, "%s: %s\n", argv[i], total.error().c_str());
      return 1;
    }
    lines << text << "\n";
    for (std::size_t k = 0; k < firsts.size(); ++k) pieceLines << (k ? "\t" : "") << firsts[k];
    pieceLines << "\n";
  }
  server->close_stdin();
  fs::remove(scratch);
  return server->wait() == 0 ? 0 : 1;
}

// The virtual environment with the reference runtime, made on first use: the onnxruntime wheel
// from PyPI at a pinned version. Its python, or nothing (with the reason on standard error).
constexpr const char* kOrtRequirements[] = {"onnxruntime==1.20.1", "numpy==2.4.6"};
std::optional<fs::path> ort_python(const fs::path& venv) {
  const fs::path python = venv / "bin" / "python";
  auto works = [&] {
    auto r = proc::run(python, {"-c", "import onnxruntime, numpy"}, {.timeout = 120s});
    return r && r->ok();
  };
  if (fs::exists(python) && works()) return python;
  std::fprintf(stderr, "making the ONNX Runtime environment in %s...\n", venv.c_str());
  auto made = proc::run("python3", {"-m", "venv", venv.string()}, {.timeout = 5min});
  if (!made || !made->ok()) {
    std::fprintf(stderr, "python3 -m venv failed: %s\n", made ? made->err.c_str() : "cannot start python3");
    return std::nullopt;
  }
  std::vector<std::string> args{"-m", "pip", "install", "--quiet"};
  for (const char* r : kOrtRequirements) args.push_back(r);
  auto pip = proc::run(python, args, {.timeout = 20min});
  if (!pip || !pip->ok() || !works()) {
    std::fprintf(stderr, "pip install onnxruntime failed: %s\n", pip ? pip->err.c_str() : "cannot start pip");
    return std::nullopt;
  }
  return python;
}

// Edits and reference words per clip as shared/real-speech/wer.py counts them: the references and
// hypotheses written out as NAME.txt files, one per clip; nothing when it cannot run.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> wer_py(const fs::path& script, const Set& set,
                                                                       const std::vector<std::string>& hyps, const fs::path& dir) {
  if (!fs::exists(script)) return std::nullopt;
  fs::remove_all(dir);
  fs::create_directories(dir / "ref");
  fs::create_directories(dir / "hyp");
  std::vector<std::string> args{script.string(), (dir / "ref").string(), (dir / "hyp").string()};
  for (std::size_t i = 0; i < set.clips.size(); ++i) {
    const std::string name = fmt::format("c{}", i);
    std::ofstream(dir / "ref" / (name + ".txt")) << set.clips[i].reference;
    std::ofstream(dir / "hyp" / (name + ".txt")) << (i < hyps.size() ? hyps[i] : "");
    args.push_back(name);
  }
  auto r = proc::run("python3", args, {.timeout = 5min});
  if (!r || !r->ok()) return std::nullopt;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::stringstream in(r->out);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(": "), slash = line.find('/');
    if (!line.starts_with("c") || colon == std::string::npos || slash == std::string::npos) continue;
    out.emplace_back(std::stoul(line.substr(colon + 2)), std::stoul(line.substr(slash + 1)));
  }
  if (out.size() != set.clips.size()) return std::nullopt;
  return out;
}

// Two texts as the same words, case and punctuation aside.
bool same_words(const std::string& a, const std::string& b) {
  return rastik::testing::words(spoken(a)) == rastik::testing::words(spoken(b));
}

struct Tally {
  std::size_t edits = 0, words = 0;
  double rate() const { return words ? static_cast<double>(edits) / static_cast<double>(words) : 0.0; }
};

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: rastik_wer [--real DIR] [--rounds N] [--cores A[,B]] [--long-minutes M] [--sets a,b,...]
                  [--rastik PATH] [--ort-venv DIR] [--base DIR] [--sides a,b,...]

rastik's word error rate beside its peers (the same model on ONNX Runtime, each clip whole and on
rastik's own pieces; rastik's PocketSphinx recognizer; plain `pocketsphinx_continuous`), with
their CPU time and peak memory, on recordings of real people, on stressed copies of them and on
synthetic speech; each child pinned to one core, five rounds. Error rates as
shared/real-speech/wer.py scores them; after the table, every piece where rastik's words and
ONNX Runtime's on the same piece differ.

Options:
  --real DIR          the recordings with their words (default: shared/real-speech beside the
                      source tree)
  --rounds N          the rounds (default 5)
  --cores A[,B]       one core (the sides take turns) or two (they run at once, swapping cores);
                      default the core this process was given
  --long-minutes M    the long set's length (default 10)
  --sets LIST         only these sets: real, joined, quiet, slow, fast, phone (the stressed
                      copies), real6 (six copies of each), real+noise, real8k (8 kHz), alsa,
                      script, varied, demo, long
  --rastik PATH       another build of rastik
  --ort-venv DIR      the virtual environment with ONNX Runtime (made there on first use with
                      pip: onnxruntime 1.20.1, numpy 2.4.6; default build/bench/ort-venv); "none"
                      leaves the ONNX Runtime sides out
  --base DIR          also the base model: rastik with QUORVANE_RASTIK_MODEL=base, and ONNX
                      Runtime on the model files in DIR (encoder_model and decoder_model_merged,
                      .onnx or .ort, and tokens.txt)
  --sides LIST        only these sides: rastik, "ORT whole", "ORT pieces", "rastik PS", plain,
                      and with --base "rastik base", "ORT base whole", "ORT base pieces"

Environment:
  QUORVANE_RASTIK_MODEL_DIR=DIR   the plain decoder's model (default
                                  /usr/share/pocketsphinx/model/en-us)

Run it: build/bench/rastik_wer --cores 2,3
)";

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--ort-pieces") == 0) return ort_pieces_main(argc, argv);
  bench::answer_help(argc, argv, kUsage);
  int rounds = 5;
  std::vector<int> cores;
  double long_minutes = 10;
  fs::path real = fs::path(QUORVANE_SOURCE_DIR).parent_path() / "shared" / "real-speech";
  std::string rastik = RASTIK_BINARY;
  std::string ortVenv = RASTIK_ORT_VENV;
  std::string baseModel;
  std::vector<std::string> only;
  std::vector<std::string> onlySides;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--rounds") rounds = std::max(1, std::atoi(v.c_str()));
    else if (a == "--cores") for (const auto& c : split_list(v)) cores.push_back(std::atoi(c.c_str()));
    else if (a == "--long-minutes") long_minutes = std::atof(v.c_str());
    else if (a == "--real") real = v;
    else if (a == "--rastik") rastik = v;
    else if (a == "--ort-venv") ortVenv = v;
    else if (a == "--base") baseModel = v;
    else if (a == "--sets") only = split_list(v);
    else if (a == "--sides") onlySides = split_list(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (cores.empty()) cores.push_back(bench::pinned_cpu());
  if (cores.size() > 2) cores.resize(2);
  auto wanted = [&](const std::string& key) { return only.empty() || std::find(only.begin(), only.end(), key) != only.end(); };

  auto realSet = real_set(real);
  if (!realSet) {
    std::fprintf(stderr, "no recordings with their words in %s (pass --real DIR)\n", real.c_str());
    return 1;
  }
  // The work folder follows TMPDIR, as every temporary folder of the benches does.
  std::string pattern = (fs::temp_directory_path() / "rastik-wer-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "cannot make a work folder in %s: %s\n", fs::temp_directory_path().c_str(), std::strerror(errno));
    return 1;
  }
  const fs::path dir = pattern;
  std::vector<Set> sets;
  auto add = [&](const std::string& key, auto&& make) {
    if (!wanted(key)) return true;
    std::optional<Set> s = make();
    if (!s) {
      std::fprintf(stderr, "could not make the %s set\n", key.c_str());
      return false;
    }
    for (const Clip& c : s->clips) s->seconds += sox_seconds(c.wav);
    sets.push_back(std::move(*s));
    return true;
  };
  bool made = add("real", [&] { return realSet; });
  for (const char* kind : {"joined", "quiet", "slow", "fast", "phone"})
    made = made && add(kind, [&] { return stressed_set(*realSet, dir / kind, kind); });
  made = made && add("real6", [&] { return perturbed_set(*realSet, dir / "copies"); }) &&
         add("real+noise", [&] { return derived_set(*realSet, dir / "noise", true); }) &&
         add("real8k", [&] { return derived_set(*realSet, dir / "band", false); });
  if (made && wanted("alsa")) {
    if (auto s = alsa_set(dir / "alsa")) {
      for (const Clip& c : s->clips) s->seconds += sox_seconds(c.wav);
      sets.push_back(std::move(*s));
    } else {
      std::fprintf(stderr, "no ALSA voice clips in /usr/share/sounds/alsa: that set is left out\n");
    }
  }
  made = made && add("script", [&] { return script_set(dir / "script"); }) &&
         add("varied", [&] { return varied_set("varied", dir / "varied", 180, 67); }) && add("demo", [&] { return demo_set(dir / "demo"); }) &&
         add("long", [&] { return varied_set(fmt::format("long ({:g} min)", long_minutes), dir / "long", long_minutes * 60, 68); });
  if (!made) return 1;

  const char* configured = std::getenv("QUORVANE_RASTIK_MODEL_DIR");
  const fs::path model = configured && *configured ? fs::path(configured) : fs::path("/usr/share/pocketsphinx/model/en-us");
  auto rastikSide = [&](std::string name, std::vector<std::pair<std::string, std::string>> env, std::string of) {
    Side side{std::move(name),
              [&](const fs::path& wav, const fs::path& work) {
                return std::vector<std::string>{rastik, "--audio", wav.string(), "--output-json", (work / "result.json").string()};
              },
              [](const fs::path& work) {
                auto result = json::parse(read_text(work / "result.json"));
                return result && result->find("text") ? result->find("text")->as_string() : std::string();
              },
              std::move(env)};
    if (!of.empty())
      side.pieces = [plans = rastik::neuralPlans(of)](const fs::path& wav, const fs::path& work) {
        return rastik_pieces(wav, work, plans);
      };
    side.model = std::move(of);
    return side;
  };
  std::optional<fs::path> python;
  if (ortVenv != "none") python = ort_python(ortVenv);
  if (!python) std::fprintf(stderr, "no ONNX Runtime environment: the ONNX Runtime sides are left out\n");
  const std::string self = proc::self_exe().string();
  auto ortSides = [&](const std::string& label, const std::string& folder, const std::string& of) {
    std::vector<Side> out;
    if (!python) return out;
    const std::string script = (fs::path(QUORVANE_SOURCE_DIR) / "bench" / "moonshine_ort.py").string();
    out.push_back(Side{label + " whole",
                       [=](const fs::path& wav, const fs::path& work) {
                         return std::vector<std::string>{python->string(), script, folder, (work / "ort.txt").string(), wav.string()};
                       },
                       [](const fs::path& work) { return read_text(work / "ort.txt"); },
                       {}});
    Side pieces{label + " pieces",
                [=](const fs::path& wav, const fs::path& work) {
                  return std::vector<std::string>{self, "--ort-pieces", python->string(), folder, (work / "ort.txt").string(),
                                                  (work / "pieces.txt").string(), wav.string()};
                },
                [](const fs::path& work) { return read_text(work / "ort.txt"); },
                {}};
    pieces.pieces = [](const fs::path&, const fs::path& work) {
      std::string line = read_text(work / "pieces.txt");
      if (!line.empty() && line.back() == '\n') line.pop_back();
      std::vector<std::string> out;
      std::stringstream in(line);
      for (std::string piece; std::getline(in, piece, '\t');) out.push_back(piece);
      return out;
    };
    pieces.model = of;
    out.push_back(std::move(pieces));
    return out;
  };
  std::vector<Side> sides;
  sides.push_back(rastikSide("rastik", {{"QUORVANE_RASTIK_RECOGNIZER", "neural"}, {"QUORVANE_RASTIK_MODEL", "tiny"}}, "tiny"));
  for (Side& s : ortSides("ORT", RASTIK_NEURAL_MODEL, "tiny")) sides.push_back(std::move(s));
  if (!baseModel.empty()) {
    sides.push_back(rastikSide("rastik base", {{"QUORVANE_RASTIK_RECOGNIZER", "neural"}, {"QUORVANE_RASTIK_MODEL", "base"}}, "base"));
    for (Side& s : ortSides("ORT base", baseModel, "base")) sides.push_back(std::move(s));
  }
  sides.push_back(rastikSide("rastik PS", {{"QUORVANE_RASTIK_RECOGNIZER", "pocketsphinx"}}, ""));
  // The plain decoder prints one hypothesis line per utterance it finds.
  sides.push_back(Side{"plain",
                       [&](const fs::path& wav, const fs::path&) {
                         return std::vector<std::string>{"pocketsphinx_continuous", "-infile", wav.string(), "-hmm",
                                                         (model / "en-us").string(), "-lm", (model / "en-us.lm.bin").string(),
                                                         "-dict", (model / "cmudict-en-us.dict").string()};
                       },
                       [](const fs::path& work) { return read_text(work / "stdout.txt"); },
                       {}});
  if (!onlySides.empty())
    std::erase_if(sides, [&](const Side& s) {
      return s.name != "rastik" && std::find(onlySides.begin(), onlySides.end(), s.name) == onlySides.end();
    });
  const std::size_t n = sides.size();
  // Start-up alone: 0.1 s of digital silence.
  const Set startup{.name = "start-up", .clips = {{dir / "tenth.wav", ""}}};
  if (!sox({"-n", "-r", "16000", "-c", "1", "-b", "16", (dir / "tenth.wav").string(), "trim", "0", "0.1"})) return 1;

  // cpu[side][set] over rounds, peak[side][set], transcripts from the first round (decoding is
  // deterministic; a later round that differs is reported).
  std::vector<std::vector<std::vector<double>>> cpu(n, std::vector<std::vector<double>>(sets.size() + 1));
  std::vector<std::vector<std::vector<double>>> peak(n, std::vector<std::vector<double>>(sets.size() + 1));
  std::vector<std::vector<std::vector<std::string>>> hyps(n, std::vector<std::vector<std::string>>(sets.size()));
  std::vector<std::vector<std::vector<std::vector<std::string>>>> pieceWords(
      n, std::vector<std::vector<std::vector<std::string>>>(sets.size()));
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k <= sets.size(); ++k) {
      const Set& set = k < sets.size() ? sets[k] : startup;
      std::vector<Pass> pass(n);
      // This round's order: turned by one every round.
      std::vector<std::size_t> order(n);
      for (std::size_t j = 0; j < n; ++j) order[j] = (j + static_cast<std::size_t>(r)) % n;
      for (std::size_t j = 0; j < n; j += cores.size()) {
        if (cores.size() == 2 && j + 1 < n) {
          const std::size_t a = order[j], b = order[j + 1];
          std::thread t([&] { pass[a] = run_set(sides[a], set, cores[r % 2], dir / fmt::format("work{}", a)); });
          pass[b] = run_set(sides[b], set, cores[(r + 1) % 2], dir / fmt::format("work{}", b));
          t.join();
        } else {
          const std::size_t a = order[j];
          pass[a] = run_set(sides[a], set, cores[0], dir / fmt::format("work{}", a));
        }
      }
      for (std::size_t side = 0; side < n; ++side) {
        if (!pass[side].ok) {
          std::fprintf(stderr, "%s failed on %s\n", sides[side].name.c_str(), set.name.c_str());
          return 1;
        }
        cpu[side][k].push_back(pass[side].cpu);
        peak[side][k].push_back(static_cast<double>(pass[side].peak_kib));
        if (k == sets.size()) continue;
        if (r == 0) {
          hyps[side][k] = pass[side].hypotheses;
          pieceWords[side][k] = pass[side].pieces;
        } else if (hyps[side][k] != pass[side].hypotheses)
          std::fprintf(stderr, "round %d: %s's transcripts of %s differ from round 1's\n", r + 1, sides[side].name.c_str(),
                       set.name.c_str());
      }
    }
    std::fprintf(stderr, "round %d of %d done\n", r + 1, rounds);
  }

  std::printf("rastik %s beside its peers; %d rounds, cores %s (medians)\n", rastik.c_str(), rounds,
              cores.size() == 2 ? fmt::format("{} and {}, two sides at once, swapped every round", cores[0], cores[1]).c_str()
                                : fmt::format("{}, taking turns", cores[0]).c_str());
  std::printf("start-up on 0.1 s of silence (s CPU):");
  for (std::size_t side = 0; side < n; ++side)
    std::printf(" %s %.2f", sides[side].name.c_str(), bench::median(cpu[side][sets.size()]));
  // Each side's edits per clip, as wer.py counts them (the bench's own count where it cannot run).
  const fs::path werScript = real / "wer.py";
  std::vector<std::vector<std::vector<std::pair<std::size_t, std::size_t>>>> counted(n, std::vector<std::vector<std::pair<std::size_t, std::size_t>>>(sets.size()));
  bool byWerPy = true;
  for (std::size_t side = 0; side < n; ++side)
    for (std::size_t k = 0; k < sets.size(); ++k) {
      auto scored = wer_py(werScript, sets[k], hyps[side][k], dir / "score");
      if (!scored) {
        byWerPy = false;
        for (std::size_t i = 0; i < sets[k].clips.size(); ++i) scored.emplace().push_back(edits(sets[k].clips[i].reference, hyps[side][k][i]));
      }
      counted[side][k] = std::move(*scored);
    }
  std::printf("\n\nword error rate (%s), CPU seconds, peak MiB, clips heard as nothing per side\n%-22s %6s %7s",
              byWerPy ? "scored by wer.py" : "wer.py not found: scored by the bench", "set", "words", "audio s");
  for (const Side& side : sides) std::printf(" | %-15s %6s %8s %5s %5s", side.name.c_str(), "WER", "CPU s", "MiB", "empty");
  std::printf("\n");
  for (std::size_t k = 0; k < sets.size(); ++k) {
    const Set& set = sets[k];
    auto tally = [&](std::size_t side, int half) {
      Tally t;
      for (std::size_t i = 0; i < set.clips.size(); ++i) {
        if (half == 1 && !set.clips[i].tuning) continue;
        if (half == 2 && set.clips[i].tuning) continue;
        t.edits += counted[side][k][i].first;
        t.words += counted[side][k][i].second;
      }
      return t;
    };
    auto empty = [&](std::size_t side) {
      std::size_t none = 0;
      for (std::size_t i = 0; i < set.clips.size(); ++i)
        if (counted[side][k][i].second > 0 && rastik::testing::words(hyps[side][k][i]).empty()) ++none;
      return none;
    };
    for (int half = 0; half < (set.halves ? 3 : 1); ++half) {
      const std::string label = half == 0 ? set.name : fmt::format("  {} half", half == 1 ? "tuning" : "confirming");
      std::printf("%-22s %6zu %7s", label.c_str(), tally(0, half).words, half == 0 ? fmt::format("{:.1f}", set.seconds).c_str() : "");
      for (std::size_t side = 0; side < n; ++side) {
        if (half == 0)
          std::printf(" | %-15s %5.1f%% %8.2f %5.0f %5zu", "", tally(side, half).rate() * 100, bench::median(cpu[side][k]),
                      bench::median(peak[side][k]) / 1024, empty(side));
        else
          std::printf(" | %-15s %5.1f%% %8s %5s %5s", "", tally(side, half).rate() * 100, "", "", "");
      }
      std::printf("\n");
    }
  }

  // Fidelity: rastik's words beside ONNX Runtime's on the same first pieces, model by model.
  for (std::size_t a = 0; a < n; ++a) {
    if (!sides[a].pieces || sides[a].name.find("ORT") != std::string::npos) continue;
    for (std::size_t b = 0; b < n; ++b) {
      if (b == a || !sides[b].pieces || sides[b].model != sides[a].model || sides[b].name.find("ORT") == std::string::npos)
        continue;
      std::size_t pieces = 0, same = 0;
      std::vector<std::string> differ;
      const rastik::NeuralPlans plans = rastik::neuralPlans(sides[a].model);
      for (std::size_t k = 0; k < sets.size(); ++k)
        for (std::size_t i = 0; i < sets[k].clips.size(); ++i) {
          if (i >= pieceWords[a][k].size() || i >= pieceWords[b][k].size()) continue;
          const auto& mine = pieceWords[a][k][i];
          const auto& theirs = pieceWords[b][k][i];
          const auto cut = first_pieces(sets[k].clips[i].wav, plans);
          for (std::size_t p = 0; p < std::max(mine.size(), theirs.size()); ++p) {
            const std::string x = p < mine.size() ? mine[p] : "", y = p < theirs.size() ? theirs[p] : "";
            ++pieces;
            if (same_words(x, y)) {
              ++same;
              continue;
            }
            differ.push_back(fmt::format("  {} / {} {:.2f}-{:.2f} s\n    {}: {}\n    {}: {}", sets[k].name,
                                         sets[k].clips[i].wav.filename().string(), p < cut.size() ? cut[p].first / 1000.0 : 0.0,
                                         p < cut.size() ? cut[p].second / 1000.0 : 0.0, sides[a].name, x, sides[b].name, y));
          }
        }
      std::printf("\n%s and %s on the same pieces: the same words on %zu of %zu pieces\n", sides[a].name.c_str(),
                  sides[b].name.c_str(), same, pieces);
      for (const auto& d : differ) std::printf("%s\n", d.c_str());
    }
  }
  std::printf("\nCPU ratios of rastik on each set:");
  for (std::size_t side = 1; side < n; ++side) {
    std::printf("\n  over %-10s", sides[side].name.c_str());
    for (std::size_t k = 0; k < sets.size(); ++k)
      std::printf(" %s %.2f;", sets[k].name.c_str(), bench::median(cpu[0][k]) / std::max(1e-9, bench::median(cpu[side][k])));
  }
  std::printf("\n");
  fs::remove_all(dir);
  return 0;
}
