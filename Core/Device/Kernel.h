#pragma once

// Writing a kernel once for both backends.
//
// A kernel source (*.cu) is compiled twice: as C++ for the host backend and by
// nvcc for the CUDA backend. Write kernels with the macros below and launch
// them with Device::launch from the same source file:
//
//   namespace {
//   PELORIN_KERNEL scale(float* x, float a, int n) {
//     const unsigned i = PELORIN_GLOBAL_X;
//     if (i < static_cast<unsigned>(n)) x[i] *= a;
//   }
//   }  // namespace
//
//   Error scaleOnDevice(float* x, float a, int n) {
//     return Device::launch(scale, Device::linearLaunch(n), x, a, n);
//   }
//
// The host backend runs every thread of every block on the calling thread,
// blocks in order of z, y, x and threads in order of z, y, x within a block,
// so results are deterministic. Kernels of this system use neither shared
// memory nor block synchronisation.

#include <cstddef>
#include <utility>

#include "Core/Device/Device.h"

#if defined(__CUDACC__)
#include <cuda_runtime.h>
#define PELORIN_KERNEL __global__ void
#define PELORIN_DEVICE __device__ inline
#define PELORIN_HD __host__ __device__ inline
#define PELORIN_THREAD_IDX threadIdx
#define PELORIN_BLOCK_IDX blockIdx
#define PELORIN_BLOCK_DIM blockDim
#define PELORIN_GRID_DIM gridDim
#else
#define PELORIN_KERNEL void
#define PELORIN_DEVICE inline
#define PELORIN_HD inline
#define PELORIN_THREAD_IDX (::Pelorin::Core::Device::detail::coords().threadIdx)
#define PELORIN_BLOCK_IDX (::Pelorin::Core::Device::detail::coords().blockIdx)
#define PELORIN_BLOCK_DIM (::Pelorin::Core::Device::detail::coords().blockDim)
#define PELORIN_GRID_DIM (::Pelorin::Core::Device::detail::coords().gridDim)
#endif

// The global thread index along x and y.
#define PELORIN_GLOBAL_X (PELORIN_BLOCK_IDX.x * PELORIN_BLOCK_DIM.x + PELORIN_THREAD_IDX.x)
#define PELORIN_GLOBAL_Y (PELORIN_BLOCK_IDX.y * PELORIN_BLOCK_DIM.y + PELORIN_THREAD_IDX.y)

namespace Pelorin::Core::Device {

struct Dim3 {
  unsigned x = 1;
  unsigned y = 1;
  unsigned z = 1;
};

struct LaunchConfig {
  Dim3 grid;
  Dim3 block;
  Stream stream = nullptr;
};

inline constexpr unsigned kDefaultBlockSize = 256;

// One-dimensional launch covering `threads` threads: (n + block - 1) / block
// blocks of `block` threads.
inline LaunchConfig linearLaunch(std::size_t threads, unsigned block = kDefaultBlockSize,
                                 Stream stream = nullptr) {
  const std::size_t blocks = (threads + block - 1) / block;
  return LaunchConfig{Dim3{static_cast<unsigned>(blocks), 1, 1}, Dim3{block, 1, 1}, stream};
}

// Two-dimensional launch covering width x height threads.
inline LaunchConfig gridLaunch(std::size_t width, std::size_t height, unsigned blockX = 16,
                               unsigned blockY = 16, Stream stream = nullptr) {
  return LaunchConfig{Dim3{static_cast<unsigned>((width + blockX - 1) / blockX),
                           static_cast<unsigned>((height + blockY - 1) / blockY), 1},
                      Dim3{blockX, blockY, 1}, stream};
}

namespace detail {

struct ThreadCoords {
  Dim3 threadIdx;
  Dim3 blockIdx;
  Dim3 blockDim;
  Dim3 gridDim;
};

// The coordinates of the host thread that runs a kernel.
ThreadCoords& coords();

// Checks a launch configuration (and pending injected faults). On failure the
// launch is skipped: the error is recorded as the last error and returned.
Error beginHostLaunch(const LaunchConfig& config);

}  // namespace detail

// Launches `kernel` over `config`. Returns the launch's configuration error
// (Success when it was queued); a skipped launch leaves the last error set.
template <typename... Params, typename... Args>
Error launch(void (*kernel)(Params...), const LaunchConfig& config, Args&&... args) {
#if defined(__CUDACC__)
  kernel<<<dim3(config.grid.x, config.grid.y, config.grid.z),
           dim3(config.block.x, config.block.y, config.block.z), 0,
           reinterpret_cast<cudaStream_t>(config.stream)>>>(std::forward<Args>(args)...);
  return static_cast<Error>(cudaPeekAtLastError());
#else
  const Error status = detail::beginHostLaunch(config);
  if (status != Error::Success) return status;
  detail::ThreadCoords& c = detail::coords();
  const detail::ThreadCoords saved = c;
  c.gridDim = config.grid;
  c.blockDim = config.block;
  for (unsigned bz = 0; bz < config.grid.z; ++bz) {
    for (unsigned by = 0; by < config.grid.y; ++by) {
      for (unsigned bx = 0; bx < config.grid.x; ++bx) {
        c.blockIdx = Dim3{bx, by, bz};
        for (unsigned tz = 0; tz < config.block.z; ++tz) {
          for (unsigned ty = 0; ty < config.block.y; ++ty) {
            for (unsigned tx = 0; tx < config.block.x; ++tx) {
              c.threadIdx = Dim3{tx, ty, tz};
              kernel(args...);
            }
          }
        }
      }
    }
  }
  c = saved;
  return Error::Success;
#endif
}

// Atomic adds returning the old value. Host launches run one thread at a
// time, so a plain update is exact there.
#if defined(__CUDACC__)
__device__ inline float deviceAtomicAdd(float* address, float value) {
  return ::atomicAdd(address, value);
}
__device__ inline int deviceAtomicAdd(int* address, int value) {
  return ::atomicAdd(address, value);
}
__device__ inline unsigned deviceAtomicAdd(unsigned* address, unsigned value) {
  return ::atomicAdd(address, value);
}
#else
template <typename T>
inline T deviceAtomicAdd(T* address, T value) {
  const T old = *address;
  *address = old + value;
  return old;
}
#endif

}  // namespace Pelorin::Core::Device
