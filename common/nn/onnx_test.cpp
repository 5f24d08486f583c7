// The ONNX runtime on small graphs built here: operator semantics where they are easy to get
// wrong (broadcasting, negative axes and steps, dynamic quantisation, the If of a merged
// decoder), damaged files, and release of intermediate values.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "nn/gemm.h"
#include "nn/onnx_model.h"
#include "nn/onnx_session.h"

namespace nn::onnx {
namespace {

Node node(std::string op, std::vector<std::string> in, std::vector<std::string> out, std::vector<Attribute> attrs = {}) {
  Node n;
  n.opType = std::move(op);
  n.name = n.opType;
  n.inputs = std::move(in);
  n.outputs = std::move(out);
  n.attributes = std::move(attrs);
  return n;
}
Attribute ints(std::string name, std::vector<std::int64_t> v) {
  Attribute a;
  a.name = std::move(name);
  a.ints = std::move(v);
  return a;
}
Attribute one(std::string name, std::int64_t v) {
  Attribute a;
  a.name = std::move(name);
  a.i = v;
  return a;
}
Tensor floats(std::vector<float> v, Shape s) {
  Tensor t = Tensor::make(DType::f32, std::move(s));
  std::copy(v.begin(), v.end(), t.f());
  return t;
}
std::vector<float> values(const Tensor& t) { return {t.f(), t.f() + t.size()}; }

std::map<std::string, Tensor> runGraph(Graph g, const std::map<std::string, Tensor>& in) {
  Model m;
  m.graph = std::move(g);
  auto s = Session::fromModel(std::move(m));
  EXPECT_TRUE(s) << s.error();
  auto out = s->run(in);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : std::map<std::string, Tensor>{};
}

TEST(NnOperators, BroadcastingTransposeAndSlice) {
  Graph g;
  g.inputs = {"x"};
  g.initializers["row"] = floats({10, 20, 30}, {3});
  g.initializers["starts"] = Tensor::fromI64({-1}, {1});
  g.initializers["ends"] = Tensor::fromI64({-100}, {1});
  g.initializers["axes"] = Tensor::fromI64({-1}, {1});
  g.initializers["steps"] = Tensor::fromI64({-2}, {1});
  g.nodes.push_back(node("Add", {"x", "row"}, {"sum"}));
  g.nodes.push_back(node("Transpose", {"sum"}, {"t"}, {ints("perm", {1, 0})}));
  g.nodes.push_back(node("Slice", {"sum", "starts", "ends", "axes", "steps"}, {"rev"}));
  g.outputs = {"t", "rev"};
  auto out = runGraph(g, {{"x", floats({1, 2, 3, 4, 5, 6}, {2, 3})}});
  EXPECT_EQ(out["t"].shape, (Shape{3, 2}));
  EXPECT_EQ(values(out["t"]), (std::vector<float>{11, 14, 22, 25, 33, 36}));
  EXPECT_EQ(out["rev"].shape, (Shape{2, 2}));
  EXPECT_EQ(values(out["rev"]), (std::vector<float>{33, 11, 36, 14}));
}

TEST(NnOperators, DynamicQuantisationMatchesTheFloatProduct) {
  // y = x · w with x quantised at run time and w stored as uint8 with a zero point, as the
  // speech graphs do it; the result must be the float product within the quantisation step.
  Graph g;
  g.inputs = {"x"};
  Tensor w = Tensor::make(DType::u8, {2, 2});
  const std::uint8_t wq[] = {138, 118, 128, 148};  // (w - 128) * 0.1 = {1, -1, 0, 2}
  std::copy(wq, wq + 4, w.data<std::uint8_t>());
  g.initializers["w"] = w;
  Tensor wz = Tensor::make(DType::u8, {});
  *wz.data<std::uint8_t>() = 128;
  g.initializers["wz"] = wz;
  g.initializers["ws"] = Tensor::scalarF(0.1f);
  g.nodes.push_back(node("DynamicQuantizeLinear", {"x"}, {"q", "s", "z"}));
  g.nodes.push_back(node("MatMulInteger", {"q", "w", "z", "wz"}, {"acc"}));
  Attribute to = one("to", 1);
  g.nodes.push_back(node("Cast", {"acc"}, {"accf"}, {to}));
  g.nodes.push_back(node("Mul", {"s", "ws"}, {"scale"}));
  g.nodes.push_back(node("Mul", {"accf", "scale"}, {"y"}));
  g.outputs = {"y", "z"};
  auto out = runGraph(g, {{"x", floats({0.5f, -1.0f, 2.0f, 0.25f}, {2, 2})}});
  const std::vector<float> want = {0.5f, -2.5f, 2.0f, -1.5f};
  ASSERT_EQ(out["y"].size(), 4);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(out["y"].f()[k], want[k], 0.03) << k;
  // The range [-1, 2] puts zero at 255 / 3.
  EXPECT_EQ(out["z"].data<std::uint8_t>()[0], 85);
}

TEST(NnOperators, IfRunsOnlyTheChosenBranchAndReadsTheOuterScope) {
  auto branch = [](const char* op) {
    auto g = std::make_shared<Graph>();
    g->nodes.push_back(node(op, {"x", "x"}, {"r"}));
    g->outputs = {"r"};
    return g;
  };
  Attribute thenA, elseA;
  thenA.name = "then_branch";
  thenA.g = branch("Add");
  elseA.name = "else_branch";
  elseA.g = branch("Mul");
  Graph g;
  g.inputs = {"c", "x"};
  g.nodes.push_back(node("If", {"c"}, {"y"}, {thenA, elseA}));
  g.outputs = {"y"};
  for (bool c : {true, false}) {
    Tensor cond = Tensor::make(DType::boolean, {1});
    cond.data<std::uint8_t>()[0] = c;
    auto out = runGraph(g, {{"c", cond}, {"x", floats({3}, {1})}});
    EXPECT_EQ(out["y"].f()[0], c ? 6.0f : 9.0f);
  }
}

TEST(NnSession, BadInputsAndDamagedFilesAreErrors) {
  Graph g;
  g.inputs = {"a", "b"};
  g.nodes.push_back(node("MatMul", {"a", "b"}, {"c"}));
  g.outputs = {"c"};
  Model m;
  m.graph = g;
  auto s = Session::fromModel(std::move(m));
  ASSERT_TRUE(s);
  auto bad = s->run({{"a", floats({1, 2}, {1, 2})}, {"b", floats({1, 2, 3}, {3, 1})}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("inner dimensions differ"), std::string::npos) << bad.error();
  EXPECT_FALSE(s->run({{"a", floats({1}, {1, 1})}}));

  Graph unknown;
  unknown.nodes.push_back(node("LSTM", {}, {"y"}));
  unknown.outputs = {"y"};
  Model um;
  um.graph = unknown;
  auto refused = Session::fromModel(std::move(um));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "operator LSTM is not supported");

  // A model's bytes cut anywhere are an error, never a crash.
  const std::string bytes = std::string("\x3a\x0f\x0a\x08\x12\x01y\x22\x03" "Add" "\x62\x03\x0a\x01y", 17);
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    auto parsed = parseModel(std::string_view(bytes).substr(0, cut));
    EXPECT_FALSE(parsed) << cut;
  }
  EXPECT_TRUE(parseModel(bytes)) << parseModel(bytes).error();
}

// Protocol-buffer fields as the model file writes them, for the hostile files below.
std::string varint(std::uint64_t v) {
  std::string out;
  do {
    out += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    v >>= 7;
  } while (v);
  return out;
}
std::string field(int number, const std::string& bytes) { return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(bytes.size()) + bytes; }
std::string number(int field, std::uint64_t v) { return varint(static_cast<std::uint64_t>(field) << 3) + varint(v); }

// A graph of one Identity-free node y = Neg(w) over a weight w of `dims` holding `raw`.
std::string modelWithWeight(const std::vector<std::uint64_t>& dims, const std::string& raw) {
  std::string tensor;
  for (auto d : dims) tensor += number(1, d);
  tensor += number(2, 1) + field(8, "w") + field(9, raw);
  const std::string graph = field(1, field(1, "w") + field(2, "y") + field(4, "Neg")) + field(5, tensor) + field(12, field(1, "y"));
  return field(7, graph);
}

TEST(NnModelReader, RefusesEveryMalformedGraph) {
  struct Case {
    const char* what;
    Graph graph;
    const char* error;  // the start of the refusal
  };
  auto graph = [](std::vector<std::string> inputs, std::vector<Node> nodes, std::vector<std::string> outputs) {
    Graph g;
    g.inputs = std::move(inputs);
    g.nodes = std::move(nodes);
    g.outputs = std::move(outputs);
    return g;
  };
  auto withBranch = [&](Graph inner) {
    Attribute thenA, elseA;
    thenA.name = "then_branch";
    thenA.g = std::make_shared<Graph>(inner);
    elseA.name = "else_branch";
    elseA.g = std::make_shared<Graph>(std::move(inner));
    return graph({"c", "x"}, {node("If", {"c"}, {"y"}, {thenA, elseA})}, {"y"});
  };
  const std::vector<Case> cases = {
      {"a node with no outputs", graph({"x"}, {node("Neg", {"x"}, {})}, {"x"}), "node 0 (Neg) Neg has no output"},
      {"a node whose outputs are all left out", graph({"x"}, {node("Neg", {"x"}, {"", ""})}, {"x"}), "node 0 (Neg) Neg has no output"},
      {"a node without an operator", graph({"x"}, {node("", {"x"}, {"y"})}, {"y"}), "node 0 has no operator"},
      {"a cycle", graph({"x"}, {node("Add", {"x", "b"}, {"a"}), node("Neg", {"a"}, {"b"})}, {"b"}),
       "node 0 (Add) Add reads b, which nothing before it makes"},
      {"a name nothing makes", graph({"x"}, {node("Neg", {"nowhere"}, {"y"})}, {"y"}), "node 0 (Neg) Neg reads nowhere"},
      {"a value made twice", graph({"x"}, {node("Neg", {"x"}, {"y"}), node("Neg", {"x"}, {"y"})}, {"y"}),
       "node 1 (Neg) Neg makes y, which is already made"},
      {"a node that overwrites an input", graph({"x"}, {node("Neg", {"x"}, {"x"})}, {"x"}), "node 0 (Neg) Neg makes x"},
      {"an output nothing makes", graph({"x"}, {node("Neg", {"x"}, {"y"})}, {"z"}), "graph output z is made by no node"},
      {"an empty output name", graph({"x"}, {node("Neg", {"x"}, {"y"})}, {""}), "graph output  is made by no node"},
      {"no output at all", graph({"x"}, {node("Neg", {"x"}, {"y"})}, {}), "the graph has no output"},
      {"an input with no name", graph({""}, {node("Neg", {"x"}, {"y"})}, {"y"}), "a graph input has no name"},
      {"a branch reading a later value", withBranch(graph({}, {node("Neg", {"later"}, {"r"})}, {"r"})),
       "node 0 (If) If, then_branch: node 0 (Neg) Neg reads later"},
      {"an unknown operator", graph({"x"}, {node("Conv", {"x", "x"}, {"a"}), node("Frobnicate", {"a"}, {"y"})}, {"y"}),
       "operator Frobnicate is not supported"},
      {"an unknown operator in a branch", withBranch(graph({}, {node("Frobnicate", {"x"}, {"r"})}, {"r"})),
       "operator Frobnicate is not supported"},
      {"an If without its condition", [&] {
         Graph g = withBranch(graph({}, {node("Neg", {"x"}, {"r"})}, {"r"}));
         g.nodes[0].inputs = {""};
         return g;
       }(),
       "If If lacks its condition"},
  };
  for (const Case& c : cases) {
    Model m;
    m.graph = c.graph;
    auto s = Session::fromModel(std::move(m));
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(s.error().starts_with(c.error)) << c.what << ": " << s.error();
  }
}

TEST(NnModelReader, WeightsMustHoldWhatTheirShapeClaims) {
  const std::string eight(8, '\0');
  EXPECT_TRUE(parseModel(modelWithWeight({2}, eight)));
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a shape larger than its data", modelWithWeight({1u << 20, 1u << 20}, eight), "shape [1048576,1048576] is larger"},
      {"a count that overflows", modelWithWeight({1ull << 40, 1ull << 40, 16}, eight), "shape [1099511627776,1099511627776,16]"},
      {"a count that wraps to the data", modelWithWeight({1ull << 62, 8}, eight), "shape [4611686018427387904,8]"},
      {"a negative dimension", modelWithWeight({~0ull}, eight), "negative dimension in shape [-1]"},
      {"a shape smaller than its data", modelWithWeight({1}, eight), "weight w has the wrong size"},
      {"no data", modelWithWeight({2}, ""), "weight w has the wrong size"},
      {"a name past the end", field(7, field(1, varint(2 << 3 | 2) + varint(1000) + "y")), "damaged model: truncated field"},
  };
  for (const Case& c : cases) {
    auto m = parseModel(c.bytes);
    ASSERT_FALSE(m) << c.what;
    EXPECT_NE(m.error().find(c.error), std::string::npos) << c.what << ": " << m.error();
  }
}

// Shapes and axes a hostile graph gives its operators at run time are errors, never a crash or
// an overflow: a reshape past the 64-bit range, a step as large as the type holds, an axis of a
// scalar.
TEST(NnOperators, HostileShapesAndAxesAreErrors) {
  struct Case {
    const char* what;
    Node node;
    std::map<std::string, Tensor> in;
    const char* error;
  };
  const Tensor huge = Tensor::fromI64({INT64_MAX / 2, 4, -1}, {3});
  const std::vector<Case> cases = {
      {"a reshape past the 64-bit range", node("Reshape", {"x", "to"}, {"y"}), {{"x", floats({1, 2}, {2})}, {"to", huge}},
       "cannot become"},
      {"a slice of a scalar", node("Slice", {"x", "b", "e"}, {"y"}),
       {{"x", Tensor::scalarF(1)}, {"b", Tensor::fromI64({0}, {1})}, {"e", Tensor::fromI64({1}, {1})}}, "axis out of range"},
      {"a concat of scalars", node("Concat", {"x", "x"}, {"y"}, {one("axis", 0)}), {{"x", Tensor::scalarF(1)}},
       "scalars have no axis"},
      {"a softmax of a scalar", node("Softmax", {"x"}, {"y"}), {{"x", Tensor::scalarF(1)}}, "axis out of range"},
  };
  for (const Case& c : cases) {
    Graph g;
    for (const auto& [name, t] : c.in) g.inputs.push_back(name);
    g.nodes.push_back(c.node);
    g.outputs = {"y"};
    Model m;
    m.graph = g;
    auto s = Session::fromModel(std::move(m));
    ASSERT_TRUE(s) << c.what << ": " << s.error();
    auto out = s->run(c.in);
    ASSERT_FALSE(out) << c.what;
    EXPECT_NE(out.error().find(c.error), std::string::npos) << c.what << ": " << out.error();
  }
  // The largest step there is takes the first element alone.
  Graph g;
  g.inputs = {"x"};
  g.initializers["b"] = Tensor::fromI64({0}, {1});
  g.initializers["e"] = Tensor::fromI64({INT64_MAX}, {1});
  g.initializers["a"] = Tensor::fromI64({0}, {1});
  g.initializers["s"] = Tensor::fromI64({INT64_MAX}, {1});
  g.nodes.push_back(node("Slice", {"x", "b", "e", "a", "s"}, {"y"}));
  g.outputs = {"y"};
  auto y = runGraph(g, {{"x", floats({7, 8, 9}, {3})}});
  EXPECT_EQ(values(y["y"]), (std::vector<float>{7}));
}

// A model path that is no regular file is refused at once, naming the file: neither an endless
// read of a device nor a wait for a FIFO's writer.
TEST(NnModelReader, OpensRegularFilesOnly) {
  const auto dir = std::filesystem::temp_directory_path() / ("nn-model-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.onnx");
  ASSERT_EQ(::mkfifo((dir / "fifo.onnx").c_str(), 0600), 0);
  {
    std::ofstream big(dir / "big.onnx");  // sparse: no disk is used
  }
  std::filesystem::resize_file(dir / "big.onnx", kMaxModelBytes + 1);
  for (const char* name : {"zero.onnx", "fifo.onnx", "big.onnx", "missing.onnx"}) {
    auto s = Session::load(dir / name);
    ASSERT_FALSE(s) << name;
    EXPECT_TRUE(s.error().starts_with("cannot read model: ")) << s.error();
    EXPECT_NE(s.error().find((dir / name).string()), std::string::npos) << s.error();
  }
  EXPECT_NE(Session::load(dir / "zero.onnx").error().find("is not a regular file"), std::string::npos);
  EXPECT_NE(Session::load(dir / "big.onnx").error().find("is larger than 2147483648 bytes"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(NnOperators, DynamicQuantisationRoundsHalfToEven) {
  // The range [0, 255] makes the scale 1, so halves show the rounding: ties go to the even value.
  Graph g;
  g.inputs = {"x"};
  g.nodes.push_back(node("DynamicQuantizeLinear", {"x"}, {"q", "scale", "zero"}));
  g.outputs = {"q", "scale", "zero"};
  auto out = runGraph(g, {{"x", floats({0.5f, 1.5f, 2.5f, 3.49f, 254.5f, 255.0f, 0.0f}, {7})}});
  EXPECT_EQ(out["scale"].f()[0], 1.0f);
  EXPECT_EQ(out["zero"].data<std::uint8_t>()[0], 0);
  const std::uint8_t* q = out["q"].data<std::uint8_t>();
  EXPECT_EQ(std::vector<int>(q, q + 7), (std::vector<int>{0, 2, 2, 3, 254, 255, 0}));
}

TEST(NnProducts, EightBitWeightsFromTheirBytes) {
  // Exact integers for MatMulInteger, dequantised floats for MatMul over DequantizeLinear, on
  // shapes that leave part blocks (k odd, n not a multiple of the 32-column block) and rows in
  // groups and alone, signed and unsigned weights.
  struct Case {
    std::int64_t m, k, n;
    bool isSigned;
  };
  std::mt19937 rng(7);
  for (const Case c : {Case{1, 288, 288, false}, Case{3, 7, 33, false}, Case{9, 1152, 70, true}, Case{5, 2, 1, true}}) {
    std::vector<std::uint8_t> a(static_cast<std::size_t>(c.m * c.k)), b(static_cast<std::size_t>(c.k * c.n));
    for (auto& v : a) v = static_cast<std::uint8_t>(rng());
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    const int aZero = 131, bZero = c.isSigned ? -3 : 125;
    auto weight = [&](std::int64_t k, std::int64_t j) {
      const std::uint8_t raw = b[static_cast<std::size_t>(k * c.n + j)];
      return (c.isSigned ? static_cast<int>(static_cast<std::int8_t>(raw)) : static_cast<int>(raw)) - bZero;
    };
    std::vector<std::int32_t> got(static_cast<std::size_t>(c.m * c.n));
    integerProduct(c.m, a.data(), aZero, packForIntegerProduct(b.data(), c.isSigned, c.k, c.n, bZero), got.data());
    std::vector<float> x(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) x[i] = static_cast<float>(a[i]) / 64.0f - 2.0f;
    std::vector<float> dq(static_cast<std::size_t>(c.m * c.n));
    dequantizedProduct(c.m, x.data(), packForFloatProduct(b.data(), c.isSigned, c.k, c.n, bZero), 0.01f, dq.data());
    for (std::int64_t i = 0; i < c.m; ++i)
      for (std::int64_t j = 0; j < c.n; ++j) {
        std::int64_t want = 0;
        double wantF = 0;
        for (std::int64_t k = 0; k < c.k; ++k) {
          want += (a[static_cast<std::size_t>(i * c.k + k)] - aZero) * weight(k, j);
          wantF += static_cast<double>(x[static_cast<std::size_t>(i * c.k + k)]) * weight(k, j) * 0.01;
        }
        ASSERT_EQ(got[static_cast<std::size_t>(i * c.n + j)], want) << c.m << "x" << c.k << "x" << c.n << " at " << i << "," << j;
        ASSERT_NEAR(dq[static_cast<std::size_t>(i * c.n + j)], wantF, 1e-3 + 1e-5 * std::abs(wantF)) << i << "," << j;
      }
  }
}

TEST(NnSession, AttentionAndDequantisedWeightsGiveTheStepsResults) {
  // MatMul, Softmax, MatMul run as one attention step, and MatMul over DequantizeLinear of fixed
  // bytes, against the same graph with every intermediate value also an output (so nothing is
  // joined): the same numbers within float rounding.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-2, 2);
  auto random = [&](Shape s) {
    Tensor t = Tensor::make(DType::f32, std::move(s));
    for (std::int64_t i = 0; i < t.size(); ++i) t.f()[i] = u(rng);
    return t;
  };
  auto build = [&](bool joined) {
    Graph g;
    g.inputs = {"q", "k", "v"};
    Tensor w = Tensor::make(DType::u8, {5, 40});
    for (std::int64_t i = 0; i < w.size(); ++i) w.data<std::uint8_t>()[i] = static_cast<std::uint8_t>(i * 37 % 251);
    g.initializers["wq"] = w;
    g.initializers["ws"] = Tensor::scalarF(0.02f);
    Tensor z = Tensor::make(DType::u8, {});
    *z.data<std::uint8_t>() = 120;
    g.initializers["wz"] = z;
    g.nodes.push_back(node("MatMul", {"q", "k"}, {"scores"}));
    g.nodes.push_back(node("Softmax", {"scores"}, {"weights"}, {one("axis", -1)}));
    g.nodes.push_back(node("MatMul", {"weights", "v"}, {"heard"}));
    g.nodes.push_back(node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"}));
    g.nodes.push_back(node("MatMul", {"heard", "w"}, {"y"}));
    g.outputs = {"y"};
    if (!joined) g.outputs = {"y", "scores", "weights", "w"};
    return g;
  };
  // 70 rows: more than one block of rows, and more than the few the byte kernels take.
  for (std::int64_t rows : {1, 70}) {
    const std::map<std::string, Tensor> in = {
        {"q", random({2, 3, rows, 4})}, {"k", random({2, 3, 4, 50})}, {"v", random({2, 3, 50, 5})}};
    auto joined = runGraph(build(true), in);
    auto apart = runGraph(build(false), in);
    ASSERT_EQ(joined["y"].shape, (Shape{2, 3, rows, 40}));
    ASSERT_EQ(apart["y"].shape, joined["y"].shape);
    for (std::int64_t i = 0; i < joined["y"].size(); ++i) ASSERT_NEAR(joined["y"].f()[i], apart["y"].f()[i], 1e-4) << i;
  }
}

// y = x · (kᵀ · scale), as a decoder scales the encoder's keys: `scale` a weight (2), or an input
// of every run.
Session scaledKeys(bool scaleIsInput) {
  Graph g;
  g.inputs = {"x", "k"};
  if (scaleIsInput)
    g.inputs.push_back("scale");
  else
    g.initializers["scale"] = Tensor::scalarF(2);
  g.nodes.push_back(node("Transpose", {"k"}, {"kt"}, {ints("perm", {1, 0})}));
  g.nodes.push_back(node("Mul", {"kt", "scale"}, {"ks"}));
  g.nodes.push_back(node("MatMul", {"x", "ks"}, {"y"}));
  g.outputs = {"y"};
  Model m;
  m.graph = g;
  auto s = Session::fromModel(std::move(m));
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

TEST(NnSession, SteadyInputsAreComputedOnceAndForgottenWhenTheyChange) {
  // y = x · (kᵀ · 2): with k steady, kᵀ · 2 is kept between runs while k is the same tensor; a
  // new k tensor (even one of the same shape) is used at once.
  Session s = scaledKeys(false);
  EXPECT_FALSE(s.holdSteady({"nothing"}));
  ASSERT_TRUE(s.holdSteady({"k"}));
  const Tensor k1 = floats({1, 2, 3, 4}, {2, 2});  // kᵀ · 2 = {2, 6, 4, 8}
  auto y = s.run({{"x", floats({1, 0}, {1, 2})}, {"k", k1}});
  ASSERT_TRUE(y) << y.error();
  EXPECT_EQ(values(y->at("y")), (std::vector<float>{2, 6}));
  y = s.run({{"x", floats({0, 1}, {1, 2})}, {"k", k1}});
  ASSERT_TRUE(y) << y.error();
  EXPECT_EQ(values(y->at("y")), (std::vector<float>{4, 8}));
  y = s.run({{"x", floats({0, 1}, {1, 2})}, {"k", floats({0, 1, 1, 0}, {2, 2})}});
  ASSERT_TRUE(y) << y.error();
  EXPECT_EQ(values(y->at("y")), (std::vector<float>{2, 0}));
  // Asking for the intermediate values computes them again.
  auto kept = s.run({{"x", floats({0, 1}, {1, 2})}, {"k", k1}}, {"kt"});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(values(kept->at("kt")), (std::vector<float>{1, 3, 2, 4}));
  EXPECT_EQ(values(kept->at("y")), (std::vector<float>{4, 8}));
}

TEST(NnSession, ASteadyValueReadOnlyByNearlySteadyStepsIsComputedAgainWhenNeeded) {
  // y = x · (kᵀ · scale), k steady and scale a small input of every run (as a decoder scales the
  // encoder's keys): kᵀ is not held once kᵀ · scale is, and a new scale, or a new k, computes
  // it again; after letGo the session holds nothing of k.
  Session s = scaledKeys(true);
  ASSERT_TRUE(s.holdSteady({"k"}));
  std::weak_ptr<std::byte> firstK;
  {
    const Tensor k1 = floats({1, 2, 3, 4}, {2, 2});  // kᵀ = {1, 3, 2, 4}
    firstK = k1.storage;
    struct Run {
      std::vector<float> x;
      float scale;
      std::vector<float> y;
    };
    const Run runs[] = {{{1, 0}, 2, {2, 6}}, {{0, 1}, 2, {4, 8}}, {{0, 1}, 3, {6, 12}}, {{1, 1}, 3, {9, 21}},
                        {{1, 0}, 2, {2, 6}}};
    for (const Run& r : runs) {
      SCOPED_TRACE(::testing::Message() << "scale " << r.scale);
      auto y = s.run({{"x", floats(r.x, {1, 2})}, {"k", k1}, {"scale", Tensor::scalarF(r.scale)}});
      ASSERT_TRUE(y) << y.error();
      EXPECT_EQ(values(y->at("y")), r.y);
    }
    auto y = s.run({{"x", floats({0, 1}, {1, 2})}, {"k", floats({0, 1, 1, 0}, {2, 2})}, {"scale", Tensor::scalarF(2)}});
    ASSERT_TRUE(y) << y.error();
    EXPECT_EQ(values(y->at("y")), (std::vector<float>{2, 0}));
    y = s.run({{"x", floats({1, 0}, {1, 2})}, {"k", k1}, {"scale", Tensor::scalarF(2)}});
    ASSERT_TRUE(y) << y.error();
    EXPECT_EQ(values(y->at("y")), (std::vector<float>{2, 6}));
  }
  EXPECT_FALSE(firstK.expired());  // held from the last run
  s.letGo();
  EXPECT_TRUE(firstK.expired());
  auto y = s.run({{"x", floats({1, 0}, {1, 2})}, {"k", floats({1, 2, 3, 4}, {2, 2})}, {"scale", Tensor::scalarF(2)}});
  ASSERT_TRUE(y) << y.error();
  EXPECT_EQ(values(y->at("y")), (std::vector<float>{2, 6}));
}

}  // namespace
}  // namespace nn::onnx
