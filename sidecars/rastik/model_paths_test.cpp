// The speech models' numbers: their logits on real speech against ONNX Runtime's (a fixture per
// model, written once by testdata/make_logits.py), and the same transcript of real recordings
// under every vector path the processor has, with each model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio_decode.h"
#include "json/reader.h"
#include "moonshine.h"
#include "nn/onnx_session.h"
#include "proc/proc.h"
#include "simd/simd.h"
#include "test_support.h"

namespace rastik {
namespace {

namespace fs = std::filesystem;

// The recordings of real people: QUORVANE_REAL_SPEECH, else the shared folder beside the source
// tree, else the machine's shared folder.
fs::path realSpeechFolder() {
  if (const char* env = std::getenv("QUORVANE_REAL_SPEECH"); env && *env) return env;
  if (const char* src = std::getenv("QUORVANE_SOURCE_DIR"); src && *src) {
    const fs::path beside = fs::path(src).parent_path() / "shared" / "real-speech";
    if (fs::exists(beside)) return beside;
  }
  return "/work/shared/real-speech";
}

struct Step {
  std::int64_t token = 0;
  std::vector<std::pair<std::int64_t, float>> top;  // ONNX Runtime's best tokens and their logits
};

std::map<std::string, std::vector<Step>> readLogits(const std::string& fixture) {
  std::ifstream file(std::string(RASTIK_TESTDATA) + "/" + fixture);
  std::map<std::string, std::vector<Step>> clips;
  std::string clip;
  for (std::string line; std::getline(file, line);) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "clip") in >> clip;
    if (kind != "step") continue;
    Step s;
    in >> s.token;
    for (std::string pair; in >> pair;) {
      const auto colon = pair.find(':');
      s.top.emplace_back(std::stoll(pair.substr(0, colon)), std::strtof(pair.c_str() + colon + 1, nullptr));
    }
    clips[clip].push_back(std::move(s));
  }
  return clips;
}

// A model's greedy road as ONNX Runtime took it, each step fed ONNX Runtime's token: at every
// step the logits of its ten best tokens lie within the tolerance of its own, and the best token
// is the same wherever ONNX Runtime's best leads its second by more than twice that. The logits
// span about ±25; the graphs quantise each layer's input to 8 bits afresh, so a last-bit
// difference in one value can move it a whole step of quantisation: tiny's encoder output differs
// from ONNX Runtime's by 0.013 on average (of values averaging 0.3), as much as ONNX Runtime's own
// output differs with its graph optimisations off, and the logits by at most 0.67 on these clips.
// Base's weights are 8-bit but its products take float input, so its logits follow far more
// closely: within 0.0001 at every step of every clip of the real set, on every vector path.
struct FidelityCase {
  const NeuralModel* model;
  const char* fixture;
  float tolerance;
};

class RastikModelFidelity : public ::testing::TestWithParam<FidelityCase> {};

TEST_P(RastikModelFidelity, LogitsOnRealSpeechFollowOnnxRuntime) {
  const NeuralModel& model = *GetParam().model;
  const fs::path folder = installedModelFolder(model);
  if (auto ok = checkNeuralModel(folder, model); !ok) GTEST_SKIP() << ok.error();
  const fs::path real = realSpeechFolder();
  const auto clips = readLogits(GetParam().fixture);
  ASSERT_FALSE(clips.empty()) << GetParam().fixture;
  for (const auto& [name, steps] : clips)
    if (!fs::exists(real / (name + ".wav"))) GTEST_SKIP() << "needs the recordings of real speech: " << real;
  auto encoder = nn::onnx::Session::load(folder / std::string(model.encoder));
  auto decoder = nn::onnx::Session::load(folder / std::string(model.decoder));
  ASSERT_TRUE(encoder && decoder);
  const float tolerance = GetParam().tolerance;
  float worst = 0;
  for (const auto& [name, steps] : clips) {
    SCOPED_TRACE(name);
    auto pcm = audio::decode16kMono(real / (name + ".wav"));
    ASSERT_TRUE(pcm) << pcm.error();
    nn::Tensor samples = nn::Tensor::make(nn::DType::f32, {1, static_cast<std::int64_t>(pcm->size())});
    for (std::size_t k = 0; k < pcm->size(); ++k) samples.f()[k] = static_cast<float>((*pcm)[k]) / 32768.0f;
    auto encoded = encoder->run({{"input_values", samples}});
    ASSERT_TRUE(encoded) << encoded.error();
    std::map<std::string, nn::Tensor> inputs;
    for (int layer = 0; layer < model.layers; ++layer)
      for (const char* part : {"decoder", "encoder"})
        for (const char* kind : {"key", "value"})
          inputs[fmt::format("past_key_values.{}.{}.{}", layer, part, kind)] =
              nn::Tensor::make(nn::DType::f32, {0, model.heads, 1, model.headSize});
    inputs["encoder_hidden_states"] = encoded->at("last_hidden_state");
    std::int64_t last = 1;
    for (std::size_t step = 0; step < steps.size(); ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      inputs["input_ids"] = nn::Tensor::fromI64({last}, {1, 1});
      nn::Tensor useCache = nn::Tensor::make(nn::DType::boolean, {1});
      useCache.data<std::uint8_t>()[0] = step > 0 ? 1 : 0;
      inputs["use_cache_branch"] = useCache;
      auto out = decoder->run(inputs);
      ASSERT_TRUE(out) << out.error();
      const nn::Tensor& logits = out->at("logits");
      const std::int64_t vocab = logits.shape.back();
      const float* row = logits.f() + logits.size() - vocab;
      for (const auto& [id, want] : steps[step].top) {
        EXPECT_NEAR(row[id], want, tolerance) << "token " << id;
        worst = std::max(worst, std::fabs(row[id] - want));
      }
      const std::int64_t best = std::max_element(row, row + vocab) - row;
      if (steps[step].top[0].second - steps[step].top[1].second > 2 * tolerance) {
        EXPECT_EQ(best, steps[step].token);
      }
      last = steps[step].token;
      for (auto& [n, value] : *out)
        if (n.starts_with("present.") && (step == 0 || n.find(".encoder.") == std::string::npos))
          inputs["past_key_values." + n.substr(8)] = std::move(value);
    }
  }
  std::printf("%s: largest difference from ONNX Runtime's logits: %.4f\n", std::string(model.key).c_str(), worst);
}

INSTANTIATE_TEST_SUITE_P(Models, RastikModelFidelity,
                         ::testing::Values(FidelityCase{&kTinyModel, "moonshine_logits.txt", 1.0f},
                                         FidelityCase{&kBaseModel, "moonshine_base_logits.txt", 0.01f}),
                         [](const ::testing::TestParamInfo<FidelityCase>& info) { return std::string(info.param.model->key); });

std::string heard(const fs::path& json) {
  std::ifstream in(json);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  if (!doc) return "(no JSON)";
  std::string words;
  if (const auto* segments = doc->find("segments"); segments && segments->is_array())
    for (const auto& s : segments->as_array())
      if (const auto* t = s.find("text"); t && t->is_string()) words += t->as_string() + "\n";
  return words;
}

// rastik itself, forced onto each path, hears the first recordings of the real set (joined into
// one file) word for word alike with each model; a path the processor lacks is said on standard
// error and run on the widest path it has.
TEST(RastikSimdPaths, RealSpeechGivesTheSameWordsOnEveryPath) {
  const fs::path real = realSpeechFolder();
  std::vector<std::string> args;
  for (const char* clip : {"arctic_a0009", "bobby", "damon"}) {
    if (!fs::exists(real / (std::string(clip) + ".wav"))) GTEST_SKIP() << "needs the recordings of real speech: " << real;
    args.push_back((real / (std::string(clip) + ".wav")).string());
  }
  testing::TempDir tmp;
  args.push_back((tmp / "first.wav").string());
  auto joined = proc::run("sox", args, proc::Options{});
  ASSERT_TRUE(joined && joined->ok());
  int models = 0;
  for (const NeuralModel* model : {&kTinyModel, &kBaseModel}) {
    const std::string key(model->key);
    if (auto ok = checkNeuralModel(installedModelFolder(*model), *model); !ok) {
      std::printf("%s\n", ok.error().c_str());
      continue;
    }
    ++models;
    SCOPED_TRACE(key);
    std::map<std::string, std::string> texts;
    for (simd::Path p : {simd::Path::plain, simd::Path::avx2, simd::Path::avx512}) {
      // The fall-back is the same for every model: shown once, on the first.
      if (!simd::supported(p) && models > 1) continue;
      const std::string name(simd::name(p));
      proc::Options o;
      o.env = {{std::string(simd::kVariable), name}, {std::string(kNeuralModelVariable), key}};
      o.timeout = std::chrono::minutes(4);
      const fs::path json = tmp / (key + "-" + name + ".json");
      auto run = proc::run(testing::rastikBinary().string(), {"--audio", (tmp / "first.wav").string(), "--output-json", json.string()}, o);
      ASSERT_TRUE(run && run->ok()) << name << ": " << (run ? run->err : run.error().text);
      // A path the processor lacks is said, and the widest one it has gives the same words.
      const bool fellBack = run->err.find(fmt::format("{}={}: this processor cannot run that path; using {}",
                                                      simd::kVariable, name, simd::name(simd::widest()))) != std::string::npos;
      EXPECT_EQ(fellBack, !simd::supported(p)) << run->err;
      if (!simd::supported(p)) std::printf("this processor has no %s path: it fell back, and said so\n", name.c_str());
      texts[name] = heard(json);
      EXPECT_GT(texts[name].size(), 40u) << name << " heard: " << texts[name];
    }
    for (const auto& [name, text] : texts) EXPECT_EQ(text, texts.begin()->second) << name << " against " << texts.begin()->first;
    std::printf("%s heard on every path:\n%s", key.c_str(), texts.begin()->second.c_str());
  }
  if (models == 0) GTEST_SKIP() << "no speech model installed";
}

}  // namespace
}  // namespace rastik
