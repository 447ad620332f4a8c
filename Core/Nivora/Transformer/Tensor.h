#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace Pelorin::Core::Nivora {

// Precision flag carried by tensors and given to operators.
inline constexpr std::uint8_t kPrecisionFloat32 = 0;  // every produced value rounded via float
inline constexpr std::uint8_t kPrecisionFloat64 = 1;  // full double precision

// Dense row-major f64 tensor. A default tensor has an empty shape and no values;
// note that elementCount of an empty shape is 1.
struct Tensor {
  std::vector<std::uint64_t> shape;  // outermost first
  std::vector<double> values;        // last index fastest
  std::uint8_t precision = kPrecisionFloat64;

  Tensor() = default;

  // elementCount(shape) copies of fill. Throws like elementCount, or std::bad_alloc.
  Tensor(std::vector<std::uint64_t> shape, double fill, std::uint8_t precision = kPrecisionFloat64);

  // Product of the extents, 1 for an empty shape. Throws std::invalid_argument for a zero
  // extent and std::overflow_error when the product does not fit in 64 bits.
  static std::uint64_t elementCount(std::span<const std::uint64_t> shape);

  // Checked element access by one index per dimension. Throws std::out_of_range for a
  // rank mismatch or an index outside its extent (or beyond the stored values).
  double& at(std::initializer_list<std::uint64_t> indices);
  double& at(std::span<const std::uint64_t> indices);
  double value(std::initializer_list<std::uint64_t> indices) const;
  double value(std::span<const std::uint64_t> indices) const;

  // Throws std::invalid_argument(description + " has an invalid shape") unless the shape
  // equals expected exactly.
  void requireShape(std::span<const std::uint64_t> expected, std::string_view description) const;
  void requireShape(std::initializer_list<std::uint64_t> expected,
                    std::string_view description) const;

 private:
  std::uint64_t offsetOf(const std::uint64_t* indices, std::size_t count) const;
};

}  // namespace Pelorin::Core::Nivora
