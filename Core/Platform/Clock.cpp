/*
 * Reads std::chrono::steady_clock as whole nanoseconds, and as seconds by scaling that count by
 * 1e-9.
 */
#include "Core/Platform/Clock.h"

#include <chrono>

namespace Pelorin::Core::Platform {

std::int64_t monotonicNanoseconds() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

double monotonicSeconds() { return static_cast<double>(monotonicNanoseconds()) * 1e-9; }

}  // namespace Pelorin::Core::Platform
