// Every operator the runtime runs, against what ONNX Runtime computes for the same graph and the
// same inputs (testdata/ops_cases.txt, written once by testdata/make_ops_cases.py): shapes and
// broadcasting, edge values, empty and one-element tensors, and the products and attention the
// session fuses. Each case runs on every vector path the processor has, and the paths must agree
// bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nn/onnx_model.h"
#include "nn/onnx_session.h"
#include "simd/simd.h"

namespace {

using nn::DType;
using nn::Tensor;

struct Value {
  std::string name;
  Tensor tensor;
};
struct OpCase {
  std::string name;
  double atol = 0, rtol = 0;
  std::string model;
  std::vector<Value> inputs, outputs;
};

DType typeNamed(const std::string& t) {
  if (t == "f32") return DType::f32;
  if (t == "i64") return DType::i64;
  if (t == "i32") return DType::i32;
  if (t == "u8") return DType::u8;
  if (t == "i8") return DType::i8;
  return DType::boolean;
}

Value readValue(std::istringstream& in) {
  std::string name, type, shapeText;
  in >> name >> type >> shapeText;
  nn::Shape shape;
  if (shapeText != "-") {
    std::istringstream dims(shapeText);
    for (std::string d; std::getline(dims, d, ',');) shape.push_back(std::stoll(d));
  }
  Value v{name, Tensor::make(typeNamed(type), shape)};
  Tensor& t = v.tensor;
  for (std::int64_t k = 0; k < t.size(); ++k) {
    std::string word;
    in >> word;
    switch (t.type) {
      case DType::f32: t.f()[k] = std::strtof(word.c_str(), nullptr); break;
      case DType::i64: t.i64()[k] = std::stoll(word); break;
      case DType::i32: t.data<std::int32_t>()[k] = std::stoi(word); break;
      case DType::i8: t.data<std::int8_t>()[k] = static_cast<std::int8_t>(std::stoi(word)); break;
      default: t.data<std::uint8_t>()[k] = static_cast<std::uint8_t>(std::stoi(word)); break;
    }
  }
  return v;
}

std::vector<OpCase> readCases() {
  std::ifstream file(std::string(NN_TESTDATA) + "/ops_cases.txt");
  std::vector<OpCase> cases;
  for (std::string line; std::getline(file, line);) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "case") {
      cases.emplace_back();
      in >> cases.back().name >> cases.back().atol >> cases.back().rtol;
    } else if (kind == "model") {
      std::string hex;
      in >> hex;
      for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
        cases.back().model.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    } else if (kind == "input") {
      cases.back().inputs.push_back(readValue(in));
    } else if (kind == "output") {
      cases.back().outputs.push_back(readValue(in));
    }
  }
  return cases;
}

std::vector<simd::Path> pathsHere() {
  std::vector<simd::Path> out;
  for (simd::Path p : {simd::Path::plain, simd::Path::avx2, simd::Path::avx512})
    if (simd::supported(p)) out.push_back(p);
  return out;
}

std::size_t byteSize(const Tensor& t) { return static_cast<std::size_t>(t.size()) * nn::elementSize(t.type); }

// Within atol + rtol·|want| of ONNX Runtime's value; NaN where it gives NaN, infinities alike.
void expectClose(const OpCase& c, const Value& want, const Tensor& got) {
  SCOPED_TRACE(want.name);
  ASSERT_EQ(got.shape, want.tensor.shape);
  ASSERT_EQ(got.type, want.tensor.type);
  if (got.type != DType::f32) {
    EXPECT_EQ(std::memcmp(got.data<std::byte>(), want.tensor.data<std::byte>(), byteSize(got)), 0);
    return;
  }
  int shown = 0;
  for (std::int64_t k = 0; k < got.size(); ++k) {
    const float g = got.f()[k], w = want.tensor.f()[k];
    const bool ok = std::isnan(w) ? std::isnan(g)
                    : std::isinf(w) ? g == w
                                    : std::fabs(static_cast<double>(g) - w) <= c.atol + c.rtol * std::fabs(w);
    if (!ok && shown++ < 5) ADD_FAILURE() << "element " << k << ": " << g << " where ONNX Runtime gives " << w;
  }
}

TEST(NnReference, EveryOperatorAgreesWithOnnxRuntimeOnEveryPath) {
  const auto cases = readCases();
  ASSERT_GE(cases.size(), 60u) << "the cases of " << NN_TESTDATA << "/ops_cases.txt";
  std::map<std::string, int> seen;
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = nn::onnx::parseModel(c.model);
    ASSERT_TRUE(model) << model.error();
    for (const auto& node : model->graph.nodes) ++seen[node.opType];
    auto session = nn::onnx::Session::fromModel(std::move(*model));
    ASSERT_TRUE(session) << session.error();
    std::map<std::string, Tensor> inputs;
    for (const Value& v : c.inputs) inputs[v.name] = v.tensor;
    std::map<std::string, Tensor> first;
    for (simd::Path p : pathsHere()) {
      SCOPED_TRACE(simd::name(p));
      const auto prev = simd::useForTesting(p);
      auto out = session->run(inputs);
      simd::useForTesting(*prev);
      ASSERT_TRUE(out) << out.error();
      for (const Value& want : c.outputs) {
        ASSERT_TRUE(out->count(want.name)) << want.name;
        const Tensor& got = out->at(want.name);
        expectClose(c, want, got);
        if (!first.count(want.name)) {
          first[want.name] = got;
        } else {
          const Tensor& a = first.at(want.name);
          ASSERT_EQ(a.shape, got.shape);
          EXPECT_EQ(std::memcmp(a.data<std::byte>(), got.data<std::byte>(), byteSize(got)), 0)
              << want.name << " differs between " << simd::name(pathsHere().front()) << " and " << simd::name(p);
        }
      }
    }
  }
  // Every operator of the runtime has a case.
  for (const char* op : {"Add", "Sub", "Mul", "Div", "Pow", "Equal", "Greater", "Where", "Cos", "Sin", "Erf", "Sqrt",
                         "Tanh", "Sigmoid", "Neg", "Cast", "Shape", "Reshape", "Unsqueeze", "Transpose", "Slice",
                         "Concat", "Gather", "Expand", "ConstantOfShape", "Constant", "Range", "Trilu", "ReduceMean",
                         "Softmax", "InstanceNormalization", "MatMul", "MatMulInteger", "DynamicQuantizeLinear",
                         "DequantizeLinear", "Conv", "If"})
    EXPECT_GT(seen[op], 0) << op;
}

}  // namespace
