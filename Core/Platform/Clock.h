#pragma once

#include <cstdint>

namespace Pelorin::Core::Platform {

// A steady clock that never goes backwards; its zero is arbitrary.
std::int64_t monotonicNanoseconds();
double monotonicSeconds();

}  // namespace Pelorin::Core::Platform
