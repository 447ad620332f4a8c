#pragma once

#include "Core/Device/Device.h"

// Two small kernels that show the kernels-once pattern and let the build
// prove that a kernel compiles for both backends.
namespace Pelorin::Core::Device::Sample {

// y[i] = a * x[i] + y[i] for i < n (device pointers).
Error saxpy(float a, const float* x, float* y, int n, Stream stream = nullptr);

// out[y * width + x] = y * 1000 + x for every cell of a width x height field,
// launched in 2-D blocks of blockX x blockY threads.
Error fillCoordinates(int* out, int width, int height, unsigned blockX, unsigned blockY);

}  // namespace Pelorin::Core::Device::Sample
