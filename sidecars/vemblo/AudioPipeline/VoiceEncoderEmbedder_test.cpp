// The GE2E voice encoder: the C++ forward pass against the numpy reference of tools/voice-encoder,
// its weights file refused when damaged, the converter refusing a hostile checkpoint, and the
// windows nobody says much in.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "SpeakerEmbedder.h"
#include "VoiceEncoderEmbedder.h"
#include "fs/fs.h"
#include "proc/proc.h"
#include "vemblo_test_support.h"

namespace {

using namespace AudioPipeline;

// Loaded on the first call and shared by all tests. A missing file gives null, on which tests
// skip; a file that is there but does not load also records a failure in the test that asked
// first, so a broken file does not pass as an absent one.
std::shared_ptr<VoiceEncoderEmbedder> encoder() {
  static const std::shared_ptr<VoiceEncoderEmbedder> e = [] () -> std::shared_ptr<VoiceEncoderEmbedder> {
    auto file = vemblo::testing::voiceEncoderFile();
    if (!file) return nullptr;
    auto loaded = VoiceEncoderEmbedder::load(*file);
    if (!loaded) ADD_FAILURE() << loaded.error().text();
    return loaded ? *loaded : nullptr;
  }();
  return e;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test's body,
// before anything uses encoder().
#define NEED_ENCODER()                                                                                         \
  if (!encoder()) GTEST_SKIP() << "no voice encoder in the build tree: tools/install-deps installs it";

// Gives 0 when either row is all zeros, so a silent row cannot satisfy a test that demands a high
// similarity.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ab += double(a[i]) * b[i], aa += double(a[i]) * a[i], bb += double(b[i]) * b[i];
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// Samples on the 16-bit grid, so the reference reads exactly what the encoder was given.
std::vector<float> quantised(std::vector<float> s) {
  // The upper limit is 32767/32768 because 1.0 would round to 32768, one past the largest 16-bit
  // sample.
  for (float& v : s) v = std::round(std::clamp(v, -1.0f, 32767.0f / 32768.0f) * 32768.0f) / 32768.0f;
  return s;
}

// Compares whole embeddings, so trimming, level, padding, mel, LSTM and projection must all agree
// with the reference. The utterances range from complete clips to a quarter of a second, and go
// through one call together.
TEST(VoiceEncoder, MatchesTheReferenceForwardPassOnRealAndSyntheticSpeech) {
  NEED_ENCODER();
  std::vector<std::vector<float>> utterances;
  for (auto& [name, samples] : vemblo::testing::realSpeech())
    if (name == "lv0870" || name == "spk2_snt2") utterances.push_back(quantised(samples));
  auto flite = vemblo::testing::speechSamples("awb", "The shipment arrived two days late.");
  ASSERT_TRUE(flite) << flite.error();
  utterances.push_back(quantised(*flite));
  // Shorter than one partial window, and a quiet one that the level normalisation raises.
  utterances.push_back(std::vector<float>(utterances.back().begin(), utterances.back().begin() + 4000));
  auto quiet = utterances.back();
  // A factor of 0.05 lowers the level by about 26 dB. The rounding puts the samples back on the
  // 16-bit grid, which the scaling took them off; no clamping is needed, as values only shrink.
  for (float& v : quiet) v = std::round(v * 0.05f * 32768.0f) / 32768.0f;
  utterances.push_back(quiet);

  auto ours = encoder()->embedUtterances(utterances);
  ASSERT_TRUE(ours) << ours.error().text();
  auto reference = vemblo::testing::voiceEncoderReference(*vemblo::testing::voiceEncoderFile(), utterances);
  ASSERT_TRUE(reference) << reference.error();
  ASSERT_EQ(reference->size(), utterances.size());
  for (std::size_t u = 0; u < utterances.size(); ++u) {
    ASSERT_EQ((*ours)[u].size(), 256u);
    ASSERT_EQ((*reference)[u].size(), 256u);
    // The largest difference of any single value is bounded as well as the cosine, because a
    // cosine over 256 values hardly moves when just one of them is off.
    float worst = 0;
    for (int k = 0; k < 256; ++k) worst = std::max(worst, std::abs((*ours)[u][k] - (*reference)[u][k]));
    EXPECT_LT(worst, 2e-4f) << "utterance " << u;
    EXPECT_GT(cosine((*ours)[u], (*reference)[u]), 0.99999) << "utterance " << u;
  }
  // Batching changes nothing: one utterance alone gives the same values.
  auto alone = encoder()->embedUtterances(std::span(utterances).subspan(2, 1));
  ASSERT_TRUE(alone);
  for (int k = 0; k < 256; ++k) EXPECT_NEAR((*alone)[0][k], (*ours)[2][k], 1e-6f);
}

TEST(VoiceEncoder, PartialWindowsCoverTheUtterance) {
  // (samples, starts): one window at least; a last window kept when three quarters are speech.
  const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases = {
      {0, {0}}, {3200, {0}}, {25600, {0}}, {32000, {0, 80}}, {38400, {0, 80}}, {41600, {0, 80}}, {44800, {0, 80, 160}},
      {160000, {0, 80, 160, 240, 320, 400, 480, 560, 640, 720, 800, 880}}};
  // The pairs sit around the three-quarter rule. At 41600 samples a third window would start at
  // sample 25600 and hold 16000, under the 19200 required, so it is dropped; at 44800 it holds
  // exactly 19200 and stays. The last case gives twelve starts, the final one at frame 880, again
  // with exactly 19200 samples.
  for (const auto& [samples, starts] : cases) EXPECT_EQ(VoiceEncoderEmbedder::partialStarts(samples), starts) << samples;
}

TEST(VoiceEncoder, SilenceAndAFifthOfASecondGiveNoNonsense) {
  NEED_ENCODER();
  // A second of zeros, no samples at all and a fifth of a second of zeros: trimming leaves nothing
  // of any of them, so no window is made and the rows stay zeros.
  const std::vector<std::vector<float>> odd{std::vector<float>(16000, 0.0f), {}, std::vector<float>(3200, 0.0f)};
  auto rows = encoder()->embedUtterances(odd);
  ASSERT_TRUE(rows) << rows.error().text();
  for (const auto& r : *rows) EXPECT_EQ(r, std::vector<float>(256, 0.0f));
  auto speech = vemblo::testing::speechSamples("slt", "Yes.");
  ASSERT_TRUE(speech);
  // Far shorter than a partial window of 25600 samples, so the encoder has to pad it and must
  // still return a unit-length row.
  speech->resize(3200);  // 0.2 s
  auto shortRow = encoder()->embedUtterances(std::span(&*speech, 1));
  ASSERT_TRUE(shortRow);
  double norm = 0;
  for (float v : (*shortRow)[0]) norm += double(v) * v;
  EXPECT_NEAR(norm, 1.0, 1e-4);
  std::vector<float> bad(16000, 0.1f);
  // A single NaN has to refuse the call; otherwise it would reach every value of the result
  // through the level and the network.
  bad[7] = std::nanf("");
  EXPECT_FALSE(encoder()->embedUtterances(std::span(&bad, 1)));
}

// The windows that follow the turns: as many as fit, each of unit length, alike for a voice
// heard thirty or a hundred times fainter (a quiet window is raised to the encoder's level), one
// for a stretch shorter than a window, and none of a voice in digital silence.
TEST(VoiceEncoder, OverlappingWindowsHearEveryLevelAlike) {
  NEED_ENCODER();
  std::vector<float> speech;
  for (auto& [name, samples] : vemblo::testing::realSpeech())
    if (name == "lv0870") speech = samples;
  ASSERT_FALSE(speech.empty());
  // Works out the count independently of windowCount: size / 160 + 1 mel frames, windows of 150
  // frames (1.5 s) and a hop of 25 (0.25 s). The arithmetic is unsigned and holds for a clip of at
  // least 150 frames.
  const std::size_t expected = 1 + (speech.size() / 160 + 1 - 150) / 25;
  EXPECT_EQ(VoiceEncoderEmbedder::windowCount(speech.size(), 150, 25), expected);
  auto rows = encoder()->embedWindows(speech, 150, 25);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), expected);
  auto faint = speech, fainter = speech;
  // Thirty times fainter is about 29.5 dB down, and a hundred times is 40 dB down.
  for (float& v : faint) v /= 30.0f;
  for (float& v : fainter) v /= 100.0f;
  auto faintRows = encoder()->embedWindows(faint, 150, 25);
  auto fainterRows = encoder()->embedWindows(fainter, 150, 25);
  ASSERT_TRUE(faintRows && fainterRows);
  for (std::size_t w = 0; w < expected; ++w) {
    double norm = 0;
    for (float v : (*rows)[w]) norm += double(v) * v;
    EXPECT_NEAR(norm, 1.0, 1e-4) << w;
    // The two faint copies are compared with each other and not with the original, since windows
    // already above the target level are kept as they are and need not match raised ones. The
    // gains differ between the copies, but the mel after gain should be the same up to rounding.
    EXPECT_GT(cosine((*faintRows)[w], (*fainterRows)[w]), 0.9999) << w;
  }
  // Neighbouring windows share most of their audio and sound alike.
  EXPECT_GT(cosine((*rows)[0], (*rows)[1]), 0.8);
  // Half a second makes 8000 / 160 + 1 = 51 frames, fewer than the 150 of a window, so the whole
  // stretch becomes the only one.
  const std::vector<float> brief(speech.begin(), speech.begin() + 8000);
  auto one = encoder()->embedWindows(brief, 150, 25);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // Silent windows still count: these samples make 201 frames and so three rows, each of them
  // zeros. Callers can therefore match rows to windows by position.
  auto none = encoder()->embedWindows(std::vector<float>(32000, 0.0f), 150, 25);
  ASSERT_TRUE(none);
  for (const auto& r : *none) EXPECT_EQ(r, std::vector<float>(256, 0.0f));
}

// The windows of many stretches of one recording run in shared batches, more than one batch of
// them and of several lengths: every stretch gets the rows it gets alone, bit for bit.
TEST(VoiceEncoder, StretchesEmbeddedTogetherGiveTheRowsEachGivesAlone) {
  // embedWindows is the same code with a single stretch, so the comparison shows that neither the
  // neighbours in a batch nor its width affect a row. It does not check the values themselves; the
  // reference test does that for utterances.
  NEED_ENCODER();
  std::vector<std::vector<float>> stretches;
  for (auto& [name, samples] : vemblo::testing::realSpeech())
    if (stretches.size() < 3) stretches.push_back(samples);
  ASSERT_FALSE(stretches.empty());
  const auto first = stretches.front();
  // A thousand samples make 7 mel frames against a window of 8, so this stretch is embedded in a
  // batch of another length.
  stretches.push_back(std::vector<float>(first.begin(), first.begin() + 1000));  // shorter than a window
  stretches.push_back(std::vector<float>(16000, 0.0f));                          // digital silence
  stretches.push_back({});
  // Half a second of zeros before speech: the first windows are skipped and take no place in a
  // batch, so a window's place in the batch and its row number drift apart. A result written back
  // by the wrong one of the two would show here.
  auto late = std::vector<float>(8000, 0.0f);
  late.insert(late.end(), first.begin(), first.end());
  stretches.push_back(late);
  // Short windows keep the test quick and still fill more than one batch.
  constexpr std::size_t window = 8, hop = 4;
  // Spans only view the samples, so they are made once the list is complete, and stretches must
  // outlive them.
  const std::vector<std::span<const float>> spans(stretches.begin(), stretches.end());
  auto together = encoder()->embedWindowsOfStretches(spans, window, hop);
  ASSERT_TRUE(together) << together.error().text();
  ASSERT_EQ(together->size(), stretches.size());
  std::size_t windows = 0;
  for (std::size_t s = 0; s < stretches.size(); ++s) {
    SCOPED_TRACE(s);
    auto alone = encoder()->embedWindows(stretches[s], window, hop);
    ASSERT_TRUE(alone);
    // The count must agree with windowCount even for the empty and the silent stretch, which have
    // rows but nothing to embed.
    ASSERT_EQ((*together)[s].size(), VoiceEncoderEmbedder::windowCount(stretches[s].size(), window, hop));
    ASSERT_EQ((*together)[s].size(), alone->size());
    for (std::size_t w = 0; w < alone->size(); ++w)
      ASSERT_EQ(std::memcmp((*together)[s][w].data(), (*alone)[w].data(), 256 * sizeof(float)), 0) << "window " << w;
    windows += alone->size();
  }
  EXPECT_GT(windows, 128u + 10);  // more than one batch of the windows of one length
  // A stretch that is not a sound is refused by its place, and nothing is embedded.
  stretches[1][10] = std::nanf("");
  // The same list again with one bad sample in its second stretch. The error must name that
  // stretch by its index, which is how a caller with many stretches finds it.
  const std::vector<std::span<const float>> bad(stretches.begin(), stretches.end());
  auto refused = encoder()->embedWindowsOfStretches(bad, window, hop);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("samples[1]"), std::string::npos) << refused.error().text();
}

// First the intact file goes through the general loader, which has to settle on this encoder from
// the file it is given. Then altered copies go straight to VoiceEncoderEmbedder::load, each meant
// to fail at a different depth of its checks.
TEST(VoiceEncoder, IsRecognisedByTheLoaderAndDamagedFilesAreRefusedByName) {
  NEED_ENCODER();
  const auto file = *vemblo::testing::voiceEncoderFile();
  auto loaded = loadSpeakerEmbedder(file, ComputeUnits::cpuOnly);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->contract(), EmbedderContract::ge2eVoiceEncoder);
  EXPECT_EQ(loaded->asCliEmbedder().embeddingDim(), 256);

  auto bytes = fs::read_file(file);
  ASSERT_TRUE(bytes);
  const auto dir = vemblo::testing::scratchDir();
  std::string flipped = *bytes;
  // One bit changed in the middle, with the stored checksum left alone. A CRC-32 detects every
  // single-bit change, so the file cannot get as far as its tensors.
  flipped[flipped.size() / 2] ^= 0x40;
  std::string wrongShape = *bytes;
  // The offset adds up the fields before it: 8 of magic, 4 of tensor count, 4 of name length, 17
  // of name and 4 of rank, which makes 37. Changing the lowest bit turns a dimension of 1024 into
  // 1025.
  wrongShape[8 + 4 + 4 + 17 + 4] ^= 0x01;  // the first tensor's first dimension, checksum made good
  // With the checksum computed anew over the altered bytes, the file passes that check, and only
  // the parsing and shape checks are left to refuse it.
  const std::uint32_t crc = crc32(0L, reinterpret_cast<const Bytef*>(wrongShape.data()), static_cast<uInt>(wrongShape.size() - 4));
  std::memcpy(wrongShape.data() + wrongShape.size() - 4, &crc, 4);
  // The empty file is under the 16-byte minimum, while the foreign one has the right magic and is
  // long enough, so it is the later checks that must turn it away.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"truncated", bytes->substr(0, bytes->size() / 3)}, {"flipped", flipped}, {"empty", ""},
      {"foreign", "QVVOICE1" + std::string(40, '\xff')}, {"reshaped", wrongShape}};
  for (const auto& [name, content] : damaged) {
    const auto path = dir / ("damaged-" + name + ".qvenc");
    ASSERT_TRUE(fs::atomic_write(path, content));
    auto e = VoiceEncoderEmbedder::load(path);
    ASSERT_FALSE(e) << name;
    // Whatever the reason for the refusal, the message must tell the user which file is meant and
    // how to get a good one.
    EXPECT_NE(e.error().text().find(path.string()), std::string::npos) << e.error().text();
    EXPECT_NE(e.error().text().find("tools/install-deps"), std::string::npos) << e.error().text();
  }
  // A path that does not exist must come back as an error value too, not as an exception.
  EXPECT_FALSE(VoiceEncoderEmbedder::load(dir / "absent.qvenc"));
}

// A pickle can name any callable to be run while it is loaded. The file made here asks for a
// command that creates the marker file, so the marker's presence would prove that the converter
// ran it.
TEST(VoiceEncoderConverter, RefusesAPickleThatNamesAnyOtherClassAndRunsNothing) {
  const auto dir = vemblo::testing::scratchDir();
  const auto marker = dir / "hostile-ran";
  const auto hostile = dir / "hostile.pt";
  // A checkpoint header as the package's, then a pickle whose object rebuilds through os.system.
  const std::string make =
      "import pickle, os, sys\n"
      "class E:\n"
      "  def __reduce__(self): return (os.system, ('touch ' + sys.argv[2],))\n"
      "with open(sys.argv[1], 'wb') as f:\n"
      "  for x in (0x1950a86a20f9469cfc6c, 1001, {'little_endian': True}): pickle.dump(x, f, protocol=2)\n"
      "  pickle.dump({'model_state': E()}, f, protocol=2)\n";
  // Writing the pickle only records the call; it would run on loading.
  auto made = proc::run("/usr/bin/python3", {"-c", make, hostile.string(), marker.string()});
  ASSERT_TRUE(made && made->ok());
  // Establishes that making the file did not create the marker, so that its absence at the end
  // speaks for the converter alone.
  ASSERT_FALSE(std::filesystem::exists(marker));
  // A hostile file and a missing one must end alike: exit code 1 and the path in the error output.
  for (const auto& input : {hostile, dir / "absent.pt"}) {
    auto r = proc::run("/usr/bin/python3", {VEMBLO_VOICE_ENCODER_SCRIPT, "convert", input.string(), (dir / "out.qvenc").string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1) << r->err;
    EXPECT_NE(r->err.find(input.string()), std::string::npos) << r->err;
  }
  auto r = proc::run("/usr/bin/python3", {VEMBLO_VOICE_ENCODER_SCRIPT, "convert", hostile.string(), (dir / "out.qvenc").string()});
  ASSERT_TRUE(r);
  // Pickle records os.system under the module that defines it, which on Linux is posix, so that is
  // the name the refusal has to report.
  EXPECT_NE(r->err.find("posix.system"), std::string::npos) << r->err;
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A refused checkpoint must not leave a weights file behind, not even a partial one.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.qvenc"));
}

// Checkpoints made to break the reader rather than to run code: each ends in the converter's own
// refusal line (never a traceback or a crash), and writes nothing. Well-formed checkpoints are made
// with stand-ins of the two names a checkpoint may use, so that one of them converts.
TEST(VoiceEncoderConverter, RefusesEveryHostileCheckpointWithItsLine) {
  const auto dir = vemblo::testing::scratchDir() / "hostile-checkpoints";
  std::filesystem::create_directories(dir);
  // Well-shaped checkpoints stay tiny because all tensors share one storage of a single float and
  // have strides of zero, so every element refers to the same value. Each variant changes one
  // thing: offset 5 lies outside a storage of size 1, and count=2 contradicts it. Registering
  // modules under PyTorch's names lets pickle write those names without PyTorch installed. The
  // device and the FIFO would keep a reader busy or waiting forever if opened and read, and
  // truncate gives the oversized file its length without writing its contents.
  const std::string make = R"PY(
import collections, io, os, pickle, struct, sys, types, zipfile
out = sys.argv[1]
M = 0x1950a86a20f9469cfc6c
torch, utils = types.ModuleType("torch"), types.ModuleType("torch._utils")
class FloatStorage: pass
FloatStorage.__module__ = "torch"; torch.FloatStorage = FloatStorage
def _rebuild_tensor_v2(*a): pass
_rebuild_tensor_v2.__module__ = "torch._utils"; utils._rebuild_tensor_v2 = _rebuild_tensor_v2
sys.modules["torch"], sys.modules["torch._utils"], torch._utils = torch, utils, utils
class Stor:
    def __init__(s, key, size): s.key, s.size = key, size
class T:
    def __init__(s, stor, offset, shape): s.args = (stor, offset, shape, (0,) * len(shape), False, collections.OrderedDict())
    def __reduce__(s): return (_rebuild_tensor_v2, s.args)
class P(pickle.Pickler):
    def persistent_id(s, o): return ("storage", FloatStorage, o.key, "cpu", o.size, None) if isinstance(o, Stor) else None
def header(f):
    for x in (M, 1001, {"little_endian": True}): pickle.dump(x, f, protocol=2)
def checkpoint(name, offset=0, size=1, count=1, data=bytes(4)):
    stor = Stor("k", size)
    shapes = {f"lstm.{w}_l{l}": s for l in range(3) for w, s in
              (("weight_ih", (1024, 40 if l == 0 else 256)), ("weight_hh", (1024, 256)), ("bias_ih", (1024,)), ("bias_hh", (1024,)))}
    shapes.update({"linear.weight": (256, 256), "linear.bias": (256,)})
    state = collections.OrderedDict((k, T(stor, offset, s)) for k, s in shapes.items())
    with open(os.path.join(out, name), "wb") as f:
        header(f); P(f, protocol=2).dump({"model_state": state}); pickle.dump(["k"], f, protocol=2)
        f.write(struct.pack("<q", count) + data)
def raw(name, body, with_header=True):
    with open(os.path.join(out, name), "wb") as f:
        if with_header: header(f)
        f.write(body)
checkpoint("well-formed.pt")
checkpoint("past-its-storage.pt", offset=5)
checkpoint("count-disagrees.pt", count=2)
checkpoint("huge-storage.pt", size=1 << 61, count=1 << 61)
raw("nested-key.pt", b"\x80\x02}N" + b"\x85" * 200000 + b"K\x01s.")
raw("deep-reference.pt", b"\x80\x02N" + b"\x85" * 100000 + b"Q.")
raw("huge-bytes.pt", b"\x80\x04\x8e" + struct.pack("<Q", 1 << 62) + b"abc")
raw("huge-number.pt", b"\x80\x02\x8b" + struct.pack("<i", 0x7fffffff) + b"\0" * 10)
raw("a-set.pt", b"\x80\x04\x8f(N\x90.")
raw("state-on-a-function.pt", b"\x80\x02ctorch._utils\n_rebuild_tensor_v2\n}X\x01\x00\x00\x00xK\x01sb.")
raw("storage-list-of-lists.pt", pickle.dumps({"model_state": {}}, protocol=2) + pickle.dumps([[1]], protocol=2))
raw("empty.pt", b"", with_header=False)
raw("garbage.pt", bytes(range(256)) * 4, with_header=False)
z = io.BytesIO(); zipfile.ZipFile(z, "w").writestr("archive/data.pkl", b"x"); raw("zip.pt", z.getvalue(), with_header=False)
os.symlink("/dev/zero", os.path.join(out, "device.pt"))
os.mkfifo(os.path.join(out, "fifo.pt"))
with open(os.path.join(out, "too-large.pt"), "wb") as f: f.truncate((64 << 20) + 1)
)PY";
  auto made = proc::run("/usr/bin/python3", {"-c", make, dir.string()});
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error().text);
  // Removes the previous output first, so that a file found afterwards was written by this run.
  // The error code absorbs the case where there is nothing to remove.
  auto convert = [&](const std::string& name) {
    std::error_code ec;
    std::filesystem::remove(dir / "out.qvenc", ec);
    return proc::run("/usr/bin/python3", {VEMBLO_VOICE_ENCODER_SCRIPT, "convert", (dir / name).string(), (dir / "out.qvenc").string()});
  };
  // The unaltered checkpoint has to convert first. This shows that the script's basic form is
  // acceptable, so the refusals of its variants come from what was changed in them.
  auto good = convert("well-formed.pt");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->exit_code, 0) << good->err;
  EXPECT_TRUE(std::filesystem::exists(dir / "out.qvenc"));
  // Each file is paired with a part of its expected reason, so a refusal for some other cause does
  // not count. The last limit, 67108864, is 64 * 1024 * 1024, and the file is one byte longer.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"past-its-storage.pt", "a tensor reaches past its storage"},
      {"count-disagrees.pt", "storage k holds 2 values, its tensors say 1"},
      {"huge-storage.pt", "truncated storage data"},
      {"nested-key.pt", "a dictionary key that is a tuple"},
      {"deep-reference.pt", "an unexpected persistent reference (a tuple)"},
      {"huge-bytes.pt", "damaged checkpoint (EOFError"},
      {"huge-number.pt", "damaged checkpoint (EOFError"},
      {"a-set.pt", "a set, which a dictionary of tensors does not need"},
      {"state-on-a-function.pt", "state set on something other than a dictionary"},
      {"storage-list-of-lists.pt", "the storage list does not match the tensors"},
      {"empty.pt", "damaged checkpoint (EOFError"},
      {"garbage.pt", "damaged checkpoint"},
      {"zip.pt", "a zip checkpoint"},
      {"device.pt", "not a regular file"},
      {"fifo.pt", "not a regular file"},
      {"too-large.pt", "larger than 67108864 bytes"},
  };
  for (const auto& [name, why] : refused) {
    auto r = convert(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->exit_code, 1) << name << ": " << r->err;
    // The error output must begin with this line, so nothing may be printed ahead of it.
    const std::string line = "voice-encoder: " + (dir / name).string() + ": refused: ";
    EXPECT_TRUE(r->err.starts_with(line)) << name << ": " << r->err;
    EXPECT_NE(r->err.find(why), std::string::npos) << name << ": " << r->err;
    // Exactly one line break means that the refusal is all there is; a Python traceback would add
    // several lines.
    EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << name << ": " << r->err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.qvenc")) << name;
  }
}

}  // namespace
