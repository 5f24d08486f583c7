// A tensor of the inference runtime: an element type, a shape and shared storage, so that
// reshaping, passing weights along and keeping a cache cost no copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nn {

// The element types ONNX numbers them by.
enum class DType : std::int32_t { f32 = 1, u8 = 2, i8 = 3, i32 = 6, i64 = 7, boolean = 9 };

inline std::size_t elementSize(DType t) {
  switch (t) {
    case DType::f32: case DType::i32: return 4;
    case DType::i64: return 8;
    default: return 1;
  }
}
std::string dtypeName(DType t);

using Shape = std::vector<std::int64_t>;

// The product of the dimensions; a product past the 64-bit range (only a hostile shape has one)
// gives the largest value, which no tensor's size equals and Tensor::make refuses.
inline std::int64_t elementCount(const Shape& shape) {
  std::int64_t n = 1;
  for (auto d : shape) {
    if (d == 0) return 0;
  }
  for (auto d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return INT64_MAX;
  return n;
}

// The most one tensor may hold. Every tensor a shipped model makes is far smaller; a shape from a
// damaged file or a hostile graph that asks for more is refused before anything is allocated.
inline constexpr std::size_t kMaxTensorBytes = std::size_t{1} << 30;

// The element count of a shape whose dimensions are all at least 0 and whose elements of `type`
// fit kMaxTensorBytes; otherwise throws std::runtime_error naming the shape.
std::int64_t checkedElementCount(const Shape& shape, std::size_t elementBytes);

struct Tensor {
  DType type = DType::f32;
  Shape shape;
  // Whole elements; 64-byte aligned so the vector kernels may load it as they like.
  std::shared_ptr<std::byte> storage;
  std::size_t offset = 0;  // bytes into storage

  static Tensor make(DType type, Shape shape);
  static Tensor scalarF(float v);
  static Tensor scalarI(std::int64_t v);
  static Tensor fromI64(const std::vector<std::int64_t>& values, Shape shape);

  std::int64_t size() const { return elementCount(shape); }
  std::size_t rank() const { return shape.size(); }
  bool empty() const { return !storage && size() != 0; }

  template <class T> T* data() { return reinterpret_cast<T*>(storage.get() + offset); }
  template <class T> const T* data() const { return reinterpret_cast<const T*>(storage.get() + offset); }
  float* f() { return data<float>(); }
  const float* f() const { return data<float>(); }
  std::int64_t* i64() { return data<std::int64_t>(); }
  const std::int64_t* i64() const { return data<std::int64_t>(); }

  // The same storage seen with another shape of as many elements.
  Tensor reshaped(Shape to) const {
    Tensor t = *this;
    t.shape = std::move(to);
    return t;
  }
  // Any integer tensor's values widened to 64 bits (shapes, indices, axes).
  std::vector<std::int64_t> ints() const;
  // Any scalar as a float or an integer.
  double scalar() const;
};

}  // namespace nn
