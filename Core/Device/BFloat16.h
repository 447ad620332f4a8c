#pragma once

#include <cstdint>
#include <cstring>

#include "Core/Device/Kernel.h"

namespace Pelorin::Core::Device {

// A 16-bit brain float: the upper half of an IEEE binary32. Usable in host
// and device code alike.
struct BFloat16 {
  std::uint16_t bits = 0;
};

// Round to nearest, ties to even; NaN stays a quiet NaN with its sign.
PELORIN_HD BFloat16 toBFloat16(float value) {
  std::uint32_t u = 0;
  std::memcpy(&u, &value, sizeof(u));
  BFloat16 out;
  if ((u & 0x7F800000u) == 0x7F800000u && (u & 0x007FFFFFu) != 0) {
    out.bits = static_cast<std::uint16_t>((u >> 16) | 0x0040u);
    return out;
  }
  const std::uint32_t lsb = (u >> 16) & 1u;
  u += 0x7FFFu + lsb;
  out.bits = static_cast<std::uint16_t>(u >> 16);
  return out;
}

PELORIN_HD float toFloat(BFloat16 value) {
  const std::uint32_t u = static_cast<std::uint32_t>(value.bits) << 16;
  float f = 0.0f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

}  // namespace Pelorin::Core::Device
