/*
 * Supplies the tests with inputs and with results to compare against: generated models,
 * synthesised or recorded speech, and plain step-by-step versions of the feature, embedding and
 * clustering arithmetic. Files made here go to one scratch folder per process, created on first
 * use and removed at normal exit. The feature references borrow the window, filterbank and basis
 * tables from the extractor they are compared with, so they check the arithmetic around those
 * tables and not the tables themselves. Some helpers abort when set-up fails; those that return
 * std::expected leave the error to the caller.
 */
#include "vemblo_test_support.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>

#include "fs/fs.h"
#include "proc/proc.h"
#include "test_support.h"  // rastik's: TempDir and flite speech

namespace vemblo::testing {
namespace {

// The system's interpreter is preferred; otherwise the bare name is left for the search path to
// resolve.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vemblo-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so pattern holds the real path
    // afterwards.
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir = pattern;
  }
  // The error_code form keeps a failed removal from throwing out of a destructor. After std::abort
  // this does not run, and the folder stays behind.
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Being local to the function, the folder is made on the first call, even when that call comes
// from another static's initialiser.
Scratch& scratch() {
  static Scratch s;
  return s;
}

}  // namespace

const std::filesystem::path& scratchDir() { return scratch().dir; }

std::filesystem::path testModel(const std::string& kind) {
  // Every kind in one run of the generator: importing onnx costs more than writing the models.
  static const bool made = [] {
    auto r = proc::run(python(), {VEMBLO_TEST_MODEL_SCRIPT, "--all", scratchDir().string()},
                       {.timeout = std::chrono::seconds(300)});
    if (!r || !r->ok()) {
      std::fprintf(stderr, "cannot make the test models: %s\n", r ? r->err.c_str() : r.error().text.c_str());
      std::abort();
    }
    return true;
  }();
  (void)made;
  auto path = scratchDir() / (kind + ".onnx");
  // The generator ran without error, so a missing file means that the caller asked for a kind it
  // does not make.
  if (!std::filesystem::exists(path)) {
    std::fprintf(stderr, "no test model of kind %s\n", kind.c_str());
    std::abort();
  }
  return path;
}

namespace {

// The bytes go out in the machine's own order, which matches WAV's little-endian fields only on a
// little-endian machine.
void put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put16(std::string& s, std::uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }

// 16 kHz mono 16-bit PCM of samples already on the 16-bit grid.
std::string wav16(const std::vector<float>& samples) {
  std::string s = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data header make 36. One second of audio gives 32036 here and a file of 32044 bytes.
  put32(s, static_cast<std::uint32_t>(36 + 2 * samples.size()));
  s += "WAVEfmt ";
  // In order: chunk length 16, PCM, one channel, 16000 frames a second, 32000 bytes a second, 2
  // bytes a frame, 16 bits a sample.
  put32(s, 16), put16(s, 1), put16(s, 1), put32(s, 16000), put32(s, 32000), put16(s, 2), put16(s, 16);
  s += "data";
  put32(s, static_cast<std::uint32_t>(2 * samples.size()));
  // The upper limit is one step below 1.0, because 1.0 x 32768 does not fit in 16 signed bits;
  // -1.0 does, as -32768.
  for (float v : samples) put16(s, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 32767.0f / 32768.0f) * 32768.0f))));
  return s;
}

}  // namespace

// Walks the chunks until "data" and returns its samples. The fmt chunk is passed over unread, so
// the caller must know that the file is 16-bit mono PCM.
std::expected<std::vector<float>, std::string> readWav16(const std::filesystem::path& wav) {
  auto bytes = fs::read_file(wav);
  if (!bytes) return std::unexpected(bytes.error());
  // The first chunk follows "RIFF", the size and "WAVE", 4 bytes each.
  std::size_t pos = 12;
  while (pos + 8 <= bytes->size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes->data() + pos + 4, 4);
    if (bytes->compare(pos, 4, "data") == 0) {
      // The stated size is cut to the bytes that are there, and an odd last byte is dropped: with
      // 501 bytes left, a claim of 1000 gives 250 samples.
      const std::size_t count = std::min<std::size_t>(size, bytes->size() - pos - 8) / 2;
      std::vector<float> samples(count);
      for (std::size_t i = 0; i < count; ++i) {
        std::int16_t v = 0;
        std::memcpy(&v, bytes->data() + pos + 8 + 2 * i, 2);
        samples[i] = static_cast<float>(v) / 32768.0f;
      }
      return samples;
    }
    // Chunks are padded to an even length that the size does not count: a 5-byte chunk moves the
    // position by 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  return std::unexpected("no data chunk in " + wav.string());
}

std::expected<std::vector<float>, std::string> speechSamples(const std::string& voice, const std::string& text) {
  // Gives each call its own file name, so one call never overwrites the speech of another.
  static std::atomic<int> counter{0};
  const auto name = "speech" + std::to_string(counter++);
  auto wav = rastik::testing::speak(scratchDir(), name, voice, text);
  if (!wav) return std::unexpected(wav.error());
  return readWav16(*wav);  // sox wrote 16-bit mono PCM at 16 kHz
}

std::optional<std::filesystem::path> voiceEncoderFile() {
  const std::filesystem::path p = VEMBLO_VOICE_ENCODER;
  std::error_code ec;
  if (p.empty() || !std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

// Writes each utterance to a WAV file, has the Python script embed them all in one run, and parses
// one row per printed line. The utterances must already lie on the 16-bit grid; otherwise rounding
// gives the script other samples than the caller holds.
std::expected<std::vector<std::vector<float>>, std::string> voiceEncoderReference(
    const std::filesystem::path& weights, const std::vector<std::vector<float>>& utterances) {
  static std::atomic<int> counter{0};
  std::vector<std::string> args{VEMBLO_VOICE_ENCODER_SCRIPT, "embed", weights.string()};
  for (const auto& u : utterances) {
    const auto path = scratchDir() / ("reference" + std::to_string(counter++) + ".wav");
    if (auto w = fs::atomic_write(path, wav16(u)); !w) return std::unexpected(w.error());
    args.push_back(path.string());
  }
  proc::Options o;
  o.timeout = std::chrono::seconds(300);
  o.env = {{"OPENBLAS_NUM_THREADS", "1"}};
  auto r = proc::run(python(), args, o);
  if (!r) return std::unexpected(r.error().text);
  if (!r->ok()) return std::unexpected("voice-encoder embed: " + r->err);
  std::vector<std::vector<float>> out;
  std::size_t from = 0;
  while (from < r->out.size()) {
    auto nl = r->out.find('\n', from);
    if (nl == std::string::npos) nl = r->out.size();
    std::string line = r->out.substr(from, nl - from);
    from = nl + 1;
    if (line.empty()) continue;
    std::vector<float> row;
    // Starts after the opening bracket: "[0.5, -1]" reads 0.5, skips the comma and blank, reads -1
    // and stops at the closing bracket. When strtof takes nothing, p would never move, so the loop
    // has to end there.
    for (char* p = line.data() + 1; *p && *p != ']';) {
      char* end = nullptr;
      row.push_back(std::strtof(p, &end));
      if (end == p) break;
      p = end;
      while (*p == ',' || *p == ' ') ++p;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Returns name and samples of every readable WAV file in the folder. A folder that does not exist
// gives an empty list, because the iterator reports through ec and then has nothing to visit.
std::vector<std::pair<std::string, std::vector<float>>> realSpeech() {
  const char* env = std::getenv("QUORVANE_REAL_SPEECH");
  const std::filesystem::path dir = env && *env ? env : "/work/shared/real-speech";
  std::vector<std::pair<std::string, std::vector<float>>> out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".wav") files.push_back(e.path());
  // Directory order is unspecified; sorting gives the same order on every run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files)
    if (auto s = readWav16(f)) out.emplace_back(f.stem().string(), std::move(*s));
  return out;
}

std::vector<float> speechOfLength(double seconds) {
  static const char* voices[] = {"slt", "rms", "awb"};
  static const char* lines[] = {
      "The quarterly numbers look better than we expected in the spring.",
      "We should move the launch to the second week of March.",
      "Please send the draft to everyone before the meeting on Friday.",
  };
  std::vector<float> out;
  // The voice changes on every turn and the sentence on every third, so nine different clips come
  // before the first repeat. Turn 4, for example, is "rms" with the second sentence.
  for (int i = 0; static_cast<double>(out.size()) < seconds * 16000.0; ++i) {
    auto s = speechSamples(voices[i % 3], lines[(i / 3) % 3]);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().c_str());
      std::abort();
    }
    out.insert(out.end(), s->begin(), s->end());
    // A pause of 0.4 s between clips.
    out.insert(out.end(), 6400, 0.0f);
  }
  // The last clip usually runs over, so the result is cut to the exact length: 2.5 s gives 40000
  // samples.
  out.resize(static_cast<std::size_t>(seconds * 16000.0));
  return out;
}

AudioPipeline::FbankResult kaldiReference(const AudioPipeline::KaldiFbankExtractor& fx, std::span<const float> samples) {
  AudioPipeline::FbankResult out;
  const long n = static_cast<long>(samples.size());
  if (n < 400) return out;
  // Only frames that fit whole are counted: 16000 samples give 1 + 15600 / 160 = 98, with the
  // remainder dropped.
  const int frames = static_cast<int>(1 + (n - 400) / 160);
  out.numFrames = frames;
  out.features.resize(static_cast<std::size_t>(frames) * 80);
  std::vector<double> cosT(512), sinT(512);
  for (int i = 0; i < 512; ++i) {
    cosT[i] = std::cos(2.0 * std::numbers::pi * i / 512.0);
    sinT[i] = std::sin(2.0 * std::numbers::pi * i / 512.0);
  }
  const auto& win = fx.window();
  const auto& fb = fx.melFilterbank();
  for (int t = 0; t < frames; ++t) {
    float x[512] = {};
    float sum = 0.0f;
    for (int i = 0; i < 400; ++i) {
      x[i] = samples[static_cast<std::size_t>(t) * 160 + i] * 32768.0f;
      sum += x[i];
    }
    const float mean = sum / 400.0f;
    for (int i = 0; i < 400; ++i) x[i] -= mean;
    // prev keeps the sample as it was before the filter. Reading x[i - 1] back would take the
    // filtered value, since the loop overwrites x in place.
    float prev = x[0];
    for (int i = 1; i < 400; ++i) {
      const float cur = x[i];
      x[i] = cur - 0.97f * prev;
      prev = cur;
    }
    for (int i = 0; i < 400; ++i) x[i] *= win[i];
    double power[257];
    for (int k = 0; k < 257; ++k) {
      double re = 0.0, im = 0.0;
      for (int i = 0; i < 512; ++i) {
        // The angle repeats every 512 steps, so the remainder of i * k picks the right entry from
        // one table of a single turn.
        re += x[i] * cosT[(i * k) % 512];
        im -= x[i] * sinT[(i * k) % 512];
      }
      power[k] = re * re + im * im;
    }
    for (int j = 0; j < 80; ++j) {
      double e = 0.0;
      for (int k = 0; k < 257; ++k) e += static_cast<double>(fb[j * 257 + k]) * power[k];
      // The floor is the smallest normal float, so silence gives about -87.3 instead of minus
      // infinity.
      out.features[static_cast<std::size_t>(t) * 80 + j] =
          std::log(std::max(static_cast<float>(e), std::numeric_limits<float>::min()));
    }
  }
  // Each mel bin loses its mean over the frames, so a single frame comes out as all zeros.
  for (int j = 0; j < 80; ++j) {
    float sum = 0.0f;
    for (int t = 0; t < frames; ++t) sum += out.features[static_cast<std::size_t>(t) * 80 + j];
    const float mean = sum / static_cast<float>(frames);
    for (int t = 0; t < frames; ++t) out.features[static_cast<std::size_t>(t) * 80 + j] -= mean;
  }
  return out;
}

AudioPipeline::FbankResult ecapaReference(const AudioPipeline::EcapaFbankExtractor& fx, std::span<const float> samples) {
  const std::size_t n = samples.size();
  const int frames = static_cast<int>(n / 160) + 1;
  // 200 zeros on either side centre frame t on sample t * 160. The last frame still ends inside
  // the padding, and empty input gives one frame.
  std::vector<double> padded(n + 400, 0.0);
  for (std::size_t i = 0; i < n; ++i) padded[200 + i] = samples[i];
  std::vector<double> framed(static_cast<std::size_t>(frames) * 400);
  for (int t = 0; t < frames; ++t)
    for (int i = 0; i < 400; ++i) framed[t * 400 + i] = padded[static_cast<std::size_t>(t) * 160 + i] * fx.window()[i];
  const auto& cb = fx.cosBasis();
  const auto& sb = fx.negSinBasis();
  std::vector<double> power(static_cast<std::size_t>(frames) * 201);
  for (int t = 0; t < frames; ++t)
    for (int k = 0; k < 201; ++k) {
      double re = 0.0, im = 0.0;
      for (int i = 0; i < 400; ++i) re += framed[t * 400 + i] * cb[i * 201 + k];
      // The sine table is negated already, hence the plus sign where kaldiReference subtracts.
      for (int i = 0; i < 400; ++i) im += framed[t * 400 + i] * sb[i * 201 + k];
      power[t * 201 + k] = re * re + im * im;
    }
  const auto& fb = fx.melFilterbank();
  std::vector<double> db(static_cast<std::size_t>(frames) * 80);
  double top = -std::numeric_limits<double>::infinity();
  for (int t = 0; t < frames; ++t)
    for (int j = 0; j < 80; ++j) {
      double e = 0.0;
      // This filterbank is stored by frequency bin first, k * 80 + j, the other way round from the
      // kaldi one.
      for (int k = 0; k < 201; ++k) e += power[t * 201 + k] * fb[k * 80 + j];
      db[t * 80 + j] = 10.0 * std::log10(std::max(e, 1e-10));
      top = std::max(top, db[t * 80 + j]);
    }
  // The floor lies 80 dB under the loudest value of the whole input, so it needs the finished pass
  // above: with a top of 30, anything below -50 becomes -50. It must come before the means, which
  // are taken from the raised values.
  for (double& v : db) v = std::max(v, top - 80.0);
  AudioPipeline::FbankResult out;
  out.numFrames = frames;
  out.features.resize(db.size());
  for (int j = 0; j < 80; ++j) {
    double mean = 0.0;
    for (int t = 0; t < frames; ++t) mean += db[t * 80 + j];
    mean /= frames;
    for (int t = 0; t < frames; ++t) out.features[t * 80 + j] = static_cast<float>(db[t * 80 + j] - mean);
  }
  return out;
}

// Takes the weighted standard deviation of each mel bin, as a logarithm, and subtracts the average
// of the 80. Places 80 to 255 stay zero.
std::vector<float> statsEmbedding(std::span<const float> fbank, std::span<const float> weights, int frames) {
  std::vector<float> out(256, 0.0f);
  // Starting just above zero keeps the divisions defined when all weights are 0; every bin then
  // has the same logarithm and the result is all zeros.
  double sw = 1e-6;
  for (int t = 0; t < frames; ++t) sw += weights[t];
  std::vector<double> logStd(80);
  for (int m = 0; m < 80; ++m) {
    double s1 = 0.0, s2 = 0.0;
    for (int t = 0; t < frames; ++t) {
      s1 += weights[t] * fbank[t * 80 + m];
      s2 += weights[t] * fbank[t * 80 + m] * fbank[t * 80 + m];
    }
    const double mean = s1 / sw;
    // Rounding can push the variance of a constant bin slightly below zero; fabs and the small
    // addend keep the logarithm finite.
    logStd[m] = 0.5 * std::log(std::fabs(s2 / sw - mean * mean) + 1e-6);
  }
  double centre = 0.0;
  for (double v : logStd) centre += v / 80.0;
  for (int m = 0; m < 80; ++m) out[m] = static_cast<float>(logStd[m] - centre);
  return out;
}

// Centroid linkage by full search: each step merges the closest pair of active clusters and
// recomputes the distances to the merged one. It gives n - 1 merges, and none for n of 0 or 1.
std::vector<AudioPipeline::AgglomerativeCentroidClustering::Merge> referenceLinkage(std::span<const float> normed,
                                                                                    int n, int dim) {
  using C = AudioPipeline::AgglomerativeCentroidClustering;
  std::vector<float> c(normed.begin(), normed.begin() + static_cast<std::size_t>(n) * dim);
  std::vector<int> size(n, 1);
  std::vector<char> active(n, 1);
  // Only entries with the lower index first are filled and read.
  std::vector<float> dist(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) dist[i * n + j] = C::euclidean(&c[i * dim], &c[j * dim], dim);
  std::vector<C::Merge> merges;
  for (int step = 0; step + 1 < n; ++step) {
    int bi = -1, bj = -1;
    float bd = 0.0f;
    for (int i = 0; i < n; ++i) {
      if (!active[i]) continue;
      for (int j = i + 1; j < n; ++j) {
        if (!active[j]) continue;
        const float d = dist[i * n + j];
        if (bi < 0 || d < bd) {  // scanning (i, j) in ascending order keeps the lowest pair on ties
          bi = i, bj = j, bd = d;
        }
      }
    }
    const int a = size[bi], b = size[bj], s = a + b;
    // Weighting by size keeps the centroid the mean of all its members: sizes 3 and 1 give 0.75
    // and 0.25.
    const float wa = static_cast<float>(a) / static_cast<float>(s), wb = static_cast<float>(b) / static_cast<float>(s);
    for (int d = 0; d < dim; ++d) c[bi * dim + d] = wa * c[bi * dim + d] + wb * c[bj * dim + d];
    merges.push_back({bi, bj, bd, s});
    // The merged cluster stays in the lower slot and the higher one is retired, so a merge names
    // slots and not new cluster numbers.
    size[bi] = s;
    active[bj] = 0;
    for (int k = 0; k < n; ++k) {
      if (!active[k] || k == bi) continue;
      // This has to follow the centroid update. The new distance may be smaller than the one just
      // merged, so merge distances need not rise from step to step.
      const float d = C::euclidean(&c[k * dim], &c[bi * dim], dim);
      dist[std::min(k, bi) * n + std::max(k, bi)] = d;
    }
  }
  return merges;
}

}  // namespace vemblo::testing

namespace vemblo::testing {
namespace {
// One table for the process, shared by the two functions below. No lock guards it, so they must
// not be called from several threads at once.
std::map<std::string, std::vector<double>>& recorded() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}
}  // namespace

void recordSeconds(const std::string& name, double seconds) { recorded()[name].push_back(seconds); }

// Sorts a copy, so the recorded order stays. An even count gives the upper middle value, 3 for {1,
// 2, 3, 4}, and a name never recorded gives 0.0 without being added.
double medianSeconds(const std::string& name) {
  auto it = recorded().find(name);
  if (it == recorded().end() || it->second.empty()) return 0.0;
  auto v = it->second;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace vemblo::testing
