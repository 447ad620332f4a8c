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
//     return Device::launch<scale>(Device::linearLaunch(n), x, a, n);
//   }
//
// The host backend's fixed order runs blocks in order of z, y, x and the
// threads of a block in order of z, y, x; the launch is expanded inline at the
// call site, so the compiler sees the kernel's body inside plain loops. A
// small launch runs in that order on the calling thread. A large one is cut
// into contiguous runs of blocks that the threads of the host pool
// (HostPool.h) run at once, each run in the fixed order; atomic adds are kept
// and applied per address in the fixed order, so every result is the one the
// calling thread alone would give, bit for bit. A kernel's threads must not
// read what other threads of the launch write or add (as on a GPU), and
// a kernel must not use the value an atomic add returns (see deviceAtomicAdd).
// The host launch modes of HostLaunchModes.h (shuffled order, deferred float
// atomics, parallel workers) check that a kernel does not depend on the fixed
// order. Kernels of this system use neither shared memory nor block
// synchronisation.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// An atomic add of a pooled launch, kept until it is applied: the target's
// signed byte offset from its bucket's base with the entry's kind in the two
// low bits (operands are at least 4-byte aligned), and a float or 32-bit
// integer operand's bits. A 64-bit operand (kind kPooledWide) fills the next
// entry; its own bits say double (0) or integer (1). An entry of kind
// kPooledBase moves its bucket's base to the address the next entry holds.
struct PooledAdd {
  std::uint32_t target;
  std::uint32_t bits;
};
inline constexpr std::uint32_t kPooledFloat = 0;
inline constexpr std::uint32_t kPooledInt32 = 1;
inline constexpr std::uint32_t kPooledWide = 2;
inline constexpr std::uint32_t kPooledBase = 3;
// Entries one add takes at most: a new base and a 64-bit operand.
inline constexpr std::ptrdiff_t kPooledEntriesPerAdd = 4;

// One part's adds of the run a pool thread is running: entries go to `next`,
// which must stay below `limit` (growPooledBucket makes room); offsets count
// from `base`, which is 0 when the run starts.
struct PooledBucket {
  PooledAdd* next = nullptr;
  PooledAdd* limit = nullptr;
  std::uintptr_t base = 0;
};

// The part of an address among 2^(64 - shift) parts: by cache line, so that
// no two pool threads apply adds to one line at once, through a
// multiplicative hash, so that the lines of an array of any size and
// alignment spread evenly.
[[gnu::always_inline]] inline unsigned pooledPart(const void* address, unsigned shift) {
  const std::uint64_t line = reinterpret_cast<std::uintptr_t>(address) >> 6;
  return static_cast<unsigned>((line * 0x9E3779B97F4A7C15ULL) >> shift);
}

// The thread's x index is kept as the global one, blockIdx.x * blockDim.x +
// threadIdx.x: the loop of a one-dimensional launch then writes one value
// per thread, the index the kernel reads. threadIdx.x is derived from it.
//
// A pool thread's run whose adds are kept (tModalThread is kKeptThread) also
// keeps here where they go: the buckets of its parts and the parts' hash
// shift (see pooledPart). Written with the coordinates, they are known to the
// compiler where the kernel adds, as the coordinates are.
struct ThreadCoords {
  Dim3 threadIdx;  // y and z; x is unused
  Dim3 blockIdx;
  Dim3 blockDim;
  Dim3 gridDim;
  unsigned globalX = 0;
  unsigned partShift = 63;
  PooledBucket* pooledBuckets = nullptr;
  // Set while the thread works on a launch the pool took.
  bool pooledLaunch = false;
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

// How the host runs a launch: in the fixed order on the calling thread, under
// the host launch modes (HostLaunchModes.h; they take precedence), or in runs
// of blocks on the host pool (HostPool.h).
enum class HostLaunchPath { Inline, Modal, Pooled };
HostLaunchPath hostLaunchPath(const LaunchConfig& config);

// Runs every thread of `config` under the active host launch modes: sets the
// running thread's coordinates, then calls runThread(context).
void runModalHostLaunch(const LaunchConfig& config, void (*runThread)(void*), void* context);

// Runs blocks [first, last) of a launch, numbered in the fixed order: with
// `kept`, a pool thread's run whose adds are kept; else with plain adds, on
// the thread that launched it (tModalThread is kFrontThread).
using HostBlockRun = void (*)(void* context, std::uint64_t first, std::uint64_t last, bool kept);

// Runs the blocks of `config` as contiguous runs on the host pool's threads,
// each through runBlocks, and applies the atomic adds they kept; returns when
// all is done. When the pool is busy with another host thread's launch, the
// calling thread runs every block itself. Returns Error::Success, or the
// error that stopped the launch early (recorded as the last error; see
// HostPool.h).
Error runPooledHostLaunch(const LaunchConfig& config, HostBlockRun runBlocks, void* context);

// One float or double add deferred to the end of a launch: the thread's
// position in the fixed order and what to add where.
struct DeferredAdd {
  unsigned long long thread;
  void* address;
  double value;
  bool isDouble;
};

// The per-thread state of a launch that runs under the host launch modes or
// on the pool; null on threads outside such a launch. It is all an atomic add
// looks at, and the loop a kernel is expanded into tells the compiler what it
// holds there (see enterThread): null, or one of the constant states of the
// pool's runs, so the test drops out of the loop and the add path is chosen
// once per launch or run, not per add. Deferred adds go into [next, end),
// which the launch refills between the kernel's threads. Everything here is
// inline so that the default path's loop holds no call.
struct ModalThread {
  unsigned long long linearThread = 0;
  bool deferAtomics = false;
  DeferredAdd* next = nullptr;
  DeferredAdd* end = nullptr;
  // Adds that found the space full and were applied at once instead.
  unsigned long long overflow = 0;
  // A pool thread's run: its adds are kept in the buckets tCoords names.
  bool keepAdds = false;
  // The thread that launched a pooled launch, while it runs runs alone with
  // the fixed order's plain adds.
  bool plainAdds = false;
};
inline thread_local ModalThread* tModalThread = nullptr;

// Makes room in a full bucket of the running pool thread.
void growPooledBucket(PooledBucket& bucket);

// Keeps an add of a pool thread's run in the bucket of the address's part.
// One thread at a time applies a part's adds, run after run in the fixed
// order of the runs, so the adds to one address land in the order the
// calling thread alone would make them.
template <typename T>
[[gnu::always_inline]] inline void recordPooledAdd(PooledBucket* buckets, unsigned partShift,
                                                   T* address, T value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "deviceAtomicAdd: 32- or 64-bit operands");
  PooledBucket& bucket = buckets[pooledPart(address, partShift)];
  if (bucket.next >= bucket.limit) [[unlikely]]
    growPooledBucket(bucket);
  PooledAdd* out = bucket.next;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  auto delta = static_cast<std::intptr_t>(at - bucket.base);
  if (static_cast<std::int32_t>(delta) != delta) [[unlikely]] {
    out[0] = PooledAdd{kPooledBase, 0};
    std::memcpy(&out[1], &at, sizeof at);
    out += 2;
    bucket.base = at;
    delta = 0;
  }
  const auto offset = static_cast<std::uint32_t>(delta);
  if constexpr (sizeof(T) == 4) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    out[0] = PooledAdd{offset | (std::is_floating_point_v<T> ? kPooledFloat : kPooledInt32), bits};
    bucket.next = out + 1;
  } else {
    out[0] = PooledAdd{offset | kPooledWide, std::is_floating_point_v<T> ? 0u : 1u};
    std::memcpy(&out[1], &value, sizeof value);
    bucket.next = out + 2;
  }
}

// The CUDA backend keeps an error that was pending before a launch here, so
// that the launch reports only its own error and the caller still reads the
// older one (see getLastError).
void stashPendingError(Error error);

// Stops the program: a kernel read the value an atomic add returned in a
// pooled launch, which has none.
[[noreturn]] void pooledAtomicValueRead();

// What deviceAtomicAdd returns on the host: the old value, converted on
// reading. A launch the pool takes may apply its adds after the kernel's
// threads ran, so it has no old value, and reading one there stops the
// program: the pool could not give the fixed order's result for such a
// kernel. No kernel here reads it.
template <typename T>
class AtomicAddResult {
 public:
  explicit AtomicAddResult(T old) : old_(old) {}

  operator T() const {
    if (tCoords.pooledLaunch) [[unlikely]]
      pooledAtomicValueRead();
    return old_;
  }

 private:
  T old_;
};

template <typename T>
[[gnu::always_inline]] inline AtomicAddResult<T> modalAtomicAdd(ModalThread& thread, T* address,
                                                                T value) {
  if (thread.keepAdds) {
    recordPooledAdd(tCoords.pooledBuckets, tCoords.partShift, address, value);
    return AtomicAddResult<T>(T{});
  }
  if (thread.plainAdds) {
    const T old = *address;
    *address = old + value;
    return AtomicAddResult<T>(old);
  }
  if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == sizeof(float) || sizeof(T) == sizeof(double),
                  "deviceAtomicAdd: float or double");
    if (thread.deferAtomics) {
      if (thread.next != thread.end) {
        *thread.next++ = DeferredAdd{thread.linearThread, address, static_cast<double>(value),
                                     sizeof(T) == sizeof(double)};
        return AtomicAddResult<T>(std::atomic_ref<T>(*address).load(std::memory_order_relaxed));
      }
      ++thread.overflow;
    }
  }
  return AtomicAddResult<T>(
      std::atomic_ref<T>(*address).fetch_add(value, std::memory_order_relaxed));
}

// The state of the thread that launched a pooled launch while it runs its
// runs from the front: other code sees that other threads run at once, and
// its adds stay plain. Never written.
inline constexpr ModalThread kFrontThread = [] {
  ModalThread thread;
  thread.plainAdds = true;
  return thread;
}();

// The state of a pool thread while it runs a run whose adds are kept: other
// code sees that other threads run at once, and its adds go to the buckets
// tCoords names. Never written.
inline constexpr ModalThread kKeptThread = [] {
  ModalThread thread;
  thread.keepAdds = true;
  return thread;
}();

#if !defined(__CUDACC__)
// How a host launch loop runs: a launch on the calling thread alone
// (tModalThread is null); the launching thread's runs of a pooled launch,
// with plain adds while other threads run (tModalThread is kFrontThread); or
// a pool thread's run, whose adds are kept (tModalThread is kKeptThread).
enum class HostRun { Inline, Front, Kept };

// Where the adds of a kept run go.
struct PooledRun {
  PooledBucket* buckets = nullptr;
  unsigned partShift = 63;
};

// Tells the compiler at the start of each of the kernel's threads which
// state the thread is in, a constant per loop, so that the kernel's atomics
// compile to the loop's one path and their other branches drop out; a kept
// run also sets where its adds go.
template <HostRun kRun>
[[gnu::always_inline]] inline void enterThread(ThreadCoords& c, const PooledRun& run) {
  if constexpr (kRun == HostRun::Kept) {
    c.pooledBuckets = run.buckets;
    c.partShift = run.partShift;
    if (tModalThread != &kKeptThread || run.buckets == nullptr) __builtin_unreachable();
  } else if constexpr (kRun == HostRun::Front) {
    if (tModalThread != &kFrontThread) __builtin_unreachable();
  } else {
    if (tModalThread != nullptr) __builtin_unreachable();
  }
}

// The threads of block (bx, by, bz) of any shape, in order of z, y, x.
template <HostRun kRun, typename Kernel, typename... Args>
[[gnu::always_inline]] inline void runHostBlock(Kernel kernel, ThreadCoords& c, const Dim3& block,
                                                unsigned bx, const PooledRun& run, Args... args) {
  c.blockIdx.x = bx;
  for (unsigned tz = 0; tz < block.z; ++tz) {
    c.threadIdx.z = tz;
    for (unsigned ty = 0; ty < block.y; ++ty) {
      c.threadIdx.y = ty;
      for (unsigned tx = 0; tx < block.x; ++tx) {
        c.globalX = bx * block.x + tx;
        enterThread<kRun>(c, run);
        kernel(args...);
      }
    }
  }
}

// Runs the kernel's threads in the fixed order on the calling thread: every
// block of an inline launch, or the blocks [first, last) of a run of a pooled
// launch. Forced inline so that a kernel known where it is launched is
// compiled into these loops. The arguments are copies held in this frame, so
// the loop reads them from registers rather than reloading what a reference
// points to.
template <HostRun kRun, typename Kernel, typename... Args>
[[gnu::always_inline]] inline void runHostBlocks(Kernel kernel, const LaunchConfig& config,
                                                 std::uint64_t first, std::uint64_t last,
                                                 Args... args) {
  constexpr bool kPooled = kRun != HostRun::Inline;
  ThreadCoords& c = tCoords;
  const ThreadCoords saved = c;
  const PooledRun run{c.pooledBuckets, c.partShift};
  // Local copies: a store to the coordinates could otherwise alias the
  // configuration and make every loop reload its bounds.
  const Dim3 grid = config.grid;
  const Dim3 block = config.block;
  c.gridDim = grid;
  c.blockDim = block;
  c.blockIdx = Dim3{0, 0, 0};
  c.threadIdx = Dim3{0, 0, 0};
  // The usual one-dimensional launch of kDefaultBlockSize threads per block
  // gets loops of its own: with a constant block size and without the y and z
  // counters and bounds, the kernel's body has the registers.
  if (grid.y == 1 && grid.z == 1 && block.x == kDefaultBlockSize && block.y == 1 &&
      block.z == 1) {
    const unsigned begin = kPooled ? static_cast<unsigned>(first) : 0u;
    const unsigned end = kPooled ? static_cast<unsigned>(last) : grid.x;
    for (unsigned bx = begin; bx < end; ++bx) {
      c.blockIdx.x = bx;
      const unsigned firstThread = bx * kDefaultBlockSize;
      for (unsigned tx = 0; tx < kDefaultBlockSize; ++tx) {
        c.globalX = firstThread + tx;
        enterThread<kRun>(c, run);
        kernel(args...);
      }
    }
    c = saved;
    return;
  }
  // Any other shape: blocks in order of z, y, x.
  if constexpr (kPooled) {
    unsigned bx = static_cast<unsigned>(first % grid.x);
    const std::uint64_t rows = first / grid.x;
    unsigned by = static_cast<unsigned>(rows % grid.y);
    unsigned bz = static_cast<unsigned>(rows / grid.y);
    for (std::uint64_t b = first; b < last; ++b) {
      c.blockIdx.y = by;
      c.blockIdx.z = bz;
      runHostBlock<kRun>(kernel, c, block, bx, run, args...);
      if (++bx == grid.x) {
        bx = 0;
        if (++by == grid.y) {
          by = 0;
          ++bz;
        }
      }
    }
  } else {
    for (unsigned bz = 0; bz < grid.z; ++bz) {
      c.blockIdx.z = bz;
      for (unsigned by = 0; by < grid.y; ++by) {
        c.blockIdx.y = by;
        for (unsigned bx = 0; bx < grid.x; ++bx) {
          runHostBlock<kRun>(kernel, c, block, bx, run, args...);
        }
      }
    }
  }
  c = saved;
}

// The kernel named by a template argument, as a callable whose type says
// which kernel it calls: code made for it anywhere (a pool thread's run)
// calls that kernel directly and can expand it.
template <auto kKernel>
struct KernelConstant {
  template <typename... Args>
  [[gnu::always_inline]] void operator()(Args... args) const {
    kKernel(args...);
  }
};

// The host side of Device::launch; `kernel` is a kernel pointer or a
// KernelConstant.
template <typename Kernel, typename... Args>
[[gnu::always_inline]] inline Error hostLaunch(Kernel kernel, const LaunchConfig& config,
                                               Args... args) {
  const Error status = beginHostLaunch(config);
  if (status != Error::Success) return status;
  switch (hostLaunchPath(config)) {
    case HostLaunchPath::Inline: break;
    case HostLaunchPath::Modal:
      [[unlikely]] {
        // By value: a captured reference would let the kernel pointer and the
        // arguments escape and keep the inline path below from seeing them.
        auto runThread = [kernel, args...]() { kernel(args...); };
        runModalHostLaunch(
            config, [](void* body) { (*static_cast<decltype(runThread)*>(body))(); }, &runThread);
        return Error::Success;
      }
    case HostLaunchPath::Pooled: {
      auto runBlocks = [kernel, config, args...](std::uint64_t first, std::uint64_t last,
                                                 bool kept) {
        if (kept) {
          runHostBlocks<HostRun::Kept>(kernel, config, first, last, args...);
        } else {
          runHostBlocks<HostRun::Front>(kernel, config, first, last, args...);
        }
      };
      return runPooledHostLaunch(
          config,
          [](void* body, std::uint64_t first, std::uint64_t last, bool kept) {
            (*static_cast<decltype(runBlocks)*>(body))(first, last, kept);
          },
          &runBlocks);
    }
  }
  runHostBlocks<HostRun::Inline>(kernel, config, 0, 0, args...);
  return Error::Success;
}
#endif

}  // namespace detail

// Launches `kernel` over `config`. Returns the launch's own configuration
// error (Success when it was queued), never an error left by an earlier call;
// a skipped launch leaves the last error set. The host expands the kernel
// into the loops of a launch on the calling thread; a pool thread's run, made
// for any kernel of the same signature, calls it once per thread instead,
// which costs little only for kernels whose threads do much.
template <typename... Params, typename... Args>
#if !defined(__CUDACC__)
[[gnu::always_inline]]
#endif
inline Error
launch(void (*kernel)(Params...), const LaunchConfig& config, Args&&... args) {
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
  return detail::hostLaunch(kernel, config, args...);
#endif
}

// Launches `kKernel` over `config`, as above: Device::launch<myKernel>(config,
// args...). On the host the kernel is expanded into the launch's loops, also
// in the runs of a pooled launch.
template <auto kKernel, typename... Args>
#if !defined(__CUDACC__)
[[gnu::always_inline]]
#endif
inline Error
launch(const LaunchConfig& config, Args&&... args) {
#if defined(__CUDACC__)
  return launch(kKernel, config, std::forward<Args>(args)...);
#else
  return detail::hostLaunch(detail::KernelConstant<kKernel>{}, config, args...);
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
// end of the launch. A pooled launch keeps every add and applies it after the
// threads ran, per address in the fixed order; it has no old value to return
// (see detail::AtomicAddResult).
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
[[gnu::always_inline]] inline detail::AtomicAddResult<T> deviceAtomicAdd(T* address, T value) {
  if (detail::ModalThread* modal = detail::tModalThread) [[unlikely]] {
    return detail::modalAtomicAdd(*modal, address, value);
  }
  const T old = *address;
  *address = old + value;
  return detail::AtomicAddResult<T>(old);
}
#endif

}  // namespace Pelorin::Core::Device
