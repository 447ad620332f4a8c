#pragma once

#include <cmath>
#include <limits>

namespace Pelorin::Core::Nivora {

// A double as float, with values beyond the float range mapped to infinity
// of their sign (a plain cast of such a value is undefined behaviour). NaN
// stays NaN.
inline float narrowToFloat(double value) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  if (value > kMax) {
    return std::numeric_limits<float>::infinity();
  }
  if (value < -kMax) {
    return -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

}  // namespace Pelorin::Core::Nivora
