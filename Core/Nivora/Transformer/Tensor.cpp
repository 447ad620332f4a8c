/*
 * Implements the checked operations of the dense row-major tensor. elementCount validates a shape
 * and its size, offsetOf turns one index per dimension into a flat offset, and every at/value
 * overload passes through offsetOf. requireShape compares shapes exactly.
 */
#include "Core/Nivora/Transformer/Tensor.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Pelorin::Core::Nivora {

Tensor::Tensor(std::vector<std::uint64_t> shapeIn, double fill, std::uint8_t precisionIn)
    : shape(std::move(shapeIn)), precision(precisionIn) {
  // Uses the member shape, since shapeIn has already been moved into it.
  values.assign(elementCount(shape), fill);
}

std::uint64_t Tensor::elementCount(std::span<const std::uint64_t> shape) {
  // Zero extents are rejected in their own pass before any multiplying, so a zero anywhere is
  // reported as invalid_argument even when earlier extents would overflow.
  for (std::uint64_t extent : shape) {
    if (extent == 0) throw std::invalid_argument("tensor extent must be positive");
  }
  std::uint64_t count = 1;
  for (std::uint64_t extent : shape) {
    if (__builtin_mul_overflow(count, extent, &count)) {
      throw std::overflow_error("tensor shape overflows size_t");
    }
  }
  return count;
}

std::uint64_t Tensor::offsetOf(const std::uint64_t* indices, std::size_t count) const {
  if (count != shape.size()) throw std::out_of_range("tensor rank mismatch");
  std::uint64_t offset = 0;
  // Row-major folding: for shape {2, 3} and indices {1, 2}, the offset goes 0*2+1 = 1 and then
  // 1*3+2 = 5.
  for (std::size_t k = 0; k < count; ++k) {
    if (indices[k] >= shape[k]) throw std::out_of_range("tensor index out of bounds");
    offset = offset * shape[k] + indices[k];
  }
  // Fields are public, so the values may not match the shape.
  if (offset >= values.size()) throw std::out_of_range("tensor index out of bounds");
  return offset;
}

double& Tensor::at(std::initializer_list<std::uint64_t> indices) {
  return values[offsetOf(indices.begin(), indices.size())];
}

double& Tensor::at(std::span<const std::uint64_t> indices) {
  return values[offsetOf(indices.data(), indices.size())];
}

double Tensor::value(std::initializer_list<std::uint64_t> indices) const {
  return values[offsetOf(indices.begin(), indices.size())];
}

double Tensor::value(std::span<const std::uint64_t> indices) const {
  return values[offsetOf(indices.data(), indices.size())];
}

void Tensor::requireShape(std::span<const std::uint64_t> expected,
                          std::string_view description) const {
  // The four-iterator std::equal also compares lengths, so a shape of a different rank fails even
  // when its prefix matches.
  if (!std::equal(shape.begin(), shape.end(), expected.begin(), expected.end())) {
    throw std::invalid_argument(std::string(description) + " has an invalid shape");
  }
}

void Tensor::requireShape(std::initializer_list<std::uint64_t> expected,
                          std::string_view description) const {
  requireShape(std::span<const std::uint64_t>(expected.begin(), expected.size()), description);
}

}  // namespace Pelorin::Core::Nivora
