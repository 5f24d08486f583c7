// Models in ONNX Runtime's format: a small file written here table by table (the model, a graph
// with 8-bit weights dequantised as the published speech models spell it, an If with its two
// branches) read and run, the bytes-kept products and gathers against the same graph in floats,
// and damaged or hostile files (cut short, bytes changed, lists longer than the file, offsets outside it,
// subgraphs nested without end) refused with an error rather than read outside the file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include <unistd.h>
#include <vector>

#include "nn/onnx_session.h"
#include "nn/ort_model.h"

namespace nn::onnx::ort_file {
namespace {

// A FlatBuffers table to write: its fields by their slot number. Children are written after
// their parent, as the format allows (references point forward, the table's layout record may lie
// on either side).
struct Fb;
using FbList = std::vector<std::shared_ptr<Fb>>;
// The alternative held decides the encoding: the four number types are stored inside the table at
// their own width, everything else as a 32-bit reference to data written later. Callers therefore
// spell the width out, as in std::int32_t{3}; a plain 64-bit value in the same slot would put
// eight bytes where a reader of that slot expects four.
struct FbField {
  int slot = 0;
  std::variant<std::int8_t, std::int32_t, std::int64_t, float, std::string, std::shared_ptr<Fb>, FbList,
               std::vector<std::string>, std::vector<std::int64_t>, std::vector<float>, std::vector<std::uint8_t>>
      value;
};
// Fields are laid out in the order given here, which need not be slot order, since the layout
// record finds each by its slot. If a slot is given twice, the later one is the one the record
// points to.
struct Fb {
  std::vector<FbField> fields;
};
std::shared_ptr<Fb> table(std::vector<FbField> fields) { return std::make_shared<Fb>(Fb{std::move(fields)}); }

// Builds a file by appending to one growing string. Places are kept as indexes into it, not
// pointers, because any append may move the buffer. A reference is first written as a zero and
// filled in once its target's position is known.
class FbWriter {
 public:
  std::string bytes;

  // Overwrites four bytes that must already be there; it does not grow the string. The copy by
  // memcpy matters because nothing here pads values to their natural alignment.
  void put32(std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
  template <class T>
  std::size_t append(const T& v) {
    const std::size_t at = bytes.size();
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    return at;
  }
  // A reference holds the distance from itself to its target, so this has to be called immediately
  // before the target is appended. A reference at 20 with the string ending at 52 gets 32.
  void pointHere(std::size_t field) { put32(field, static_cast<std::uint32_t>(bytes.size() - field)); }

  // Writes one table as its inline fields, then its layout record, then everything its fields
  // refer to. Children come last because a table's size and field offsets are 16-bit counts over
  // the inline part alone. Nested tables recurse through writeReference.
  std::size_t writeTable(const Fb& t) {
    const std::size_t start = append(std::int32_t{0});
    int slots = 0;
    std::vector<std::uint16_t> offsets;
    std::vector<std::pair<std::size_t, const FbField*>> references;
    // The record needs an entry for each slot up to the highest one used. Fields in slots 0 and 5
    // give six entries; those for slots 1 to 4 stay 0, which in FlatBuffers means the field is
    // absent.
    for (const FbField& f : t.fields) slots = std::max(slots, f.slot + 1);
    offsets.assign(static_cast<std::size_t>(slots), 0);
    for (const FbField& f : t.fields) {
      offsets[static_cast<std::size_t>(f.slot)] = static_cast<std::uint16_t>(bytes.size() - start);
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // A number is complete once appended. For the rest, only the position of the empty
            // reference is remembered, with a pointer to the field, which stays valid because the
            // table is not changed while it is written.
            if constexpr (std::is_arithmetic_v<V>) append(v);
            else references.emplace_back(append(std::uint32_t{0}), &f);
          },
          f.value);
    }
    const auto tableSize = static_cast<std::uint16_t>(bytes.size() - start);
    // The record starts with its own size: two 16-bit sizes, then two bytes a slot. Six slots make
    // 4 + 12 = 16 bytes.
    const std::size_t vtable = append(static_cast<std::uint16_t>(4 + 2 * slots));
    append(tableSize);
    for (auto o : offsets) append(o);
    // The table's first word is its own position minus the record's, negative here because the
    // record follows the table. A table at 8 with one 32-bit field ends at 16, where the record
    // begins, so the word is -8 and a reader finds 8 - (-8) = 16.
    put32(start, static_cast<std::uint32_t>(static_cast<std::int32_t>(start) - static_cast<std::int32_t>(vtable)));
    for (const auto& [at, f] : references) writeReference(at, f->value);
    return start;
  }

  // The stored length leaves out the closing zero byte, which FlatBuffers requires after a string
  // all the same.
  void writeString(std::size_t field, const std::string& s) {
    pointHere(field);
    append(static_cast<std::uint32_t>(s.size()));
    bytes += s;
    bytes += '\0';
  }
  // Fills the reference at `field` and appends what it points to. Numbers never reach it from
  // writeTable, yet the visitor is compiled for each alternative, so the last branch has to
  // exclude them explicitly.
  template <class V>
  void writeReference(std::size_t field, const V& value) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            writeString(field, v);
          } else if constexpr (std::is_same_v<T, std::shared_ptr<Fb>>) {
            pointHere(field);
            writeTable(*v);
          } else if constexpr (std::is_same_v<T, FbList> || std::is_same_v<T, std::vector<std::string>>) {
            pointHere(field);
            append(static_cast<std::uint32_t>(v.size()));
            std::vector<std::size_t> slots;
            // All the element references are reserved before any element is written, since they
            // must lie side by side after the count. Writing an element in between would put its
            // bytes where the next reference belongs.
            for (std::size_t k = 0; k < v.size(); ++k) slots.push_back(append(std::uint32_t{0}));
            for (std::size_t k = 0; k < v.size(); ++k) {
              if constexpr (std::is_same_v<T, FbList>) {
                pointHere(slots[k]);
                writeTable(*v[k]);
              } else {
                writeString(slots[k], v[k]);
              }
            }
          } else if constexpr (!std::is_arithmetic_v<T>) {
            // Lists of numbers or bytes hold their elements directly after the count, with no
            // reference for each.
            pointHere(field);
            append(static_cast<std::uint32_t>(v.size()));
            for (const auto& x : v) append(x);
          }
        },
        value);
  }

  std::string file(const Fb& root) {
    bytes.clear();
    // The root table's position. It is 8 because the offset and the identifier take four bytes
    // each and writeTable puts the root ahead of its children; anything inserted before the root
    // would have to change this number.
    append(std::uint32_t{8});
    bytes += "ORTM";
    writeTable(root);
    return bytes;
  }
};

// Slots of the format's tables, in its schema's order.
enum { kTensorName = 0, kTensorDims = 2, kTensorType = 3, kTensorRaw = 4 };
enum { kNodeName = 0, kNodeOp = 5, kNodeKind = 6, kNodeInputs = 8, kNodeOutputs = 9, kNodeAttributes = 10 };
enum { kAttrName = 0, kAttrType = 2, kAttrI = 4, kAttrG = 7, kAttrInts = 9 };
enum { kGraphInitializers = 0, kGraphNodes = 2, kGraphInputs = 5, kGraphOutputs = 6 };

// The element type 3 is DType::i8. The values travel as raw bytes, so -128 is stored as 0x80 and
// has to be read back as signed.
std::shared_ptr<Fb> int8Tensor(const std::string& name, std::vector<std::int64_t> dims, const std::vector<std::int8_t>& values) {
  std::vector<std::uint8_t> raw(values.size());
  std::memcpy(raw.data(), values.data(), values.size());
  return table({{kTensorName, name}, {kTensorDims, dims}, {kTensorType, std::int32_t{3}}, {kTensorRaw, raw}});
}
std::shared_ptr<Fb> floatTensor(const std::string& name, std::vector<std::int64_t> dims, const std::vector<float>& values) {
  std::vector<std::uint8_t> raw(values.size() * 4);
  std::memcpy(raw.data(), values.data(), raw.size());
  return table({{kTensorName, name}, {kTensorDims, dims}, {kTensorType, std::int32_t{1}}, {kTensorRaw, raw}});
}
std::shared_ptr<Fb> fb_node(const std::string& op, std::vector<std::string> in, std::vector<std::string> out,
                         FbList attributes = {}) {
  // `out` must name at least one result, because the node's name is built from the first. Braced
  // lists are evaluated left to right, so out[0] is read before the later field moves `out` away;
  // placing the outputs ahead of the name would break this.
  return table({{kNodeName, op + "_" + out[0]}, {kNodeOp, op}, {kNodeInputs, std::move(in)},
                {kNodeOutputs, std::move(out)}, {kNodeAttributes, std::move(attributes)}});
}
std::shared_ptr<Fb> intAttr(const std::string& name, std::int64_t v) {
  return table({{kAttrName, name}, {kAttrType, std::int32_t{2}}, {kAttrI, v}});
}
std::shared_ptr<Fb> intsAttr(const std::string& name, std::vector<std::int64_t> v) {
  return table({{kAttrName, name}, {kAttrType, std::int32_t{7}}, {kAttrInts, std::move(v)}});
}
std::shared_ptr<Fb> graphAttr(const std::string& name, std::shared_ptr<Fb> g) {
  return table({{kAttrName, name}, {kAttrType, std::int32_t{5}}, {kAttrG, std::move(g)}});
}
// Wraps a graph in the two tables above it: the root, which holds the model, and the model, which
// holds the operator set list and the graph. The 14 given here is the opsetVersion the first test
// expects back.
std::shared_ptr<Fb> session(std::shared_ptr<Fb> graph) {
  auto opset = table({{0, std::string()}, {1, std::int64_t{14}}});
  auto model = table({{0, std::int64_t{10}}, {1, FbList{opset}}, {7, std::move(graph)}});
  return table({{0, std::string("6")}, {1, model}});
}

const std::vector<std::int8_t> kW = {-128, -3, 0, 7, 127, 55, -60, 1, 2, 3, -4, 100};  // 3 x 4
const std::vector<std::int8_t> kE = {1, 2, 3, -1, -2, -3, 50, 0, -50, 127, -128, 9, 4, 5, 6};  // 5 x 3
constexpr float kScale = 0.0123f, kOffset = -0.07f;

// W and E dequantised as published speech models spell it (Cast, Mul by one scale, Add of one
// offset); y = x · W, g = E[ids], z = x · Eᵀ, and an If that negates y or doubles it.
std::string weightsModel() {
  // Three nodes lead from w to w_cast, w_mul and w_f. The rest of the graph uses only the w_f
  // result, so a runtime that keeps the bytes has to recognise the whole chain.
  auto dequantised = [](const std::string& w) {
    return FbList{fb_node("Cast", {w}, {w + "_cast"}, {intAttr("to", 1)}), fb_node("Mul", {w + "_cast", "scale"}, {w + "_mul"}),
                  fb_node("Add", {w + "_mul", "offset"}, {w + "_f"})};
  };
  FbList nodes = dequantised("W");
  for (auto& n : dequantised("E")) nodes.push_back(n);
  nodes.push_back(fb_node("MatMul", {"x", "W_f"}, {"y"}));
  nodes.push_back(fb_node("Gather", {"E_f", "ids"}, {"g"}, {intAttr("axis", 0)}));
  auto elseBranch = table({{kGraphNodes, FbList{fb_node("Transpose", {"E_f"}, {"E_t"}, {intsAttr("perm", {1, 0})}),
                                                fb_node("MatMul", {"x", "E_t"}, {"z"}), fb_node("Add", {"y", "y"}, {"r_else"})}},
                           {kGraphOutputs, std::vector<std::string>{"r_else", "z"}}});
  // This branch leaves out `perm`, which in ONNX reverses the axes, so for a matrix it means the
  // same as the {1, 0} of the other branch. Both spellings of the transposed product are covered
  // that way.
  auto thenWithZ = table({{kGraphNodes, FbList{fb_node("Neg", {"y"}, {"r_then"}), fb_node("Transpose", {"E_f"}, {"E_t2"}),
                                               fb_node("MatMul", {"x", "E_t2"}, {"z2"})}},
                          {kGraphOutputs, std::vector<std::string>{"r_then", "z2"}}});
  // A branch's outputs become the node's by position, not by name: r_then and z2, or r_else and z,
  // arrive as r and z. The branches declare no inputs and read x, y and E_f from the graph around
  // them.
  nodes.push_back(fb_node("If", {"flag"}, {"r", "z"}, {graphAttr("then_branch", thenWithZ), graphAttr("else_branch", elseBranch)}));
  // W_f is also a graph output, so the dequantised weights must be available as a whole float
  // tensor even if the product never needs them in that form.
  auto graph = table({{kGraphInitializers, FbList{int8Tensor("W", {3, 4}, kW), int8Tensor("E", {5, 3}, kE),
                                                  floatTensor("scale", {1}, {kScale}), floatTensor("offset", {1}, {kOffset})}},
                      {kGraphNodes, nodes},
                      {kGraphInputs, std::vector<std::string>{"x", "ids", "flag"}},
                      {kGraphOutputs, std::vector<std::string>{"y", "g", "r", "z", "W_f"}}});
  FbWriter w;
  return w.file(*session(graph));
}

// The reference value, computed in float and in the graph's order of multiply, then add, because
// the gathered rows and W_f are compared for equality. For -3 it gives about -0.0369 - 0.07 =
// -0.1069.
float dequantised(std::int8_t q) { return static_cast<float>(q) * kScale + kOffset; }

// Checks the parsed model first, then runs it and compares each output with plain loops over kW
// and kE. Products are allowed a small rounding difference; values that are merely dequantised are
// not.
TEST(NnOrtFormat, AGraphWithBytesKeptWeightsRunsAsItsFloatsWould) {
  const std::string bytes = weightsModel();
  ASSERT_TRUE(isOrtFormat(bytes));
  auto model = parseOrtModel(bytes);
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->opsetVersion, 14);
  EXPECT_EQ(model->graph.inputs, (std::vector<std::string>{"x", "ids", "flag"}));
  // Three nodes each to dequantise W and E, then MatMul, Gather and If: nine. Nodes inside the
  // branches are not counted, as they belong to their own graphs.
  ASSERT_EQ(model->graph.nodes.size(), 9u);
  EXPECT_EQ(model->graph.nodes[0].intAttr("to", 0), 1);
  // The If was added last, so it is the back node. The pointer leads into the model and is used
  // only before the model is moved into the session.
  const Attribute* thenBranch = model->graph.nodes.back().attribute("then_branch");
  ASSERT_TRUE(thenBranch && thenBranch->g);
  EXPECT_EQ(thenBranch->g->outputs, (std::vector<std::string>{"r_then", "z2"}));
  auto session = Session::fromModel(std::move(*model));
  ASSERT_TRUE(session) << session.error();

  // Two rows go through the byte kernels, twelve through the float product.
  for (const std::int64_t rows : {2, 12}) {
    for (const bool flag : {true, false}) {
      SCOPED_TRACE(std::to_string(rows) + (flag ? " rows, then" : " rows, else"));
      Tensor x = Tensor::make(DType::f32, {rows, 3});
      for (std::int64_t k = 0; k < x.size(); ++k) x.f()[k] = std::sin(0.7f * static_cast<float>(k)) * 2.0f;
      Tensor cond = Tensor::make(DType::boolean, {1});
      cond.data<std::uint8_t>()[0] = flag;
      // E has five rows, so the index -5 counts from the end and means row 0. The ids 4, -5, 2
      // thus pick the rows 4, 0, 2 listed in rowsGathered below.
      auto out = session->run({{"x", x}, {"ids", Tensor::fromI64({4, -5, 2}, {3})}, {"flag", cond}});
      ASSERT_TRUE(out) << out.error();
      const Tensor& y = out->at("y");
      const Tensor& z = out->at("z");
      const Tensor& r = out->at("r");
      ASSERT_EQ(y.shape, (Shape{rows, 4}));
      ASSERT_EQ(z.shape, (Shape{rows, 5}));
      for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t n = 0; n < 4; ++n) {
          double want = 0;
          // W is stored row by row with four columns, so k * 4 + n is row k, column n. In the loop
          // for z the index is n * 3 + k, row n of E, which gives the transposed product without
          // transposing anything.
          for (std::int64_t k = 0; k < 3; ++k) want += x.f()[i * 3 + k] * dequantised(kW[static_cast<std::size_t>(k * 4 + n)]);
          EXPECT_NEAR(y.f()[i * 4 + n], want, 1e-5);
          EXPECT_FLOAT_EQ(r.f()[i * 4 + n], flag ? -y.f()[i * 4 + n] : 2 * y.f()[i * 4 + n]);
        }
        for (std::int64_t n = 0; n < 5; ++n) {
          double want = 0;
          for (std::int64_t k = 0; k < 3; ++k) want += x.f()[i * 3 + k] * dequantised(kE[static_cast<std::size_t>(n * 3 + k)]);
          EXPECT_NEAR(z.f()[i * 5 + n], want, 1e-5);
        }
      }
      // Gathered rows and the weights handed back whole are the graph's floats exactly.
      const Tensor& g = out->at("g");
      ASSERT_EQ(g.shape, (Shape{3, 3}));
      const int rowsGathered[] = {4, 0, 2};
      for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(g.f()[k * 3 + c], dequantised(kE[static_cast<std::size_t>(rowsGathered[k] * 3 + c)]));
      const Tensor& w = out->at("W_f");
      ASSERT_EQ(w.shape, (Shape{3, 4}));
      for (std::size_t k = 0; k < kW.size(); ++k) EXPECT_EQ(w.f()[k], dequantised(kW[k]));
    }
  }
  // With five rows the valid indexes run from -5 to 4, so 5 is the first one past the end. It must
  // come back as an error of the run, not as an exception or a stray read.
  auto bad = session->run({{"x", Tensor::make(DType::f32, {2, 3})}, {"ids", Tensor::fromI64({5}, {1})},
                           {"flag", Tensor::make(DType::boolean, {1})}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("index 5 out of range"), std::string::npos) << bad.error();
}

// First damages a good file mechanically, where only the manner of failing matters, then builds
// files with one chosen defect each and expects its particular message, and last loads a damaged
// file from disk.
TEST(NnOrtFormat, DamagedAndHostileFilesAreRefusedWithoutReadingOutsideThem) {
  const std::string good = weightsModel();
  // Every cut and every changed byte: an error or a model, never a read outside the bytes (the
  // sanitizers watch) or a loop.
  for (std::size_t keep = 0; keep < good.size(); ++keep) {
    auto m = parseOrtModel(std::string_view(good).substr(0, keep));
    if (!m) {
      EXPECT_TRUE(m.error().starts_with("damaged model: ") || m.error().starts_with("not a model")) << m.error();
    }
  }
  for (std::size_t at = 0; at < good.size(); ++at)
    for (const unsigned char value : {0x00, 0xff}) {
      std::string bad = good;
      bad[at] = static_cast<char>(value);
      // A changed byte may still leave a readable model with a strange graph, so the session is
      // built as well. Either result is accepted; the graph is not run.
      if (auto m = parseOrtModel(bad); m) (void)Session::fromModel(std::move(*m));
    }

  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  FbWriter w;
  // Subgraphs nested deeper than any real model nests them.
  auto nested = table({{kGraphOutputs, std::vector<std::string>{"o"}}});
  // Each round wraps the graph so far in the then_branch of a new If, so after 20 rounds the
  // innermost graph lies 20 levels below the root graph.
  for (int depth = 0; depth < 20; ++depth)
    nested = table({{kGraphNodes, FbList{fb_node("If", {"c"}, {"o"}, {graphAttr("then_branch", nested)})}}});
  const std::string deep = w.file(*session(nested));
  // The root graph's output list claims more entries than the file holds.
  std::string longList = w.file(*session(table({{kGraphOutputs, std::vector<std::string>{"y"}}})));
  {
    const std::size_t count = longList.rfind(std::string("\x01\x00\x00\x00", 4));
    ASSERT_NE(count, std::string::npos);
    // The number is little-endian, so its fourth byte is the highest: the 1 that was found becomes
    // 0x10000001, about 268 million, far beyond the bytes that follow.
    longList[count + 3] = 0x10;
  }
  std::string outside = good;
  // The highest byte again: the offset 8 becomes 0x7f000008.
  outside[3] = 0x7f;  // the root table's offset
  // The node is given no name, which is why the expected message has two spaces after "node".
  std::string fused = w.file(*session(table({{kGraphNodes, FbList{table({{kNodeOp, std::string("Add")}, {kNodeKind, std::int32_t{1}}})}}})));
  // The shape asks for 2^20 times 2^20 floats, 2^42 bytes, while the data holds 16. The mismatch
  // has to be reported from the sizes, without setting that much memory aside.
  std::string wrongSize = w.file(*session(table({{kGraphInitializers,
                                                  FbList{table({{kTensorName, std::string("w")}, {kTensorDims, std::vector<std::int64_t>{1 << 20, 1 << 20}},
                                                                {kTensorType, std::int32_t{1}}, {kTensorRaw, std::vector<std::uint8_t>(16)}})}}})));
  const std::vector<Case> cases = {
      {"not this format", "\x08\x00\x00\x00ONNX", "not a model in ONNX Runtime's format"},
      {"subgraphs nested 20 deep", deep, "damaged model: subgraphs nested too deep"},
      {"a reference outside the file", outside, "damaged model: an offset points outside the file"},
      {"a list longer than the file", longList, "damaged model: a list runs past the end of the file"},
      {"a node fused for one machine", fused, "damaged model: node  is fused for one machine, not a graph operator"},
      {"weights the shape does not describe", wrongSize, "damaged model: weight w has the wrong size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseOrtModel(c.bytes);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with(c.error)) << m.error();
  }

  // Through the file: the error names it.
  const auto path = std::filesystem::temp_directory_path() / ("nn-ort-test-" + std::to_string(::getpid()) + ".ort");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded. The process id in the name keeps test runs side by side from sharing
  // a file.
  std::ofstream(path, std::ios::binary) << good.substr(0, good.size() / 2);
  auto loaded = Session::load(path);
  // Removed before the assertions, since a failed ASSERT leaves the test at once and would leave
  // the file behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with(path.string() + ": damaged model: ")) << loaded.error();
}

// What a damaged file's graph can ask of the operators it found crashing them: a float cast to an
// integer beyond its range, a permutation naming an axis twice, a node naming no result.
TEST(NnOrtFormat, OperatorsGivenWhatNoRealModelAsksStayDefined) {
  // Runs a graph of one node on the input x. A failure to build the session and a failure to run
  // it come back in the same type, so callers check both alike; the first return spells that type
  // out because a lambda's returns must agree.
  auto run = [](Node n, std::vector<std::string> outputs, Tensor x) {
    Model m;
    m.graph.inputs = {"x"};
    m.graph.outputs = std::move(outputs);
    m.graph.nodes = {std::move(n)};
    auto s = Session::fromModel(std::move(m));
    if (!s) return std::expected<std::map<std::string, Tensor>, std::string>(std::unexpected(s.error()));
    return s->run({{"x", std::move(x)}});
  };
  Tensor x = Tensor::make(DType::f32, {2, 3});
  // In turn: above the range, below it, not a number, two fractions and zero. C++ leaves the first
  // three conversions to an integer undefined, so the operator has to clamp to the nearest limit
  // and turn NaN into 0; 3.7 and -3.7 lose their fraction towards zero.
  const float values[] = {1e30f, -1e30f, std::nanf(""), 3.7f, -3.7f, 0.0f};
  std::copy(std::begin(values), std::end(values), x.f());
  Node cast;
  cast.opType = "Cast";
  cast.inputs = {"x"};
  cast.outputs = {"y"};
  Attribute to;
  to.name = "to";
  to.i = static_cast<std::int64_t>(DType::i32);
  cast.attributes = {to};
  auto cast32 = run(cast, {"y"}, x);
  ASSERT_TRUE(cast32) << cast32.error();
  const auto* y = cast32->at("y").data<std::int32_t>();
  EXPECT_EQ(std::vector<std::int32_t>(y, y + 6),
            (std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 0,
                                       3, -3, 0}));

  Node transpose;
  transpose.opType = "Transpose";
  transpose.inputs = {"x"};
  transpose.outputs = {"y"};
  Attribute perm;
  perm.name = "perm";
  // Both entries are valid axes of a matrix, so a range check alone would let them through; the
  // repeat itself has to be noticed.
  perm.ints = {1, 1};
  transpose.attributes = {perm};
  auto twice = run(transpose, {"y"}, x);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("permutation names an axis twice"), std::string::npos) << twice.error();

  // A node that names no result is a damaged graph, refused before anything of it runs.
  Node mute = cast;
  mute.outputs = {};
  // The graph's output list is empty too, so the error can only come from the node without a
  // result, not from a missing y.
  auto none = run(mute, {}, x);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("has no output"), std::string::npos) << none.error();
}

}  // namespace
}  // namespace nn::onnx::ort_file
