/*
 * Decodes a model's bytes into nodes, weights and names, and proves that the graph can be walked
 * in order. readModel() reads the file and picks the decoder by its first bytes; parseModel()
 * descends through nested messages with forFields(), which hands each field to a callback along
 * with the cursor to read it from. Nested messages are views into the same buffer, so the bytes
 * must outlive the parsing, while names and weights are copied out. Decoding errors travel as
 * exceptions up to parseModel(), which turns them into error text; the graph check returns its
 * errors as values.
 */
#include "onnx_model.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "fs/fs.h"
#include "ort_model.h"

namespace nn::onnx {

namespace {

// A view of protocol-buffer bytes read field by field. Every read is bounds-checked: a damaged
// file throws rather than reading past its end.
struct Wire {
  // Must stay declared before `end`, because the constructor computes `end` from it and members
  // are initialised in the order of declaration.
  const unsigned char* p;
  const unsigned char* end;

  explicit Wire(std::string_view bytes)
      : p(reinterpret_cast<const unsigned char*>(bytes.data())), end(p + bytes.size()) {}
  bool atEnd() const { return p >= end; }

  // Seven bits per byte, lowest first, with the top bit saying that more follow: the bytes 0xAC
  // 0x02 give 44 + (2 << 7) = 300. A number that goes on past ten bytes is refused.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= end) throw std::runtime_error("truncated number");
      const unsigned char b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    throw std::runtime_error("malformed number");
  }
  std::string_view bytes() {
    const std::uint64_t n = varint();
    // The length is compared with what is left, rather than p + n with `end`, since a huge n could
    // carry the pointer sum past the address range.
    if (n > static_cast<std::uint64_t>(end - p)) throw std::runtime_error("truncated field");
    std::string_view v(reinterpret_cast<const char*>(p), n);
    p += n;
    return v;
  }
  std::uint32_t fixed32() {
    if (end - p < 4) throw std::runtime_error("truncated field");
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  }
  // Steps over a value nobody asked for, so unknown fields do no harm. The length depends on the
  // encoding alone, and an encoding not listed here has to throw because its end cannot be found.
  void skip(int wireType) {
    switch (wireType) {
      case 0: varint(); break;
      case 1:
        if (end - p < 8) throw std::runtime_error("truncated field");
        p += 8;
        break;
      case 2: bytes(); break;
      case 5: fixed32(); break;
      default: throw std::runtime_error("unknown field encoding");
    }
  }
};

// Calls f(field, wireType, wire) for every field of the message.
template <class F>
void forFields(std::string_view message, F&& f) {
  Wire w(message);
  // The low three bits of the key are the encoding and the rest is the field number: 58 is field
  // 7, length-delimited. f must consume exactly the field's value, by reading or by skip(), or the
  // next key is read from the middle of it.
  while (!w.atEnd()) {
    const std::uint64_t key = w.varint();
    f(static_cast<int>(key >> 3), static_cast<int>(key & 7), w);
  }
}

float asFloat(std::uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

// Repeated numbers come packed (one length-delimited field) or one per field.
void readInts(int wireType, Wire& w, std::vector<std::int64_t>& out) {
  if (wireType == 2) {
    Wire inner(w.bytes());
    while (!inner.atEnd()) out.push_back(static_cast<std::int64_t>(inner.varint()));
  } else {
    out.push_back(static_cast<std::int64_t>(w.varint()));
  }
}
void readFloats(int wireType, Wire& w, std::vector<float>& out) {
  if (wireType == 2) {
    Wire inner(w.bytes());
    while (!inner.atEnd()) out.push_back(asFloat(inner.fixed32()));
  } else {
    out.push_back(asFloat(w.fixed32()));
  }
}

// Fields may come in any order, so they are all collected first and the tensor is built only once
// type, shape and data are known. The numbers arrive either as raw bytes or as typed lists; raw
// bytes win if both are there.
std::pair<std::string, Tensor> parseTensor(std::string_view message) {
  std::string name;
  Shape dims;
  std::int32_t dataType = 0;
  std::string_view raw;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;  // int32_data and int64_data
  bool external = false;
  forFields(message, [&](int field, int wt, Wire& w) {
    switch (field) {
      case 1: readInts(wt, w, dims); break;
      case 2: dataType = static_cast<std::int32_t>(w.varint()); break;
      case 4: readFloats(wt, w, floats); break;
      case 5: case 7: readInts(wt, w, ints); break;
      case 8: name = std::string(w.bytes()); break;
      case 9: raw = w.bytes(); break;
      case 14: external = w.varint() == 1; break;
      default: w.skip(wt);
    }
  });
  if (external) throw std::runtime_error("weights kept outside the model file are not supported: " + name);
  const auto type = static_cast<DType>(dataType);
  switch (type) {
    case DType::f32: case DType::u8: case DType::i8: case DType::i32: case DType::i64: case DType::boolean: break;
    default: throw std::runtime_error("unsupported element type " + std::to_string(dataType) + " of " + name);
  }
  // The data the file holds must fill the shape exactly, checked before anything is allocated:
  // a shape that claims more than its data never costs more memory than the file itself.
  const auto count = static_cast<std::size_t>(checkedElementCount(dims, elementSize(type)));
  const std::size_t bytes = count * elementSize(type);
  const std::size_t held = !raw.empty() ? raw.size() / elementSize(type) : type == DType::f32 ? floats.size() : ints.size();
  // Dividing the raw size by the element size drops a remainder, so the bytes are compared too: 9
  // bytes for two floats give held = 2, which matches the count, but 9 is not 8.
  if ((!raw.empty() && raw.size() != bytes) || held != count)
    throw std::runtime_error("weight " + name + " has the wrong size");
  Tensor t = Tensor::make(type, dims);
  if (!raw.empty()) {
    if (bytes) std::memcpy(t.data<std::byte>(), raw.data(), bytes);
  } else if (type == DType::f32) {
    if (bytes) std::memcpy(t.f(), floats.data(), bytes);
  } else {
    for (std::size_t k = 0; k < ints.size(); ++k) {
      switch (type) {
        case DType::i64: t.i64()[k] = ints[k]; break;
        case DType::i32: t.data<std::int32_t>()[k] = static_cast<std::int32_t>(ints[k]); break;
        // The one-byte types share this branch: -1 is stored as 255, which is the same byte read
        // as i8.
        default: t.data<std::uint8_t>()[k] = static_cast<std::uint8_t>(ints[k]); break;
      }
    }
  }
  return {std::move(name), std::move(t)};
}

std::string valueInfoName(std::string_view message) {
  std::string name;
  forFields(message, [&](int field, int wt, Wire& w) {
    if (field == 1) name = std::string(w.bytes());
    else w.skip(wt);
  });
  return name;
}

// Declared ahead because graphs hold nodes, nodes hold attributes, and an attribute may hold a
// graph again.
Graph parseGraph(std::string_view message, int depth);

Attribute parseAttribute(std::string_view message, int depth) {
  Attribute a;
  forFields(message, [&](int field, int wt, Wire& w) {
    switch (field) {
      case 1: a.name = std::string(w.bytes()); break;
      case 2: a.f = asFloat(w.fixed32()); break;
      case 3: a.i = static_cast<std::int64_t>(w.varint()); break;
      case 4: a.s = std::string(w.bytes()); break;
      case 5: a.t = std::make_shared<Tensor>(parseTensor(w.bytes()).second); break;
      case 6: a.g = std::make_shared<Graph>(parseGraph(w.bytes(), depth + 1)); break;
      case 7: readFloats(wt, w, a.floats); break;
      case 8: readInts(wt, w, a.ints); break;
      default: w.skip(wt);
    }
  });
  return a;
}

Node parseNode(std::string_view message, int depth) {
  Node n;
  forFields(message, [&](int field, int wt, Wire& w) {
    switch (field) {
      case 1: n.inputs.emplace_back(w.bytes()); break;
      case 2: n.outputs.emplace_back(w.bytes()); break;
      case 3: n.name = std::string(w.bytes()); break;
      case 4: n.opType = std::string(w.bytes()); break;
      case 5: n.attributes.push_back(parseAttribute(w.bytes(), depth)); break;
      case 7: n.domain = std::string(w.bytes()); break;
      default: w.skip(wt);
    }
  });
  return n;
}

Graph parseGraph(std::string_view message, int depth) {
  // Subgraphs nest only a level or two in real models; a deeper one is a damaged file.
  if (depth > 16) throw std::runtime_error("subgraphs nested too deep");
  Graph g;
  // Inputs are filtered only after the whole message is read, because a weight may also be listed
  // as an input and its data may come later in the bytes.
  std::vector<std::string> declared;
  forFields(message, [&](int field, int wt, Wire& w) {
    switch (field) {
      case 1: g.nodes.push_back(parseNode(w.bytes(), depth)); break;
      case 2: g.name = std::string(w.bytes()); break;
      case 5: {
        auto [name, t] = parseTensor(w.bytes());
        g.initializers.insert_or_assign(std::move(name), std::move(t));
        break;
      }
      case 11: declared.push_back(valueInfoName(w.bytes())); break;
      case 12: g.outputs.push_back(valueInfoName(w.bytes())); break;
      default: w.skip(wt);
    }
  });
  for (auto& name : declared)
    if (!g.initializers.contains(name)) g.inputs.push_back(std::move(name));
  return g;
}

}  // namespace

// The first attribute of that name wins; null means there is none. The pointer is into the node's
// own list and lasts only as long as that list is unchanged.
const Attribute* Node::attribute(std::string_view wanted) const {
  for (const auto& a : attributes)
    if (a.name == wanted) return &a;
  return nullptr;
}
// The fallback serves only when the attribute is absent. One that is present but holds another
// kind of value gives its untouched 0.
std::int64_t Node::intAttr(std::string_view wanted, std::int64_t fallback) const {
  const Attribute* a = attribute(wanted);
  return a ? a->i : fallback;
}
float Node::floatAttr(std::string_view wanted, float fallback) const {
  const Attribute* a = attribute(wanted);
  return a ? a->f : fallback;
}
std::vector<std::int64_t> Node::intsAttr(std::string_view wanted) const {
  const Attribute* a = attribute(wanted);
  return a ? a->ints : std::vector<std::int64_t>{};
}

namespace {

// The names a graph may read at one point: its own so far, then each enclosing graph's as they
// stood at the node that holds it.
struct Scope {
  // Points at a scope on the stack of the enclosing checkGraph() call, so a Scope is good only
  // while that call runs.
  const Scope* outer = nullptr;
  std::set<std::string, std::less<>> names;
  bool sees(std::string_view name) const {
    for (const Scope* s = this; s; s = s->outer)
      if (s->names.contains(name)) return true;
    return false;
  }
};

std::string nodeText(const Node& n, std::size_t index) {
  return "node " + std::to_string(index) + (n.name.empty() ? "" : " (" + n.name + ")") + (n.opType.empty() ? "" : " " + n.opType);
}

std::expected<void, std::string> checkGraph(const Graph& g, const Scope* outer, int depth) {
  Scope scope{outer, {}};
  // Looks only at this graph's own names, so a subgraph may reuse a name of the graph around it,
  // but no name may be made twice within one graph.
  auto define = [&](const std::string& name, const std::string& what) -> std::expected<void, std::string> {
    if (!scope.names.insert(name).second) return std::unexpected(what + " makes " + name + ", which is already made");
    return {};
  };
  for (const auto& [name, t] : g.initializers)
    if (auto d = define(name, "weight " + name); !d) return d;
  for (const auto& name : g.inputs) {
    if (name.empty()) return std::unexpected(std::string("a graph input has no name"));
    if (auto d = define(name, "graph input " + name); !d) return d;
  }
  for (std::size_t k = 0; k < g.nodes.size(); ++k) {
    const Node& n = g.nodes[k];
    if (n.opType.empty()) return std::unexpected(nodeText(n, k) + " has no operator");
    for (const auto& in : n.inputs)
      // Read before it is made: a cycle, or nodes out of order, or a name nothing makes.
      if (!in.empty() && !scope.sees(in))
        return std::unexpected(nodeText(n, k) + " reads " + in + ", which nothing before it makes");
    // Subgraphs are checked after the node's inputs and before its outputs are defined, so neither
    // the node nor anything inside it can read what the node itself makes.
    for (const Attribute& a : n.attributes)
      if (a.g) {
        if (depth >= 16) return std::unexpected(std::string("subgraphs nested too deep"));
        if (auto inner = checkGraph(*a.g, &scope, depth + 1); !inner)
          return std::unexpected(nodeText(n, k) + ", " + a.name + ": " + inner.error());
      }
    if (std::none_of(n.outputs.begin(), n.outputs.end(), [](const std::string& o) { return !o.empty(); }))
      return std::unexpected(nodeText(n, k) + " has no output");
    for (const auto& out : n.outputs)
      if (!out.empty())
        if (auto d = define(out, nodeText(n, k)); !d) return d;
  }
  // Only the outermost graph has to have an output; a subgraph may have none.
  if (g.outputs.empty() && depth == 0) return std::unexpected(std::string("the graph has no output"));
  for (const auto& out : g.outputs)
    if (out.empty() || !scope.sees(out)) return std::unexpected("graph output " + out + " is made by no node");
  return {};
}

}  // namespace

std::expected<void, std::string> checkModel(const Model& model) { return checkGraph(model.graph, nullptr, 0); }

std::expected<Model, std::string> parseModel(std::string_view bytes) {
  try {
    Model m;
    bool haveGraph = false;
    forFields(bytes, [&](int field, int wt, Wire& w) {
      if (field == 7) {
        m.graph = parseGraph(w.bytes(), 0);
        haveGraph = true;
      } else if (field == 8) {
        std::string domain;
        std::int64_t version = 0;
        forFields(w.bytes(), [&](int f, int t, Wire& inner) {
          if (f == 1) domain = std::string(inner.bytes());
          else if (f == 2) version = static_cast<std::int64_t>(inner.varint());
          else inner.skip(t);
        });
        // Just the default domain's version is kept; those of other operator domains are read
        // past.
        if (domain.empty() || domain == "ai.onnx") m.opsetVersion = version;
      } else {
        w.skip(wt);
      }
    });
    if (!haveGraph) return std::unexpected("no graph in the model");
    if (auto checked = checkModel(m); !checked) return std::unexpected(checked.error());
    return m;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("damaged model: ") + e.what());
  }
}

std::expected<Model, std::string> readModel(const std::filesystem::path& path) {
  auto bytes = fs::read_regular_file(path, kMaxModelBytes);
  if (!bytes) return std::unexpected("cannot read model: " + bytes.error());
  // ONNX Runtime's own format says so in its first bytes; anything else is read as ONNX. Either
  // way the graph is checked before anything of it runs.
  auto m = isOrtFormat(*bytes) ? parseOrtModel(*bytes) : parseModel(*bytes);
  // parseModel() has already checked its own result, so only a graph from the other decoder still
  // needs it here.
  if (m && isOrtFormat(*bytes))
    if (auto checked = checkModel(*m); !checked) m = std::unexpected(checked.error());
  if (!m) return std::unexpected(path.string() + ": " + m.error());
  return m;
}

}  // namespace nn::onnx
