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

// How a graph turns fixed 8-bit weights into floats: (q - zero) * scale, then + offset where it
// adds one (DequantizeLinear; or Cast, Mul and Add), each step rounded to float as its own
// operator rounds it.
struct Dequantization {
  float scale = 1;
  int zero = 0;
  float offset = 0;
  bool addsOffset = false;
  bool operator==(const Dequantization&) const = default;
};
Tensor dequantize(const Tensor& bytes, const Dequantization& how);
// `count` values from element `first` of an 8-bit tensor into `out`.
void dequantizeInto(const Tensor& bytes, std::size_t first, std::size_t count, const Dequantization& how, float* out);

// MatMul(x, W') of a fixed 8-bit W dequantised with one scale, zero point and offset, given x, W,
// scale, zero and offset (either of the last two may be left out): W is multiplied from its bytes.
void dequantizedMatMul(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out,
                       NodeState& state);
// Gather(W', indices) along the first axis, given W, indices, scale, zero and offset.
void dequantizedGather(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out,
                       NodeState& state);

// MatMul(Softmax(MatMul(Q, K), axis -1), V), given Q, K and V.
void attention(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState& state);

// Prepares at load what a kernel would prepare from its fixed weights at its first run (the
// weights' bytes laid out for the product), so that it lies with the model in memory rather than
// among the first run's passing values.
void prepareWeights(const Node& node, Kernel kernel, const std::vector<const Tensor*>& in, NodeState& state);

// A record of what a kernel prepared (NodeState::cache) that shares the prepared data with
// `record` but is filled in on its own from now on.
std::shared_ptr<void> copyPrepared(const std::shared_ptr<void>& record);

// nullptr for an operator this runtime does not have (and for If, which the session runs itself).
Kernel findKernel(std::string_view opType);

}  // namespace nn::onnx
