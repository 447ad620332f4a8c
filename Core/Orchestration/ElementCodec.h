#pragma once

#include <cstdint>
#include <span>

#include "Core/Orchestration/TensorSize.h"

// Conversion of tensor elements to and from f64, the arithmetic type of the
// schema adapters.
namespace Pelorin::Core::Orchestration {

// IEEE binary16 -> binary32, exactly (subnormals, infinities and NaN kept).
float halfToFloat(std::uint16_t half) noexcept;

// binary32 -> binary16 by adding half a unit and truncating (ties away from
// zero). Overflow, infinities and NaN all become infinity with the sign.
std::uint16_t floatToHalf(float value) noexcept;

// Reads element `index` of a little-endian tensor of `dtype`. The bytes must
// hold it. Throws std::invalid_argument for an unknown element type.
double decodeElement(DType dtype, std::span<const std::uint8_t> bytes, std::size_t index);

// Writes `value` as element `index`: bool by non-zero, integers truncated
// (u8 clamped, NaN 0; out-of-range or NaN i32/i64 give the minimum), floats
// rounded to nearest through binary32, bf16 the upper half of that binary32.
void encodeElement(DType dtype, double value, std::span<std::uint8_t> bytes, std::size_t index);

}  // namespace Pelorin::Core::Orchestration
