#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace Pelorin::Core::Orchestration {

// Element type of a tensor. Codes 8 to 255 are unknown; the enum holds them
// unchanged so that a description can carry (and validation can reject) them.
enum class DType : std::uint8_t {
  Bool = 0,
  UInt8 = 1,
  Int32 = 2,
  Int64 = 3,
  Float16 = 4,
  BFloat16 = 5,
  Float32 = 6,
  Float64 = 7,
};

// Bytes of one element: 1, 1, 4, 8, 2, 2, 4, 8 for codes 0 to 7; 0 for any
// unknown code, which makes every tensor of that type unsizeable.
std::uint64_t dtypeElementSize(DType dtype) noexcept;

// Product of the extents. Absent when the shape is empty, an extent is 0, or
// the product does not fit in 64 bits.
std::optional<std::uint64_t> shapeElementCount(const std::vector<std::uint64_t>& shape) noexcept;

// Element count times element size, exactly (no rounding or alignment).
// Absent when the count is absent, the type is unknown, or the product does
// not fit in 64 bits.
std::optional<std::uint64_t> tensorByteSize(const std::vector<std::uint64_t>& shape,
                                            DType dtype) noexcept;

}  // namespace Pelorin::Core::Orchestration
