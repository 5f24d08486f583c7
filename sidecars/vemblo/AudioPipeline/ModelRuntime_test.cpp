/*
 * Exercises the graph reader and the OpenCV runtime on test model files, without the fake model.
 * The first tests feed raw bytes to the reader; the later ones go through loadModel by each kind
 * of path and then run predictions. Several expectations compare complete error texts, so
 * rewording a message in the runtime means changing it here as well.
 */
#include "ModelRuntime.h"

#include <gtest/gtest.h>

#include <fstream>

#include "OnnxGraph.h"
#include "fs/fs.h"
#include "vemblo_test_support.h"

namespace AudioPipeline {
namespace {

using vemblo::testing::scratchDir;
using vemblo::testing::testModel;

void writeFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(OnnxGraph, ReadsTheGraphInputsAndOutputsOfEachContract) {
  struct Case {
    std::string kind;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> inputs;
    std::string output;
  };
  // Each row is one model's contract: input names with their fixed shapes, and the single output.
  // Inputs are compared by index, so their order in the file matters too.
  for (const auto& c : std::vector<Case>{
           {"wespeaker", {{"fbank", {8, 998, 80}}, {"weights", {8, 998}}}, "embed_b"},
           {"ecapa", {{"fbank", {8, 1001, 80}}}, "embedding"},
           {"segmentation", {{"waveform", {32, 1, 160000}}}, "scores"},
       }) {
    auto bytes = fs::read_file(testModel(c.kind));
    ASSERT_TRUE(bytes);
    auto sig = readOnnxGraphSignature(*bytes);
    ASSERT_TRUE(sig) << sig.error();
    ASSERT_EQ(sig->inputs.size(), c.inputs.size()) << c.kind;  // initializers are not inputs
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      EXPECT_EQ(sig->inputs[i].name, c.inputs[i].first);
      EXPECT_TRUE(sig->inputs[i].hasShape);
      EXPECT_EQ(sig->inputs[i].shape, c.inputs[i].second);
    }
    EXPECT_EQ(sig->outputs, std::vector<std::string>{c.output});
  }
}

TEST(OnnxGraph, RefusesFilesThatAreNotOnnxWithoutReadingPastTheEnd) {
  auto bytes = fs::read_file(testModel("wespeaker"));
  ASSERT_TRUE(bytes);
  // Each entry stops the reader differently. Empty bytes parse as a message without fields and
  // fail for lack of an IR version. In the plain text, "h" (0x68) reads as field 13 with a varint,
  // "e" is its value, and "l" (0x6c) has wire type 4, which is refused. The last entry announces a
  // payload of 4294967295 bytes with none left.
  for (std::string_view bad : {std::string_view(), std::string_view("hello, this is plain text\n"),
                               std::string_view(bytes->data(), bytes->size() / 2), std::string_view(bytes->data(), 7),
                               std::string_view("\x0a\xff\xff\xff\xff\x0f", 6)}) {
    auto sig = readOnnxGraphSignature(bad);
    ASSERT_FALSE(sig);
    EXPECT_TRUE(sig.error().starts_with("not an ONNX model")) << sig.error();
  }
}

TEST(ModelRuntime, LoadsPlainFilesCompiledFoldersAndPackagesCompiledOnce) {
  const auto onnx = testModel("segmentation");
  auto plain = loadModel(onnx, ComputeUnits::cpuAndNeuralEngine);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ((*plain)->inputs().at(0).name, "waveform");

  const auto package = scratchDir() / "seg.mlpackage";
  std::filesystem::create_directories(package);
  // Overwriting lets the test run again in a scratch folder that still holds the earlier copy.
  std::filesystem::copy_file(onnx, package / "model.onnx", std::filesystem::copy_options::overwrite_existing);
  auto compiled = compileModelPackage(package);
  ASSERT_TRUE(compiled) << compiled.error().message;
  EXPECT_EQ(compiled->extension(), ".mlmodelc");
  EXPECT_TRUE(std::filesystem::is_regular_file(*compiled / "model.onnx"));
  auto again = compileModelPackage(package);
  ASSERT_TRUE(again);
  // Same stem and same content give the same folder name, so the second compile has to return an
  // equal path.
  EXPECT_EQ(*again, *compiled);

  // The extension here is ".mlmodelc", so loadModel skips compiling and opens the folder directly.
  auto fromFolder = loadModel(*compiled, ComputeUnits::cpuOnly);
  ASSERT_TRUE(fromFolder) << fromFolder.error().message;
  auto fromPackage = loadModel(package, ComputeUnits::cpuOnly);
  ASSERT_TRUE(fromPackage) << fromPackage.error().message;
}

TEST(ModelRuntime, BadModelFilesFailToLoadWithAReason) {
  auto bytes = fs::read_file(testModel("wespeaker"));
  ASSERT_TRUE(bytes);
  const auto dir = scratchDir() / "bad-models";
  std::filesystem::create_directories(dir);
  writeFile(dir / "text.onnx", "not a model at all");
  writeFile(dir / "truncated.onnx", std::string_view(*bytes).substr(0, bytes->size() - 300));
  std::filesystem::create_directories(dir / "empty.mlpackage");
  // The paths cover both branches of loadModel: the two ".mlpackage" entries fail while compiling,
  // the others while loading. The last one, the folder itself, exists but has no "model.onnx" in
  // it.
  for (const auto& path : {dir / "missing.onnx", dir / "text.onnx", dir / "truncated.onnx", dir / "empty.mlpackage",
                           dir / "missing.mlpackage", dir}) {
    auto m = loadModel(path, ComputeUnits::all);
    ASSERT_FALSE(m) << path;
    EXPECT_FALSE(m.error().message.empty());
  }
}

TEST(ModelRuntime, RefusesInputsThatDoNotFitTheGraph) {
  auto model = loadModel(testModel("segmentation"), ComputeUnits::cpuOnly);
  ASSERT_TRUE(model);
  // The input tensors only point at these buffers, so they have to outlive the predictions below.
  std::vector<float> small(160000, 0.0f), full(32 * 160000, 0.0f);
  struct Case {
    InputTensor input;
    std::string error;
  };
  // Each row gets past the checks before the one it targets. The first holds 1 × 1 × 160000 values
  // as its shape says, so only the declared batch of 32 refuses it; the second has the declared
  // shape but 160000 of 5120000 values; the third is complete but wrongly named.
  for (const auto& c : std::vector<Case>{
           {{"waveform", {1, 1, 160000}, small}, "input 'waveform' has shape [1, 1, 160000]; the model declares [32, 1, 160000]"},
           {{"waveform", {32, 1, 160000}, small}, "input 'waveform' holds 160000 values, not the 5120000 of shape [32, 1, 160000]"},
           {{"audio", {32, 1, 160000}, full}, "the model has no input named 'audio'"},
       }) {
    auto out = (*model)->predict(std::span(&c.input, 1));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.error);
  }
  auto none = (*model)->predict({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "model input 'waveform' was not given");
  InputTensor good{"waveform", {32, 1, 160000}, full};
  auto out = (*model)->predict(std::span(&good, 1));
  ASSERT_TRUE(out) << out.error().message;
  // 32 windows × 589 × 7 makes 131936 values.
  EXPECT_EQ(out->at("scores").values.size(), 32u * 589u * 7u);
}

}  // namespace
}  // namespace AudioPipeline
