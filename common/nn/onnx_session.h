// Runs an ONNX graph on the CPU: the operators two speech-model graphs need (convolution,
// attention, dynamic int8 quantisation, rotary embeddings, the merged decoder's If), evaluated in
// the file's node order on the caller's thread. Weights and everything computable from them alone
// are computed once at load; intermediate values are dropped as soon as their last reader ran, so
// memory stays near the largest few tensors in flight.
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
  // Reads the model and checks that every operator is one this runtime has.
  static std::expected<Session, std::string> load(const std::filesystem::path& path);
  static std::expected<Session, std::string> fromModel(Model model);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  const std::vector<std::string>& inputNames() const;
  const std::vector<std::string>& outputNames() const;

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
