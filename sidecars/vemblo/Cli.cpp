/*
 * Turns the command line into one of three runs. parseArgs fills a ParsedArgs without printing
 * anything; runMain prints its warnings and picks the mode: a feature dump first, then batch, then
 * a single window. All three decode the file with VembloLib::loadAudio, and the two embedding
 * modes load their model through loadSpeakerEmbedder and format rows with the VembloLib builders.
 * Batch failures are a JSON object on stdout, while single-window failures are text on stderr;
 * either way the status is 1.
 */
#include "Cli.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "S1FbankExtractor.h"
#include "SpeakerEmbedder.h"
#include "VembloLib.h"
#include "fs/fs.h"
#include "json/reader.h"

namespace vemblo {
namespace {

// The whole value must be a decimal number in the C locale; nothing before or after it.
std::optional<double> parseDouble(const std::string& s) {
  double v = 0.0;
  // from_chars reports how far it read, so "5s" is refused because the pointer stops before the
  // end, and "1e999" because it is out of range. It does accept "inf" and "nan", which is why
  // `scaled` tests for finite values.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

void err(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The error takes the place of the embeddings on stdout, so a reader of the output parses one JSON
// object in both cases. It returns the exit status so that callers can return it directly.
int batchError(const std::string& message) {
  out("{\"error\":\"" + VembloLib::jsonEscapeString(message) + "\"}");
  return 1;
}

int fatal(const std::string& error) {
  err("vemblo: fatal error: " + error);
  return 1;
}

// Seconds to a sample position: the integer part of seconds x `scale`, when that is a
// non-negative number that fits; the window rule needs 0 <= start <= end.
std::optional<long long> scaled(double seconds, double scale) {
  const double v = seconds * scale;
  // The upper bound lies below 2^63, about 9.22e18, so the cast that follows is defined. With
  // scale 1000, 0.0015 s gives 1.5 and thus 1.
  if (!std::isfinite(v) || v < 0 || v >= 9.0e18) return std::nullopt;
  return static_cast<long long>(v);
}

// An integral JSON number (1500.0 counts as 1500); anything else is no integer.
std::optional<long long> integral(const json::Value* v) {
  // Takes the result of `find` as it is: an absent key arrives as null and counts as no integer.
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case json::Kind::UInt:
      if (v->as_uint() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(v->as_uint());
    case json::Kind::Int: return v->as_int();
    case json::Kind::Float: {
      const double d = v->as_float();
      // 1500.5 differs from its truncation and is refused, not rounded. The bound keeps the cast
      // within long long.
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.0e18) return std::nullopt;
      return static_cast<long long>(d);
    }
    default: return std::nullopt;
  }
}

std::string readStdin() {
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;  // end of input, or a failed read: what came so far is the request
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

int dumpMode(const CliArgs& a) {
  if (!a.audioPath) {
    err("vemblo: --dump-fbank-json requires --audio");
    return 1;
  }
  auto audio = VembloLib::loadAudio(*a.audioPath);
  if (!audio) return batchError("audio load failed: " + audio.error().text());
  // The window goes through whole milliseconds here, whereas singleMode scales straight to
  // samples: a start of 1.00007 s becomes 1000 ms and sample 16000 here, but sample 16001 there.
  const auto startMs = scaled(a.startSec, 1000.0), durMs = scaled(a.durationSec, 1000.0);
  if (!startMs || !durMs) return fatal("invalid window: start and duration must be finite and not negative");
  auto window = VembloLib::extractWindow(audio->samples, *startMs, *startMs + *durMs);
  AudioPipeline::FbankResult f = a.frontend == FbankFrontend::kaldi ? AudioPipeline::KaldiFbankExtractor().compute(window)
                                                                    : AudioPipeline::EcapaFbankExtractor().compute(window);
  std::string text = fmt::format("{{\"frontend\":\"{}\",\"numFrames\":{},\"numMelBins\":80,\"features\":[",
                                 a.frontend == FbankFrontend::kaldi ? "kaldi" : "ecapa", f.numFrames);
  // Room for about 12 characters per value, to avoid repeated growth; it is an estimate and not a
  // limit.
  text.reserve(text.size() + f.features.size() * 12);
  for (std::size_t i = 0; i < f.features.size(); ++i) {
    // JSON has no notation for NaN or infinity. The check runs before the file is written, so a
    // refusal leaves no new output.
    if (!std::isfinite(f.features[i])) return fatal(fmt::format("feature value {} is not a finite number", i));
    if (i) text.push_back(',');
    VembloLib::appendNumber(text, f.features[i]);
  }
  text += "]}";
  if (auto w = fs::atomic_write(*a.dumpFbankJsonPath, text); !w) return fatal(w.error());
  return 0;
}

int batchMode(const CliArgs& a) {
  // The model is loaded before stdin is read, so a bad model is reported whatever the request
  // holds.
  auto loaded = AudioPipeline::loadSpeakerEmbedder(*a.modelPath, AudioPipeline::ComputeUnits::cpuAndNeuralEngine);
  if (!loaded) return batchError("model load failed: " + loaded.error().text());
  auto request = json::parse(readStdin());
  if (!request || !request->is_object()) return batchError("stdin is not valid JSON object");
  const json::Value* path = request->find("audio_path");
  if (!path || !path->is_string()) return batchError("missing 'audio_path' in stdin JSON");
  const json::Value* windows = request->find("windows");
  // One element that is not an object refuses the whole request. An empty array passes and yields
  // an empty list of embeddings.
  if (!windows || !windows->is_array() ||
      !std::all_of(windows->as_array().begin(), windows->as_array().end(), [](const json::Value& w) { return w.is_object(); }))
    return batchError("missing or invalid 'windows' array in stdin JSON");
  std::vector<VembloLib::Window> spans;
  spans.reserve(windows->as_array().size());
  // All windows are checked before the audio is decoded, so a malformed request fails without that
  // work.
  for (std::size_t i = 0; i < windows->as_array().size(); ++i) {
    const auto& w = windows->as_array()[i];
    auto start = integral(w.find("start_ms")), end = integral(w.find("end_ms"));
    // A negative start or an end before the start has no window to cut: refused like a missing
    // value rather than sliced out of range.
    if (!start || !end || *start < 0 || *end < *start)
      return batchError(fmt::format("window[{}] missing 'start_ms' or 'end_ms'", i));
    spans.emplace_back(*start, *end);
  }
  auto audio = VembloLib::loadAudio(path->as_string());
  if (!audio) return batchError("audio load failed: " + audio.error().text());

  auto& embedder = loaded->asCliEmbedder();
  // The reply is assembled group by group, so only one group's windows and rows are held at once.
  std::string text = "{\"embeddings\":[";
  constexpr std::size_t kChunk = 64;
  // 130 windows are handled as 64, 64 and 2; runBatchMode splits each of these again by the
  // embedder's batch size. Nothing is printed until the loop ends, so a failure in a late group
  // leaves only the error object on stdout.
  for (std::size_t first = 0; first < spans.size(); first += kChunk) {
    const auto chunk = std::span(spans).subspan(first, std::min(kChunk, spans.size() - first));
    auto rows = VembloLib::runBatchMode(embedder, audio->samples, chunk);
    if (!rows) return batchError("inference failed: " + rows.error().text());
    auto part = VembloLib::buildBatchOutputJson(*rows);
    if (!part) return batchError("inference failed: " + part.error());
    // Strip {"embeddings":[ and ]} from the group's text and join the groups with commas.
    std::string_view inner(*part);
    // Relies on the exact text of buildBatchOutputJson: this prefix and the two closing
    // characters. {"embeddings":[[1,2]]} becomes [1,2]; a change of that format has to be made
    // here as well.
    inner.remove_prefix(std::string_view("{\"embeddings\":[").size());
    inner.remove_suffix(2);
    // No comma before the first group, nor for a group without rows, which would leave an empty
    // element.
    if (first && !inner.empty()) text.push_back(',');
    text += inner;
  }
  text += "]}";
  out(text);
  return 0;
}

int singleMode(const CliArgs& a) {
  auto audio = VembloLib::loadAudio(*a.audioPath);
  if (!audio) return fatal(audio.error().text());
  const auto start = scaled(a.startSec, VembloLib::kSampleRate), length = scaled(a.durationSec, VembloLib::kSampleRate);
  if (!start || !length) return fatal("invalid window: start and duration must be finite and not negative");
  std::vector<float> window;
  const auto count = static_cast<long long>(audio->samples.size());
  // A start at or past the end of the file is no error: the window stays empty and is filled with
  // zeros below.
  if (*start < count) {
    // Bounded by the requested end, the file's end and the window size. In a 20 s file, 10 s from
    // 15 s asks for sample 400000 and is held to 320000.
    const long long end = std::min({*start + *length, count, *start + VembloLib::kWindowSamples});
    window.assign(audio->samples.begin() + *start, audio->samples.begin() + end);
  }
  // The model gets a fixed length, so a short cut is followed by silence.
  window.resize(VembloLib::kWindowSamples, 0.0f);

  auto loaded = AudioPipeline::loadSpeakerEmbedder(*a.modelPath, AudioPipeline::ComputeUnits::cpuAndNeuralEngine);
  if (!loaded) return fatal(loaded.error().text());
  auto& embedder = loaded->asCliEmbedder();
  auto rows = embedder.embedBatch(std::span(&window, 1));
  if (!rows) return fatal(rows.error().text());
  // Has to come before the calls to front() below, which need at least one row.
  if (rows->empty()) {
    err("vemblo: embedBatch returned no rows for a single-window request");
    return 1;
  }
  if (static_cast<int>(rows->front().size()) != embedder.embeddingDim()) {
    err(fmt::format("vemblo: unexpected embedding dim {} (expected {})", rows->front().size(), embedder.embeddingDim()));
    return 1;
  }
  auto text = VembloLib::buildOutputJson(rows->front());
  if (!text) return fatal(text.error());
  // With an output file given, stdout stays empty.
  if (a.outputJsonPath) {
    if (auto w = fs::atomic_write(*a.outputJsonPath, *text); !w) return fatal(w.error());
  } else {
    out(*text);
  }
  return 0;
}

}  // namespace

const char* const kUsage =
    "usage: vemblo --model <model> --audio <audio> [--start-sec S] [--duration-sec D] [--output-json <file>]\n"
    "       vemblo --model <model> --batch < request.json\n"
    "       vemblo --audio <audio> --dump-fbank-json <file> [--frontend kaldi|ecapa] [--start-sec S] [--duration-sec D]\n"
    "\n"
    "Speaker embeddings of one window of an audio file (default 0 s, 10 s long), as JSON on stdout or\n"
    "in <file>. --batch reads {\"audio_path\": ..., \"windows\": [{\"start_ms\": ..., \"end_ms\": ...}]} on\n"
    "stdin and prints one embedding per window. --dump-fbank-json writes the filterbank features of\n"
    "the window. Every failure exits with status 1.\n";

ParsedArgs parseArgs(const std::vector<std::string>& argv) {
  ParsedArgs p;
  auto& a = p.args;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& flag = argv[i];
    if (flag == "--batch") {
      a.batchMode = true;
      continue;
    }
    // Parsing stops here, and runMain looks at `help` before it prints warnings, so unknown flags
    // beside it are not reported.
    if (flag == "--help" || flag == "-h") {
      a.help = true;
      return p;
    }
    const bool valueFlag = flag == "--model" || flag == "--audio" || flag == "--start-sec" ||
                           flag == "--duration-sec" || flag == "--output-json" || flag == "--frontend" ||
                           flag == "--dump-fbank-json";
    if (!valueFlag) {
      p.warnings.push_back("vemblo: unknown flag " + flag);
      continue;
    }
    // The flag's default stays in place and no warning is recorded.
    if (i + 1 >= argv.size()) break;  // a value flag with nothing after it ends parsing
    // The next argument is taken whatever it looks like: "--audio --batch" sets the path to
    // "--batch" and leaves batch mode off.
    const std::string& value = argv[++i];
    // A repeated flag overwrites the earlier value, and a number that does not parse falls back to
    // the default of 0 or 10 seconds. The last branches test the value and not the flag, because
    // only --frontend can be left by then; a new value flag needs its branch before them.
    if (flag == "--model") a.modelPath = value;
    else if (flag == "--audio") a.audioPath = value;
    else if (flag == "--start-sec") a.startSec = parseDouble(value).value_or(0.0);
    else if (flag == "--duration-sec") a.durationSec = parseDouble(value).value_or(10.0);
    else if (flag == "--output-json") a.outputJsonPath = value;
    else if (flag == "--dump-fbank-json") a.dumpFbankJsonPath = value;
    else if (value == "kaldi") a.frontend = FbankFrontend::kaldi;
    else if (value == "ecapa") a.frontend = FbankFrontend::ecapa;
    else {
      p.fatal = "vemblo: unknown --frontend '" + value + "' (expected kaldi|ecapa)";
      return p;
    }
  }
  return p;
}

int runMain(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(argv);
  if (parsed.args.help) {
    std::fputs(kUsage, stdout);
    // The flush shows whether the usage was really written; if not, the status is 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  for (const auto& w : parsed.warnings) err(w);
  if (parsed.fatal) {
    err(*parsed.fatal);
    return 1;
  }
  const auto& a = parsed.args;
  // Comes before the model check because the dump computes features only and needs no model.
  if (a.dumpFbankJsonPath) return dumpMode(a);
  if (!a.modelPath) {
    err("vemblo: --model is required");
    return 1;
  }
  // Batch mode takes its path from the request, so an --audio given alongside is ignored.
  if (a.batchMode) return batchMode(a);
  if (!a.audioPath) {
    err("vemblo: --audio is required (or use --batch for stdin-JSON mode)");
    return 1;
  }
  return singleMode(a);
}

}  // namespace vemblo
