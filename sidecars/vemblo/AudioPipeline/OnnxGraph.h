// A small reader of an ONNX file's graph inputs and outputs (names and declared shapes), straight
// from the protobuf wire format, so a model is checked before the runtime parses it and the
// embedder contract can be read from the graph itself.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ModelRuntime.h"

namespace AudioPipeline {

struct OnnxGraphSignature {
  std::vector<TensorInfo> inputs;  // graph inputs that are not initializers, in file order
  std::vector<std::string> outputs;
};

// Error texts name what is wrong ("not an ONNX model: ..."); never reads past `bytes`.
std::expected<OnnxGraphSignature, std::string> readOnnxGraphSignature(std::string_view bytes);

}  // namespace AudioPipeline
