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
// By default the host backend runs every thread of every block on the calling
// thread, blocks in order of z, y, x and threads in order of z, y, x within a
// block, so results are deterministic; the launch is expanded inline at the
// call site, so the compiler sees the kernel's body inside plain loops. The
// host launch modes of HostLaunchModes.h (shuffled order, deferred float
// atomics, parallel workers) check that a kernel does not depend on that
// order. Kernels of this system use neither shared memory nor block
// synchronisation.

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "Core/Device/Device.h"

#if !defined(__CUDA_ARCH__) && defined(__SSE2__)
#include <immintrin.h>
#endif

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
// Kernels and their helpers are expanded into the host launch loop, as nvcc
// inlines device functions; a kernel is launched from the source file that
// defines it.
#define PELORIN_KERNEL __attribute__((always_inline)) inline void
#define PELORIN_DEVICE __attribute__((always_inline)) inline
#define PELORIN_HD __attribute__((always_inline)) inline
#define PELORIN_THREAD_IDX (::Pelorin::Core::Device::detail::threadIndex())
#define PELORIN_BLOCK_IDX (::Pelorin::Core::Device::detail::tCoords.blockIdx)
#define PELORIN_BLOCK_DIM (::Pelorin::Core::Device::detail::tCoords.blockDim)
#define PELORIN_GRID_DIM (::Pelorin::Core::Device::detail::tCoords.gridDim)
#endif

// The global thread index along x and y. The host keeps the x index itself
// (see ThreadCoords).
#if defined(__CUDACC__)
#define PELORIN_GLOBAL_X (PELORIN_BLOCK_IDX.x * PELORIN_BLOCK_DIM.x + PELORIN_THREAD_IDX.x)
#else
#define PELORIN_GLOBAL_X (::Pelorin::Core::Device::detail::tCoords.globalX)
#endif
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

// The thread's x index is kept as the global one, blockIdx.x * blockDim.x +
// threadIdx.x: the loop of a one-dimensional launch then writes one value
// per thread, the index the kernel reads. threadIdx.x is derived from it.
struct ThreadCoords {
  Dim3 threadIdx;  // y and z; x is unused
  Dim3 blockIdx;
  Dim3 blockDim;
  Dim3 gridDim;
  unsigned globalX = 0;
};

// The coordinates of the host thread that runs a kernel. The PELORIN_* macros
// read them inline, so a kernel expanded into the launch loop costs no call.
inline thread_local ThreadCoords tCoords;

// threadIdx of the running thread, as the macro PELORIN_THREAD_IDX reads it.
[[gnu::always_inline]] inline Dim3 threadIndex() {
  const ThreadCoords& c = tCoords;
  return Dim3{c.globalX - c.blockIdx.x * c.blockDim.x, c.threadIdx.y, c.threadIdx.z};
}

// Checks a launch configuration (and pending injected faults). On failure the
// launch is skipped: the error is recorded as the last error and returned.
Error beginHostLaunch(const LaunchConfig& config);

// True when a host launch mode other than the default is on (see
// HostLaunchModes.h).
bool hostLaunchModesActive();

// Runs every thread of `config` under the active host launch modes: sets the
// running thread's coordinates, then calls runThread(context).
void runModalHostLaunch(const LaunchConfig& config, void (*runThread)(void*), void* context);

// One float or double add deferred to the end of a launch: the thread's
// position in the fixed order and what to add where.
struct DeferredAdd {
  unsigned long long thread;
  void* address;
  double value;
  bool isDouble;
};

// The per-thread state of a launch that runs under the host launch modes;
// null on threads outside such a launch, so the default path pays one test.
// Deferred adds go into [next, end), which the launch refills between the
// kernel's threads; everything here is inline so that the default path's
// loop holds no call.
struct ModalThread {
  unsigned long long linearThread = 0;
  bool deferAtomics = false;
  DeferredAdd* next = nullptr;
  DeferredAdd* end = nullptr;
  // Adds that found the space full and were applied at once instead.
  unsigned long long overflow = 0;
};
inline thread_local ModalThread* tModalThread = nullptr;

// The CUDA backend keeps an error that was pending before a launch here, so
// that the launch reports only its own error and the caller still reads the
// older one (see getLastError).
void stashPendingError(Error error);

template <typename T>
[[gnu::always_inline]] inline T modalAtomicAdd(ModalThread& thread, T* address, T value) {
  if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == sizeof(float) || sizeof(T) == sizeof(double),
                  "deviceAtomicAdd: float or double");
    if (thread.deferAtomics) {
      if (thread.next != thread.end) {
        *thread.next++ = DeferredAdd{thread.linearThread, address, static_cast<double>(value),
                                     sizeof(T) == sizeof(double)};
        return std::atomic_ref<T>(*address).load(std::memory_order_relaxed);
      }
      ++thread.overflow;
    }
  }
  return std::atomic_ref<T>(*address).fetch_add(value, std::memory_order_relaxed);
}

#if !defined(__CUDACC__)
// The default host launch: the kernel's threads in fixed order on the calling
// thread. Forced inline so that the kernel pointer is a constant at the call
// site and the kernel's body is compiled into these loops.
// The arguments are copies held in this frame, so the loop reads them from
// registers rather than reloading what a reference points to.
template <typename... Params, typename... Args>
[[gnu::always_inline]] inline void runInlineHostLaunch(void (*kernel)(Params...),
                                                       const LaunchConfig& config, Args... args) {
  ThreadCoords& c = tCoords;
  const ThreadCoords saved = c;
  // Local copies: a store to the coordinates could otherwise alias the
  // configuration and make every loop reload its bounds.
  const Dim3 grid = config.grid;
  const Dim3 block = config.block;
  c.gridDim = grid;
  c.blockDim = block;
  // The usual one-dimensional launch of kDefaultBlockSize threads per block
  // gets loops of its own: with a constant block size and without the y and z
  // counters and bounds, the kernel's body has the registers.
  if (grid.y == 1 && grid.z == 1 && block.x == kDefaultBlockSize && block.y == 1 &&
      block.z == 1) {
    c.blockIdx = Dim3{0, 0, 0};
    c.threadIdx = Dim3{0, 0, 0};
    for (unsigned bx = 0; bx < grid.x; ++bx) {
      c.blockIdx.x = bx;
      const unsigned first = bx * kDefaultBlockSize;
      for (unsigned tx = 0; tx < kDefaultBlockSize; ++tx) {
        c.globalX = first + tx;
        if (tModalThread != nullptr) __builtin_unreachable();
        kernel(args...);
      }
    }
    c = saved;
    return;
  }
  // Any other shape: blocks and threads in order of z, y, x.
  for (unsigned bz = 0; bz < grid.z; ++bz) {
    c.blockIdx.z = bz;
    for (unsigned by = 0; by < grid.y; ++by) {
      c.blockIdx.y = by;
      for (unsigned bx = 0; bx < grid.x; ++bx) {
        c.blockIdx.x = bx;
        for (unsigned tz = 0; tz < block.z; ++tz) {
          c.threadIdx.z = tz;
          for (unsigned ty = 0; ty < block.y; ++ty) {
            c.threadIdx.y = ty;
            for (unsigned tx = 0; tx < block.x; ++tx) {
              c.globalX = bx * block.x + tx;
              // Tells the compiler what holds here: no modal launch runs on
              // this thread, so the modal branches inside the kernel's
              // atomics drop out of the loop.
              if (tModalThread != nullptr) __builtin_unreachable();
              kernel(args...);
            }
          }
        }
      }
    }
  }
  c = saved;
}
#endif

}  // namespace detail

// Launches `kernel` over `config`. Returns the launch's own configuration
// error (Success when it was queued), never an error left by an earlier call;
// a skipped launch leaves the last error set.
template <typename... Params, typename... Args>
#if !defined(__CUDACC__)
[[gnu::always_inline]]
#endif
inline Error launch(void (*kernel)(Params...), const LaunchConfig& config, Args&&... args) {
#if defined(__CUDACC__)
  // A launch error would be indistinguishable from one that was pending; move
  // the pending one aside first (getLastError still reports it).
  if (const cudaError_t pending = cudaGetLastError(); pending != cudaSuccess) {
    detail::stashPendingError(static_cast<Error>(pending));
  }
  kernel<<<dim3(config.grid.x, config.grid.y, config.grid.z),
           dim3(config.block.x, config.block.y, config.block.z), 0,
           reinterpret_cast<cudaStream_t>(config.stream)>>>(std::forward<Args>(args)...);
  return static_cast<Error>(cudaPeekAtLastError());
#else
  const Error status = detail::beginHostLaunch(config);
  if (status != Error::Success) return status;
  if (detail::hostLaunchModesActive()) [[unlikely]] {
    // By value: a captured reference would let the kernel pointer and the
    // arguments escape and keep the inline path below from seeing them.
    auto runThread = [kernel, args...]() { kernel(args...); };
    detail::runModalHostLaunch(
        config, [](void* body) { (*static_cast<decltype(runThread)*>(body))(); }, &runThread);
    return Error::Success;
  }
  detail::runInlineHostLaunch(kernel, config, args...);
  return Error::Success;
#endif
}

// `x` when finite, else +0 (x - x is 0 exactly for finite x, NaN otherwise).
// On the host the choice is made with a mask instead of a branch, so that the
// compiler can move it out of a kernel's loop when `x` does not change there.
PELORIN_HD float finiteOrZero(float x) {
#if !defined(__CUDA_ARCH__) && defined(__SSE2__)
  const __m128 v = _mm_set_ss(x);
  const __m128 keep = _mm_cmpeq_ss(_mm_sub_ss(v, v), _mm_setzero_ps());
  return _mm_cvtss_f32(_mm_and_ps(keep, v));
#else
  return (x - x == 0.0f) ? x : 0.0f;
#endif
}

// x < lo ? lo : (x > hi ? hi : x), for lo <= hi; NaN passes through. On the
// host as hi-then-lo min and max instructions, whose operand rules give
// exactly that (also for NaN and signed zeros), instead of branches.
PELORIN_HD float clampTo(float x, float lo, float hi) {
#if !defined(__CUDA_ARCH__) && defined(__SSE2__)
  return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(lo), _mm_min_ss(_mm_set_ss(hi), _mm_set_ss(x))));
#else
  return x < lo ? lo : (x > hi ? hi : x);
#endif
}

// Atomic adds returning the old value. In the default host launch threads run
// one at a time, so a plain update is exact there; under the host launch
// modes integer adds are atomic and float adds are atomic or deferred to the
// end of the launch.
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
[[gnu::always_inline]] inline T deviceAtomicAdd(T* address, T value) {
  if (detail::ModalThread* modal = detail::tModalThread) [[unlikely]] {
    return detail::modalAtomicAdd(*modal, address, value);
  }
  const T old = *address;
  *address = old + value;
  return old;
}
#endif

}  // namespace Pelorin::Core::Device
