// The model runtime under the embedders and the segmentation wrapper: load a model file, list its
// inputs, run one prediction on named float32 arrays, read named outputs. The Linux build runs
// ONNX models through OpenCV's dnn module; tests also use an in-memory fake for failures a real
// model cannot produce on demand.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace AudioPipeline {

// Which processors the runtime may use. The OpenCV backend always runs on the CPU; the setting
// is kept so callers say what they would ask of an accelerated runtime.
enum class ComputeUnits { cpuOnly, cpuAndGPU, cpuAndNeuralEngine, all };

// A graph input as the model file declares it. A dimension below 0 is symbolic (no fixed size);
// `hasShape` is false when the input carries no shape at all.
struct TensorInfo {
  std::string name;
  bool hasShape = false;
  std::vector<std::int64_t> shape;
};

// One named float32 input; `data` must stay alive during the prediction (no copy is made).
struct InputTensor {
  std::string name;
  std::vector<int> shape;
  std::span<const float> data;
};

struct OutputTensor {
  std::vector<int> shape;
  std::vector<float> values;  // row-major; values.size() is the element count
};

// The platform's error text, as carried inside the wrappers' modelLoadFailed/inferenceFailed.
struct RuntimeError {
  std::string message;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual const std::vector<TensorInfo>& inputs() const = 0;
  // Runs one prediction. The result holds every output the model produced, by name; a name the
  // caller looks for and does not find is a missing output, not a runtime failure.
  virtual std::expected<std::map<std::string, OutputTensor>, RuntimeError> predict(
      std::span<const InputTensor> inputs) = 0;
};

using ModelPtr = std::shared_ptr<Model>;

// Our model "package": a folder whose name ends in ".mlpackage" and holds "model.onnx".
// Compiling checks the model and places it once in a compiled folder ("<stem>.mlmodelc" holding
// "model.onnx") under the user's private cache folder, keyed by the model's content, and returns
// that folder; a second compile of the same model reuses it.
std::expected<std::filesystem::path, RuntimeError> compileModelPackage(const std::filesystem::path& package);

// Loads a compiled model folder (holding "model.onnx") or a plain ONNX file with OpenCV's dnn
// module. Input names and shapes come from the ONNX graph itself.
std::expected<ModelPtr, RuntimeError> loadCompiledModel(const std::filesystem::path& location,
                                                        ComputeUnits units);

// The loading rule every wrapper shares: a path whose extension is ".mlpackage" is compiled
// first, anything else is loaded directly.
std::expected<ModelPtr, RuntimeError> loadModel(const std::filesystem::path& path, ComputeUnits units);

// In-memory model for tests of the wrappers' failure paths and locking.
class FakeModel : public Model {
 public:
  using PredictFn =
      std::function<std::expected<std::map<std::string, OutputTensor>, RuntimeError>(std::span<const InputTensor>)>;
  FakeModel(std::vector<TensorInfo> inputs, PredictFn predict);
  const std::vector<TensorInfo>& inputs() const override { return inputs_; }
  std::expected<std::map<std::string, OutputTensor>, RuntimeError> predict(
      std::span<const InputTensor> inputs) override;
  int predictions() const;         // calls so far
  int maxConcurrentCalls() const;  // the most calls that were inside predict at one time

 private:
  std::vector<TensorInfo> inputs_;
  PredictFn predict_;
  struct Counters;
  std::shared_ptr<Counters> counters_;
};

}  // namespace AudioPipeline
