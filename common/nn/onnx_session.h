// Runs an ONNX graph on the CPU: the operators two speech-model graphs need (convolution,
// attention, dynamic int8 quantisation, rotary embeddings, the merged decoder's If), evaluated in
// the file's node order on the caller's thread. Weights and everything computable from them alone
// are computed once at load; intermediate values are dropped as soon as their last reader ran, so
// memory stays near the largest few tensors in flight. Two patterns run as one step: an attention
// (MatMul, Softmax, MatMul) a block of rows at a time, never holding all its scores, and a MatMul
// by dequantised 8-bit weights (however the graph dequantises them), which stay in bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "onnx_model.h"
#include "tensor.h"

namespace nn::onnx {

class Session {
 public:
  // Reads the model (an ONNX file, or one in ONNX Runtime's format, told apart by its first
  // bytes) and checks that every operator is one this runtime has.
  static std::expected<Session, std::string> load(const std::filesystem::path& path);
  static std::expected<Session, std::string> fromModel(Model model);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Another session of the same model for another thread: the weights, and all that loading
  // prepared from them, are this one's (no copy); what runs change (values held between runs) is
  // its own. Either may outlive the other; the two may run at the same time.
  Session share() const;

  const std::vector<std::string>& inputNames() const;
  const std::vector<std::string>& outputNames() const;

  // Names inputs that a series of runs gives the same tensor each time, as an encoder's output is
  // to every step of a decoder: what the graph computes from them and the weights alone is
  // computed once and kept while each of them is the same tensor (the same storage, unchanged:
  // tensors are never written once made) as at the run before.
  std::expected<void, std::string> holdSteady(const std::vector<std::string>& inputNames);
  // Drops what is held from the steady inputs (and the last run's small results), as when they
  // change: a decoder done with one piece holds nothing of it while the next piece is encoded.
  void letGo();

  // Runs the graph; every graph output comes back by name. A shape or type the graph cannot take
  // is an error, never a crash.
  std::expected<std::map<std::string, Tensor>, std::string> run(const std::map<std::string, Tensor>& inputs);

  // Also hands back the named intermediate values (for inspecting a graph).
  std::expected<std::map<std::string, Tensor>, std::string> run(const std::map<std::string, Tensor>& inputs,
                                                                const std::vector<std::string>& alsoKeep);

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nn::onnx
