// An ONNX model file read into memory: the graph's nodes, weights, inputs and outputs. The file's
// protocol-buffer encoding is read by a small decoder of our own, since only a handful of its
// messages and fields matter to running a graph.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tensor.h"

namespace nn::onnx {

struct Graph;

struct Attribute {
  std::string name;
  float f = 0;
  std::int64_t i = 0;
  std::string s;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;
  std::shared_ptr<Tensor> t;
  std::shared_ptr<Graph> g;
};

struct Node {
  std::string opType;
  std::string domain;
  std::string name;
  std::vector<std::string> inputs;   // "" marks an input left out
  std::vector<std::string> outputs;
  std::vector<Attribute> attributes;

  const Attribute* attribute(std::string_view name) const;
  std::int64_t intAttr(std::string_view name, std::int64_t fallback) const;
  float floatAttr(std::string_view name, float fallback) const;
  std::vector<std::int64_t> intsAttr(std::string_view name) const;
};

struct Graph {
  std::string name;
  std::vector<Node> nodes;
  std::map<std::string, Tensor, std::less<>> initializers;
  std::vector<std::string> inputs;   // graph inputs that are not initializers
  std::vector<std::string> outputs;
};

struct Model {
  std::int64_t opsetVersion = 0;  // of the default domain
  Graph graph;
};

// The largest model file read: the size the protocol-buffer encoding itself allows.
inline constexpr std::size_t kMaxModelBytes = std::size_t{2} << 30;

// Reads and decodes a model file, ONNX or ONNX Runtime's format (ort_model.h); a damaged file is an error naming what could not be read. Only
// a regular file of at most kMaxModelBytes is read (a link to a device or a FIFO is refused at
// once), and the graph must pass checkModel.
std::expected<Model, std::string> readModel(const std::filesystem::path& path);
std::expected<Model, std::string> parseModel(std::string_view bytes);

// A graph any runtime can walk in node order: every node has an operator and an output, reads
// only names its graph's inputs, weights, earlier nodes or enclosing graphs made before it (so no
// cycle), makes no name twice, and every graph output is made.
std::expected<void, std::string> checkModel(const Model& model);

}  // namespace nn::onnx
