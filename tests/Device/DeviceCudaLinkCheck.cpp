// Links the CUDA backend and the sample kernel built by nvcc. Building this
// proves that both link; it is not run, since no machine here has a GPU.
#include <cstdio>

#include "Core/Device/Device.h"
#include "Core/Device/Sample.h"

using namespace Pelorin::Core::Device;

int main() {
  float* x = nullptr;
  if (allocateArray(&x, 16) != Error::Success) {
    std::printf("%s: %s\n", backendName(), errorString(getLastError()));
    return 1;
  }
  const Error e = Sample::saxpy(2.0f, x, x, 16);
  std::printf("%s: %s\n", backendName(), errorString(e));
  deallocate(x);
  return e == Error::Success ? 0 : 1;
}
