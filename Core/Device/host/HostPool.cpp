// The host pool (see HostPool.h): a large launch's blocks in contiguous runs
// on several threads, its atomic adds applied per address in the fixed order.
//
// A launch is cut into runs of whole blocks, numbered in the fixed order; of
// K threads, thread w runs runs w, w + K, w + 2K, ... Running a run, a thread
// keeps its atomic adds in one bucket per part of the address space
// (detail::pooledPart), and each part belongs to one thread, which applies
// the part's bucket of run 0, then of run 1, and so on. For one address the
// adds of a run come in the fixed order and the runs are applied in their
// order, which is the fixed order of the whole launch, so every sum is
// rounded as on the calling thread alone. A thread applies what it can
// between its runs; it keeps a run's buckets in one of a few slots of its
// own, refilled once every part of the run is applied, so the adds in flight
// stay few and in the caches.

#include "Core/Device/HostPool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "Core/Device/Kernel.h"
#include "Core/Device/host/LaunchSettings.h"

namespace Pelorin::Core::Device {

using detail::HostBlockRun;
using detail::ModalThread;
using detail::PooledAdd;
using detail::PooledBucket;
using detail::tModalThread;

namespace {

// Kernel threads of one run at most: the adds of the runs in flight then fit
// the caches (a run of one add per thread keeps 128 KiB).
constexpr std::uint64_t kRunThreads = 16384;
// Runs per pool thread that a launch is cut into at least, so that applying
// the first runs' adds overlaps the later runs.
constexpr std::uint64_t kRunsPerThread = 4;
// Runs whose adds a pool thread keeps until they are applied.
constexpr unsigned kSlotsPerThread = 4;
// Parts per thread of a launch (at least): a part's share of the adds varies,
// and a thread applying several parts evens that out.
constexpr unsigned kPartsPerThread = 4;
// Room a bucket gets at its first add.
constexpr std::size_t kFirstBucketRoom = 1024;
// Waits spin this many times before they give the processor away.
constexpr int kSpins = 4000;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// The processors this process may run on (a program pinned with taskset
// gets as many threads as it has processors).
unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(static_cast<unsigned>(n), 1u, kMaxPoolThreads);
}

// Spins, then yields, until ready() holds; progress() is work the caller can
// do meanwhile (it returns whether it did any).
template <typename Ready, typename Progress>
void waitUntil(Ready&& ready, Progress&& progress) {
  int idle = 0;
  while (!ready()) {
    if (progress()) {
      idle = 0;
    } else if (++idle < kSpins) {
      pause();
    } else {
      std::this_thread::yield();
    }
  }
}

// Spins, then sleeps, until `value` no longer holds `old`.
template <typename T>
T waitForChange(const std::atomic<T>& value, T old) {
  for (int i = 0; i < kSpins; ++i) {
    const T now = value.load(std::memory_order_acquire);
    if (now != old) return now;
    pause();
  }
  value.wait(old, std::memory_order_acquire);
  return value.load(std::memory_order_acquire);
}

// Where an add may no longer start in `room`: it may take
// kPooledEntriesPerAdd entries.
PooledAdd* limitOf(std::vector<PooledAdd>& room) {
  if (room.size() < detail::kPooledEntriesPerAdd) return room.data();
  return room.data() + room.size() - (detail::kPooledEntriesPerAdd - 1);
}

// Applies the adds of one bucket in order.
void applyAdds(const PooledAdd* add, const PooledAdd* end) {
  std::uintptr_t base = 0;
  while (add != end) {
    const std::uint32_t target = add->target;
    const auto offset = static_cast<std::int32_t>(target & ~std::uint32_t{3});
    void* const address = reinterpret_cast<void*>(base + static_cast<std::uintptr_t>(offset));
    const std::uint32_t kind = target & 3;
    if (kind == detail::kPooledFloat) [[likely]] {
      float value;
      std::memcpy(&value, &add->bits, sizeof value);
      float* p = static_cast<float*>(address);
      *p = *p + value;
      add += 1;
    } else if (kind == detail::kPooledInt32) {
      // Signed and unsigned adds are the same bits; unsigned wraps.
      std::uint32_t* p = static_cast<std::uint32_t*>(address);
      *p = *p + add->bits;
      add += 1;
    } else if (kind == detail::kPooledWide) {
      if (add->bits == 0) {
        double value;
        std::memcpy(&value, add + 1, sizeof value);
        double* p = static_cast<double*>(address);
        *p = *p + value;
      } else {
        std::uint64_t value;
        std::memcpy(&value, add + 1, sizeof value);
        std::uint64_t* p = static_cast<std::uint64_t*>(address);
        *p = *p + value;
      }
      add += 2;
    } else {
      std::memcpy(&base, add + 1, sizeof base);
      add += 2;
    }
  }
}

// The adds of one run, by part, until every part has applied them.
struct Slot {
  // Per part; a bucket's size is its room.
  std::vector<std::vector<PooledAdd>> buckets;
  // Per part: the entries the run wrote.
  std::vector<std::size_t> counts;
  // The run whose adds are complete here, plus one (0: none).
  alignas(64) std::atomic<std::uint64_t> ready{0};
  // The run that may fill the slot next.
  alignas(64) std::atomic<std::uint64_t> free{0};
  // Parts that applied the slot's run.
  alignas(64) std::atomic<unsigned> applied{0};
};

// The parts a launch on `threads` threads splits the address space into: a
// power of two, kPartsPerThread per thread at least, and at least two.
unsigned partBits(unsigned threads) {
  unsigned bits = 1;
  while ((1u << bits) < kPartsPerThread * threads) ++bits;
  return bits;
}

// A pool thread's buckets, its slots and its wake-up. Of a launch on K
// threads, thread w runs runs w, w + K, w + 2K, ..., its j-th run in slot
// j mod kSlotsPerThread: each thread writes only its own slots, whose lines
// then stay near it.
struct alignas(64) Worker {
  explicit Worker(unsigned parts) : room(parts + 2 * kBucketsPerLine), slots(kSlotsPerThread) {
    // Each add moves a bucket's `next`: the buckets get lines of their own.
    auto start = reinterpret_cast<std::uintptr_t>(room.data());
    start = (start + 63) & ~std::uintptr_t{63};
    buckets = reinterpret_cast<PooledBucket*>(start);
    for (Slot& slot : slots) {
      slot.buckets.resize(parts);
      slot.counts.assign(parts, 0);
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  static constexpr std::size_t kBucketsPerLine = 64 / sizeof(PooledBucket) + 1;
  PooledBucket* buckets = nullptr;
  // The slot being filled, for growPooledBucket.
  Slot* filling = nullptr;
  std::vector<PooledBucket> room;
  std::vector<Slot> slots;
  // Moved on by the launching thread for each launch this thread joins.
  alignas(64) std::atomic<std::uint32_t> generation{0};
};

class Pool {
 public:
  // Starts threads - 1 threads; the launching thread is the pool's thread 0.
  explicit Pool(unsigned threads) : size_(threads), process_(::getpid()) {
    const unsigned parts = 1u << partBits(threads);
    for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>(parts));
    threads_.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) threads_.emplace_back([this, i] { serve(i); });
  }

  ~Pool() {
    stop_.store(true, std::memory_order_release);
    for (unsigned i = 1; i < size_; ++i) wake(i);
    for (std::thread& t : threads_) t.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  unsigned size() const { return size_; }
  // False in a child forked from the process that started the threads: the
  // child has none of them.
  bool ownThreads() const { return process_ == ::getpid(); }

  void run(const LaunchConfig& config, HostBlockRun runBlocks, void* context) {
    const std::uint64_t blocks = 1ULL * config.grid.x * config.grid.y * config.grid.z;
    const std::uint64_t perBlock = 1ULL * config.block.x * config.block.y * config.block.z;
    const std::uint64_t wanted = size_ * kRunsPerThread;
    const std::uint64_t longest = std::max<std::uint64_t>(1, kRunThreads / perBlock);
    runLength_ = std::clamp<std::uint64_t>((blocks + wanted - 1) / wanted, 1, longest);
    blocks_ = blocks;
    runs_ = (blocks + runLength_ - 1) / runLength_;
    // A launch of few runs wakes only as many threads.
    active_ = static_cast<unsigned>(std::min<std::uint64_t>(size_, runs_));
    const unsigned bits = partBits(active_);
    parts_ = 1u << bits;
    partShift_ = 64 - bits;
    runBlocks_ = runBlocks;
    context_ = context;
    for (unsigned w = 0; w < active_; ++w) {
      for (unsigned j = 0; j < kSlotsPerThread; ++j) {
        Slot& slot = workers_[w]->slots[j];
        slot.ready.store(0, std::memory_order_relaxed);
        slot.free.store(w + 1ULL * j * active_, std::memory_order_relaxed);
        slot.applied.store(0, std::memory_order_relaxed);
      }
    }
    finished_.store(0, std::memory_order_relaxed);
    for (unsigned w = 1; w < active_; ++w) wake(w);
    take(0);
    // The other threads' work, their applied adds included, is visible once
    // they have all counted themselves finished.
    unsigned done = finished_.load(std::memory_order_acquire);
    while (done != active_ - 1) done = waitForChange(finished_, done);
  }

 private:
  void wake(unsigned index) {
    std::atomic<std::uint32_t>& generation = workers_[index]->generation;
    generation.fetch_add(1, std::memory_order_release);
    generation.notify_one();
  }

  // A pool thread: waits for each launch it joins and takes part in it.
  void serve(unsigned index) {
    std::uint32_t seen = 0;
    for (;;) {
      seen = waitForChange(workers_[index]->generation, seen);
      if (stop_.load(std::memory_order_acquire)) return;
      take(index);
      // Read before counting: once the count is complete the launching
      // thread may start the next launch.
      const unsigned others = active_ - 1;
      if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == others) {
        finished_.notify_one();
      }
    }
  }

  Slot& slotOf(std::uint64_t run) {
    return workers_[run % active_]->slots[run / active_ % kSlotsPerThread];
  }

  // Thread `index`'s part of a launch: its runs, and the applying of its
  // parts (index, index + K, ...) of every run.
  void take(unsigned index) {
    Worker& worker = *workers_[index];
    // The thread's state says to other code that other threads run at once;
    // the coordinates say where the adds go (see Kernel.h).
    ModalThread self;
    self.pool = &worker;
    ModalThread* const saved = detail::tModalThread;
    detail::tModalThread = &self;
    detail::ThreadCoords& coords = detail::tCoords;
    const detail::ThreadCoords savedCoords = coords;
    coords.pooledBuckets = worker.buckets;
    coords.partShift = partShift_;
    std::uint64_t nextApply = 0;
    auto applySome = [&] { return applyReady(index, nextApply); };
    for (std::uint64_t run = index; run < runs_; run += active_) {
      Slot& slot = slotOf(run);
      waitUntil([&] { return slot.free.load(std::memory_order_acquire) == run; }, applySome);
      fill(worker, slot, run);
      slot.ready.store(run + 1, std::memory_order_release);
      applySome();
    }
    waitUntil([&] { return nextApply == runs_; }, applySome);
    coords = savedCoords;
    detail::tModalThread = saved;
  }

  // Runs `run`'s blocks, keeping their adds in `slot`.
  void fill(Worker& worker, Slot& slot, std::uint64_t run) {
    worker.filling = &slot;
    for (unsigned p = 0; p < parts_; ++p) {
      std::vector<PooledAdd>& room = slot.buckets[p];
      worker.buckets[p] = PooledBucket{room.data(), limitOf(room), 0};
    }
    const std::uint64_t first = run * runLength_;
    runBlocks_(context_, first, std::min(blocks_, first + runLength_));
    for (unsigned p = 0; p < parts_; ++p) {
      slot.counts[p] = static_cast<std::size_t>(worker.buckets[p].next - slot.buckets[p].data());
    }
  }

  // Applies thread `index`'s parts of the runs from `next` on whose adds are
  // complete, in order; frees each slot whose run every thread has applied.
  // Returns whether it applied any.
  bool applyReady(unsigned index, std::uint64_t& next) {
    bool any = false;
    while (next < runs_) {
      Slot& slot = slotOf(next);
      if (slot.ready.load(std::memory_order_acquire) != next + 1) break;
      for (unsigned p = index; p < parts_; p += active_) {
        const PooledAdd* adds = slot.buckets[p].data();
        applyAdds(adds, adds + slot.counts[p]);
      }
      if (slot.applied.fetch_add(1, std::memory_order_acq_rel) + 1 == active_) {
        slot.applied.store(0, std::memory_order_relaxed);
        slot.free.store(next + 1ULL * active_ * kSlotsPerThread, std::memory_order_release);
      }
      ++next;
      any = true;
    }
    return any;
  }

  const unsigned size_;
  const pid_t process_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;

  // The launch in progress; written before its threads are woken.
  HostBlockRun runBlocks_ = nullptr;
  void* context_ = nullptr;
  std::uint64_t blocks_ = 0;
  std::uint64_t runLength_ = 1;
  std::uint64_t runs_ = 0;
  unsigned active_ = 1;
  unsigned parts_ = 2;
  unsigned partShift_ = 63;

  alignas(64) std::atomic<unsigned> finished_{0};
  std::atomic<bool> stop_{false};
};

HostPoolSettings clamped(HostPoolSettings settings) {
  settings.threads = std::min(std::max(settings.threads, 1u), kMaxPoolThreads);
  return settings;
}

// Read without the lock by every launch.
std::atomic<unsigned> gThreads{1};
std::atomic<std::uint64_t> gMinimumLaunch{kDefaultMinimumLaunch};

detail::EnvironmentSettings<HostPoolSettings>& poolSettings() {
  static detail::EnvironmentSettings<HostPoolSettings> s(
      [] { return clamped(hostPoolSettingsFromEnvironment()); },
      [](const HostPoolSettings& settings) {
        gThreads.store(settings.threads, std::memory_order_relaxed);
        gMinimumLaunch.store(settings.minimumLaunch, std::memory_order_relaxed);
      });
  return s;
}

// The pool, replaced when its size changes; held by the launch that uses it,
// so that a launch from another host thread meanwhile runs on its own thread.
struct PoolState {
  std::mutex launchMutex;
  std::unique_ptr<Pool> pool;
};

// Never destroyed: a launch from a static destructor still finds it, and its
// threads wait for work until the process ends.
PoolState& poolState() {
  static PoolState* s = new PoolState;
  return *s;
}

}  // namespace

HostPoolSettings hostPoolSettingsFromEnvironment() {
  HostPoolSettings settings;
  settings.threads = processors();
  if (const auto threads = detail::unsignedFromEnvironment("PELORIN_DEVICE_POOL", kMaxPoolThreads);
      threads && *threads > 0) {
    settings.threads = static_cast<unsigned>(*threads);
  }
  if (const auto minimum = detail::unsignedFromEnvironment("PELORIN_DEVICE_POOL_MIN", UINT64_MAX)) {
    settings.minimumLaunch = *minimum;
  }
  return settings;
}

HostPoolSettings hostPoolSettings() { return poolSettings().current(); }

HostPoolSettings setHostPoolSettings(const HostPoolSettings& settings) {
  return poolSettings().replace(clamped(settings));
}

namespace detail {

HostLaunchPath hostLaunchPath(const LaunchConfig& config) {
  if (hostLaunchModesActive()) return HostLaunchPath::Modal;
  // Once loaded, the copies alone answer; the first launch loads.
  static const bool loaded = (poolSettings().current(), true);
  (void)loaded;
  if (gThreads.load(std::memory_order_relaxed) <= 1) return HostLaunchPath::Inline;
  const std::uint64_t threads = 1ULL * config.grid.x * config.grid.y * config.grid.z *
                                config.block.x * config.block.y * config.block.z;
  return threads < gMinimumLaunch.load(std::memory_order_relaxed) ? HostLaunchPath::Inline
                                                                  : HostLaunchPath::Pooled;
}

void runPooledHostLaunch(const LaunchConfig& config, HostBlockRun runBlocks, void* context) {
  PoolState& s = poolState();
  std::unique_lock lock(s.launchMutex, std::try_to_lock);
  const unsigned threads = gThreads.load(std::memory_order_relaxed);
  if (lock.owns_lock() && threads > 1) {
    if (s.pool != nullptr && !s.pool->ownThreads()) {
      // Its threads belong to the parent; they cannot be joined here.
      (void)s.pool.release();
    }
    if (s.pool == nullptr || s.pool->size() != threads) {
      s.pool.reset();
      try {
        s.pool = std::make_unique<Pool>(threads);
      } catch (const std::system_error&) {
        // No threads to be had: this launch and the next stay on the calling
        // thread.
        s.pool.reset();
      }
    }
    if (s.pool != nullptr) {
      s.pool->run(config, runBlocks, context);
      return;
    }
  }
  // Busy with another host thread's launch: every block here, in the fixed
  // order, with plain adds.
  runBlocks(context, 0, 1ULL * config.grid.x * config.grid.y * config.grid.z);
}

void growPooledBucket(PooledBucket& bucket) {
  Worker& worker = *static_cast<Worker*>(tModalThread->pool);
  std::vector<PooledAdd>& room = worker.filling->buckets[&bucket - worker.buckets];
  const auto used = static_cast<std::size_t>(bucket.next - room.data());
  room.resize(std::max(room.size() * 2, kFirstBucketRoom));
  bucket.next = room.data() + used;
  bucket.limit = limitOf(room);
}

void pooledAtomicValueRead() {
  std::fprintf(stderr,
               "[Device] a kernel read the value of an atomic add in a launch on the host pool, "
               "which applies its adds after the kernel's threads ran; set "
               "PELORIN_DEVICE_POOL=1 or keep the launch below the pool's minimum\n");
  std::abort();
}

}  // namespace detail
}  // namespace Pelorin::Core::Device
