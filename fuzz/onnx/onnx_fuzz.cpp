// libFuzzer target for the model readers: whatever the bytes, reading them and loading a session
// from what was read ends in a model or an error, never a crash, an over-read or an allocation
// beyond what a tensor may hold. A model that is read passes the graph checks, and a session
// loads only from a model that passes them. vemblo's reader of a graph's inputs and outputs
// reads the same bytes.
#include <cstddef>
#include <cstdint>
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
  (void)session;
  return 0;
}
