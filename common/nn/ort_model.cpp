/*
 * Turns the bytes of a model in ONNX Runtime's FlatBuffers-based format into a Model.
 * parseOrtModel checks the identifier, follows the root offset to the session, model and graph
 * tables, and readGraph fills in weights, nodes and attributes, calling itself through
 * readAttribute for subgraphs. Every Table points at one shared Buffer, which must outlive it and
 * which checks ranges and counts down a common reading budget. Names, numbers and weights are
 * copied out, so the result does not refer to the input bytes. Malformed input throws inside the
 * helpers, and parseOrtModel turns that into an error string.
 */
#include "ort_model.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

namespace nn::onnx {

namespace {

// Field numbers of the tables read, in the order the format's schema declares them (a table's
// vtable holds one slot per field in that order).
namespace session_field { constexpr int model = 1; }
namespace model_field { constexpr int opsetImport = 1, graph = 7; }
namespace opset_field { constexpr int domain = 0, version = 1; }
namespace graph_field { constexpr int initializers = 0, nodes = 2, inputs = 5, outputs = 6, sparseInitializers = 7; }
namespace node_field {
constexpr int name = 0, domain = 2, opType = 5, type = 6, inputs = 8, outputs = 9, attributes = 10;
}
namespace tensor_field { constexpr int name = 0, dims = 2, dataType = 3, rawData = 4, stringData = 5, externalOffset = 6; }
namespace attribute_field {
constexpr int name = 0, type = 2, f = 3, i = 4, s = 5, t = 6, g = 7, floats = 8, ints = 9;
}
// The attribute kinds this runtime's operators take.
enum AttributeType : std::int32_t { kFloat = 1, kInt = 2, kString = 3, kTensor = 4, kGraph = 5, kFloats = 6, kInts = 7 };

// The file's bytes, read with every offset and length checked. A file can point a table at itself
// or make many fields share one large vector: the reading is bounded by nesting depth and by a
// budget of bytes read that a real model stays far within, so no file makes the reader loop or
// copy without end.
class Buffer {
 public:
  explicit Buffer(std::string_view bytes) : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {
    // Keeps both size_ * 8 and the added 16 MiB from overflowing. A 1 MiB file gets a budget of 24
    // MiB; the fixed part leaves room for small files that reuse tables.
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / 16;
    budget_ = (size_ < limit ? size_ * 8 : limit) + (std::size_t{16} << 20);
  }
  std::size_t size() const { return size_; }

  void need(std::size_t at, std::size_t bytes) const {
    // Written as a subtraction because at + bytes could wrap around. In a file of 100 bytes, 8
    // bytes at 96 fail, since 8 > 4.
    if (at > size_ || bytes > size_ - at) throw std::runtime_error("an offset points outside the file");
  }
  void spend(std::size_t bytes) {
    // Compared before subtracting, as the unsigned budget would otherwise wrap to a huge value.
    if (bytes > budget_) throw std::runtime_error("the file's tables refer to each other without end");
    budget_ -= bytes;
  }
  template <class T>
  T read(std::size_t at) const {
    need(at, sizeof(T));
    T v;
    // Copied rather than cast, because a position in the file need not be aligned for T.
    std::memcpy(&v, data_ + at, sizeof(T));
    return v;
  }
  // Does no check of its own: callers pass positions whose range vectorAt has already verified.
  const unsigned char* at(std::size_t pos) const { return data_ + pos; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t budget_;
};

// A table: its position and its vtable's field slots.
class Table {
 public:
  Table(Buffer& buffer, std::size_t pos) : b_(&buffer), pos_(pos) {
    const auto back = buffer.read<std::int32_t>(pos);
    // The table stores a signed distance back to its vtable, so the vtable may lie on either side:
    // position 100 with distance 20 gives 80. The sum is done in 64 bits so that a negative result
    // shows up instead of wrapping.
    const auto vtable = static_cast<std::int64_t>(pos) - back;
    if (vtable < 0 || static_cast<std::uint64_t>(vtable) > buffer.size()) throw std::runtime_error("a table's layout lies outside the file");
    vtable_ = static_cast<std::size_t>(vtable);
    vtableSize_ = buffer.read<std::uint16_t>(vtable_);
    // A vtable begins with two 16-bit numbers, its own size and the table's size, followed by
    // 16-bit slots; hence at least 4 bytes and an even size.
    if (vtableSize_ < 4 || vtableSize_ % 2) throw std::runtime_error("a table's layout is malformed");
    buffer.need(vtable_, vtableSize_);
    tableSize_ = buffer.read<std::uint16_t>(vtable_ + 2);
    buffer.need(pos_, tableSize_);
    // Charged for each Table built, even one already visited, so tables that refer back to each
    // other use up the budget.
    buffer.spend(vtableSize_ + 8);
  }

  // Where field `field` lies, or nothing when the file leaves it out (its default).
  std::optional<std::size_t> field(int field, std::size_t width) const {
    // Slots start after the two sizes: field 7 has its slot at byte 18. A vtable too short to hold
    // it means the field is absent, just as a zero offset does.
    const std::size_t slot = 4 + 2 * static_cast<std::size_t>(field);
    if (slot + 2 > vtableSize_) return std::nullopt;
    const auto offset = b_->read<std::uint16_t>(vtable_ + slot);
    if (offset == 0) return std::nullopt;
    // The constructor checked that the whole table lies in the file, so staying within tableSize_
    // is enough. Offset 8 with width 4 just fits a table of 12 bytes.
    if (offset + width > tableSize_) throw std::runtime_error("a field lies outside its table");
    return pos_ + offset;
  }
  template <class T>
  T scalar(int f, T fallback) const {
    // The file may omit a field that equals its default, so the fallback has to be the format's
    // default for that field.
    const auto at = field(f, sizeof(T));
    return at ? b_->read<T>(*at) : fallback;
  }
  // The position a reference field points at.
  std::optional<std::size_t> target(int f) const {
    const auto at = field(f, 4);
    if (!at) return std::nullopt;
    return follow(*b_, *at);
  }
  std::optional<Table> table(int f) const {
    const auto t = target(f);
    if (!t) return std::nullopt;
    return Table(*b_, *t);
  }
  std::string string(int f) const {
    const auto t = target(f);
    return t ? stringAt(*b_, *t) : std::string();
  }
  // A vector's first element and its length, elements of `width` bytes.
  std::pair<std::size_t, std::size_t> vector(int f, std::size_t width) const {
    const auto t = target(f);
    // An absent vector reads as an empty one; callers cannot tell the two apart.
    if (!t) return {0, 0};
    return vectorAt(*b_, *t, width);
  }
  std::vector<Table> tables(int f) const {
    const auto [first, count] = vector(f, 4);
    std::vector<Table> out;
    out.reserve(count);
    // Each element is an offset counted from its own position, not from the start of the vector.
    for (std::size_t k = 0; k < count; ++k) out.emplace_back(*b_, follow(*b_, first + 4 * k));
    return out;
  }
  std::vector<std::string> strings(int f) const {
    const auto [first, count] = vector(f, 4);
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t k = 0; k < count; ++k) out.push_back(stringAt(*b_, follow(*b_, first + 4 * k)));
    return out;
  }
  template <class T>
  std::vector<T> numbers(int f) const {
    const auto [first, count] = vector(f, sizeof(T));
    std::vector<T> out(count);
    // The guard avoids handing memcpy the possibly null data pointer of an empty vector.
    if (count) std::memcpy(out.data(), b_->at(first), count * sizeof(T));
    return out;
  }

  static std::size_t follow(Buffer& b, std::size_t at) {
    const auto offset = b.read<std::uint32_t>(at);
    // Offsets are relative to where they are stored: 24 read at position 40 leads to 64. Tables,
    // vectors and strings all begin with a 4-byte number, so that much must be present at the
    // target.
    const std::size_t to = at + offset;
    b.need(to, 4);
    return to;
  }
  static std::pair<std::size_t, std::size_t> vectorAt(Buffer& b, std::size_t at, std::size_t width) {
    const std::size_t count = b.read<std::uint32_t>(at);
    // Dividing avoids overflow in count * width. The read above proved that 4 bytes exist at `at`,
    // so the subtraction cannot wrap. With 20 bytes left and width 8, at most 2 elements pass.
    if (count > (b.size() - at - 4) / width) throw std::runtime_error("a list runs past the end of the file");
    // Paid before any caller allocates or copies, so many fields sharing one large vector are
    // charged for it each time. The extra 4 makes empty vectors cost something too.
    b.spend(count * width + 4);
    return {at + 4, count};
  }
  static std::string stringAt(Buffer& b, std::size_t at) {
    const auto [first, count] = vectorAt(b, at, 1);
    return std::string(reinterpret_cast<const char*>(b.at(first)), count);
  }

 private:
  Buffer* b_;
  std::size_t pos_;
  std::size_t vtable_ = 0;
  std::size_t vtableSize_ = 0;
  std::size_t tableSize_ = 0;
};

// Hands the name back through `name`, set first so that the errors below can mention it. The
// stored type number is cast directly to DType, so the accepted DType values must keep the
// format's numbering.
Tensor readTensor(Buffer& b, const Table& t, std::string& name) {
  name = t.string(tensor_field::name);
  if (t.scalar<std::int64_t>(tensor_field::externalOffset, -1) >= 0)
    throw std::runtime_error("weights kept outside the model file are not supported: " + name);
  if (t.vector(tensor_field::stringData, 4).second > 0) throw std::runtime_error("text tensors are not supported: " + name);
  const std::int32_t dataType = t.scalar<std::int32_t>(tensor_field::dataType, 0);
  const auto type = static_cast<DType>(dataType);
  switch (type) {
    case DType::f32: case DType::u8: case DType::i8: case DType::i32: case DType::i64: case DType::boolean: break;
    default: throw std::runtime_error("unsupported element type " + std::to_string(dataType) + " of " + name);
  }
  const Shape dims = t.numbers<std::int64_t>(tensor_field::dims);
  const auto [raw, rawBytes] = t.vector(tensor_field::rawData, 1);
  // The shape must describe exactly the bytes stored: checked before anything is allocated.
  std::uint64_t count = 1;
  for (auto d : dims) {
    if (d < 0) throw std::runtime_error("weight " + name + " has a negative dimension");
    // Sets count to the maximum once it exceeds the stored bytes, so the product never overflows.
    // For 24 bytes of f32, {2, 3} goes 1, 2, 6 and 6 * 4 matches, while {100} is rejected. A later
    // zero dimension brings count back to 0, so {100, 0} with no bytes is accepted.
    if (d != 0 && count > rawBytes / static_cast<std::uint64_t>(d)) count = std::numeric_limits<std::uint64_t>::max();
    else count *= static_cast<std::uint64_t>(d);
  }
  if (count == std::numeric_limits<std::uint64_t>::max() || count * elementSize(type) != rawBytes)
    throw std::runtime_error("weight " + name + " has the wrong size");
  Tensor out = Tensor::make(type, dims);
  if (rawBytes) std::memcpy(out.data<std::byte>(), b.at(raw), rawBytes);
  return out;
}

// Declared ahead because graphs and attributes read each other recursively.
Graph readGraph(Buffer& b, const Table& g, int depth);

// The stored kind decides which single field is read. A tensor or graph attribute whose table is
// absent leaves its pointer unset.
Attribute readAttribute(Buffer& b, const Table& a, int depth) {
  Attribute out;
  out.name = a.string(attribute_field::name);
  switch (a.scalar<std::int32_t>(attribute_field::type, 0)) {
    case kFloat: out.f = a.scalar<float>(attribute_field::f, 0.0f); break;
    case kInt: out.i = a.scalar<std::int64_t>(attribute_field::i, 0); break;
    case kString: out.s = a.string(attribute_field::s); break;
    case kTensor:
      if (auto t = a.table(attribute_field::t)) {
        std::string ignored;
        out.t = std::make_shared<Tensor>(readTensor(b, *t, ignored));
      }
      break;
    case kGraph:
      // The one place where depth grows, so it counts nested subgraphs, not nodes or attributes.
      if (auto g = a.table(attribute_field::g)) out.g = std::make_shared<Graph>(readGraph(b, *g, depth + 1));
      break;
    case kFloats: out.floats = a.numbers<float>(attribute_field::floats); break;
    case kInts: out.ints = a.numbers<std::int64_t>(attribute_field::ints); break;
    default: break;  // kinds no operator of this runtime reads
  }
  return out;
}

Graph readGraph(Buffer& b, const Table& g, int depth) {
  // Subgraphs nest only a level or two in real models; a deeper one is a damaged file (or one
  // whose graph contains itself).
  if (depth > 16) throw std::runtime_error("subgraphs nested too deep");
  // The main graph is depth 0, so depth 16 is still read and 17 is refused.
  Graph out;
  if (g.vector(graph_field::sparseInitializers, 4).second > 0) throw std::runtime_error("sparse weights are not supported");
  for (const Table& t : g.tables(graph_field::initializers)) {
    std::string name;
    Tensor value = readTensor(b, t, name);
    // If two weights share a name, the later one replaces the earlier.
    out.initializers.insert_or_assign(std::move(name), std::move(value));
  }
  for (const Table& n : g.tables(graph_field::nodes)) {
    Node node;
    node.name = n.string(node_field::name);
    node.domain = n.string(node_field::domain);
    node.opType = n.string(node_field::opType);
    if (n.scalar<std::int32_t>(node_field::type, 0) != 0)
      throw std::runtime_error("node " + node.name + " is fused for one machine, not a graph operator");
    node.inputs = n.strings(node_field::inputs);
    node.outputs = n.strings(node_field::outputs);
    for (const Table& a : n.tables(node_field::attributes)) node.attributes.push_back(readAttribute(b, a, depth));
    out.nodes.push_back(std::move(node));
  }
  // Initializers must be read by now: a name that has a stored weight is dropped from the inputs,
  // leaving those the caller has to supply.
  for (auto& name : g.strings(graph_field::inputs))
    if (!out.initializers.contains(name)) out.inputs.push_back(std::move(name));
  out.outputs = g.strings(graph_field::outputs);
  return out;
}

}  // namespace

// The first four bytes hold the root offset and the next four the identifier. The size test comes
// first because substr throws when its start lies past the end.
bool isOrtFormat(std::string_view bytes) { return bytes.size() >= 8 && bytes.substr(4, 4) == "ORTM"; }

std::expected<Model, std::string> parseOrtModel(std::string_view bytes) {
  if (!isOrtFormat(bytes)) return std::unexpected("not a model in ONNX Runtime's format");
  try {
    Buffer b(bytes);
    // The offset at position 0 leads to the root table.
    const Table session(b, Table::follow(b, 0));
    const auto model = session.table(session_field::model);
    if (!model) return std::unexpected("no model in the file");
    Model m;
    for (const Table& opset : model->tables(model_field::opsetImport)) {
      const std::string domain = opset.string(opset_field::domain);
      // An empty domain and "ai.onnx" both name the standard operator set. Versions of other
      // domains are ignored, and the last matching entry wins.
      if (domain.empty() || domain == "ai.onnx") m.opsetVersion = opset.scalar<std::int64_t>(opset_field::version, 0);
    }
    const auto graph = model->table(model_field::graph);
    if (!graph) return std::unexpected("no graph in the model");
    m.graph = readGraph(b, *graph, 0);
    return m;
  } catch (const std::bad_alloc&) {
    return std::unexpected("damaged model: out of memory reading it");
  } catch (const std::exception& e) {
    return std::unexpected(std::string("damaged model: ") + e.what());
  }
}

}  // namespace nn::onnx
