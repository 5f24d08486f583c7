// libFuzzer target for the model readers: whatever the bytes, reading them, loading a session
// from what was read and running it once (every input a small float matrix) ends in a model, a
// result or an error, never a crash, an over-read or an allocation beyond what a tensor may hold.
// A model that is read passes the graph checks, and a session loads only from a model that passes
// them. vemblo's reader of a graph's inputs and outputs reads the same bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "OnnxGraph.h"
#include "nn/onnx_model.h"
#include "nn/onnx_session.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)AudioPipeline::readOnnxGraphSignature(bytes);
  auto model = nn::onnx::parseModel(bytes);
  if (!model) return 0;
  check(nn::onnx::checkModel(*model).has_value());
  auto session = nn::onnx::Session::fromModel(std::move(*model));
  if (!session) return 0;
  std::map<std::string, nn::Tensor> inputs;
  for (const auto& name : session->inputNames()) {
    nn::Tensor t = nn::Tensor::make(nn::DType::f32, {2, 3});
    for (int k = 0; k < 6; ++k) t.f()[k] = static_cast<float>(k) - 2.5f;
    inputs[name] = t;
  }
  (void)session->run(inputs);
  return 0;
}
