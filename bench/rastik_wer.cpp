// rastik's word error rate beside its peers, with their CPU time and peak memory, on real and on
// synthetic speech. The sides: rastik as it ships (the neural recognizer, Moonshine tiny English
// run by common/nn); the same model run by ONNX Runtime (bench/moonshine_ort.mjs under node with
// onnxruntime-node, when --ort names its node_modules folder or ORT_NODE_MODULES does); rastik's
// PocketSphinx recognizer (QUORVANE_RASTIK_RECOGNIZER=pocketsphinx, what rastik was before); and
// plain `pocketsphinx_continuous` (default settings, the same model). Each side runs every file as
// a user would (rastik one-shot, the others on the file), each child pinned to one core, five
// rounds; the error rate is words edited over reference words, summed over a set's files (case
// and punctuation removed, numbers written as words, hyphens as spaces, on both sides); CPU time
// and memory are medians over the rounds. The sides take turns on the first core, in an order that
// turns by one every round; with two cores, two sides run at once, one per core, swapping cores.
//
// The sets, in this order:
//   real          recordings of real people with their words (`--real`, by default the
//                 shared/real-speech folder beside the source tree), reported whole and in two
//                 halves: settings are chosen on the tuning half and confirmed on the other;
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
// Start-up (loading the model) is paid once per file by both sides; rastik's server mode pays it
// once per process, so the table also gives the CPU ratio with each side's start-up (its median on
// 0.1 s of silence, same run) taken off every file.
//
//   rastik_wer [--real DIR] [--rounds N] [--cores A[,B]] [--long-minutes M] [--sets a,b,...]
//              [--rastik PATH] [--ort NODE_MODULES] [--sides a,b,...]
// --sides keeps only the named sides (rastik, ORT, "rastik PS", plain); rastik always runs, first.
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
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/reader.h"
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
};

// One side's pass over a set: total CPU, largest peak, the transcripts.
struct Pass {
  double cpu = 0;
  long peak_kib = 0;
  std::vector<std::string> hypotheses;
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
  }
  return p;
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
                  [--rastik PATH] [--ort NODE_MODULES] [--sides a,b,...]

rastik's word error rate beside its peers (the same model on ONNX Runtime, rastik's PocketSphinx
recognizer, plain `pocketsphinx_continuous`), with their CPU time and peak memory, on recordings
of real people and on synthetic speech; each child pinned to one core, five rounds.

Options:
  --real DIR          the recordings with their words (default: shared/real-speech beside the
                      source tree)
  --rounds N          the rounds (default 5)
  --cores A[,B]       one core (the sides take turns) or two (they run at once, swapping cores);
                      default the core this process was given
  --long-minutes M    the long set's length (default 10)
  --sets LIST         only these sets: real, real6 (six copies of each), real+noise, real8k
                      (8 kHz), alsa, script, varied, demo, long
  --rastik PATH       another build of rastik
  --ort DIR           the node_modules folder holding onnxruntime-node (default $ORT_NODE_MODULES);
                      without it the ONNX Runtime side is left out
  --sides LIST        only these sides: rastik, ORT, "rastik PS", plain

Environment:
  QUORVANE_RASTIK_MODEL_DIR=DIR   the plain decoder's model (default
                                  /usr/share/pocketsphinx/model/en-us)
  ORT_NODE_MODULES=DIR            as --ort

Run it: build/bench/rastik_wer --cores 2,3
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage);
  int rounds = 5;
  std::vector<int> cores;
  double long_minutes = 10;
  fs::path real = fs::path(QUORVANE_SOURCE_DIR).parent_path() / "shared" / "real-speech";
  std::string rastik = RASTIK_BINARY;
  const char* ortEnv = std::getenv("ORT_NODE_MODULES");
  std::string ort = ortEnv ? ortEnv : "";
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
    else if (a == "--ort") ort = v;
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
  bool made = add("real", [&] { return realSet; }) && add("real6", [&] { return perturbed_set(*realSet, dir / "copies"); }) &&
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
  auto rastikSide = [&](std::string name, std::vector<std::pair<std::string, std::string>> env) {
    return Side{std::move(name),
                [&](const fs::path& wav, const fs::path& work) {
                  return std::vector<std::string>{rastik, "--audio", wav.string(), "--output-json", (work / "result.json").string()};
                },
                [](const fs::path& work) {
                  auto result = json::parse(read_text(work / "result.json"));
                  return result && result->find("text") ? result->find("text")->as_string() : std::string();
                },
                std::move(env)};
  };
  std::vector<Side> sides;
  sides.push_back(rastikSide("rastik", {{"QUORVANE_RASTIK_RECOGNIZER", "neural"}}));
  if (!ort.empty() && fs::is_directory(fs::path(ort) / "onnxruntime-node")) {
    sides.push_back(Side{"ORT",
                         [&](const fs::path& wav, const fs::path& work) {
                           return std::vector<std::string>{"node", (fs::path(QUORVANE_SOURCE_DIR) / "bench" / "moonshine_ort.mjs").string(),
                                                           RASTIK_NEURAL_MODEL, (work / "ort.txt").string(), wav.string()};
                         },
                         [](const fs::path& work) { return read_text(work / "ort.txt"); },
                         {{"ORT_NODE_MODULES", ort}}});
  } else {
    std::fprintf(stderr, "no onnxruntime-node in %s (npm install --ignore-scripts onnxruntime-node, then --ort DIR/node_modules): "
                 "the ONNX Runtime side is left out\n", ort.empty() ? "(none given)" : ort.c_str());
  }
  sides.push_back(rastikSide("rastik PS", {{"QUORVANE_RASTIK_RECOGNIZER", "pocketsphinx"}}));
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
        if (r == 0) hyps[side][k] = pass[side].hypotheses;
        else if (hyps[side][k] != pass[side].hypotheses)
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
  std::printf("\n\nword error rate, CPU seconds, peak MiB per side\n%-22s %6s %7s", "set", "words", "audio s");
  for (const Side& side : sides) std::printf(" | %-9s %6s %8s %5s", side.name.c_str(), "WER", "CPU s", "MiB");
  std::printf("\n");
  for (std::size_t k = 0; k < sets.size(); ++k) {
    const Set& set = sets[k];
    auto tally = [&](std::size_t side, int half) {
      Tally t;
      for (std::size_t i = 0; i < set.clips.size(); ++i) {
        if (half == 1 && !set.clips[i].tuning) continue;
        if (half == 2 && set.clips[i].tuning) continue;
        auto [e, words] = edits(set.clips[i].reference, hyps[side][k][i]);
        t.edits += e;
        t.words += words;
      }
      return t;
    };
    for (int half = 0; half < (set.halves ? 3 : 1); ++half) {
      const std::string label = half == 0 ? set.name : fmt::format("  {} half", half == 1 ? "tuning" : "confirming");
      std::printf("%-22s %6zu %7s", label.c_str(), tally(0, half).words, half == 0 ? fmt::format("{:.1f}", set.seconds).c_str() : "");
      for (std::size_t side = 0; side < n; ++side) {
        if (half == 0)
          std::printf(" | %-9s %5.1f%% %8.2f %5.0f", "", tally(side, half).rate() * 100, bench::median(cpu[side][k]),
                      bench::median(peak[side][k]) / 1024);
        else
          std::printf(" | %-9s %5.1f%% %8s %5s", "", tally(side, half).rate() * 100, "", "");
      }
      std::printf("\n");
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
