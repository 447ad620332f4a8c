/*
 * Converts single tensor elements between little-endian bytes and double, at a byte offset of
 * index times the element width, with bit-level IEEE half conversions. Encoding narrows: UInt8
 * clamps, Int32 and Int64 truncate and store their minimum for NaN or out-of-range values, and the
 * 16- and 32-bit floats pass through float. A dtype outside the switches throws
 * std::invalid_argument.
 */
#include "Core/Orchestration/ElementCodec.h"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Pelorin::Core::Orchestration {

namespace {

// Assembles width bytes low byte first, so 0x34, 0x12 with width 2 give 0x1234; the caller must
// keep at + width within the span.
std::uint64_t loadLe(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

void storeLe(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

[[noreturn]] void unknownType() {
  throw std::invalid_argument("unsupported tensor element type");
}

}  // namespace

float halfToFloat(std::uint16_t half) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(half >> 15) << 31;
  std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits = 0;
  if (exponent == 0x1Fu) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // The biases 15 and 127 differ by 112, and the mantissa moves up 13 bits: 0x3C00 (exponent 15)
    // becomes exponent 127, which is 1.0f.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: shift the leading one into the implicit position.
    exponent = 113;
    // For example, mantissa 1 shifts ten times to reach 0x400, leaving exponent 103, so half
    // 0x0001 becomes 2^-24.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

std::uint16_t floatToHalf(float value) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  // e is the half exponent; from 31 up, the value becomes a signed infinity.
  const std::int32_t e = static_cast<std::int32_t>((bits >> 23) & 0xFFu) - 112;
  const std::uint32_t mantissa = bits & 0x7FFFFFu;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (e >= 1) {
    // A rounding carry out of the mantissa moves into the exponent; from
    // exponent 30 it lands exactly on infinity.
    const std::uint32_t rest = (static_cast<std::uint32_t>(e) << 10) + ((mantissa + 0x1000u) >> 13);
    return static_cast<std::uint16_t>(sign | rest);
  }
  if (e >= -10) {
    // For e from -10 to 0 the result is subnormal: the implicit one is restored and shifted right
    // by 1 - e. For 2^-24 (e -9) this gives 0x2000, which rounds to 1.
    const std::uint32_t shifted = (mantissa + 0x800000u) >> static_cast<std::uint32_t>(1 - e);
    return static_cast<std::uint16_t>(sign | ((shifted + 0x1000u) >> 13));
  }
  // Anything smaller flushes to a zero of the same sign.
  return static_cast<std::uint16_t>(sign);
}

double decodeElement(DType dtype, std::span<const std::uint8_t> bytes, std::size_t index) {
  switch (dtype) {
    case DType::Bool:
      return bytes[index] != 0 ? 1.0 : 0.0;
    case DType::UInt8:
      return static_cast<double>(bytes[index]);
    case DType::Int32:
      // The low 32 bits are read as two's complement, so 0xFFFFFFFF decodes to -1.
      return static_cast<double>(static_cast<std::int32_t>(loadLe(bytes, 4 * index, 4)));
    case DType::Int64:
      return static_cast<double>(static_cast<std::int64_t>(loadLe(bytes, 8 * index, 8)));
    case DType::Float16:
      return static_cast<double>(
          halfToFloat(static_cast<std::uint16_t>(loadLe(bytes, 2 * index, 2))));
    case DType::BFloat16:
      return static_cast<double>(
          std::bit_cast<float>(static_cast<std::uint32_t>(loadLe(bytes, 2 * index, 2) << 16)));
    case DType::Float32:
      return static_cast<double>(
          std::bit_cast<float>(static_cast<std::uint32_t>(loadLe(bytes, 4 * index, 4))));
    case DType::Float64:
      return std::bit_cast<double>(loadLe(bytes, 8 * index, 8));
  }
  unknownType();
}

void encodeElement(DType dtype, double value, std::span<std::uint8_t> bytes, std::size_t index) {
  switch (dtype) {
    case DType::Bool:
      bytes[index] = value == 0.0 ? 0 : 1;  // NaN compares unequal: 1
      return;
    case DType::UInt8: {
      if (std::isnan(value)) {
        bytes[index] = 0;
      } else {
        const double clamped = value < 0.0 ? 0.0 : (value > 255.0 ? 255.0 : value);
        // The conversion truncates toward zero, so 3.7 stores 3.
        bytes[index] = static_cast<std::uint8_t>(clamped);
      }
      return;
    }
    case DType::Int32: {
      std::int32_t out = std::numeric_limits<std::int32_t>::min();
      const double t = std::trunc(value);
      // NaN fails both comparisons, so NaN and values such as 3e9 store INT32_MIN; -2.5 stores -2.
      if (t >= -2147483648.0 && t <= 2147483647.0) out = static_cast<std::int32_t>(t);
      storeLe(bytes, 4 * index, static_cast<std::uint32_t>(out), 4);
      return;
    }
    case DType::Int64: {
      std::int64_t out = std::numeric_limits<std::int64_t>::min();
      const double t = std::trunc(value);
      // 2^63 itself is outside; every double below it converts exactly.
      if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
        out = static_cast<std::int64_t>(t);
      }
      storeLe(bytes, 8 * index, static_cast<std::uint64_t>(out), 8);
      return;
    }
    case DType::Float16:
      storeLe(bytes, 2 * index, floatToHalf(static_cast<float>(value)), 2);
      return;
    case DType::BFloat16:
      // Keeps the top 16 bits of the float without rounding the dropped ones.
      storeLe(bytes, 2 * index, std::bit_cast<std::uint32_t>(static_cast<float>(value)) >> 16, 2);
      return;
    case DType::Float32:
      storeLe(bytes, 4 * index, std::bit_cast<std::uint32_t>(static_cast<float>(value)), 4);
      return;
    case DType::Float64:
      storeLe(bytes, 8 * index, std::bit_cast<std::uint64_t>(value), 8);
      return;
  }
  unknownType();
}

}  // namespace Pelorin::Core::Orchestration
