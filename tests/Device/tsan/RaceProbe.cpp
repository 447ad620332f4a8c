// Launches one kernel under whatever host launch modes the environment sets:
//   device_race_probe race     every thread increments one counter plainly
//   device_race_probe atomic   every thread increments it atomically
// Prints the count. Under ThreadSanitizer with PELORIN_DEVICE_WORKERS, the
// racing kernel must be reported.
#include <cstdio>
#include <cstring>

#include "Core/Device/Device.h"
#include "Core/Device/Kernel.h"

using namespace Pelorin::Core::Device;

namespace {

PELORIN_KERNEL racingKernel(int* counter, int n) {
  if (PELORIN_GLOBAL_X < static_cast<unsigned>(n)) counter[0] = counter[0] + 1;
}

PELORIN_KERNEL atomicKernel(int* counter, int n) {
  if (PELORIN_GLOBAL_X < static_cast<unsigned>(n)) deviceAtomicAdd(counter, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "race") != 0 && std::strcmp(argv[1], "atomic") != 0)) {
    std::fprintf(stderr, "usage: device_race_probe race|atomic\n");
    return 2;
  }
  const int n = 4096;
  int* counter = nullptr;
  if (allocateArray(&counter, 1) != Error::Success || fill(counter, 0, sizeof(int)) != Error::Success) {
    return 1;
  }
  const Error e = std::strcmp(argv[1], "race") == 0
                      ? launch(racingKernel, linearLaunch(n), counter, n)
                      : launch(atomicKernel, linearLaunch(n), counter, n);
  int count = 0;
  copyToHost(&count, counter, 1);
  deallocate(counter);
  std::printf("%d\n", count);
  return e == Error::Success ? 0 : 1;
}
