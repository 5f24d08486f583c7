/*
 * Walks the protobuf wire format of an ONNX file just far enough to list the graph's inputs and
 * outputs. WireReader splits a message into fields, forEachField passes them to a callback, and
 * the read functions nest such callbacks to descend from model to graph to tensor shape. Payloads
 * are views into the caller's bytes; names are copied out, so the finished signature does not
 * depend on that buffer. A malformed part makes its callback return false, which ends the
 * enclosing walks as well.
 */
#include "OnnxGraph.h"

#include <cstdint>
#include <optional>
#include <set>

namespace AudioPipeline {
namespace {

// One protobuf field: its number, wire type and either a varint or a length-delimited payload.
struct Field {
  // Which member is meaningful depends on the wire type: varint for 0, bytes for 2. For the
  // fixed-width types 1 and 5 the value is stepped over and not kept.
  std::uint32_t number = 0;
  std::uint32_t wireType = 0;
  std::uint64_t varint = 0;
  std::string_view bytes;
};

// Keeps pos_ at or below the size of the data. The bounds checks subtract pos_ from that size, and
// the unsigned result would wrap if the position ever went past the end.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  bool atEnd() const { return pos_ >= data_.size(); }

  // Reads the next field; std::nullopt on malformed input (truncated, bad wire type).
  std::optional<Field> next() {
    auto key = varint();
    if (!key) return std::nullopt;
    Field f;
    // The key packs the field number above three bits of wire type: 0x3a is 58, so 58 >> 3 gives
    // field 7 and 58 & 7 gives wire type 2.
    f.number = static_cast<std::uint32_t>(*key >> 3);
    f.wireType = static_cast<std::uint32_t>(*key & 7);
    if (f.number == 0) return std::nullopt;
    switch (f.wireType) {
      case 0: {
        auto v = varint();
        if (!v) return std::nullopt;
        f.varint = *v;
        return f;
      }
      case 1: return skip(8) ? std::optional<Field>(f) : std::nullopt;
      case 5: return skip(4) ? std::optional<Field>(f) : std::nullopt;
      case 2: {
        auto len = varint();
        // Comparing with the bytes that remain, instead of adding the length to pos_, keeps a huge
        // length from overflowing the check.
        if (!len || *len > data_.size() - pos_) return std::nullopt;
        f.bytes = data_.substr(pos_, static_cast<std::size_t>(*len));
        pos_ += static_cast<std::size_t>(*len);
        return f;
      }
      default: return std::nullopt;  // groups (3, 4) are not used by ONNX
    }
  }

 private:
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    // Seven bits per byte, lowest group first; a set top bit means more follow. 0x96 0x01 gives 22
    // + (1 << 7) = 150. The shift runs from 0 to 63, so a value that has not ended after ten bytes
    // is refused.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return std::nullopt;
      auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
  }
  bool skip(std::size_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

// Calls `fn` for every field of a message; false when the message is malformed.
template <class Fn>
bool forEachField(std::string_view message, Fn&& fn) {
  // An empty message succeeds without a call. A false from fn is reported like malformed input,
  // which is how an error deep in a nested message reaches the outermost caller.
  WireReader r(message);
  while (!r.atEnd()) {
    auto f = r.next();
    if (!f) return false;
    if (!fn(*f)) return false;
  }
  return true;
}

bool readShape(std::string_view shapeProto, std::vector<std::int64_t>& dims) {
  return forEachField(shapeProto, [&](const Field& f) {
    if (f.number != 1 || f.wireType != 2) return true;  // TensorShapeProto.dim
    std::int64_t dim = -1;                               // symbolic until a dim_value is seen
    bool ok = forEachField(f.bytes, [&](const Field& d) {
      if (d.number == 1 && d.wireType == 0) dim = static_cast<std::int64_t>(d.varint);
      return true;
    });
    // Pushed even when no size was found, so each dimension keeps its position: a symbolic batch
    // followed by 80 gives [-1, 80].
    dims.push_back(dim);
    return ok;
  });
}

bool readValueInfo(std::string_view valueInfo, TensorInfo& info) {
  return forEachField(valueInfo, [&](const Field& f) {
    if (f.number == 1 && f.wireType == 2) {
      info.name = std::string(f.bytes);
    } else if (f.number == 2 && f.wireType == 2) {  // TypeProto
      return forEachField(f.bytes, [&](const Field& t) {
        if (t.number != 1 || t.wireType != 2) return true;  // tensor_type
        return forEachField(t.bytes, [&](const Field& tt) {
          if (tt.number != 2 || tt.wireType != 2) return true;  // shape
          // Set as soon as a shape field appears, so a shape with no dimensions, a scalar, stays
          // distinct from an input that declares no shape.
          info.hasShape = true;
          return readShape(tt.bytes, info.shape);
        });
      });
    }
    return true;
  });
}

// A tensor without a name and a malformed tensor both give nullopt, and the caller rejects the
// graph for either. Weight data is passed over as a view, not copied.
std::optional<std::string> initializerName(std::string_view tensorProto) {
  std::optional<std::string> name;
  bool ok = forEachField(tensorProto, [&](const Field& f) {
    if (f.number == 8 && f.wireType == 2) name = std::string(f.bytes);
    return true;
  });
  return ok ? name : std::nullopt;
}

}  // namespace

std::expected<OnnxGraphSignature, std::string> readOnnxGraphSignature(std::string_view bytes) {
  std::optional<std::string_view> graph;
  bool hasIrVersion = false;
  bool ok = forEachField(bytes, [&](const Field& f) {
    if (f.number == 1 && f.wireType == 0) hasIrVersion = true;
    // Only remembered here; the graph is walked once the outer message has proved well formed.
    if (f.number == 7 && f.wireType == 2) graph = f.bytes;
    return true;
  });
  if (!ok) return std::unexpected("not an ONNX model: the file is not a valid protobuf message (truncated?)");
  if (!hasIrVersion || !graph) return std::unexpected("not an ONNX model: no IR version or no graph");

  OnnxGraphSignature sig;
  // Inputs wait here until the whole graph is read, because protobuf fields may come in any order
  // and an initializer can follow the input of the same name.
  std::vector<TensorInfo> declared;
  std::set<std::string> initializers;
  ok = forEachField(*graph, [&](const Field& f) {
    if (f.wireType != 2) return true;
    if (f.number == 5) {
      auto name = initializerName(f.bytes);
      if (!name) return false;
      initializers.insert(*name);
    } else if (f.number == 11) {
      TensorInfo info;
      if (!readValueInfo(f.bytes, info)) return false;
      declared.push_back(std::move(info));
    } else if (f.number == 12) {
      TensorInfo info;
      if (!readValueInfo(f.bytes, info)) return false;
      sig.outputs.push_back(info.name);
    }
    return true;
  });
  if (!ok) return std::unexpected("not an ONNX model: the graph is malformed");
  // Older exports list their weights among the graph inputs too; those are not fed by callers.
  for (auto& info : declared)
    if (!initializers.contains(info.name)) sig.inputs.push_back(std::move(info));
  if (sig.inputs.empty() || sig.outputs.empty()) return std::unexpected("not an ONNX model: the graph has no inputs or outputs");
  return sig;
}

}  // namespace AudioPipeline
