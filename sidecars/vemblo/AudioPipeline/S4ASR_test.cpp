/*
 * Tests how token timings are cut into segments, a segment's JSON form, bundle loading, the two
 * environment variables and the router. No speech model runs: a scripted recogniser is injected
 * through the router's factory, and a shared Script records what was asked of it. Bundles are
 * empty folders plus a small vocabulary file inside a TempDir. The environment belongs to the
 * whole process, so tests that change it do so through EnvGuard, which puts the earlier value back
 * at scope end.
 */
#include "S4ASR.h"
#include "PipelineFiles.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "test_support.h"

namespace AudioPipeline {
namespace {

using rastik::testing::TempDir;

// Sets or unsets one environment variable for the length of a scope. Nested guards on the same
// name unwind correctly because destructors run in reverse order.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // not survive a change to the environment.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value means the variable is absent during the scope, which is a different case from
    // an empty string.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    // An empty old_ means the variable did not exist before, so it is removed again rather than
    // set to "".
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Borrowed, not copied: the name must outlive the guard, which the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

// Gives a braced list a concrete vector type so that it fits the optional in the case table.
// toks({}) is therefore a present but empty list, distinct from std::nullopt.
std::vector<S4TokenTiming> toks(std::initializer_list<S4TokenTiming> t) { return t; }

// In the first case "Hello world." has 12 characters when the full stop arrives, so the segment
// closes at 0.9 s, giving 900. "Hi." has only 3, so the next word joins it. The start 0.0625 s is
// exactly 62.5 ms and must round to 63; a blank token yields no segment at all.
TEST(S4ASR, SegmentsFromTokenTimings) {
  struct Case {
    const char* name;
    std::optional<std::vector<S4TokenTiming>> tokens;
    std::string fallback;
    std::vector<ASRSegment> expected;
  } cases[] = {
      {"sentence end after five characters",
       toks({{"\u2581Hello", 0, 0.4}, {"\u2581world", 0.4, 0.8}, {".", 0.8, 0.9}, {"\u2581Next", 1.0, 1.3}}),
       "",
       {{0, 900, "Hello world."}, {1000, 1300, "Next"}}},
      {"short sentence is not cut",
       toks({{"\u2581Hi", 0, 0.2}, {".", 0.2, 0.3}, {"\u2581there", 0.3, 0.6}}),
       "",
       {{0, 600, "Hi. there"}}},
      {"single token", toks({{"\u2581alone", 0.0625, 0.5}}), "", {{63, 500, "alone"}}},
      {"blank single token", toks({{"\u2581", 0, 0.5}}), "", {}},
      {"no timings: fallback untouched", std::nullopt, " spaced text ", {{0, 0, " spaced text "}}},
      {"empty timings and empty fallback", toks({}), "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(segmentsFromTokenTimings(c.tokens, c.fallback), c.expected) << c.name;

  // 1 s tokens without sentence ends: the 12 s cap closes at the token ending at 12 s.
  std::vector<S4TokenTiming> long_;
  // Token i covers second i to i + 1. The twelfth ends at 12 s, so the span reaches the cap
  // exactly and closes there; the remaining two tokens form the segment from 12000 to 14000.
  for (int i = 0; i < 14; ++i) long_.push_back({"\u2581w", double(i), double(i + 1)});
  auto segs = segmentsFromTokenTimings(long_, "");
  ASSERT_EQ(segs.size(), 2U);
  EXPECT_EQ(segs[0].startMs, 0);
  EXPECT_EQ(segs[0].endMs, 12000);
  EXPECT_EQ(segs[1], (ASRSegment{12000, 14000, "w w"}));
}

TEST(S4ASR, SegmentJsonKeysInOrder) {
  EXPECT_EQ(json::to_text(ASRSegment{1, 2, "a"}), R"({"startMs":1,"endMs":2,"text":"a"})");
  // Reading accepts the keys in another order and skips "extra", while the last check drops endMs
  // and must fail.
  auto back = json::from_text<ASRSegment>(R"({"text":"b","extra":0,"endMs":5,"startMs":4})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (ASRSegment{4, 5, "b"}));
  EXPECT_FALSE(json::from_text<ASRSegment>(R"({"startMs":1,"text":"a"})"));
}

// A model folder with the five entries made up on disk.
std::filesystem::path makeBundle(const std::filesystem::path& resources, const std::string& vocab) {
  const auto folder = resources / std::string(kModelFolderName);
  // The first four entries are networks and are made as empty directories; the fifth, the
  // vocabulary, is a regular file and is written separately.
  for (int i = 0; i < 4; ++i) std::filesystem::create_directories(folder / std::string(kBundleEntries[i]));
  fs::atomic_write(folder / "parakeet_vocab.json", vocab);
  return folder;
}

TEST(S4ASR, BundleEntriesCheckedInOrderAndVocabularyForms) {
  TempDir dir;
  // The key "x" is not a decimal id, so it is dropped without failing the load; two tokens remain,
  // which the trace line must also report.
  const auto folder = makeBundle(dir.path(), R"({"0":"a","x":"b","5":"c"})");
  const auto trace = dir.path() / "trace.txt";
  auto set = loadParakeetModels(folder, S4ComputeUnits::cpuOnly, trace);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->vocabulary, (std::map<std::int64_t, std::string>{{0, "a"}, {5, "c"}}));
  const std::string lines = fs::read_file(trace).value();
  EXPECT_NE(lines.find(" S4 Preprocessor load start (cpuOnly)\n"), std::string::npos) << lines;
  // The encoder line carries the integer code of the units, 0 for cpuOnly.
  EXPECT_NE(lines.find(" S4 Encoder load start (units=0)\n"), std::string::npos);
  EXPECT_NE(lines.find(" S4 vocab parse DONE — tokens=2\n"), std::string::npos);

  struct Vocab {
    const char* json;
    // The last case holds signed ids, "-3" and "+4", which count, and a 20-digit id too large for
    // 64 bits, which is skipped, leaving 2. One value that is not a string rejects the whole file,
    // whereas an empty object is a valid vocabulary of size 0.
    std::optional<std::size_t> tokens;  // none: the unexpected-format error
  } vocabs[] = {{R"(["a","b","c"])", 3}, {"{}", 0}, {R"({"1":2})", std::nullopt}, {R"(["a",1])", std::nullopt},
                {"\"text\"", std::nullopt}, {R"({"-3":"n","+4":"p","99999999999999999999":"big"})", 2}};
  for (const auto& v : vocabs) {
    fs::atomic_write(folder / "parakeet_vocab.json", v.json);
    auto r = loadParakeetModels(folder, S4ComputeUnits::cpuAndNeuralEngine, std::nullopt);
    if (v.tokens) {
      ASSERT_TRUE(r) << v.json;
      EXPECT_EQ(r->vocabulary.size(), *v.tokens) << v.json;
    } else {
      ASSERT_FALSE(r) << v.json;
      EXPECT_EQ(r.error().text(),
                "S4: transcription failed — parakeet_vocab.json has unexpected format (expected [String:String] or "
                "[String])");
    }
  }
  fs::atomic_write(folder / "parakeet_vocab.json", "{not json");
  auto malformed = loadParakeetModels(folder, S4ComputeUnits::cpuOnly, std::nullopt);
  ASSERT_FALSE(malformed);
  // Broken JSON syntax is a different kind of error from valid JSON of the wrong shape, which the
  // loop above expects as a format message.
  EXPECT_EQ(malformed.error().kind, S4Error::Case::passedOn);

  std::filesystem::remove(folder / "parakeet_vocab.json");
  auto noVocab = loadParakeetModels(folder, S4ComputeUnits::cpuOnly, std::nullopt);
  ASSERT_FALSE(noVocab);
  EXPECT_EQ(noVocab.error().text(), "S4: transcription failed — Bundle file missing: parakeet_vocab.json at " +
                                        (folder / "parakeet_vocab.json").string());
  // Encoder, Decoder and the vocabulary removed above are now all absent. The error must name
  // Encoder, the earliest of them in kBundleEntries.
  std::filesystem::remove_all(folder / "Encoder.mlmodelc");
  std::filesystem::remove_all(folder / "Decoder.mlmodelc");
  auto two = loadParakeetModels(folder, S4ComputeUnits::cpuOnly, std::nullopt);
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message.find("Bundle file missing: Encoder.mlmodelc at "), std::string::npos);
}

TEST(S4ASR, BackendAndTraceVariablesAreExact) {
  struct Case {
    const char* value;
    S4ComputeUnits units;
  } cases[] = {{"cpu", S4ComputeUnits::cpuOnly}, {"all", S4ComputeUnits::all},
               {"CPU", S4ComputeUnits::cpuAndNeuralEngine}, {nullptr, S4ComputeUnits::cpuAndNeuralEngine}};
  for (const auto& c : cases) {
    // The guard lives for one iteration, so each value is tested without the previous one
    // lingering.
    EnvGuard g("QVMOCK_S4_BACKEND", c.value);
    EXPECT_EQ(computeUnits(), c.units) << (c.value ? c.value : "unset");
  }
  TempDir home;
  // The trace path is built from HOME, so pointing it at a temporary folder keeps the test out of
  // the real Documents folder.
  EnvGuard h("HOME", home.path().c_str());
  // Near misses must leave tracing off: only the exact text "1" turns it on.
  for (const char* v : {"true", "1 "}) {
    EnvGuard g("QVMOCK_S4_TRACE", v);
    EXPECT_FALSE(traceTarget("QVMOCK_S4_TRACE", "s4-progress.txt"));
  }
  EnvGuard g("QVMOCK_S4_TRACE", "1");
  auto target = traceTarget("QVMOCK_S4_TRACE", "s4-progress.txt");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, home.path() / "Documents" / "s4-progress.txt");
  // The test does not create Documents itself, so tracing has to work when that folder is absent
  // at the start.
  traceWrite(target, "one");
  traceWrite(target, "two");
  std::string text = fs::read_file(*target).value();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find("Z two\n"), std::string::npos);
  // "one" and "two" have equal length and the timestamp has a fixed width, so each line is 20 + 1
  // + 3 + 1 = 25 bytes and the file 50.
  EXPECT_EQ(text.size(), 2 * std::string("2025-03-01T09:30:05Z one\n").size());
  std::filesystem::remove(*target);
  // Deleting the file between writes must not stop tracing; the next write creates it afresh.
  traceWrite(target, "three");
  EXPECT_TRUE(fs::read_file(*target).value().ends_with("Z three\n"));
}

// Speaks the tokens it was given, counting loads and calls.
struct Script {
  int loads = 0;
  int calls = 0;
  std::vector<std::filesystem::path> files;
  RecognitionResult result;
};
// The test, the factory and each recogniser share ownership of one Script, so the counts stay
// readable whatever the router does with its recogniser.
RecogniserFactory scripted_factory(std::shared_ptr<Script> script) {
  struct R final : SpeechRecogniser {
    std::shared_ptr<Script> s;
    std::expected<RecognitionResult, std::string> recognize(const std::filesystem::path& audio,
                                                            std::string_view lang) override {
      // Counted before the checks, so a call that is refused still shows up in the total.
      ++s->calls;
      s->files.push_back(audio);
      // The router must pass "en" for Parakeet whatever hint its caller gave; the router test
      // passes "ignored" and still expects success.
      if (lang != "en") return std::unexpected("wrong language");
      if (!std::filesystem::exists(audio)) return std::unexpected("no such file");
      return s->result;
    }
  };
  return [script](const ModelSet&) -> std::expected<std::unique_ptr<SpeechRecogniser>, std::string> {
    ++script->loads;
    auto r = std::make_unique<R>();
    r->s = script;
    return r;
  };
}

TEST(S4ASR, RouterLoadsOnceRetriesAfterFailureAndRoutesCjk) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  script->result = {"hello world", toks({{"\u2581hello", 0, 0.5}, {"\u2581world", 0.5, 1.0}})};
  const auto audioFile = dir.path() / "s0-X.pcm";
  fs::atomic_write(audioFile, "x");
  NormalizedAudio audio{audioFile, 10, {}};

  S4ASRRouter noResources(std::nullopt, scripted_factory(script));
  auto none = noResources.transcribe(audio, ASRLanguage::englishParakeet, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "S4: transcription failed — parakeet-tdt-0.6b-v3 dir not in Bundle.main.resourceURL");
  // The CJK route answers with its own message even without a model folder.
  auto cjk = noResources.transcribe(audio, ASRLanguage::cjkSenseVoice, "ja");
  ASSERT_FALSE(cjk);
  EXPECT_EQ(cjk.error().message, "CJK SenseVoice handler not set — call setCjkSenseVoiceHandler first");
  noResources.setCjkSenseVoiceHandler([](const NormalizedAudio& a, const std::string& hint)
                                          -> std::expected<std::vector<ASRSegment>, S4Error> {
    return std::vector<ASRSegment>{{0, 1, hint + ":" + a.scratchURL.filename().string()}};
  });
  auto handled = noResources.transcribe(audio, ASRLanguage::cjkSenseVoice, "ja");
  ASSERT_TRUE(handled);
  EXPECT_EQ(handled->at(0).text, "ja:s0-X.pcm");
  // The handler serves cjkSenseVoice alone; cjkWhisperTurbo still fails after it has been set.
  EXPECT_FALSE(noResources.transcribe(audio, ASRLanguage::cjkWhisperTurbo, "zh"));

  S4ASRRouter router(dir.path(), scripted_factory(script));
  auto missing = router.transcribe(audio, ASRLanguage::englishParakeet, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Bundle resource missing: parakeet-tdt-0.6b-v3/ not found at " +
                                         (dir.path() / "parakeet-tdt-0.6b-v3").string());
  // The missing folder is noticed before the factory is called, so nothing has been loaded yet.
  EXPECT_EQ(script->loads, 0);
  // The bundle appears only after the failed attempt, and the same router must now succeed, so a
  // failure must not be remembered. Two transcriptions then share one load.
  makeBundle(dir.path(), R"(["a"])");
  for (int i = 0; i < 2; ++i) {
    auto r = router.transcribe(audio, ASRLanguage::englishParakeet, "ignored");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (std::vector<ASRSegment>{{0, 1000, "hello world"}}));
  }
  EXPECT_EQ(script->loads, 1);
  EXPECT_EQ(script->calls, 2);
}

TEST(S4ASR, WarmupLoadsRunsOnceAndRemovesItsFile) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  S4ASRRouter absent(dir.path(), scripted_factory(script));
  auto skipped = absent.warmup();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message, "S4 warmup: parakeet-tdt-0.6b-v3 bundle dir not found — skip warmup");

  makeBundle(dir.path(), R"(["a"])");
  TempDir home;
  EnvGuard h("HOME", home.path().c_str());
  // Tracing is switched on for the warm-up too, so that the missing trace file below shows warm-up
  // ignoring the variable rather than tracing being off.
  EnvGuard t("QVMOCK_S4_TRACE", "1");
  S4ASRRouter router(dir.path(), scripted_factory(script));
  ASSERT_TRUE(router.warmup());
  ASSERT_EQ(script->files.size(), 1U);
  EXPECT_TRUE(script->files[0].filename().string().starts_with("quorvane-prewarm-"));
  EXPECT_EQ(script->files[0].extension(), ".caf");
  // The scripted recogniser fails on a missing file, so the audio is there during the call and
  // must be gone once warmup returns.
  EXPECT_FALSE(std::filesystem::exists(script->files[0]));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Documents" / "s4-progress.txt"));  // warm-up never traces

  const auto audioFile = dir.path() / "a.pcm";
  fs::atomic_write(audioFile, "x");
  ASSERT_TRUE(router.transcribe({audioFile, 10, {}}, ASRLanguage::englishParakeet, ""));
  // The transcription reuses the recogniser from the warm-up, so the count stays at 1 and its
  // trace holds no "load start" line.
  EXPECT_EQ(script->loads, 1);
  const std::string trace = fs::read_file(home.path() / "Documents" / "s4-progress.txt").value();
  EXPECT_EQ(trace.find("load start"), std::string::npos) << trace;
  // The Script's result was left at its default, with no timings and empty text; that counts as a
  // successful transcription, not an error.
  EXPECT_NE(trace.find("S4 transcribe DONE — tokens=0 text_len=0"), std::string::npos) << trace;
}

}  // namespace
}  // namespace AudioPipeline
