#pragma once

#include <cstdint>
#include <limits>

#include "Core/Dpsh/Errors.h"

// Model time: a signed 64-bit count of ticks. Rates are events per 10^9 ticks.
namespace Pelorin::Core::Dpsh {

using ModelTime = std::int64_t;
using NodeId = std::uint64_t;
using EdgeId = std::uint64_t;

inline constexpr ModelTime kMaxModelTime = std::numeric_limits<ModelTime>::max();
inline constexpr ModelTime kMinModelTime = std::numeric_limits<ModelTime>::min();

// a + b; throws TimeOverflow when the sum leaves the signed 64-bit range.
inline ModelTime addTime(ModelTime a, ModelTime b) {
  if ((b > 0 && a > kMaxModelTime - b) || (b < 0 && a < kMinModelTime - b)) {
    throw TimeOverflow("DPSH model time overflow");
  }
  return a + b;
}

// The window of t for windows of length dMin (>= 1): the quotient rounded
// toward zero.
inline std::int64_t windowIndex(ModelTime t, ModelTime dMin) { return t / dMin; }

}  // namespace Pelorin::Core::Dpsh
