// The operator kernels of the ONNX runtime (onnx_session.h). Internal to common/nn.
#pragma once

#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "onnx_model.h"
#include "tensor.h"

namespace nn::onnx {

// What a node keeps between runs: which inputs never change, and whatever a kernel prepares from
// them once (the float form of an int8 weight matrix).
struct NodeState {
  std::vector<bool> constantInput;
  std::shared_ptr<void> cache;
  // What kernels prepare from fixed inputs, kept once per session by the input's storage: the
  // two branches of a merged decoder read the same weights.
  std::map<const void*, std::shared_ptr<void>>* shared = nullptr;
};

// Inputs left out are null. Throws std::runtime_error on shapes or types the operator cannot take.
using Kernel = void (*)(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out,
                        NodeState& state);

// MatMul(x, DequantizeLinear(W, scale, zero)) of a fixed 8-bit W with one scale and zero point,
// given x, W, scale and zero: W is multiplied from its bytes.
void dequantizedMatMul(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out,
                       NodeState& state);

// MatMul(Softmax(MatMul(Q, K), axis -1), V), given Q, K and V.
void attention(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState& state);

// Prepares at load what a kernel would prepare from its fixed weights at its first run (the
// weights' bytes laid out for the product), so that it lies with the model in memory rather than
// among the first run's passing values.
void prepareWeights(const Node& node, Kernel kernel, const std::vector<const Tensor*>& in, NodeState& state);

// nullptr for an operator this runtime does not have (and for If, which the session runs itself).
Kernel findKernel(std::string_view opType);

}  // namespace nn::onnx
