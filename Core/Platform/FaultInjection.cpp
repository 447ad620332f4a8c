/*
 * Holds one armed errno per FileStep in a thread-local array indexed by step; taking a fault
 * zeroes its slot, so each arming fires once.
 */
#include "Core/Platform/FaultInjection.h"

#include <array>

namespace Pelorin::Core::Platform {
namespace {
thread_local std::array<int, static_cast<int>(FileStep::FolderSync) + 1> gFaults{};
}

void injectFileFault(FileStep step, int error) { gFaults[static_cast<int>(step)] = error; }

void clearFileFaults() { gFaults.fill(0); }

int takeInjectedFileFault(FileStep step) {
  int& slot = gFaults[static_cast<int>(step)];
  const int error = slot;
  slot = 0;
  return error;
}

}  // namespace Pelorin::Core::Platform
