// rastik's word error rate beside plain `pocketsphinx_continuous` (default settings, the same
// model), with their CPU time and peak memory, on real and on synthetic speech. Each side runs
// every file as a user would (rastik one-shot, the plain decoder on its -infile), each child pinned
// to one core, five rounds; the error rate is words edited over reference words, summed over a
// set's files (case and punctuation removed); CPU time and memory are medians over the rounds.
// With two cores the sides run at the same time, one per core, swapping cores every round, so both
// meet the same load; with one core they take turns (rastik first in even rounds).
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
//              [--rastik PATH]
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// Word-level edits between reference and hypothesis, and the reference's word count.
std::pair<std::size_t, std::size_t> edits(const std::string& reference, const std::string& hypothesis) {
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
    auto s = bench::run_child_pinned(core, side.command(c.wav, work), work / "stdout.txt");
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
                  [--rastik PATH]

rastik's word error rate beside plain `pocketsphinx_continuous` (default settings, the same
model), with their CPU time and peak memory, on recordings of real people and on synthetic
speech; each child pinned to one core, five rounds.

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

Environment:
  QUORVANE_RASTIK_MODEL_DIR=DIR   the plain decoder's model (default
                                  /usr/share/pocketsphinx/model/en-us)

Run it: build/bench/rastik_wer --cores 2,3
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage);
  int rounds = 5;
  std::vector<int> cores;
  double long_minutes = 10;
  fs::path real = fs::path(QUORVANE_SOURCE_DIR).parent_path() / "shared" / "real-speech";
  std::string rastik = RASTIK_BINARY;
  std::vector<std::string> only;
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
    else if (a == "--sets") only = split_list(v);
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
  char pattern[] = "/tmp/rastik-wer-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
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
  const Side ours{"rastik",
                  [&](const fs::path& wav, const fs::path& work) {
                    return std::vector<std::string>{rastik, "--audio", wav.string(), "--output-json", (work / "result.json").string()};
                  },
                  [](const fs::path& work) {
                    auto result = json::parse(read_text(work / "result.json"));
                    return result && result->find("text") ? result->find("text")->as_string() : std::string();
                  }};
  // The plain decoder prints one hypothesis line per utterance it finds.
  const Side plain{"plain",
                   [&](const fs::path& wav, const fs::path&) {
                     return std::vector<std::string>{"pocketsphinx_continuous", "-infile", wav.string(), "-hmm", (model / "en-us").string(),
                                                     "-lm", (model / "en-us.lm.bin").string(), "-dict",
                                                     (model / "cmudict-en-us.dict").string()};
                   },
                   [](const fs::path& work) { return read_text(work / "stdout.txt"); }};
  const Side* sides[2] = {&ours, &plain};

  // Start-up alone: 0.1 s of digital silence.
  const Set startup{.name = "start-up", .clips = {{dir / "tenth.wav", ""}}};
  if (!sox({"-n", "-r", "16000", "-c", "1", "-b", "16", (dir / "tenth.wav").string(), "trim", "0", "0.1"})) return 1;

  // cpu[side][set] over rounds, peak[side][set], tallies from the first round (decoding is
  // deterministic; a later round that differs is reported).
  std::vector<std::vector<std::vector<double>>> cpu(2, std::vector<std::vector<double>>(sets.size() + 1));
  std::vector<std::vector<std::vector<double>>> peak(2, std::vector<std::vector<double>>(sets.size() + 1));
  std::vector<std::vector<std::vector<std::string>>> hyps(2, std::vector<std::vector<std::string>>(sets.size()));
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k <= sets.size(); ++k) {
      const Set& set = k < sets.size() ? sets[k] : startup;
      Pass pass[2];
      if (cores.size() == 2) {
        // Both at once, swapping cores every round.
        std::thread t([&] { pass[0] = run_set(ours, set, cores[r % 2], dir / "work0"); });
        pass[1] = run_set(plain, set, cores[(r + 1) % 2], dir / "work1");
        t.join();
      } else {
        for (int j = 0; j < 2; ++j) {
          const int side = (r % 2 == 0) ? j : 1 - j;
          pass[side] = run_set(*sides[side], set, cores[0], dir / fmt::format("work{}", side));
        }
      }
      for (int side = 0; side < 2; ++side) {
        if (!pass[side].ok) return 1;
        cpu[side][k].push_back(pass[side].cpu);
        peak[side][k].push_back(static_cast<double>(pass[side].peak_kib));
        if (k == sets.size()) continue;
        if (r == 0) hyps[side][k] = pass[side].hypotheses;
        else if (hyps[side][k] != pass[side].hypotheses)
          std::fprintf(stderr, "round %d: %s's transcripts of %s differ from round 1's\n", r + 1, sides[side]->name.c_str(),
                       set.name.c_str());
      }
    }
    std::fprintf(stderr, "round %d of %d done\n", r + 1, rounds);
  }

  std::printf("rastik %s against pocketsphinx_continuous (default settings, model %s); %d rounds, cores %s (medians)\n",
              rastik.c_str(), model.c_str(), rounds,
              cores.size() == 2 ? fmt::format("{} and {} at once, swapped every round", cores[0], cores[1]).c_str()
                                : fmt::format("{}, taking turns", cores[0]).c_str());
  const double startOurs = bench::median(cpu[0][sets.size()]), startPlain = bench::median(cpu[1][sets.size()]);
  std::printf("start-up on 0.1 s of silence: rastik %.2f s CPU, plain %.2f s\n\n", startOurs, startPlain);
  std::printf("%-22s %6s %7s %8s %8s %7s %8s %8s %6s %7s %9s\n", "set", "words", "audio s", "rastik", "plain", "diff",
              "CPU r s", "CPU p s", "ratio", "decode", "peak MiB");
  for (std::size_t k = 0; k < sets.size(); ++k) {
    const Set& set = sets[k];
    auto tally = [&](int side, int half) {
      Tally t;
      for (std::size_t i = 0; i < set.clips.size(); ++i) {
        if (half == 1 && !set.clips[i].tuning) continue;
        if (half == 2 && set.clips[i].tuning) continue;
        auto [e, n] = edits(set.clips[i].reference, hyps[side][k][i]);
        t.edits += e;
        t.words += n;
      }
      return t;
    };
    const double co = bench::median(cpu[0][k]), cp = bench::median(cpu[1][k]);
    const double n = static_cast<double>(set.clips.size());
    const double decodeRatio = (co - n * startOurs) / std::max(1e-9, cp - n * startPlain);
    for (int half = 0; half < (set.halves ? 3 : 1); ++half) {
      const Tally o = tally(0, half), p = tally(1, half);
      const std::string label = half == 0 ? set.name : fmt::format("  {} half", half == 1 ? "tuning" : "confirming");
      if (half == 0)
        std::printf("%-22s %6zu %7.1f %7.1f%% %7.1f%% %+7.1f %8.2f %8.2f %6.2f %7.2f %4.0f/%-4.0f\n", label.c_str(), o.words, set.seconds,
                    o.rate() * 100, p.rate() * 100, (o.rate() - p.rate()) * 100, co, cp, co / cp, decodeRatio,
                    bench::median(peak[0][k]) / 1024, bench::median(peak[1][k]) / 1024);
      else
        std::printf("%-22s %6zu %7s %7.1f%% %7.1f%% %+7.1f\n", label.c_str(), o.words, "", o.rate() * 100, p.rate() * 100,
                    (o.rate() - p.rate()) * 100);
    }
  }
  std::printf("\nratio: rastik's CPU over plain's; decode: the same with each side's start-up taken off every file\n");
  fs::remove_all(dir);
  return 0;
}
