/*
 * Loads ONNX models into OpenCV's dnn module and runs predictions on them, handing failures back
 * as RuntimeError text. A path enters through loadModel, which has a package checked and copied
 * into the cache first; loadCompiledModel then reads the graph signature and builds the network
 * from the same bytes. The signature stays with the network, because predict checks the caller's
 * inputs against it and asks for outputs by its names. A fake model offers the same interface
 * around a plain function and counts its calls.
 */
#include "ModelRuntime.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include "OnnxGraph.h"
#include "fs/fs.h"
#include "nn/onnx_model.h"

namespace AudioPipeline {
namespace {

std::string shapeText(const auto& dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

// XORs each byte in before multiplying, wrapping modulo 2^64; empty input returns the start value.
// The result becomes part of a compiled folder's name, so changing a constant makes cached models
// compile again under new names.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Pairs a network with the signature read from the same file. The signature is not modified after
// construction, so inputs() and checkInputs need no lock; only the network does.
class OpenCvModel final : public Model {
 public:
  OpenCvModel(cv::dnn::Net net, OnnxGraphSignature sig) : net_(std::move(net)), sig_(std::move(sig)) {}

  const std::vector<TensorInfo>& inputs() const override { return sig_.inputs; }

  // Inputs are checked before the lock is taken, so a refused call neither waits for a running
  // prediction nor touches the network.
  std::expected<std::map<std::string, OutputTensor>, RuntimeError> predict(
      std::span<const InputTensor> given) override {
    if (auto bad = checkInputs(given); !bad.empty()) return std::unexpected(RuntimeError{bad});
    // cv::dnn::Net keeps per-run state, so one prediction at a time per loaded model.
    std::lock_guard guard(mutex_);
    // OpenCV reports failures by throwing; the handlers turn that into a returned error, and the
    // guard releases the mutex on each path.
    try {
      for (const auto& in : given) {
        // Wraps the caller's buffer: OpenCV reads it during forward() without a copy.
        cv::Mat blob(static_cast<int>(in.shape.size()), in.shape.data(), CV_32F, const_cast<float*>(in.data.data()));
        net_.setInput(blob, in.name);
      }
      // forward() fills the results in the order of the requested names, which is what lets
      // names[i] label outs[i] below.
      std::vector<cv::String> names(sig_.outputs.begin(), sig_.outputs.end());
      std::vector<cv::Mat> outs;
      net_.forward(outs, names);
      std::map<std::string, OutputTensor> result;
      for (std::size_t i = 0; i < outs.size() && i < names.size(); ++i) {
        // The values are copied below as one run of floats from the first element, so a matrix
        // with gaps between its rows has to be packed first.
        cv::Mat out = outs[i].isContinuous() ? outs[i] : outs[i].clone();
        // OutputTensor carries float32 only, and the pointer taken below would misread elements of
        // another depth.
        if (out.depth() != CV_32F) out.convertTo(out, CV_32F);
        OutputTensor t;
        for (int d = 0; d < out.dims; ++d) t.shape.push_back(out.size[d]);
        const float* p = out.ptr<float>();
        t.values.assign(p, p + out.total());
        result.emplace(names[i], std::move(t));
      }
      return result;
    } catch (const cv::Exception& e) {
      return std::unexpected(RuntimeError{fmt::format("OpenCV prediction failed: {}", e.msg)});
    } catch (const std::exception& e) {
      return std::unexpected(RuntimeError{fmt::format("prediction failed: {}", e.what())});
    }
  }

 private:
  // Every model input must be given once, with an element count that matches its shape and the
  // fixed dimensions the graph declares; anything else would let the graph read outside a buffer
  // or fail deep inside OpenCV with a less helpful text.
  std::string checkInputs(std::span<const InputTensor> given) const {
    // The order of the checks decides which text the caller sees: unknown name, then element count
    // against the given shape, then given shape against the declared one.
    for (const auto& in : given) {
      const TensorInfo* declared = nullptr;
      for (const auto& info : sig_.inputs)
        if (info.name == in.name) declared = &info;
      if (!declared) return fmt::format("the model has no input named '{}'", in.name);
      std::size_t count = 1;
      // A negative dimension counts as 0, so it cannot turn into a huge unsigned factor. An empty
      // shape leaves the count at 1, a single value.
      for (int d : in.shape) count *= static_cast<std::size_t>(d < 0 ? 0 : d);
      if (count != in.data.size())
        return fmt::format("input '{}' holds {} values, not the {} of shape {}", in.name, in.data.size(), count,
                           shapeText(in.shape));
      if (declared->hasShape) {
        // Ranks are compared first, which keeps the index inside both shapes. A declared [-1, 80]
        // accepts [4, 80] because a negative size matches anything, but refuses [4, 81] and [80].
        bool fits = declared->shape.size() == in.shape.size();
        for (std::size_t d = 0; fits && d < in.shape.size(); ++d)
          fits = declared->shape[d] < 0 || declared->shape[d] == in.shape[d];
        if (!fits)
          return fmt::format("input '{}' has shape {}; the model declares {}", in.name, shapeText(in.shape),
                             shapeText(declared->shape));
      }
    }
    // The loop above sees only what was given; this one finds declared inputs that were left out,
    // including the case of an empty list.
    for (const auto& info : sig_.inputs) {
      bool found = false;
      for (const auto& in : given) found = found || in.name == info.name;
      if (!found) return fmt::format("model input '{}' was not given", info.name);
    }
    return {};
  }

  std::mutex mutex_;
  cv::dnn::Net net_;
  OnnxGraphSignature sig_;
};

void quietOpenCvLog() {
  // OpenCV prints its own ERROR lines for every import failure; ours carry the same text.
  static std::once_flag once;
  // The log level belongs to the whole process, so this also silences OpenCV messages from code
  // outside this runtime.
  std::call_once(once, [] { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });
}

}  // namespace

// Reads the package once and uses those bytes for the check, the folder name and the copy, so the
// three cannot disagree even if the package changes meanwhile.
std::expected<std::filesystem::path, RuntimeError> compileModelPackage(const std::filesystem::path& package) {
  auto bytes = fs::read_regular_file(package / "model.onnx", nn::onnx::kMaxModelBytes);
  if (!bytes)
    return std::unexpected(
        RuntimeError{fmt::format("cannot read model package {}: {}", package.string(), bytes.error())});
  // Only the graph signature is checked, before anything is written to the cache; whether OpenCV
  // can import the model shows up in loadCompiledModel.
  if (auto sig = readOnnxGraphSignature(*bytes); !sig)
    return std::unexpected(RuntimeError{fmt::format("cannot compile {}: {}", package.string(), sig.error())});

  auto cache = fs::private_fallback_dir();
  if (!cache) return std::unexpected(RuntimeError{fmt::format("no folder for compiled models: {}", cache.error())});
  auto root = *cache / "vemblo-compiled";
  // "seg.mlpackage" becomes "seg-" plus 16 hex digits plus ".mlmodelc". An edited model hashes
  // differently and gets its own folder instead of picking up the old copy.
  auto target = root / fmt::format("{}-{:016x}.mlmodelc", package.stem().string(), fnv1a(*bytes));
  std::error_code ec;
  if (std::filesystem::is_regular_file(target / "model.onnx", ec)) return target;  // compiled before

  // Built beside its final name and renamed into place, so a half-written folder is never used.
  static std::atomic<unsigned> counter{0};
  auto staging = target;
  // The process id separates concurrent processes and the counter separates threads of one
  // process. Appending to the name keeps the staging folder in the same parent, so the rename
  // stays within one file system.
  staging += fmt::format(".{}.{}.tmp", ::getpid(), counter++);
  std::filesystem::create_directories(staging, ec);
  if (ec) return std::unexpected(RuntimeError{fmt::format("cannot create {}: {}", staging.string(), ec.message())});
  if (auto w = fs::atomic_write(staging / "model.onnx", *bytes); !w) {
    std::filesystem::remove_all(staging, ec);
    return std::unexpected(RuntimeError{fmt::format("cannot write compiled model: {}", w.error())});
  }
  // Renaming onto a folder that already has content fails, which is how a run that lost the race
  // finds out.
  std::filesystem::rename(staging, target, ec);
  if (ec) {
    std::filesystem::remove_all(staging, ec);
    // Another run compiled the same model at the same time: its folder serves.
    if (std::filesystem::is_regular_file(target / "model.onnx", ec)) return target;
    return std::unexpected(RuntimeError{fmt::format("cannot place compiled model {}", target.string())});
  }
  return target;
}

std::expected<ModelPtr, RuntimeError> loadCompiledModel(const std::filesystem::path& location, ComputeUnits) {
  std::error_code ec;
  // A folder stands for the "model.onnx" inside it; a path that does not exist is treated as a
  // file and fails in the read.
  auto file = std::filesystem::is_directory(location, ec) ? location / "model.onnx" : location;
  auto bytes = fs::read_regular_file(file, nn::onnx::kMaxModelBytes);
  if (!bytes) return std::unexpected(RuntimeError{fmt::format("cannot read model {}: {}", file.string(), bytes.error())});
  // Runs ahead of OpenCV so that a file that is no ONNX model gets the reader's specific text, and
  // because OpenCvModel needs the signature later.
  auto sig = readOnnxGraphSignature(*bytes);
  if (!sig) return std::unexpected(RuntimeError{fmt::format("{}: {}", file.string(), sig.error())});
  quietOpenCvLog();
  try {
    auto net = cv::dnn::readNetFromONNX(bytes->data(), bytes->size());
    if (net.empty()) return std::unexpected(RuntimeError{fmt::format("{}: OpenCV loaded an empty network", file.string())});
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return std::make_shared<OpenCvModel>(std::move(net), std::move(*sig));
  } catch (const cv::Exception& e) {
    return std::unexpected(RuntimeError{fmt::format("{}: OpenCV cannot import the model: {}", file.string(), e.msg)});
  } catch (const std::exception& e) {
    return std::unexpected(RuntimeError{fmt::format("{}: {}", file.string(), e.what())});
  }
}

std::expected<ModelPtr, RuntimeError> loadModel(const std::filesystem::path& path, ComputeUnits units) {
  if (path.extension() == ".mlpackage") {
    auto compiled = compileModelPackage(path);
    if (!compiled) return std::unexpected(compiled.error());
    return loadCompiledModel(*compiled, units);
  }
  return loadCompiledModel(path, units);
}

// Held through a shared pointer, so copies of a FakeModel add to the same counts. Atomics let
// tests call predict from several threads without a lock that would hide overlapping calls.
struct FakeModel::Counters {
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
};

FakeModel::FakeModel(std::vector<TensorInfo> inputs, PredictFn predict)
    : inputs_(std::move(inputs)), predict_(std::move(predict)), counters_(std::make_shared<Counters>()) {}

// The call is counted before the function runs, so one that returns an error counts too.
std::expected<std::map<std::string, OutputTensor>, RuntimeError> FakeModel::predict(std::span<const InputTensor> inputs) {
  ++counters_->calls;
  int now = ++counters_->inside;
  int seen = counters_->maxInside.load();
  // Raises the maximum without a lock. With now = 2 and seen = 1 it tries to store 2; if another
  // thread got in first, the failed exchange reloads seen, and the loop ends once the stored value
  // is at least 2.
  while (now > seen && !counters_->maxInside.compare_exchange_weak(seen, now)) {
  }
  auto result = predict_(inputs);
  --counters_->inside;
  return result;
}

int FakeModel::predictions() const { return counters_->calls.load(); }
int FakeModel::maxConcurrentCalls() const { return counters_->maxInside.load(); }

}  // namespace AudioPipeline
