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
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nn/onnx_model.h"
#include "nn/onnx_ops.h"
#include "nn/onnx_session.h"
#include "simd/simd.h"

namespace {

using nn::DType;
using nn::Tensor;

// A named tensor, used both for what a case feeds in and for what it expects back. The name ties
// it to the graph's input or output.
struct Value {
  std::string name;
  Tensor tensor;
};
// One graph with its tolerances: `model` holds the serialized model's raw bytes, not text, and
// `outputs` holds ONNX Runtime's results. The tolerances matter for f32 outputs only.
struct OpCase {
  std::string name;
  double atol = 0, rtol = 0;
  std::string model;
  std::vector<Value> inputs, outputs;
};

// Maps the type words of the case file. A word not listed here, a misspelt one included, becomes
// boolean.
DType typeNamed(const std::string& t) {
  if (t == "f32") return DType::f32;
  if (t == "i64") return DType::i64;
  if (t == "i32") return DType::i32;
  if (t == "u8") return DType::u8;
  if (t == "i8") return DType::i8;
  return DType::boolean;
}

// Reads the rest of an input or output line: name, type, shape, then one word per element in
// storage order. The tensor is made first, so its own size decides how many words are taken.
Value readValue(std::istringstream& in) {
  std::string name, type, shapeText;
  in >> name >> type >> shapeText;
  nn::Shape shape;
  // A lone "-" stands for no dimensions and leaves the shape empty, while "2,3" becomes {2, 3}.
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
      // strtof accepts "nan" and "inf", which the edge cases need, and returns a value even for
      // subnormal results, where std::stof may throw.
      case DType::f32: t.f()[k] = std::strtof(word.c_str(), nullptr); break;
      case DType::i64: t.i64()[k] = std::stoll(word); break;
      case DType::i32: t.data<std::int32_t>()[k] = std::stoi(word); break;
      // Parsed as an int and then narrowed, because extracting straight into an 8-bit type would
      // take a single character.
      case DType::i8: t.data<std::int8_t>()[k] = static_cast<std::int8_t>(std::stoi(word)); break;
      default: t.data<std::uint8_t>()[k] = static_cast<std::uint8_t>(std::stoi(word)); break;
    }
  }
  return v;
}

// Each line starts with a kind word. Model, input and output lines belong to the latest "case"
// line, so that one has to come first; blank lines and unknown kinds are passed over. A file that
// cannot be opened gives an empty list, which the test's minimum count catches.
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
      // Two hex digits make one byte, so "08ff" becomes 0x08 and 0xff. The bound k + 1 keeps
      // substr on full pairs.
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

// The supported paths in a fixed order. The first one's results become the reference for the
// others.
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
  // Types other than f32 must match byte for byte; the case's tolerances do not apply to them.
  if (got.type != DType::f32) {
    EXPECT_EQ(std::memcmp(got.data<std::byte>(), want.tensor.data<std::byte>(), byteSize(got)), 0);
    return;
  }
  int shown = 0;
  for (std::int64_t k = 0; k < got.size(); ++k) {
    const float g = got.f()[k], w = want.tensor.f()[k];
    // With atol 0.001 and rtol 0.01, a wanted 10 allows a difference of about 0.101. Infinities
    // need their own branch, since inf - inf is NaN and would fail the comparison even when both
    // agree. A NaN where a finite value is wanted fails the same comparison.
    const bool ok = std::isnan(w) ? std::isnan(g)
                    : std::isinf(w) ? g == w
                                    : std::fabs(static_cast<double>(g) - w) <= c.atol + c.rtol * std::fabs(w);
    // Reports at most five elements per output, so one broken operator does not flood the log; the
    // failures already added are enough to fail the test.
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
    // Counted before the model is moved into the session. Only nodes of the outer graph count, not
    // those inside an If branch.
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
      // The earlier path is restored before any assertion, because a failed ASSERT returns at once
      // and would leave this path forced for later tests.
      simd::useForTesting(*prev);
      ASSERT_TRUE(out) << out.error();
      for (const Value& want : c.outputs) {
        ASSERT_TRUE(out->count(want.name)) << want.name;
        const Tensor& got = out->at(want.name);
        expectClose(c, want, got);
        // The first path's output is kept, and each later path is compared with it bitwise, which
        // is stricter than the tolerance check against ONNX Runtime.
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

TEST(NnOperators, ConvolutionOfALongInputIsTheWholeProductInBlocks) {
  // The input is unfolded a block of output positions at a time: every element must be the sum
  // of the whole product, in its one order (input channel by channel, tap by tap), then the bias,
  // bit for bit on every path, for outputs of one block, several, and a last block cut short.
  struct Case {
    std::int64_t channels, length, taps, stride, pad, dilation, outputs;
  };
  const Case cases[] = {{128, 5000, 7, 3, 3, 1, 16}, {1, 700000, 127, 64, 0, 1, 8}, {100, 8000, 3, 1, 2, 2, 8},
                        {3, 50, 5, 2, 1, 1, 4}};
  // The fixed seed makes runs repeatable. The expected values are computed from these same
  // tensors, so the test does not depend on which numbers the distribution yields.
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const nn::onnx::Kernel conv = nn::onnx::findKernel("Conv");
  ASSERT_NE(conv, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels of " << c.length << ", " << c.taps << " taps");
    nn::Tensor x = nn::Tensor::make(nn::DType::f32, {1, c.channels, c.length});
    nn::Tensor w = nn::Tensor::make(nn::DType::f32, {c.outputs, c.channels, c.taps});
    nn::Tensor bias = nn::Tensor::make(nn::DType::f32, {c.outputs});
    for (nn::Tensor* t : {&x, &w, &bias})
      for (std::int64_t i = 0; i < t->size(); ++i) t->f()[i] = normal(rng);
    nn::onnx::Node node;
    node.opType = "Conv";
    for (auto [name, v] : {std::pair{"strides", c.stride}, {"dilations", c.dilation}}) {
      nn::onnx::Attribute a;
      a.name = name;
      a.ints = {v};
      node.attributes.push_back(a);
    }
    nn::onnx::Attribute pads;
    pads.name = "pads";
    pads.ints = {c.pad, c.pad};
    node.attributes.push_back(pads);
    // Input positions one output covers: 3 taps at dilation 2 span 5. The third case then has
    // (8000 + 4 - 5) / 1 + 1 = 8000 outputs, and the first (5000 + 6 - 7) / 3 + 1 = 1667.
    const std::int64_t span = (c.taps - 1) * c.dilation + 1;
    const std::int64_t width = (c.length + 2 * c.pad - span) / c.stride + 1;
    std::vector<float> want(static_cast<std::size_t>(c.outputs * width));
    for (std::int64_t o = 0; o < c.outputs; ++o)
      for (std::int64_t j = 0; j < width; ++j) {
        // The sum stays in float and follows the order stated above, since float addition is not
        // associative and another order could change the last bits.
        float sum = 0;
        for (std::int64_t ch = 0; ch < c.channels; ++ch)
          for (std::int64_t t = 0; t < c.taps; ++t) {
            // Position in the unpadded input: with pad 3, the first tap of output 0 lands at -3
            // and reads as zero.
            const std::int64_t at = j * c.stride + t * c.dilation - c.pad;
            const float in = at >= 0 && at < c.length ? x.f()[ch * c.length + at] : 0.0f;
            sum = sum + w.f()[(o * c.channels + ch) * c.taps + t] * in;
          }
        want[static_cast<std::size_t>(o * width + j)] = sum + bias.f()[o];
      }
    for (simd::Path p : pathsHere()) {
      SCOPED_TRACE(simd::name(p));
      const auto prev = simd::useForTesting(p);
      std::vector<nn::Tensor> out(3);
      // A fresh state for each path, so nothing the kernel keeps there carries over from the
      // previous one.
      nn::onnx::NodeState state;
      conv(node, {&x, &w, &bias}, out, state);
      simd::useForTesting(*prev);
      ASSERT_EQ(out[0].shape, (nn::Shape{1, c.outputs, width}));
      ASSERT_EQ(std::memcmp(out[0].f(), want.data(), want.size() * sizeof(float)), 0);
    }
  }
}

}  // namespace
