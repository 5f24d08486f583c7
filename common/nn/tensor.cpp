/*
 * Allocates the runtime's tensors and converts their values. The tensors created here get their
 * memory from Tensor::make, which has the shape checked before it allocates, so a negative or
 * oversized shape ends in an exception and not in a small or huge block. Copies of a tensor share
 * that block, which is freed with the last of them.
 */
#include "tensor.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace nn {

// A number outside the enumerators, as a cast can produce, leaves the switch and is printed as
// "type N".
std::string dtypeName(DType t) {
  switch (t) {
    case DType::f32: return "float";
    case DType::u8: return "uint8";
    case DType::i8: return "int8";
    case DType::i32: return "int32";
    case DType::i64: return "int64";
    case DType::boolean: return "bool";
  }
  return "type " + std::to_string(static_cast<int>(t));
}

std::int64_t checkedElementCount(const Shape& shape, std::size_t elementBytes) {
  const auto text = [&] {
    std::string out = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) out += (k ? "," : "") + std::to_string(shape[k]);
    return out + "]";
  };
  // Signs are checked in a pass of their own, so [0,-1] is refused, not taken for empty.
  for (auto d : shape)
    if (d < 0) throw std::runtime_error("negative dimension in shape " + text());
  std::uint64_t n = 1;
  bool tooLarge = false;
  for (auto d : shape) {
    if (d == 0) return 0;
    // Past the limit the product only grows (until a zero dimension, which makes it 0).
    if (!tooLarge && n > kMaxTensorBytes / static_cast<std::uint64_t>(d)) tooLarge = true;
    if (!tooLarge) n *= static_cast<std::uint64_t>(d);
  }
  // Here n is at most 2^30, so multiplying by an element size of up to 8 cannot overflow.
  if (tooLarge || n * std::max<std::size_t>(elementBytes, 1) > kMaxTensorBytes)
    throw std::runtime_error("shape " + text() + " is larger than a tensor may be (1 GiB)");
  return static_cast<std::int64_t>(n);
}

Tensor Tensor::make(DType type, Shape shape) {
  Tensor t;
  t.type = type;
  t.shape = std::move(shape);
  std::size_t bytes = static_cast<std::size_t>(checkedElementCount(t.shape, elementSize(type))) * elementSize(type);
  // aligned_alloc wants a multiple of the alignment: 100 bytes become 128. The contents are left
  // unset.
  bytes = (bytes + 63) / 64 * 64;
  // An empty tensor still gets a block, so its data pointer is not null.
  if (bytes == 0) bytes = 64;
  void* p = std::aligned_alloc(64, bytes);
  if (!p) throw std::bad_alloc();
  t.storage = std::shared_ptr<std::byte>(static_cast<std::byte*>(p), [](std::byte* q) { std::free(q); });
  return t;
}

Tensor Tensor::scalarF(float v) {
  Tensor t = make(DType::f32, {});
  *t.f() = v;
  return t;
}

Tensor Tensor::scalarI(std::int64_t v) {
  Tensor t = make(DType::i64, {});
  *t.i64() = v;
  return t;
}

Tensor Tensor::fromI64(const std::vector<std::int64_t>& values, Shape shape) {
  Tensor t = make(DType::i64, std::move(shape));
  if (t.size() != static_cast<std::int64_t>(values.size())) throw std::runtime_error("values do not fill the shape");
  if (!values.empty()) std::memcpy(t.i64(), values.data(), values.size() * sizeof(std::int64_t));
  return t;
}

std::vector<std::int64_t> Tensor::ints() const {
  const std::int64_t n = size();
  std::vector<std::int64_t> out(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    switch (type) {
      case DType::i64: out[k] = data<std::int64_t>()[k]; break;
      case DType::i32: out[k] = data<std::int32_t>()[k]; break;
      case DType::i8: out[k] = data<std::int8_t>()[k]; break;
      case DType::u8: case DType::boolean: out[k] = data<std::uint8_t>()[k]; break;
      case DType::f32: out[k] = static_cast<std::int64_t>(data<float>()[k]); break;
    }
  }
  return out;
}

// Reads the first element, whatever the size; 64-bit integers beyond 2^53 may be rounded.
double Tensor::scalar() const {
  if (size() < 1) throw std::runtime_error("empty tensor where a value was expected");
  if (type == DType::f32) return data<float>()[0];
  return static_cast<double>(ints()[0]);
}

}  // namespace nn
