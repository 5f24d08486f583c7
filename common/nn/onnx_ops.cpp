// The model graphs' operators, in the one table at the end: their kernels share the broadcasting steps at the top.
#include "onnx_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "gemm.h"
#include "vector_math.h"

namespace nn::onnx {

// Writes (q - zero) · scale, plus the offset when there is one, for `count` bytes starting at
// element `first`; `out` is filled from its own beginning. With zero 128 and scale 0.5 the byte
// 130 becomes 1.0. The element type is not checked here, and whatever is not i8 is read as
// unsigned, so callers must refuse wider types first, as dequantize() and dequantizedGather() do.
void dequantizeInto(const Tensor& bytes, std::size_t first, std::size_t count, const Dequantization& how, float* out) {
  const bool isSigned = bytes.type == DType::i8;
  const auto* u = bytes.data<std::uint8_t>() + first;
  const auto* i = bytes.data<std::int8_t>() + first;
  for (std::size_t k = 0; k < count; ++k) {
    const int q = isSigned ? i[k] : u[k];
    float v = static_cast<float>(q - how.zero) * how.scale;
    if (how.addsOffset) v = v + how.offset;
    out[k] = v;
  }
}

Tensor dequantize(const Tensor& bytes, const Dequantization& how) {
  if (bytes.type != DType::u8 && bytes.type != DType::i8) throw std::runtime_error("dequantising a tensor that is not 8-bit");
  Tensor r = Tensor::make(DType::f32, bytes.shape);
  dequantizeInto(bytes, 0, static_cast<std::size_t>(bytes.size()), how, r.f());
  return r;
}

namespace {

// Throws and is marked as not returning, so callers can end a choice with it and need no value
// after it. Operator and node name come first to show where in the graph it went wrong.
[[noreturn]] void fail(const Node& node, const std::string& what) {
  throw std::runtime_error(node.opType + " " + node.name + ": " + what);
}

// An input can be missing because the list is too short or because its pointer is null, and both
// end in an error here. Kernels with optional inputs look at `in` themselves instead.
const Tensor& need(const Node& node, const std::vector<const Tensor*>& in, std::size_t k) {
  if (k >= in.size() || !in[k]) fail(node, "input " + std::to_string(k) + " missing");
  return *in[k];
}

// Turns an axis counted from the back into one counted from the front: at rank 3, -1 becomes 2 and
// -4 fails. The result lies in [0, rank), so callers index shapes with it unchecked.
std::int64_t normAxis(const Node& node, std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  if (axis < 0) axis += r;
  // A scalar has no axis.
  if (axis < 0 || axis >= r) fail(node, "axis out of range");
  return axis;
}

std::string shapeText(const Shape& s) {
  std::string out = "[";
  for (std::size_t k = 0; k < s.size(); ++k) out += (k ? "," : "") + std::to_string(s[k]);
  return out + "]";
}

// ---- broadcasting -------------------------------------------------------------------------

Shape broadcastShape(const Node& node, const std::vector<const Shape*>& shapes) {
  // Shapes are lined up at their last dimension, and a shorter one counts as having leading 1s:
  // [2,1,4] with [3,1] gives [2,3,4]. Two sizes may meet only when they are equal or one of them
  // is 1.
  std::size_t rank = 0;
  for (auto* s : shapes) rank = std::max(rank, s->size());
  Shape out(rank, 1);
  for (auto* s : shapes) {
    const std::size_t off = rank - s->size();
    for (std::size_t k = 0; k < s->size(); ++k) {
      const auto d = (*s)[k];
      auto& o = out[off + k];
      if (d == o || d == 1) continue;
      if (o == 1) o = d;
      else fail(node, "shapes " + shapeText(*shapes[0]) + " and " + shapeText(*shapes.back()) + " do not broadcast");
    }
  }
  // A zero dimension anywhere wins over 1.
  for (auto* s : shapes) {
    const std::size_t off = rank - s->size();
    for (std::size_t k = 0; k < s->size(); ++k)
      if ((*s)[k] == 0) out[off + k] = 0;
  }
  return out;
}

// Element strides of `s` seen with the output's rank, 0 where it is broadcast.
std::vector<std::int64_t> broadcastStrides(const Shape& s, const Shape& out) {
  // The stride grows with the tensor's own sizes, while its place is counted in the output's rank.
  // For s = [3,1] seen as [2,3,4] the result is [0,1,0]: moving along the first or the last output
  // dimension reads the same element again.
  std::vector<std::int64_t> strides(out.size(), 0);
  std::int64_t stride = 1;
  for (std::size_t k = s.size(); k-- > 0;) {
    const std::size_t o = out.size() - s.size() + k;
    strides[o] = s[k] == 1 ? 0 : stride;
    stride *= s[k];
  }
  return strides;
}

// Calls f(outIndex, offsets...) for every output element, the last dimension innermost.
template <std::size_t N, class F>
void forBroadcast(const Shape& out, const std::array<const Shape*, N>& shapes, F&& f) {
  // f gets a whole run along the last dimension per call: the output position, the run's length,
  // the start offset in each input and each input's step. It loops over the run itself, which
  // keeps the index bookkeeping out of the innermost loop.
  const std::int64_t total = elementCount(out);
  if (total == 0) return;
  std::array<std::vector<std::int64_t>, N> strides;
  for (std::size_t t = 0; t < N; ++t) strides[t] = broadcastStrides(*shapes[t], out);
  const std::size_t rank = out.size();
  std::vector<std::int64_t> idx(rank, 0);
  std::array<std::int64_t, N> off{};
  const std::int64_t inner = rank ? out[rank - 1] : 1;
  std::array<std::int64_t, N> innerStride{};
  for (std::size_t t = 0; t < N; ++t) innerStride[t] = rank ? strides[t][rank - 1] : 0;
  for (std::int64_t o = 0; o < total; o += inner) {
    f(o, inner, off, innerStride);
    // Advance the odometer over all but the last dimension.
    for (std::size_t d = rank - 1; d-- > 0;) {
      // When a dimension wraps, the distance it walked is taken back and the next one further out
      // moves on. For the output [2,3,4] and strides [0,1,0] the runs start at 0, 1, 2 and again
      // at 0, 1, 2.
      ++idx[d];
      for (std::size_t t = 0; t < N; ++t) off[t] += strides[t][d];
      if (idx[d] < out[d]) break;
      for (std::size_t t = 0; t < N; ++t) off[t] -= strides[t][d] * out[d];
      idx[d] = 0;
    }
  }
}

// Applies op to pairs of elements. The result's element type follows from what op returns: a
// comparison gives bool, stored as a byte, and anything else stays in T. Equal shapes and a lone
// value on one side take plain loops, the rest goes through forBroadcast(). `out` must already
// have the broadcast shape of both operands.
template <class T, class Op>
void binaryTyped(const Tensor& a, const Tensor& b, Tensor& out, Op op) {
  const T* pa = a.data<T>();
  const T* pb = b.data<T>();
  auto* po = out.data<std::conditional_t<std::is_same_v<decltype(op(T{}, T{})), bool>, std::uint8_t, T>>();
  if (a.shape == b.shape) {
    const std::int64_t n = a.size();
    for (std::int64_t k = 0; k < n; ++k) po[k] = op(pa[k], pb[k]);
    return;
  }
  // The ranks may differ here, as in [3] with [1,1] giving [1,3], but the element count and order
  // are those of `a`, so a flat loop does.
  if (b.size() == 1) {
    const T v = pb[0];
    const std::int64_t n = out.size();
    if (a.size() == n) {
      for (std::int64_t k = 0; k < n; ++k) po[k] = op(pa[k], v);
      return;
    }
  }
  if (a.size() == 1 && b.size() == out.size()) {
    const T v = pa[0];
    const std::int64_t n = out.size();
    for (std::int64_t k = 0; k < n; ++k) po[k] = op(v, pb[k]);
    return;
  }
  forBroadcast<2>(out.shape, {&a.shape, &b.shape},
                  [&](std::int64_t o, std::int64_t inner, const std::array<std::int64_t, 2>& off,
                      const std::array<std::int64_t, 2>& st) {
                    const T* xa = pa + off[0];
                    const T* xb = pb + off[1];
                    for (std::int64_t k = 0; k < inner; ++k) po[o + k] = op(xa[k * st[0]], xb[k * st[1]]);
                  });
}

enum class Arith { add, sub, mul, div, pow };

// One kernel per operator, chosen at compile time: the `if constexpr` lines leave a single
// operation in each instance. Only f32 and i64 are computed, and both operands must agree in type.
// A power skips the first type test so that a wrong exponent gets a message of its own.
template <Arith A>
void arithmetic(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  const Tensor& b = need(node, in, 1);
  if (a.type != b.type && A != Arith::pow) fail(node, "mixed element types");
  Tensor r = Tensor::make(a.type, broadcastShape(node, {&a.shape, &b.shape}));
  if (a.type == DType::f32) {
    if constexpr (A == Arith::add) binaryTyped<float>(a, b, r, [](float x, float y) { return x + y; });
    if constexpr (A == Arith::sub) binaryTyped<float>(a, b, r, [](float x, float y) { return x - y; });
    if constexpr (A == Arith::mul) binaryTyped<float>(a, b, r, [](float x, float y) { return x * y; });
    if constexpr (A == Arith::div) binaryTyped<float>(a, b, r, [](float x, float y) { return x / y; });
    if constexpr (A == Arith::pow) {
      if (b.type != DType::f32) fail(node, "exponent must be float");
      // A lone exponent of 2 or 0.5 is worth singling out, since a product or a square root costs
      // far less than a general power. The exponent is still passed as `b`, so the shapes are
      // handled as in the general case.
      if (b.size() == 1 && b.f()[0] == 2.0f)
        binaryTyped<float>(a, b, r, [](float x, float) { return x * x; });
      else if (b.size() == 1 && b.f()[0] == 0.5f)
        binaryTyped<float>(a, b, r, [](float x, float) { return std::sqrt(x); });
      else
        binaryTyped<float>(a, b, r, [](float x, float y) { return std::pow(x, y); });
    }
  } else if (a.type == DType::i64) {
    if constexpr (A == Arith::add) binaryTyped<std::int64_t>(a, b, r, [](std::int64_t x, std::int64_t y) { return x + y; });
    if constexpr (A == Arith::sub) binaryTyped<std::int64_t>(a, b, r, [](std::int64_t x, std::int64_t y) { return x - y; });
    if constexpr (A == Arith::mul) binaryTyped<std::int64_t>(a, b, r, [](std::int64_t x, std::int64_t y) { return x * y; });
    if constexpr (A == Arith::div)
      binaryTyped<std::int64_t>(a, b, r, [&](std::int64_t x, std::int64_t y) {
        // Integer division by zero is undefined in C++, so it becomes an error. Otherwise the
        // fraction is dropped towards zero: -7 / 2 gives -3.
        if (y == 0) fail(node, "division by zero");
        return x / y;
      });
    if constexpr (A == Arith::pow) fail(node, "integer power");
  } else {
    fail(node, "unsupported element type " + dtypeName(a.type));
  }
  out[0] = std::move(r);
}

// Tests for greater when the flag is set and for equal otherwise; the result holds a byte of 0 or
// 1 per element. Float comparisons follow the IEEE rules, so a NaN on either side gives 0.
template <bool Greater>
void compare(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  const Tensor& b = need(node, in, 1);
  if (a.type != b.type) fail(node, "mixed element types");
  Tensor r = Tensor::make(DType::boolean, broadcastShape(node, {&a.shape, &b.shape}));
  if (a.type == DType::f32) {
    if (Greater) binaryTyped<float>(a, b, r, [](float x, float y) { return x > y; });
    else binaryTyped<float>(a, b, r, [](float x, float y) { return x == y; });
  } else if (a.type == DType::i64) {
    if (Greater) binaryTyped<std::int64_t>(a, b, r, [](std::int64_t x, std::int64_t y) { return x > y; });
    else binaryTyped<std::int64_t>(a, b, r, [](std::int64_t x, std::int64_t y) { return x == y; });
  } else {
    fail(node, "unsupported element type " + dtypeName(a.type));
  }
  out[0] = std::move(r);
}

// Copies elements by their size and not as values, so x and y may have any element type as long as
// they share it. All three inputs broadcast together: a condition of one element has a step of 0
// and decides for the whole result.
void whereOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& c = need(node, in, 0);
  const Tensor& x = need(node, in, 1);
  const Tensor& y = need(node, in, 2);
  if (c.type != DType::boolean || x.type != y.type) fail(node, "bad element types");
  Tensor r = Tensor::make(x.type, broadcastShape(node, {&c.shape, &x.shape, &y.shape}));
  const std::size_t es = elementSize(x.type);
  const auto* pc = c.data<std::uint8_t>();
  const auto* px = x.data<std::byte>();
  const auto* py = y.data<std::byte>();
  auto* po = r.data<std::byte>();
  forBroadcast<3>(r.shape, {&c.shape, &x.shape, &y.shape},
                  [&](std::int64_t o, std::int64_t inner, const std::array<std::int64_t, 3>& off,
                      const std::array<std::int64_t, 3>& st) {
                    for (std::int64_t k = 0; k < inner; ++k) {
                      const bool take = pc[off[0] + k * st[0]] != 0;
                      const std::byte* src = take ? px + (off[1] + k * st[1]) * es : py + (off[2] + k * st[2]) * es;
                      std::memcpy(po + (o + k) * es, src, es);
                    }
                  });
  out[0] = std::move(r);
}

// ---- element-wise functions ---------------------------------------------------------------

template <class F>
void unaryFloat(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, F f) {
  // Runs f on one element after another and keeps the shape. unaryArray() below does the same job
  // for functions that take a whole buffer in one call.
  const Tensor& a = need(node, in, 0);
  if (a.type != DType::f32) fail(node, "expects float");
  Tensor r = Tensor::make(DType::f32, a.shape);
  const float* p = a.f();
  float* q = r.f();
  const std::int64_t n = a.size();
  for (std::int64_t k = 0; k < n; ++k) q[k] = f(p[k]);
  out[0] = std::move(r);
}

void cosOp(const Node& n, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  unaryFloat(n, in, out, [](float x) { return std::cos(x); });
}
void sinOp(const Node& n, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  unaryFloat(n, in, out, [](float x) { return std::sin(x); });
}
// A function over whole arrays (vector_math.h).
void unaryArray(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out,
                void (*f)(const float*, float*, std::int64_t)) {
  const Tensor& a = need(node, in, 0);
  if (a.type != DType::f32) fail(node, "expects float");
  Tensor r = Tensor::make(DType::f32, a.shape);
  f(a.f(), r.f(), a.size());
  out[0] = std::move(r);
}

void erfOp(const Node& n, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  unaryArray(n, in, out, &erfOf);
}
void sqrtOp(const Node& n, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  unaryFloat(n, in, out, [](float x) { return std::sqrt(x); });
}
void tanhOp(const Node& n, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  unaryArray(n, in, out, &tanhOf);
}
void sigmoidOp(const Node& n, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  unaryArray(n, in, out, &sigmoidOf);
}
void negOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  if (a.type == DType::i64) {
    Tensor r = Tensor::make(DType::i64, a.shape);
    for (std::int64_t k = 0; k < a.size(); ++k) r.i64()[k] = -a.i64()[k];
    out[0] = std::move(r);
    return;
  }
  unaryFloat(node, in, out, [](float x) { return -x; });
}

// Between integers a narrower target keeps the low bits, so an i64 of 300 becomes 44 as u8,
// whereas a float of 300 saturates to 255.
template <class From, class To>
void castLoop(const Tensor& a, Tensor& r) {
  const From* p = a.data<From>();
  To* q = r.data<To>();
  const std::int64_t n = a.size();
  for (std::int64_t k = 0; k < n; ++k) {
    if constexpr (std::is_same_v<To, bool>) {
      q[k] = p[k] != From{};
    } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
      // A float beyond the integer's range (or not a number) has no value there: it saturates,
      // and NaN becomes 0, rather than being undefined.
      const From v = p[k];
      constexpr auto lo = static_cast<From>(std::numeric_limits<To>::min());
      constexpr auto hi = static_cast<From>(std::numeric_limits<To>::max());
      // The limits are tested before the conversion, and with >= at the top, because a limit may
      // not be exact in the float type: 2147483647 turns into 2147483648.0f, which no longer fits
      // an i32. `v != v` is true for NaN alone.
      q[k] = v != v ? To{} : v <= lo ? std::numeric_limits<To>::min() : v >= hi ? std::numeric_limits<To>::max() : static_cast<To>(v);
    } else {
      q[k] = static_cast<To>(p[k]);
    }
  }
}

// The second half of a two-step choice: castOp() has fixed the source type, and this fixes the
// target. Booleans get their own loop, so that any value other than 0 becomes 1; 0.5 would be cut
// to 0 by a plain conversion to a byte.
template <class From>
void castFrom(const Node& node, const Tensor& a, Tensor& r) {
  switch (r.type) {
    case DType::f32: castLoop<From, float>(a, r); break;
    case DType::i64: castLoop<From, std::int64_t>(a, r); break;
    case DType::i32: castLoop<From, std::int32_t>(a, r); break;
    case DType::i8: castLoop<From, std::int8_t>(a, r); break;
    case DType::u8: castLoop<From, std::uint8_t>(a, r); break;
    case DType::boolean: {
      const From* p = a.data<From>();
      auto* q = r.data<std::uint8_t>();
      for (std::int64_t k = 0; k < a.size(); ++k) q[k] = p[k] != From{} ? 1 : 0;
      break;
    }
    default: fail(node, "unsupported target type");
  }
}

void castOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  const auto to = static_cast<DType>(node.intAttr("to", 1));
  if (to == a.type) {
    out[0] = a;
    return;
  }
  Tensor r;
  // The target type is checked before a tensor is made for it, since the number comes straight
  // from the model and may name no type at all.
  switch (to) {
    case DType::f32: case DType::i64: case DType::i32: case DType::i8: case DType::u8: case DType::boolean:
      r = Tensor::make(to, a.shape);
      break;
    default: fail(node, "unsupported target type " + std::to_string(static_cast<int>(to)));
  }
  switch (a.type) {
    case DType::f32: castFrom<float>(node, a, r); break;
    case DType::i64: castFrom<std::int64_t>(node, a, r); break;
    case DType::i32: castFrom<std::int32_t>(node, a, r); break;
    case DType::i8: castFrom<std::int8_t>(node, a, r); break;
    case DType::u8: case DType::boolean: castFrom<std::uint8_t>(node, a, r); break;
  }
  out[0] = std::move(r);
}

// ---- shapes and copies --------------------------------------------------------------------

void shapeOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  // Gives the dimensions from `start` up to, but not including, `end` as a list of i64, with
  // negative bounds counted from the back: at rank 4 a start of -2 becomes 2 and yields the last
  // two. The end is clamped to at least the start, so a reversed pair gives an empty list and not
  // a negative length.
  const Tensor& a = need(node, in, 0);
  const auto rank = static_cast<std::int64_t>(a.rank());
  std::int64_t start = node.intAttr("start", 0);
  std::int64_t end = node.intAttr("end", rank);
  if (start < 0) start += rank;
  if (end < 0) end += rank;
  start = std::clamp<std::int64_t>(start, 0, rank);
  end = std::clamp<std::int64_t>(end, start, rank);
  std::vector<std::int64_t> dims(a.shape.begin() + start, a.shape.begin() + end);
  out[0] = Tensor::fromI64(dims, {static_cast<std::int64_t>(dims.size())});
}

void reshapeOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  // A wanted 0 copies the input's dimension at the same place, unless allowzero is set, and a
  // single -1 is worked out from the rest: [2,3,4] with [0,-1] gives 2 and 24 / 2 = 12. Elements
  // keep their order; only the shape changes.
  const Tensor& a = need(node, in, 0);
  std::vector<std::int64_t> want = need(node, in, 1).ints();
  const bool allowZero = node.intAttr("allowzero", 0) != 0;
  std::int64_t known = 1;
  int unknown = -1;
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (want[k] == 0 && !allowZero) {
      if (k >= a.rank()) fail(node, "copies a dimension the input lacks");
      want[k] = a.shape[k];
    }
    if (want[k] == -1) {
      if (unknown >= 0) fail(node, "two unknown dimensions");
      unknown = static_cast<int>(k);
    } else if (want[k] < 0) {
      fail(node, "negative dimension");
    } else if (__builtin_mul_overflow(known, want[k], &known)) {
      // A product beyond 64 bits cannot match any tensor's element count, but wrapped round it
      // might seem to.
      fail(node, shapeText(a.shape) + " cannot become " + shapeText(want));
    }
  }
  if (unknown >= 0) {
    // With a known product of 0 any size would fit the unknown dimension, and there is nothing to
    // divide by.
    if (known == 0 || a.size() % known != 0) fail(node, "cannot infer dimension of " + shapeText(a.shape));
    want[static_cast<std::size_t>(unknown)] = a.size() / known;
  }
  if (elementCount(want) != a.size()) fail(node, shapeText(a.shape) + " cannot become " + shapeText(want));
  out[0] = a.reshaped(std::move(want));
}

// The axes come from the second input or, failing that, the attribute. They name places in the
// result, so they are checked against the input's rank plus their own number: [3,4] with axes 0
// and -1 has rank 4, -1 becomes 3, and the shape is [1,3,4,1].
void unsqueezeOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  std::vector<std::int64_t> axes = in.size() > 1 && in[1] ? in[1]->ints() : node.intsAttr("axes");
  const auto rank = static_cast<std::int64_t>(a.rank() + axes.size());
  for (auto& ax : axes) {
    if (ax < 0) ax += rank;
    if (ax < 0 || ax >= rank) fail(node, "axis out of range");
  }
  std::sort(axes.begin(), axes.end());
  Shape s;
  std::size_t src = 0;
  for (std::int64_t d = 0; d < rank; ++d) {
    // A repeated axis puts in one 1 too few, so the input's dimensions run out before the rank is
    // filled, and the last branch reports it.
    if (std::binary_search(axes.begin(), axes.end(), d)) s.push_back(1);
    else if (src < a.rank()) s.push_back(a.shape[src++]);
    else fail(node, "repeated axis");
  }
  out[0] = a.reshaped(std::move(s));
}

// Copies `a` into a new tensor laid out as `shape`, element (i...) taken from a's element at
// `offset` + sum(i_d * strides_d).
Tensor gatherStrided(const Tensor& a, const Shape& shape, std::int64_t offset, const std::vector<std::int64_t>& strides) {
  // Transpose, slice and expand all copy through here and differ only in the shape, offset and
  // strides they work out. A stride may be 0, which repeats an element, or negative, which runs an
  // axis backwards. Nothing is bounds-checked, so a caller must make sure that each index within
  // `shape` lands inside `a`.
  Tensor r = Tensor::make(a.type, shape);
  const std::int64_t total = r.size();
  if (total == 0) return r;
  const std::size_t es = elementSize(a.type);
  const auto* src = a.data<std::byte>();
  auto* dst = r.data<std::byte>();
  const std::size_t rank = shape.size();
  // A scalar has no last dimension to run along, and rank - 1 below would wrap round.
  if (rank == 0) {
    std::memcpy(dst, src + offset * es, es);
    return r;
  }
  std::vector<std::int64_t> idx(rank, 0);
  std::int64_t off = offset;
  const std::int64_t inner = shape[rank - 1];
  const std::int64_t innerStride = strides[rank - 1];
  for (std::int64_t o = 0; o < total; o += inner) {
    // A contiguous run is copied as one block, a stepped run of four-byte elements, floats among
    // them, as whole words, and other sizes one element at a time.
    if (innerStride == 1) {
      std::memcpy(dst + o * es, src + off * es, static_cast<std::size_t>(inner) * es);
    } else if (es == 4) {
      auto* d4 = reinterpret_cast<std::uint32_t*>(dst) + o;
      const auto* s4 = reinterpret_cast<const std::uint32_t*>(src) + off;
      for (std::int64_t k = 0; k < inner; ++k) d4[k] = s4[k * innerStride];
    } else {
      for (std::int64_t k = 0; k < inner; ++k) std::memcpy(dst + (o + k) * es, src + (off + k * innerStride) * es, es);
    }
    for (std::size_t d = rank - 1; d-- > 0;) {
      ++idx[d];
      off += strides[d];
      if (idx[d] < shape[d]) break;
      off -= strides[d] * shape[d];
      idx[d] = 0;
    }
  }
  return r;
}

// Row-major steps counted in elements: [2,3,4] gives [12,4,1]. Unlike broadcastStrides(), a
// dimension of 1 keeps its real stride.
std::vector<std::int64_t> contiguousStrides(const Shape& s) {
  std::vector<std::int64_t> st(s.size(), 1);
  for (std::size_t k = s.size(); k-- > 1;) st[k - 1] = st[k] * s[k];
  return st;
}

void transposeOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  std::vector<std::int64_t> perm = node.intsAttr("perm");
  // Without a permutation the axes are reversed: counting 0, 1, 2 from the back leaves [2,1,0].
  if (perm.empty()) {
    perm.resize(a.rank());
    std::iota(perm.rbegin(), perm.rend(), 0);
  }
  if (perm.size() != a.rank()) fail(node, "permutation of the wrong rank");
  const auto st = contiguousStrides(a.shape);
  Shape s(a.rank());
  std::vector<std::int64_t> strides(a.rank());
  std::vector<bool> taken(a.rank(), false);
  // Output axis k takes its size and stride from input axis p, and gatherStrided() does the
  // moving. For [2,3,4] with the permutation [2,0,1] the shape becomes [4,2,3] and the strides
  // [1,12,4].
  for (std::size_t k = 0; k < perm.size(); ++k) {
    const auto p = normAxis(node, perm[k], a.rank());
    // An axis named twice would read past the tensor.
    if (taken[static_cast<std::size_t>(p)]) fail(node, "permutation names an axis twice");
    taken[static_cast<std::size_t>(p)] = true;
    s[k] = a.shape[static_cast<std::size_t>(p)];
    strides[k] = st[static_cast<std::size_t>(p)];
  }
  out[0] = gatherStrided(a, s, 0, strides);
}

// Reduces the slice to one start offset and a stride per axis, and leaves the copying to
// gatherStrided(). Axes that are not named stay whole. Without an axes input the leading axes are
// meant, in order, and without steps each is 1.
void sliceOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  const auto starts = need(node, in, 1).ints();
  const auto ends = need(node, in, 2).ints();
  std::vector<std::int64_t> axes;
  if (in.size() > 3 && in[3]) axes = in[3]->ints();
  else {
    axes.resize(starts.size());
    std::iota(axes.begin(), axes.end(), 0);
  }
  std::vector<std::int64_t> steps(starts.size(), 1);
  if (in.size() > 4 && in[4]) steps = in[4]->ints();
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
    fail(node, "starts, ends, axes and steps differ in length");
  const auto st = contiguousStrides(a.shape);
  Shape s = a.shape;
  std::vector<std::int64_t> strides = st;
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const auto ax = static_cast<std::size_t>(normAxis(node, axes[k], a.rank()));
    const std::int64_t dim = a.shape[ax];
    const std::int64_t step = steps[k];
    if (step == 0) fail(node, "step 0");
    std::int64_t b = starts[k];
    std::int64_t e = ends[k];
    if (b < 0) b += dim;
    if (e < 0 && e > std::numeric_limits<std::int64_t>::min() / 2) e += dim;
    std::int64_t count;
    // In unsigned steps, so that a step as large as the type holds cannot overflow.
    const std::uint64_t stride = step > 0 ? static_cast<std::uint64_t>(step) : 0 - static_cast<std::uint64_t>(step);
    // Bounds past the ends are drawn in, and the count is rounded up: in a dimension of 10, going
    // from 1 to 8 by 3 gives (8 - 1 - 1) / 3 + 1 = 3 elements, at 1, 4 and 7.
    if (step > 0) {
      b = std::clamp<std::int64_t>(b, 0, dim);
      e = std::clamp<std::int64_t>(e, 0, dim);
      count = e > b ? static_cast<std::int64_t>(static_cast<std::uint64_t>(e - b - 1) / stride + 1) : 0;
    } else {
      // Going backwards the excluded end lies on the low side, so -1 has to be allowed: it means
      // before element 0. In a dimension of 10, going from 9 by -4 with the end at -1 gives (9 + 1
      // - 1) / 4 + 1 = 3 elements, at 9, 5 and 1.
      b = std::clamp<std::int64_t>(b, -1, dim - 1);
      e = std::clamp<std::int64_t>(e, -1, dim - 1);
      count = b > e ? static_cast<std::int64_t>(static_cast<std::uint64_t>(b - e - 1) / stride + 1) : 0;
    }
    s[ax] = count;
    // An empty slice adds nothing to the offset, because `b` may then lie just outside the
    // dimension.
    offset += (count > 0 ? b : 0) * st[ax];
    // More than one element only when the step lies within the dimension.
    strides[ax] = count > 1 ? st[ax] * step : st[ax];
  }
  out[0] = gatherStrided(a, s, offset, strides);
}

// Goes over the inputs twice: first to add up the joined axis and compare the other sizes, then to
// copy. Null entries are passed over in both, but the first input must be there, as it sets the
// type and the rank.
void concatOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& first = need(node, in, 0);
  if (first.rank() == 0) fail(node, "scalars have no axis to join along");
  const auto ax = static_cast<std::size_t>(normAxis(node, node.intAttr("axis", 0), first.rank()));
  Shape s = first.shape;
  s[ax] = 0;
  for (const Tensor* t : in) {
    if (!t) continue;
    if (t->type != first.type || t->rank() != first.rank()) fail(node, "inputs of different type or rank");
    for (std::size_t d = 0; d < s.size(); ++d)
      if (d != ax && t->shape[d] != s[d]) fail(node, "inputs of different shapes " + shapeText(first.shape) + " " + shapeText(t->shape));
    s[ax] += t->shape[ax];
  }
  Tensor r = Tensor::make(first.type, s);
  const std::size_t es = elementSize(first.type);
  // What lies before the axis counts as `outer` rows, and the rest as one block per row. Joining
  // [2,3] and [2,5] along axis 1 gives rows of 8; the second input's blocks of 5 begin at 3 in
  // each row, which is what `at` keeps track of.
  std::int64_t outer = 1;
  for (std::size_t d = 0; d < ax; ++d) outer *= s[d];
  std::int64_t innerOut = 1;
  for (std::size_t d = ax; d < s.size(); ++d) innerOut *= s[d];
  std::int64_t at = 0;
  auto* dst = r.data<std::byte>();
  for (const Tensor* t : in) {
    if (!t) continue;
    std::int64_t chunk = 1;
    for (std::size_t d = ax; d < s.size(); ++d) chunk *= t->shape[d];
    const auto* src = t->data<std::byte>();
    if (chunk > 0)
      for (std::int64_t o = 0; o < outer; ++o)
        std::memcpy(dst + (o * innerOut + at) * es, src + o * chunk * es, static_cast<std::size_t>(chunk) * es);
    at += chunk;
  }
  out[0] = std::move(r);
}

// The shape of the indices takes the place of the chosen axis: [5,4] gathered along axis 0 with
// indices shaped [2,3] gives [2,3,4]. Blocks of `inner` elements are copied as bytes, so the
// element type does not matter.
void gatherOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  const Tensor& idx = need(node, in, 1);
  if (a.rank() == 0) fail(node, "gathers from a scalar");
  const auto ax = static_cast<std::size_t>(normAxis(node, node.intAttr("axis", 0), a.rank()));
  const auto indices = idx.ints();
  Shape s(a.shape.begin(), a.shape.begin() + static_cast<std::ptrdiff_t>(ax));
  s.insert(s.end(), idx.shape.begin(), idx.shape.end());
  s.insert(s.end(), a.shape.begin() + static_cast<std::ptrdiff_t>(ax) + 1, a.shape.end());
  Tensor r = Tensor::make(a.type, s);
  const std::size_t es = elementSize(a.type);
  std::int64_t outer = 1;
  for (std::size_t d = 0; d < ax; ++d) outer *= a.shape[d];
  std::int64_t inner = 1;
  for (std::size_t d = ax + 1; d < a.rank(); ++d) inner *= a.shape[d];
  const std::int64_t dim = a.shape[ax];
  const auto* src = a.data<std::byte>();
  auto* dst = r.data<std::byte>();
  const auto n = static_cast<std::int64_t>(indices.size());
  for (std::int64_t o = 0; o < outer; ++o)
    for (std::int64_t k = 0; k < n; ++k) {
      std::int64_t i = indices[static_cast<std::size_t>(k)];
      // Accepts -dim to dim - 1, where -1 is the last entry. The test comes after the shift and
      // before the copy, since an index beyond it would read outside the tensor; the message shows
      // the index as it was given.
      if (i < 0) i += dim;
      if (i < 0 || i >= dim) fail(node, "index " + std::to_string(indices[static_cast<std::size_t>(k)]) + " out of range");
      std::memcpy(dst + ((o * n + k) * inner) * es, src + ((o * dim + i) * inner) * es, static_cast<std::size_t>(inner) * es);
    }
  out[0] = std::move(r);
}

// The two shapes broadcast both ways, so the result can be larger than the shape asked for: [3,1]
// expanded to [2,1,4] gives [2,3,4]. The strides of 0 along stretched dimensions make
// gatherStrided() repeat elements.
void expandOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  const Shape want = need(node, in, 1).ints();
  const Shape s = broadcastShape(node, {&a.shape, &want});
  out[0] = gatherStrided(a, s, 0, broadcastStrides(a.shape, s));
}

// The `value` attribute sets both the element type and the fill; without it the result is f32
// zeros. The fill is copied as bytes and stays zero unless the attribute's tensor holds exactly
// one element.
void constantOfShapeOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Shape s = need(node, in, 0).ints();
  const Attribute* v = node.attribute("value");
  const DType type = v && v->t ? v->t->type : DType::f32;
  Tensor r = Tensor::make(type, s);
  const std::size_t es = elementSize(type);
  std::vector<std::byte> one(es, std::byte{0});
  if (v && v->t && v->t->size() == 1) std::memcpy(one.data(), v->t->data<std::byte>(), es);
  auto* dst = r.data<std::byte>();
  for (std::int64_t k = 0; k < r.size(); ++k) std::memcpy(dst + k * es, one.data(), es);
  out[0] = std::move(r);
}

// The value comes from the node's attributes, tried in this order, and the inputs are ignored. A
// plain number becomes a scalar and a list of integers a one-dimensional tensor.
void constantOp(const Node& node, const std::vector<const Tensor*>&, std::vector<Tensor>& out, NodeState&) {
  if (const Attribute* v = node.attribute("value"); v && v->t) out[0] = *v->t;
  else if (const Attribute* f = node.attribute("value_float")) out[0] = Tensor::scalarF(f->f);
  else if (const Attribute* i = node.attribute("value_int")) out[0] = Tensor::scalarI(i->i);
  else if (const Attribute* is = node.attribute("value_ints"))
    out[0] = Tensor::fromI64(is->ints, {static_cast<std::int64_t>(is->ints.size())});
  else fail(node, "no value");
}

void rangeOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& start = need(node, in, 0);
  const Tensor& limit = need(node, in, 1);
  const Tensor& delta = need(node, in, 2);
  if (start.type == DType::f32) {
    const float s = start.f()[0], l = limit.f()[0], d = delta.f()[0];
    if (d == 0) fail(node, "delta 0");
    // The limit itself is excluded, so the length is rounded up: 0 to 1 by 0.3 gives ceil(3.33) =
    // 4 values. A range that runs away from its limit comes out negative and is cut to 0.
    const auto n = static_cast<std::int64_t>(std::max(0.0, std::ceil((static_cast<double>(l) - s) / d)));
    if (n > (std::int64_t{1} << 30)) fail(node, "range too long");
    Tensor r = Tensor::make(DType::f32, {n});
    // Each value is worked out from k afresh, so rounding errors do not pile up as they would if d
    // were added again and again.
    for (std::int64_t k = 0; k < n; ++k) r.f()[k] = s + static_cast<float>(k) * d;
    out[0] = std::move(r);
    return;
  }
  if (start.type != DType::i64) fail(node, "unsupported element type");
  const std::int64_t s = start.ints()[0], l = limit.ints()[0], d = delta.ints()[0];
  if (d == 0) fail(node, "delta 0");
  // The same rounding up in integers, with a branch for each direction so that the divisor is
  // positive: 0 to 5 by 2 gives (5 + 2 - 1) / 2 = 3 values, and so does 5 to 0 by -2.
  std::int64_t n = d > 0 ? (l - s + d - 1) / d : (s - l + (-d) - 1) / (-d);
  n = std::max<std::int64_t>(n, 0);
  if (n > (std::int64_t{1} << 30)) fail(node, "range too long");
  Tensor r = Tensor::make(DType::i64, {n});
  for (std::int64_t k = 0; k < n; ++k) r.i64()[k] = s + k * d;
  out[0] = std::move(r);
}

void triluOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  if (a.rank() < 2) fail(node, "needs a matrix");
  // k shifts the diagonal, positive values towards the upper right. In a 3 x 3 matrix with k = 1
  // the upper form keeps the places (0,1), (0,2) and (1,2).
  const std::int64_t k = in.size() > 1 && in[1] ? in[1]->ints().at(0) : 0;
  const bool upper = node.intAttr("upper", 1) != 0;
  Tensor r = Tensor::make(a.type, a.shape);
  const std::size_t es = elementSize(a.type);
  const std::int64_t rows = a.shape[a.rank() - 2], cols = a.shape[a.rank() - 1];
  const std::int64_t mats = rows * cols != 0 ? a.size() / (rows * cols) : 0;
  const auto* src = a.data<std::byte>();
  auto* dst = r.data<std::byte>();
  // Everything starts at zero and just the kept elements are copied over, by size, so any element
  // type will do.
  std::memset(dst, 0, static_cast<std::size_t>(a.size()) * es);
  for (std::int64_t m = 0; m < mats; ++m)
    for (std::int64_t i = 0; i < rows; ++i)
      for (std::int64_t j = 0; j < cols; ++j) {
        const bool keep = upper ? j - i >= k : j - i <= k;
        if (keep) {
          const std::int64_t at = (m * rows + i) * cols + j;
          std::memcpy(dst + at * es, src + at * es, es);
        }
      }
  out[0] = std::move(r);
}

// ---- reductions and normalisation ---------------------------------------------------------

void reduceMeanOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  if (a.type != DType::f32) fail(node, "expects float");
  // Without axes all dimensions are reduced, which is why the mask below starts as `axes.empty()`.
  // `kept` has a 1 for each reduced dimension, and keepdims only decides whether those are dropped
  // at the end.
  std::vector<std::int64_t> axes = in.size() > 1 && in[1] ? in[1]->ints() : node.intsAttr("axes");
  const bool keep = node.intAttr("keepdims", 1) != 0;
  std::vector<bool> reduce(a.rank(), axes.empty());
  for (auto ax : axes) reduce[static_cast<std::size_t>(normAxis(node, ax, a.rank()))] = true;
  Shape kept;
  for (std::size_t d = 0; d < a.rank(); ++d) kept.push_back(reduce[d] ? 1 : a.shape[d]);
  Tensor r = Tensor::make(DType::f32, kept);
  // The common case: the last axis alone.
  bool lastOnly = a.rank() > 0 && reduce.back();
  for (std::size_t d = 0; d + 1 < a.rank(); ++d) lastOnly = lastOnly && !reduce[d];
  if (lastOnly) {
    const std::int64_t inner = a.shape.back();
    const std::int64_t rows = inner ? a.size() / inner : 0;
    for (std::int64_t i = 0; i < rows; ++i) {
      const float* p = a.f() + i * inner;
      float sum = 0;
      for (std::int64_t k = 0; k < inner; ++k) sum += p[k];
      r.f()[i] = sum / static_cast<float>(inner);
    }
  } else {
    std::fill(r.f(), r.f() + r.size(), 0.0f);
    // The strides are 0 along reduced dimensions, so elements that differ only there are added
    // into one cell. For [2,3,4] reduced along axis 1 the strides are [4,0,1], and each sum is
    // divided by 24 / 8 = 3.
    const auto rs = broadcastStrides(kept, a.shape);
    std::vector<std::int64_t> idx(a.rank(), 0);
    for (std::int64_t k = 0; k < a.size(); ++k) {
      std::int64_t o = 0;
      for (std::size_t d = 0; d < a.rank(); ++d) o += idx[d] * rs[d];
      r.f()[o] += a.f()[k];
      for (std::size_t d = a.rank(); d-- > 0;) {
        if (++idx[d] < a.shape[d]) break;
        idx[d] = 0;
      }
    }
    const std::int64_t count = r.size() ? a.size() / r.size() : 0;
    for (std::int64_t k = 0; k < r.size(); ++k) r.f()[k] /= static_cast<float>(std::max<std::int64_t>(count, 1));
  }
  if (!keep) {
    Shape s;
    for (std::size_t d = 0; d < a.rank(); ++d)
      if (!reduce[d]) s.push_back(a.shape[d]);
    r = r.reshaped(std::move(s));
  }
  out[0] = std::move(r);
}

void softmaxOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  if (a.type != DType::f32) fail(node, "expects float");
  const auto ax = static_cast<std::size_t>(normAxis(node, node.intAttr("axis", -1), a.rank()));
  Tensor r = Tensor::make(DType::f32, a.shape);
  std::int64_t inner = 1;
  for (std::size_t d = ax + 1; d < a.rank(); ++d) inner *= a.shape[d];
  const std::int64_t dim = a.rank() ? a.shape[ax] : 1;
  const std::int64_t outer = dim * inner != 0 ? a.size() / (dim * inner) : 0;
  // `inner` is 1 for the last axis, and also when only dimensions of size 1 follow the chosen one.
  // The values of a line then lie side by side, and one call does all the rows.
  if (inner == 1 && dim > 0) {
    softmaxRows(a.f(), r.f(), outer, dim);
    out[0] = std::move(r);
    return;
  }
  // Another axis: each line of values gathered, to the same softmax, and put back.
  std::vector<float> line(static_cast<std::size_t>(dim));
  for (std::int64_t o = 0; o < outer; ++o)
    for (std::int64_t i = 0; i < inner; ++i) {
      // Neighbours along the axis lie `inner` apart. For [2,3,4] along axis 1 that is 4, and there
      // are 2 · 4 = 8 lines of 3 values.
      const float* p = a.f() + o * dim * inner + i;
      float* q = r.f() + o * dim * inner + i;
      for (std::int64_t k = 0; k < dim; ++k) line[static_cast<std::size_t>(k)] = p[k * inner];
      if (dim > 0) softmaxRows(line.data(), line.data(), 1, dim);
      for (std::int64_t k = 0; k < dim; ++k) q[k * inner] = line[static_cast<std::size_t>(k)];
    }
  out[0] = std::move(r);
}

// Brings each channel of each item to mean 0 and variance about 1 from its own values alone, then
// applies that channel's scale and bias. Hence scale and bias must hold exactly one value per
// channel.
void instanceNormOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  const Tensor& scale = need(node, in, 1);
  const Tensor& bias = need(node, in, 2);
  if (a.rank() < 2 || a.type != DType::f32) fail(node, "expects float [N, C, ...]");
  const float eps = node.floatAttr("epsilon", 1e-5f);
  const std::int64_t n = a.shape[0], c = a.shape[1];
  if (scale.size() != c || bias.size() != c) fail(node, "scale or bias of the wrong size");
  const std::int64_t inner = n * c != 0 ? a.size() / (n * c) : 0;
  Tensor r = Tensor::make(DType::f32, a.shape);
  for (std::int64_t b = 0; b < n; ++b)
    for (std::int64_t ch = 0; ch < c; ++ch) {
      const float* p = a.f() + (b * c + ch) * inner;
      float* q = r.f() + (b * c + ch) * inner;
      // The sums run in double, because a float total over a long channel would lose its small
      // terms.
      double mean = 0;
      for (std::int64_t k = 0; k < inner; ++k) mean += p[k];
      mean /= static_cast<double>(std::max<std::int64_t>(inner, 1));
      double var = 0;
      for (std::int64_t k = 0; k < inner; ++k) var += (p[k] - mean) * (p[k] - mean);
      var /= static_cast<double>(std::max<std::int64_t>(inner, 1));
      // With eps inside the root, a channel of constant values still has a finite factor as long
      // as eps is above 0, and comes out as its bias.
      const double inv = 1.0 / std::sqrt(var + eps);
      const float sc = scale.f()[ch], bi = bias.f()[ch];
      for (std::int64_t k = 0; k < inner; ++k) q[k] = static_cast<float>((p[k] - mean) * inv) * sc + bi;
    }
  out[0] = std::move(r);
}

// ---- products -----------------------------------------------------------------------------

// Batched row-major product of float tensors with NumPy's broadcasting of the batch dimensions.
Tensor batchedProduct(const Node& node, const Tensor& a, const Tensor& b, const float* bData) {
  // A vector on the left is treated as a row and one on the right as a column, and the added
  // dimension is dropped again at the end: [4] times [4,5] gives [5]. The elements of b are read
  // through bData; b itself supplies only the shape.
  if (a.rank() < 1 || b.rank() < 1) fail(node, "scalar operand");
  Shape as = a.shape, bs = b.shape;
  const bool aVec = as.size() == 1, bVec = bs.size() == 1;
  if (aVec) as.insert(as.begin(), 1);
  if (bVec) bs.push_back(1);
  const std::int64_t m = as[as.size() - 2], k = as.back(), n = bs.back();
  if (bs[bs.size() - 2] != k) fail(node, "inner dimensions differ: " + shapeText(a.shape) + " x " + shapeText(b.shape));
  // The dimensions before the last two broadcast as a shape of their own, and their strides count
  // whole matrices. For [2,3,4] times [4,5] the batch is [2] and b's stride is 0, so both products
  // read the same b and the result is [2,3,5].
  Shape ab(as.begin(), as.end() - 2), bb(bs.begin(), bs.end() - 2);
  Shape batch = broadcastShape(node, {&ab, &bb});
  Shape os = batch;
  os.push_back(m);
  os.push_back(n);
  Tensor r = Tensor::make(DType::f32, os);
  const std::int64_t batches = elementCount(batch);
  const auto sa = broadcastStrides(ab, batch), sb = broadcastStrides(bb, batch);
  std::vector<std::int64_t> idx(batch.size(), 0);
  for (std::int64_t t = 0; t < batches; ++t) {
    std::int64_t oa = 0, ob = 0;
    for (std::size_t d = 0; d < batch.size(); ++d) {
      oa += idx[d] * sa[d];
      ob += idx[d] * sb[d];
    }
    // Matrix counts become element offsets only here: m · k per matrix of a, k · n per matrix of b
    // and m · n per matrix of the result, which is filled in batch order.
    sgemm(m, n, k, a.f() + oa * m * k, k, bData + ob * k * n, n, false, r.f() + t * m * n, n);
    for (std::size_t d = batch.size(); d-- > 0;) {
      if (++idx[d] < batch[d]) break;
      idx[d] = 0;
    }
  }
  Shape final = batch;
  if (!aVec) final.push_back(m);
  if (!bVec) final.push_back(n);
  return r.reshaped(final);
}

void matMulOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  const Tensor& b = need(node, in, 1);
  if (a.type != DType::f32 || b.type != DType::f32) fail(node, "expects float");
  out[0] = batchedProduct(node, a, b, b.f());
}

// An integer operand minus its zero point, as exact floats. Per-row or per-column zero points are
// not used by these graphs; a scalar one is.
void centred(const Node& node, const Tensor& t, const Tensor* zero, float* dst) {
  // The zero point is read by its own tensor's type and taken off in int, where nothing wraps:
  // with 128, the u8 values 0 and 255 become -128 and 127.
  int zp = 0;
  if (zero) {
    if (zero->size() != 1) fail(node, "zero point per row or column is not supported");
    zp = zero->type == DType::i8 ? zero->data<std::int8_t>()[0] : zero->data<std::uint8_t>()[0];
  }
  const std::int64_t n = t.size();
  if (t.type == DType::u8) {
    const auto* p = t.data<std::uint8_t>();
    for (std::int64_t k = 0; k < n; ++k) dst[k] = static_cast<float>(static_cast<int>(p[k]) - zp);
  } else if (t.type == DType::i8) {
    const auto* p = t.data<std::int8_t>();
    for (std::int64_t k = 0; k < n; ++k) dst[k] = static_cast<float>(static_cast<int>(p[k]) - zp);
  } else {
    fail(node, "expects 8-bit integers");
  }
}

// What a product prepares once from a fixed 8-bit weight matrix, shared by every node that reads
// the same weights (the two branches of a merged decoder do): the bytes laid out for the integer
// or float kernels of gemm.h, or centred floats for the float product.
struct PreparedWeight {
  // Filled by matMulIntegerOp() when the weights are fixed but the operands do not suit the
  // integer kernels, for instance with i8 values on the left.
  std::shared_ptr<Tensor> centredFloats;
  // Holds either the integer or the float layout, and the record does not say which; the `use`
  // number given to preparedFor() keeps the two in separate records.
  std::shared_ptr<PackedBytes> packed;
};

// `use` tells apart what two kinds of product prepare from the same weights.
PreparedWeight* preparedFor(NodeState& state, const Tensor& b, bool fixed, int use = 0) {
  // Weights that can change between runs get no record, since a stored form would go stale. Null
  // tells the caller to prepare them for this call alone.
  if (!fixed) return nullptr;
  if (!state.cache && state.shared) {
    // The key is the address of the weights' storage shifted by `use`, so nodes that read the same
    // storage for the same kind of product meet in one slot. An address stands for these weights
    // only while their storage lives. The slot is then kept in the node's own state, and later
    // calls skip the table.
    auto& slot = (*state.shared)[reinterpret_cast<const std::byte*>(b.storage.get()) + use];
    if (!slot) slot = std::make_shared<PreparedWeight>();
    state.cache = slot;
  }
  if (!state.cache) state.cache = std::make_shared<PreparedWeight>();
  return static_cast<PreparedWeight*>(state.cache.get());
}

// No zero-point input means 0. The tensor's type decides the sign: the same byte is -1 as i8 and
// 255 as u8.
int scalarZero(const Node& node, const Tensor* zero) {
  if (!zero) return 0;
  if (zero->size() != 1) fail(node, "zero point per row or column is not supported");
  return zero->type == DType::i8 ? zero->data<std::int8_t>()[0] : zero->data<std::uint8_t>()[0];
}

// Rows this few are multiplied by dequantised weights from their bytes; more go through the
// float product.
constexpr std::int64_t kFewRows = 8;

// Packs on the first call and then hands back the same layout without looking at `b` or `zb`
// again, so the record must belong to these very weights and this zero point. `b` has to be an
// 8-bit matrix, which callers establish with integerWeights().
const PackedBytes& packedForIntegers(const Node& node, PreparedWeight& prepared, const Tensor& b, const Tensor* zb) {
  if (!prepared.packed)
    prepared.packed = std::make_shared<PackedBytes>(
        packForIntegerProduct(b.data<std::uint8_t>(), b.type == DType::i8, b.shape[0], b.shape[1], scalarZero(node, zb)));
  return *prepared.packed;
}

// The same rule for the float kernels. The scale is not part of the layout: dequantizedProduct()
// takes it as an argument at each call.
const PackedBytes& packedForFloats(const Node& node, PreparedWeight& prepared, const Tensor& w, const Tensor* zero) {
  if (!prepared.packed)
    prepared.packed = std::make_shared<PackedBytes>(
        packForFloatProduct(w.data<std::uint8_t>(), w.type == DType::i8, w.shape[0], w.shape[1], scalarZero(node, zero)));
  return *prepared.packed;
}

bool integerWeights(const Tensor& b) { return b.rank() == 2 && (b.type == DType::u8 || b.type == DType::i8); }

// Each product of two centred 8-bit values is exact, and so are its sums: with fixed weights the
// product is computed in integers from the bytes (packed once). Other operands are multiplied in
// floats, where the sums stay within a few units in the last place of the int32 result, far finer
// than the scale that follows.
void matMulIntegerOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out,
                     NodeState& state) {
  const Tensor& a = need(node, in, 0);
  const Tensor& b = need(node, in, 1);
  const Tensor* za = in.size() > 2 ? in[2] : nullptr;
  const Tensor* zb = in.size() > 3 ? in[3] : nullptr;
  const auto& fixed = state.constantInput;
  // The zero point goes into the prepared form, so where there is one it must be fixed as well, or
  // the stored form would not follow it.
  const bool bFixed = fixed.size() > 1 && fixed[1] && (!zb || (fixed.size() > 3 && fixed[3]));
  PreparedWeight* prepared = preparedFor(state, b, bFixed);
  // The integer path needs unsigned values on the left and an 8-bit matrix of matching size on the
  // right. Anything else takes the float path, where batchedProduct() handles batches and reports
  // sizes that do not fit.
  if (prepared && a.type == DType::u8 && integerWeights(b) && a.rank() >= 1 && a.shape.back() == b.shape[0]) {
    const std::int64_t k = b.shape[0], n = b.shape[1];
    // With a single matrix on the right, all dimensions before the last fold into rows: [2,3,4]
    // times [4,5] is one product of 6 rows.
    const std::int64_t m = k ? a.size() / k : 0;
    const PackedBytes& packed = packedForIntegers(node, *prepared, b, zb);
    Shape os = a.shape;
    os.back() = n;
    Tensor r = Tensor::make(DType::i32, os);
    integerProduct(m, a.data<std::uint8_t>(), scalarZero(node, za), packed, r.data<std::int32_t>());
    out[0] = std::move(r);
    return;
  }
  // Centred weights are kept in the record when the weights are fixed; otherwise they last for
  // this call only.
  std::shared_ptr<Tensor> fb = prepared ? prepared->centredFloats : nullptr;
  if (!fb) {
    fb = std::make_shared<Tensor>(Tensor::make(DType::f32, b.shape));
    centred(node, b, zb, fb->f());
    if (prepared) prepared->centredFloats = fb;
  }
  Tensor fa = Tensor::make(DType::f32, a.shape);
  centred(node, a, za, fa.f());
  Tensor r = batchedProduct(node, fa, *fb, fb->f());
  Tensor ri = Tensor::make(DType::i32, r.shape);
  const std::int64_t n = r.size();
  // Rounds to the nearest integer, because a cast would cut a sum that came out just below its
  // integer down to the one before.
  for (std::int64_t k = 0; k < n; ++k) ri.data<std::int32_t>()[k] = static_cast<std::int32_t>(std::lrint(r.f()[k]));
  out[0] = std::move(ri);
}

}  // namespace

// MatMul(Softmax(MatMul(Q, K)), V), the softmax over the last axis: the scores of a block of
// rows at a time, so the whole matrix of scores (heads x rows x columns) is never in memory, and
// what is there stays in the cache.
void attention(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& q = need(node, in, 0);
  const Tensor& k = need(node, in, 1);
  const Tensor& v = need(node, in, 2);
  if (q.type != DType::f32 || k.type != DType::f32 || v.type != DType::f32) fail(node, "expects float");
  // Working in blocks needs the same batch dimensions in all three operands and inner sizes that
  // fit. Whatever fails these tests, real mismatches included, goes to batchedProduct(), which
  // broadcasts or reports the error.
  const bool plain = q.rank() >= 2 && q.rank() == k.rank() && k.rank() == v.rank() &&
                     std::equal(q.shape.begin(), q.shape.end() - 2, k.shape.begin()) &&
                     std::equal(q.shape.begin(), q.shape.end() - 2, v.shape.begin()) &&
                     q.shape.back() == k.shape[k.rank() - 2] && k.shape.back() == v.shape[v.rank() - 2];
  if (!plain) {
    // Broadcast batches or vectors: the three steps one after the other.
    Tensor scores = batchedProduct(node, q, k, k.f());
    Tensor weights = Tensor::make(DType::f32, scores.shape);
    const std::int64_t dim = scores.rank() ? scores.shape.back() : 1;
    if (dim > 0) softmaxRows(scores.f(), weights.f(), scores.size() / dim, dim);
    out[0] = batchedProduct(node, weights, v, v.f());
    return;
  }
  const std::int64_t m = q.shape[q.rank() - 2], d = q.shape.back(), n = k.shape.back(), dv = v.shape.back();
  // An empty Q leaves nothing to divide by, so the number of batches is then taken from the
  // leading dimensions themselves.
  const std::int64_t batches = m * d != 0 ? q.size() / (m * d) : elementCount(Shape(q.shape.begin(), q.shape.end() - 2));
  Shape os = q.shape;
  os.back() = dv;
  Tensor r = Tensor::make(DType::f32, os);
  constexpr std::int64_t kRows = 32;
  // Room for the scores of one block, used again for each block and batch.
  std::vector<float> scores(static_cast<std::size_t>(std::min(m, kRows) * n));
  for (std::int64_t b = 0; b < batches; ++b) {
    const float* qb = q.f() + b * m * d;
    const float* kb = k.f() + b * d * n;
    const float* vb = v.f() + b * n * dv;
    float* ob = r.f() + b * m * dv;
    // 100 rows are done as 32, 32, 32 and 4. The softmax of a row needs that row alone, so the cut
    // may fall between any two rows.
    for (std::int64_t i0 = 0; i0 < m; i0 += kRows) {
      const std::int64_t rows = std::min(kRows, m - i0);
      sgemm(rows, n, d, qb + i0 * d, d, kb, n, false, scores.data(), n);
      if (n > 0) softmaxRows(scores.data(), scores.data(), rows, n);
      sgemm(rows, dv, n, scores.data(), n, vb, dv, false, ob + i0 * dv, dv);
    }
  }
  out[0] = std::move(r);
}

// `first` is the place of the scale among the inputs; a zero point and an offset may follow it.
// addsOffset is set only when an offset is present, which lets callers skip the extra work. One
// scale serves the whole matrix, so a list of them is refused.
Dequantization dequantizationOf(const Node& node, const std::vector<const Tensor*>& in, std::size_t first) {
  Dequantization how;
  const Tensor& scale = need(node, in, first);
  if (scale.size() != 1 || scale.type != DType::f32) fail(node, "expects one float scale");
  how.scale = scale.f()[0];
  how.zero = scalarZero(node, first + 1 < in.size() ? in[first + 1] : nullptr);
  if (first + 2 < in.size() && in[first + 2]) {
    const Tensor& offset = *in[first + 2];
    if (offset.size() != 1 || offset.type != DType::f32) fail(node, "expects one float offset");
    how.offset = offset.f()[0];
    how.addsOffset = true;
  }
  return how;
}

// MatMul(x, W') where W' is a fixed 8-bit W dequantised with one scale, zero point and offset
// (DequantizeLinear, or a Cast, a Mul and an Add): the session hands it x, W, scale, zero and
// offset, so W stays in bytes (a decoder multiplies one token's values by every weight matrix at
// every step; bytes are a quarter the memory and read four times faster). The offset is added to
// every weight, so it adds offset times the sum of each row of x.
void dequantizedMatMul(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out,
                       NodeState& state) {
  const Tensor& a = need(node, in, 0);
  const Tensor& w = need(node, in, 1);
  if (a.type != DType::f32 || a.rank() < 1 || w.rank() != 2 || (w.type != DType::u8 && w.type != DType::i8))
    fail(node, "expects float rows times an 8-bit matrix");
  const Dequantization how = dequantizationOf(node, in, 2);
  const Tensor* zero = in.size() > 3 ? in[3] : nullptr;
  const std::int64_t k = w.shape[0], n = w.shape[1];
  if (a.shape.back() != k) fail(node, "inner dimensions differ: " + shapeText(a.shape) + " x " + shapeText(w.shape));
  // Use 1 keeps this layout apart from the one a MatMulInteger node may have prepared from the
  // same weights. The record cannot be null, because the weights are passed as fixed.
  PreparedWeight* prepared = preparedFor(state, w, true, 1);
  const std::int64_t m = k ? a.size() / k : 0;
  Shape os = a.shape;
  os.back() = n;
  if (m <= kFewRows) {
    Tensor r = Tensor::make(DType::f32, os);
    dequantizedProduct(m, a.f(), packedForFloats(node, *prepared, w, zero), how.scale, r.f());
    if (how.addsOffset)
      for (std::int64_t i = 0; i < m; ++i) {
        // x · (W + offset) equals x · W plus offset times the sum of x, which is the same for all
        // columns: the row [1,2] with an offset of 0.5 adds 1.5 to each result.
        const float* row = a.f() + i * k;
        float sum = 0;
        for (std::int64_t j = 0; j < k; ++j) sum += row[j];
        const float add = how.offset * sum;
        float* o = r.f() + i * n;
        for (std::int64_t j = 0; j < n; ++j) o[j] += add;
      }
    out[0] = std::move(r);
    return;
  }
  // Many rows: the weights dequantised for this product alone and multiplied through OpenBLAS.
  // Dequantising costs one pass over the matrix against a pass for every row in the product, and
  // a model's weights never lie in memory as floats.
  const Tensor floats = dequantize(w, how);
  out[0] = batchedProduct(node, a, floats, floats.f());
}

// Gather(W', indices) along the first axis of a fixed 8-bit W dequantised as for
// dequantizedMatMul: the session hands it W, indices, scale, zero and offset, and only the rows
// gathered are dequantised (a decoder's table of token embeddings stays in bytes).
void dequantizedGather(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& w = need(node, in, 0);
  const Tensor& idx = need(node, in, 1);
  if (w.rank() != 2 || (w.type != DType::u8 && w.type != DType::i8)) fail(node, "expects an 8-bit table");
  // Rows of the table lie in one piece, so a gathered row is a single call of dequantizeInto(). At
  // rank 2 an axis of -2 also names the first and is accepted.
  if (normAxis(node, node.intAttr("axis", 0), w.rank()) != 0) fail(node, "gathers 8-bit rows only along the first axis");
  const Dequantization how = dequantizationOf(node, in, 2);
  const auto indices = idx.ints();
  const std::int64_t rows = w.shape[0], width = w.shape[1];
  Shape s = idx.shape;
  s.push_back(width);
  Tensor r = Tensor::make(DType::f32, s);
  // Output row k comes from table row i, which starts at byte i · width: in a table of 10 rows of
  // 4, index -1 becomes row 9 and starts at 36.
  for (std::size_t k = 0; k < indices.size(); ++k) {
    std::int64_t i = indices[k];
    if (i < 0) i += rows;
    if (i < 0 || i >= rows) fail(node, "index " + std::to_string(indices[k]) + " out of range");
    dequantizeInto(w, static_cast<std::size_t>(i * width), static_cast<std::size_t>(width), how,
                   r.f() + static_cast<std::int64_t>(k) * width);
  }
  out[0] = std::move(r);
}

namespace {

// Writes three results, the bytes, the scale and the zero point, so `out` needs three places. For
// values from -1 to 4 the scale is 5 / 255 and the zero point 51, and -1, 0 and 4 become the bytes
// 0, 51 and 255.
void dynamicQuantizeOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& a = need(node, in, 0);
  if (a.type != DType::f32) fail(node, "expects float");
  const std::int64_t n = a.size();
  // With 0 inside the range it falls exactly on the zero point and comes back as 0 when
  // dequantised. If no value is below 0, the zero point is 0.
  float lo = 0, hi = 0;  // the range always holds 0
  const float* values = a.f();
  for (std::int64_t k = 0; k < n; ++k) {
    lo = values[k] < lo ? values[k] : lo;
    hi = values[k] > hi ? values[k] : hi;
  }
  const float scale = (hi - lo) / 255.0f;
  std::uint8_t zp = 0;
  Tensor q = Tensor::make(DType::u8, a.shape);
  auto* pq = q.data<std::uint8_t>();
  // A tensor of zeros, or an empty one, has a scale of 0, which nothing can be divided by. Its
  // bytes and zero point are then 0 as well, and dequantising them gives 0 again.
  if (scale > 0 && std::isfinite(scale)) {
    const float zf = std::clamp(std::nearbyint(0.0f - lo / scale), 0.0f, 255.0f);
    zp = static_cast<std::uint8_t>(zf);
    // Every x / scale lies within ±255 (the range holds every value), where adding and taking off
    // 1.5 · 2^23 rounds to the nearest integer, ties to even, as nearbyint does, in vector code.
    constexpr float kRound = 12582912.0f;
    const float* x = a.f();
    for (std::int64_t k = 0; k < n; ++k) {
      // The inner parentheses must stay: adding kRound pushes the fraction out of the float's 24
      // bits before it is taken off again. If the two constants were merged, as a compiler allowed
      // to reorder float arithmetic may do, x / scale would stay unrounded.
      const float v = ((x[k] / scale + kRound) - kRound) + zf;
      // The value and the zero point are rounded separately and can overshoot by one, hence the
      // clamp. If the range runs from -51.5 to 203.5 steps, the zero point is 52 and the top
      // rounds to 204, which makes 256.
      pq[k] = static_cast<std::uint8_t>(v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v));
    }
  } else {
    std::memset(pq, 0, static_cast<std::size_t>(n));
  }
  out[0] = std::move(q);
  out[1] = Tensor::scalarF(scale);
  Tensor z = Tensor::make(DType::u8, {});
  *z.data<std::uint8_t>() = zp;
  out[2] = std::move(z);
}

void dequantizeOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& x = need(node, in, 0);
  const Tensor& scale = need(node, in, 1);
  const Tensor* zero = in.size() > 2 ? in[2] : nullptr;
  Tensor r = Tensor::make(DType::f32, x.shape);
  const std::int64_t n = x.size();
  std::int64_t inner = n, dim = 1;
  // A single scale serves the whole tensor. Several mean one per index along `axis`, and `inner`
  // is then the number of elements that follow each other under one scale.
  if (scale.size() > 1) {
    const auto ax = static_cast<std::size_t>(normAxis(node, node.intAttr("axis", 1), x.rank()));
    dim = x.shape[ax];
    if (scale.size() != dim) fail(node, "scale of the wrong size");
    inner = 1;
    for (std::size_t d = ax + 1; d < x.rank(); ++d) inner *= x.shape[d];
  }
  // One zero point may serve several scales; only a list of them is indexed along the axis.
  auto zeroAt = [&](std::int64_t c) -> int {
    if (!zero) return 0;
    const std::int64_t i = zero->size() > 1 ? c : 0;
    return zero->type == DType::i8 ? zero->data<std::int8_t>()[i] : zero->data<std::uint8_t>()[i];
  };
  for (std::int64_t k = 0; k < n; ++k) {
    // For [2,3,4] with scales along axis 1, inner is 4 and dim is 3: element 17 gives 17 / 4 = 4
    // and 4 % 3 = 1, so it takes the second scale.
    const std::int64_t c = scale.size() > 1 ? (k / inner) % dim : 0;
    const int v = x.type == DType::i8 ? x.data<std::int8_t>()[k] : x.data<std::uint8_t>()[k];
    r.f()[k] = static_cast<float>(v - zeroAt(c)) * scale.f()[c];
  }
  out[0] = std::move(r);
}

// The most floats of a convolution's unfolded input held at once (1 MiB).
constexpr std::int64_t kConvBlockFloats = std::int64_t{1} << 18;

// One-dimensional convolution, [N, C, L] with weights [O, C/group, K], through a product of the
// weights with the unfolded input.
void convOp(const Node& node, const std::vector<const Tensor*>& in, std::vector<Tensor>& out, NodeState&) {
  const Tensor& x = need(node, in, 0);
  const Tensor& w = need(node, in, 1);
  const Tensor* bias = in.size() > 2 ? in[2] : nullptr;
  if (x.rank() != 3 || w.rank() != 3 || x.type != DType::f32 || w.type != DType::f32)
    fail(node, "only one-dimensional float convolution is supported");
  if (node.intAttr("group", 1) != 1) fail(node, "grouped convolution is not supported");
  // These attributes hold a number per spatial dimension, and there is just one here, so the first
  // entry is enough.
  auto one = [&](std::string_view name, std::int64_t fallback) {
    const auto v = node.intsAttr(name);
    return v.empty() ? fallback : v[0];
  };
  const std::int64_t stride = one("strides", 1), dilation = one("dilations", 1);
  const auto pads = node.intsAttr("pads");
  const std::int64_t padL = pads.size() >= 2 ? pads[0] : 0, padR = pads.size() >= 2 ? pads[1] : 0;
  if (const Attribute* ap = node.attribute("auto_pad"); ap && !ap->s.empty() && ap->s != "NOTSET")
    fail(node, "automatic padding is not supported");
  const std::int64_t n = x.shape[0], c = x.shape[1], len = x.shape[2];
  const std::int64_t o = w.shape[0], kw = w.shape[2];
  if (w.shape[1] != c) fail(node, "weights for " + std::to_string(w.shape[1]) + " channels, input has " + std::to_string(c));
  if (stride < 1 || dilation < 1) fail(node, "bad stride or dilation");
  // The reach of a kernel with gaps in it: 3 weights at dilation 2 cover 5 positions.
  const std::int64_t span = (kw - 1) * dilation + 1;
  const std::int64_t padded = len + padL + padR;
  // A length of 10 with one zero at each end, a span of 3 and a stride of 2 gives (12 - 3) / 2 + 1
  // = 5 positions. The test is needed for inputs shorter than the span, because -1 / 2 is 0 and
  // would still count one position.
  const std::int64_t outLen = padded >= span ? (padded - span) / stride + 1 : 0;
  Tensor r = Tensor::make(DType::f32, {n, o, outLen});
  if (outLen == 0) {
    out[0] = std::move(r);
    return;
  }
  // The input is unfolded a block of output positions at a time, cols[(ch * kw + t), j - j0] =
  // x[ch, j * stride + t * dilation - padL], and each block multiplied into its columns of the
  // result: the unfolded input of a long piece (tens of MiB) is never whole in memory, and every
  // element is the same product as from the whole.
  const std::int64_t rows = c * kw;
  // Output positions per block, a multiple of 16 unless the whole output is shorter. 80 channels
  // with 3 weights make 240 rows, and 262144 / 240 = 1092 goes down to 1088.
  const std::int64_t block = std::min(outLen, std::max<std::int64_t>(16, kConvBlockFloats / std::max<std::int64_t>(rows, 1) / 16 * 16));
  std::vector<float> cols(static_cast<std::size_t>(rows * block));
  for (std::int64_t b = 0; b < n; ++b) {
    const float* xb = x.f() + b * c * len;
    float* ob = r.f() + b * o * outLen;
    for (std::int64_t j0 = 0; j0 < outLen; j0 += block) {
      const std::int64_t width = std::min(block, outLen - j0);
      for (std::int64_t ch = 0; ch < c; ++ch)
        for (std::int64_t t = 0; t < kw; ++t) {
          // Rows are spaced by this block's own width and not by the largest, so the last,
          // narrower block is dense too and matches the row length given to sgemm().
          float* row = cols.data() + (ch * kw + t) * width;
          const float* src = xb + ch * len;
          const std::int64_t shift = t * dilation - padL;
          for (std::int64_t j = j0; j < j0 + width; ++j) {
            // With one padding zero on the left, weight 0 at output position 0 asks for input -1,
            // which lies in the padding and reads as 0.
            const std::int64_t at = j * stride + shift;
            row[j - j0] = at >= 0 && at < len ? src[at] : 0.0f;
          }
        }
      // In memory the weights [O, C, K] already are a matrix of O rows by C · K, in the order of
      // the unfolded rows, so they are used as they lie. The block lands from column j0 on, in
      // result rows that are outLen apart.
      sgemm(o, width, rows, w.f(), rows, cols.data(), width, false, ob + j0, outLen);
    }
    if (bias) {
      if (bias->size() != o) fail(node, "bias of the wrong size");
      for (std::int64_t ch = 0; ch < o; ++ch)
        for (std::int64_t j = 0; j < outLen; ++j) ob[ch * outLen + j] += bias->f()[ch];
    }
  }
  out[0] = std::move(r);
}

}  // namespace

// Does ahead of a run the packing that these two kernels would otherwise do in their first one.
// The tests follow the kernels' own conditions, and the `use` number must match theirs, or another
// node sharing the weights would look for the layout under a different key. A node passed over
// here still prepares its weights by itself.
void prepareWeights(const Node& node, Kernel kernel, const std::vector<const Tensor*>& in, NodeState& state) {
  const auto fixedAt = [&](std::size_t k) {
    return k < state.constantInput.size() && state.constantInput[k] && k < in.size() && in[k];
  };
  if (kernel == &matMulIntegerOp && fixedAt(1) && (in.size() < 4 || !in[3] || fixedAt(3)) && integerWeights(*in[1]))
    packedForIntegers(node, *preparedFor(state, *in[1], true), *in[1], in.size() > 3 ? in[3] : nullptr);
  else if (kernel == &dequantizedMatMul && fixedAt(1) && integerWeights(*in[1]))
    packedForFloats(node, *preparedFor(state, *in[1], true, 1), *in[1], in.size() > 3 ? in[3] : nullptr);
}

// The record must be one that preparedFor() made, since the void pointer is cast without a check.
// Only its two pointers are copied: both records share what is already prepared, while anything
// prepared later in one is not seen by the other.
std::shared_ptr<void> copyPrepared(const std::shared_ptr<void>& record) {
  if (!record) return nullptr;
  return std::make_shared<PreparedWeight>(*static_cast<const PreparedWeight*>(record.get()));
}

// Goes by the operator's name alone and returns null for one that is not in the table, so the
// caller has to test the result. The table is built on the first call, and its keys are string
// literals, so the views stay valid. attention(), dequantizedMatMul() and dequantizedGather() are
// not listed: they do the work of several nodes and are reached by their address.
Kernel findKernel(std::string_view opType) {
  static const std::unordered_map<std::string_view, Kernel> kernels = {
      {"Add", &arithmetic<Arith::add>},
      {"Sub", &arithmetic<Arith::sub>},
      {"Mul", &arithmetic<Arith::mul>},
      {"Div", &arithmetic<Arith::div>},
      {"Pow", &arithmetic<Arith::pow>},
      {"Equal", &compare<false>},
      {"Greater", &compare<true>},
      {"Where", &whereOp},
      {"Cos", &cosOp},
      {"Sin", &sinOp},
      {"Erf", &erfOp},
      {"Sqrt", &sqrtOp},
      {"Tanh", &tanhOp},
      {"Sigmoid", &sigmoidOp},
      {"Neg", &negOp},
      {"Cast", &castOp},
      {"Shape", &shapeOp},
      {"Reshape", &reshapeOp},
      {"Unsqueeze", &unsqueezeOp},
      {"Transpose", &transposeOp},
      {"Slice", &sliceOp},
      {"Concat", &concatOp},
      {"Gather", &gatherOp},
      {"Expand", &expandOp},
      {"ConstantOfShape", &constantOfShapeOp},
      {"Constant", &constantOp},
      {"Range", &rangeOp},
      {"Trilu", &triluOp},
      {"ReduceMean", &reduceMeanOp},
      {"Softmax", &softmaxOp},
      {"InstanceNormalization", &instanceNormOp},
      {"MatMul", &matMulOp},
      {"MatMulInteger", &matMulIntegerOp},
      {"DynamicQuantizeLinear", &dynamicQuantizeOp},
      {"DequantizeLinear", &dequantizeOp},
      {"Conv", &convOp},
  };
  auto it = kernels.find(opType);
  return it == kernels.end() ? nullptr : it->second;
}

}  // namespace nn::onnx
