#include "tensor.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace nn {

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

Tensor Tensor::make(DType type, Shape shape) {
  Tensor t;
  t.type = type;
  t.shape = std::move(shape);
  for (auto d : t.shape)
    if (d < 0) throw std::runtime_error("negative dimension");
  std::size_t bytes = static_cast<std::size_t>(t.size()) * elementSize(type);
  bytes = (bytes + 63) / 64 * 64;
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

double Tensor::scalar() const {
  if (size() < 1) throw std::runtime_error("empty tensor where a value was expected");
  if (type == DType::f32) return data<float>()[0];
  return static_cast<double>(ints()[0]);
}

}  // namespace nn
