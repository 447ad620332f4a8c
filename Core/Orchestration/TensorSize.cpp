/*
 * Computes a tensor's exact byte size from its shape and element type. tensorByteSize takes the
 * element count from shapeElementCount and the element size from dtypeElementSize, and fitsProduct
 * guards each multiplication so that overflow gives an absent result.
 */
#include "Core/Orchestration/TensorSize.h"

#include <limits>

namespace Pelorin::Core::Orchestration {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sizes are reported as absent on overflow, never wrapped.
bool fitsProduct(std::uint64_t running, std::uint64_t factor) {
  // Dividing instead of multiplying tests the product without overflowing it. A zero factor fails
  // too, which is how a zero extent or the size 0 of an unknown type becomes absent. Example:
  // running 3 and factor 2^63 give kMax / 2^63 = 1 < 3, so false.
  return factor != 0 && kMax / factor >= running;
}

}  // namespace

std::uint64_t dtypeElementSize(DType dtype) noexcept {
  switch (dtype) {
    case DType::Bool: return 1;
    case DType::UInt8: return 1;
    case DType::Int32: return 4;
    case DType::Int64: return 8;
    case DType::Float16: return 2;
    case DType::BFloat16: return 2;
    case DType::Float32: return 4;
    case DType::Float64: return 8;
  }
  return 0;
}

std::optional<std::uint64_t> shapeElementCount(const std::vector<std::uint64_t>& shape) noexcept {
  if (shape.empty()) return std::nullopt;
  std::uint64_t count = 1;
  for (std::uint64_t extent : shape) {
    if (!fitsProduct(count, extent)) return std::nullopt;
    count *= extent;
  }
  return count;
}

std::optional<std::uint64_t> tensorByteSize(const std::vector<std::uint64_t>& shape,
                                            DType dtype) noexcept {
  const std::optional<std::uint64_t> count = shapeElementCount(shape);
  if (!count) return std::nullopt;
  const std::uint64_t elementSize = dtypeElementSize(dtype);
  if (!fitsProduct(*count, elementSize)) return std::nullopt;
  return *count * elementSize;
}

}  // namespace Pelorin::Core::Orchestration
