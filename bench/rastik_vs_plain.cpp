// rastik one-shot against Debian's plain decoder (`pocketsphinx_continuous`, default settings, the
// same model) on ten minutes of three-voice flite speech with pauses between turns, as meetings
// have them. Both run as child processes pinned to one core, five interleaved rounds; the figures
// are medians: wall time as RTF (seconds per second of audio), peak resident memory, and word
// error rate against the script.
//
//   rastik_vs_plain [--minutes N] [--rounds N] [--core N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/reader.h"
#include "proc/proc.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kScript = {
    {"slt", "Good morning everyone. Thank you for joining the weekly planning meeting."},
    {"rms", "First we will look at the budget for the next quarter and then review the open tasks."},
    {"awb", "The sales team reported that the new product is doing well in most regions."},
    {"slt", "We still need to hire two more engineers before the end of the month."},
    {"rms", "Please send me the report before Friday so that I can read it over the weekend."},
    {"awb", "The customer asked for a demo of the new features next Tuesday afternoon."},
    {"slt", "Let us schedule a short call with the design team to discuss the layout."},
    {"rms", "I think the main risk is that the testing phase will take longer than planned."},
    {"awb", "We should write down every decision and share the notes with the whole group."},
    {"slt", "The office will be closed on Monday because of the public holiday."},
};

// Pauses between turns vary as they do in a meeting: mostly short, sometimes a long silence.
constexpr double kPauses[] = {0.6, 1.2, 0.4, 2.5, 0.8, 4.0, 0.5, 1.5, 0.7, 6.0};

bool run(const std::string& program, const std::vector<std::string>& args) {
  auto r = proc::run(program, args, {.timeout = std::chrono::milliseconds(300s)});
  if (!r || !r->ok()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r ? r->err.c_str() : r.error().c_str());
    return false;
  }
  return true;
}

double wav_seconds(const fs::path& p) { return static_cast<double>(fs::file_size(p) - 44) / 32000.0; }

// Turns with their pauses, repeated until `seconds` are filled; the reference is what is heard.
std::optional<fs::path> make_speech(const fs::path& dir, double seconds, std::string& reference, double& length) {
  std::vector<fs::path> turns;
  for (std::size_t i = 0; i < kScript.size(); ++i) {
    const fs::path raw = dir / fmt::format("s{}.raw.wav", i), wav = dir / fmt::format("s{}.wav", i);
    if (!run("flite", {"-voice", kScript[i].first, "-t", kScript[i].second, "-o", raw.string()})) return std::nullopt;
    if (!run("sox", {raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string(), "pad", "0",
                     fmt::format("{}", kPauses[i])}))
      return std::nullopt;
    turns.push_back(wav);
  }
  std::vector<std::string> join;
  length = 0;
  for (std::size_t i = 0; length + wav_seconds(turns[i % turns.size()]) <= seconds; ++i) {
    join.push_back(turns[i % turns.size()].string());
    length += wav_seconds(turns[i % turns.size()]);
    reference += kScript[i % kScript.size()].second + " ";
  }
  const fs::path out = dir / "meeting.wav";
  join.push_back(out.string());
  if (!run("sox", join)) return std::nullopt;
  return out;
}

struct Sample {
  double seconds = 0;
  long peak_kib = 0;
  std::string text;
};

// Runs the program pinned to `core`, its standard output into `out`; wall time and peak RSS
// come from the child itself (wait4), so nothing of this process is counted.
std::optional<Sample> measure(int core, const std::vector<std::string>& argv, const fs::path& out,
                              const std::vector<std::pair<std::string, std::string>>& env = {}) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    std::FILE* o = std::fopen(out.c_str(), "w");
    if (o) ::dup2(::fileno(o), 1);
    std::FILE* n = std::fopen("/dev/null", "w");
    if (n) ::dup2(::fileno(n), 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s ended with status %d\n", argv[0].c_str(), status);
    return std::nullopt;
  }
  Sample s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.peak_kib = usage.ru_maxrss;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10;
  int rounds = 5, core = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--minutes") minutes = std::atof(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--core") core = std::atoi(argv[i + 1]);
  }
  char pattern[] = "/tmp/rastik-vs-plain-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  std::string reference;
  double length = 0;
  auto audio = make_speech(dir, minutes * 60, reference, length);
  if (!audio) return 1;
  const char* configured = std::getenv("RASTIK_MODEL_DIR");
  const fs::path model = configured && *configured ? fs::path(configured) : fs::path("/usr/share/pocketsphinx/model/en-us");

  std::vector<double> ours_t, plain_t, ours_m, plain_m;
  double ours_wer = 0, plain_wer = 0;
  for (int r = 0; r < rounds; ++r) {
    const fs::path json = dir / "result.json";
    auto ours = measure(core, {RASTIK_BINARY, "--audio", audio->string(), "--output-json", json.string()},
                        dir / "ours.out");
    // The plain decoder prints one hypothesis line per utterance it finds.
    auto plain = measure(core,
                         {"pocketsphinx_continuous", "-infile", audio->string(), "-hmm", (model / "en-us").string(),
                          "-lm", (model / "en-us.lm.bin").string(), "-dict", (model / "cmudict-en-us.dict").string()},
                         dir / "plain.out");
    if (!ours || !plain) return 1;
    ours_t.push_back(ours->seconds);
    plain_t.push_back(plain->seconds);
    ours_m.push_back(static_cast<double>(ours->peak_kib));
    plain_m.push_back(static_cast<double>(plain->peak_kib));
    auto result = json::parse(read_text(json));
    if (result && result->find("text"))
      ours_wer = rastik::testing::wordErrorRate(reference, result->find("text")->as_string());
    plain_wer = rastik::testing::wordErrorRate(reference, read_text(dir / "plain.out"));
    std::fprintf(stderr, "round %d: rastik %.1f s, plain %.1f s\n", r + 1, ours->seconds, plain->seconds);
  }
  const double ot = median(ours_t), pt = median(plain_t), om = median(ours_m), pm = median(plain_m);
  std::printf("audio: %.1f s of three voices with pauses; %d rounds on core %d (medians)\n", length, rounds, core);
  std::printf("%-26s %8s %10s %7s\n", "", "RTF", "peak MiB", "WER");
  std::printf("%-26s %8.3f %10.1f %6.1f%%\n", "rastik one-shot", ot / length, om / 1024, ours_wer * 100);
  std::printf("%-26s %8.3f %10.1f %6.1f%%\n", "pocketsphinx_continuous", pt / length, pm / 1024, plain_wer * 100);
  std::printf("ratio rastik/plain: time %.2fx, memory %.2fx, WER %+.1f points\n", ot / pt, om / pm,
              (ours_wer - plain_wer) * 100);
  fs::remove_all(dir);
  return 0;
}
