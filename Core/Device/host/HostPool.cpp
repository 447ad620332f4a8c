// The host pool (see HostPool.h): a large launch's blocks in contiguous runs
// on several threads, its atomic adds applied per address in the fixed order.
//
// A launch is cut into runs of whole blocks, numbered in the fixed order, and
// its runs are taken from both ends. The launching thread runs them from the
// front, in order, with plain adds, exactly as without the pool. Pool threads
// that wake and join take runs from the back and keep their atomic adds, in
// one bucket per part of the address space (detail::pooledPart). When the
// ends meet, every run behind the meeting point has its adds kept; once the
// front's last run is done, all threads apply them part by part, each part's
// runs in their order. For one address the adds of a run come in the fixed
// order, the front's adds come first and the kept runs' adds follow in the
// runs' order, so every sum is rounded as on the calling thread alone.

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
using detail::tCoords;
using detail::ThreadCoords;
using detail::tModalThread;

namespace {

// Kernel threads of one run at most, so that the ends meet closely.
constexpr std::uint64_t kRunThreads = 16384;
// Runs per pool thread that a launch is cut into at least, so that the two
// ends meet evenly.
constexpr std::uint64_t kRunsPerThread = 4;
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

// Spins, then yields, until ready() holds.
template <typename Ready>
void waitUntil(Ready&& ready) {
  int idle = 0;
  while (!ready()) {
    if (++idle < kSpins) {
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

// The parts a launch on `threads` threads splits the address space into: a
// power of two, kPartsPerThread per thread at least, and at least two.
unsigned partBits(unsigned threads) {
  unsigned bits = 1;
  while ((1u << bits) < kPartsPerThread * threads) ++bits;
  return bits;
}

// A pool thread's recording: its buckets' cursors (on lines of their own,
// since every add moves one), the room of each part, where each of its runs
// begins in every part, and its wake-up.
struct alignas(64) Worker {
  explicit Worker(unsigned parts) : cursors(parts + 2 * kBucketsPerLine), room(parts) {
    auto start = reinterpret_cast<std::uintptr_t>(cursors.data());
    start = (start + 63) & ~std::uintptr_t{63};
    buckets = reinterpret_cast<PooledBucket*>(start);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  static constexpr std::size_t kBucketsPerLine = 64 / sizeof(PooledBucket) + 1;
  PooledBucket* buckets = nullptr;
  std::vector<PooledBucket> cursors;
  // Per part: the entries of the launch's runs, one run after another; the
  // size is the room.
  std::vector<std::vector<PooledAdd>> room;
  // Row k (parts entries) holds where the thread's k-th run of the launch
  // begins in each part; one row more ends the last run.
  std::vector<std::size_t> marks;
  std::uint32_t runsKept = 0;
  // Moved on by the launching thread for each launch.
  alignas(64) std::atomic<std::uint32_t> generation{0};
};

// The record of the pool thread whose run is keeping its adds on this thread,
// for growPooledBucket.
thread_local Worker* tKeeping = nullptr;

// Who kept a run's adds: the thread and which of its runs it was.
struct RunOwner {
  std::uint32_t thread = 0;
  std::uint32_t index = 0;
};

// A launch's runs are taken from both ends. The launching thread runs them
// from the front, in order, with plain adds, exactly as without the pool;
// pool threads that wake and join take them from the back and keep their
// adds. When the two ends meet, every run behind the meeting point has its
// adds kept, and once the front's last run is done all threads apply them,
// part of the address space by part, each part's runs in their order. A
// launch no pool thread joins in time costs what the calling thread alone
// costs, and a thread that wakes late or is descheduled holds up no more than
// the run or the part it has in hand.
class Pool {
 public:
  // Starts threads - 1 threads; the launching thread is the pool's thread 0.
  explicit Pool(unsigned threads)
      : size_(threads), process_(::getpid()), maxParts_(1u << partBits(threads)) {
    for (unsigned i = 0; i < threads; ++i) {
      workers_.push_back(std::make_unique<Worker>(maxParts_));
    }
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

  void run(const LaunchConfig& config, HostBlockRun runBlocks, void* context, bool waitForThreads) {
    const std::uint64_t blocks = detail::blockCount(config);
    const std::uint64_t perBlock = 1ULL * config.block.x * config.block.y * config.block.z;
    const std::uint64_t wanted = size_ * kRunsPerThread;
    const std::uint64_t longest = std::max<std::uint64_t>(1, kRunThreads / perBlock);
    runLength_ = std::clamp<std::uint64_t>((blocks + wanted - 1) / wanted, 1, longest);
    blocks_ = blocks;
    runs_ = (blocks + runLength_ - 1) / runLength_;
    runBlocks_ = runBlocks;
    context_ = context;
    dealt_ = waitForThreads;
    // A launch of few runs wakes only as many threads.
    helpers_ = static_cast<unsigned>(std::min<std::uint64_t>(size_, runs_) - 1);
    const unsigned bits = partBits(helpers_ + 1);
    partCount_ = 1u << bits;
    partShift_ = 64 - bits;
    if (owners_.size() < runs_) owners_.resize(runs_);
    ends_.store(runs_, std::memory_order_relaxed);  // front 0, back runs_
    kept_.store(0, std::memory_order_relaxed);
    frontDone_.store(false, std::memory_order_relaxed);
    nextPart_.store(0, std::memory_order_relaxed);
    partsDone_.store(0, std::memory_order_relaxed);
    joined_.store(0, std::memory_order_relaxed);
    open_.store(++launch_, std::memory_order_seq_cst);
    for (unsigned w = 1; w <= helpers_; ++w) wake(w);

    Worker& self = *workers_[0];
    begin(self);
    if (dealt_) {
      // Every thread keeps the adds of the runs dealt to it.
      waitUntil([&] { return joined_.load(std::memory_order_relaxed) >= helpers_; });
      keepRuns(0, self);
      frontDone_.store(true, std::memory_order_release);
    } else {
      runFront();
    }
    applyParts();
    // Every part applied; pool threads still inside leave at once.
    open_.store(0, std::memory_order_seq_cst);
    waitUntil([&] { return inside_.load(std::memory_order_seq_cst) == 0; });
  }

 private:
  static constexpr unsigned kRunBits = 32;

  void wake(unsigned index) {
    std::atomic<std::uint32_t>& generation = workers_[index]->generation;
    generation.fetch_add(1, std::memory_order_release);
    generation.notify_one();
  }

  // A pool thread: waits for each launch and joins it if it is still open.
  void serve(unsigned index) {
    std::uint32_t seen = 0;
    for (;;) {
      seen = waitForChange(workers_[index]->generation, seen);
      if (stop_.load(std::memory_order_acquire)) return;
      // Counted in before looking: the launching thread closes the launch,
      // then waits for the count, so a thread either sees the launch closed
      // or is waited for.
      inside_.fetch_add(1, std::memory_order_seq_cst);
      if (open_.load(std::memory_order_seq_cst) != 0) {
        Worker& worker = *workers_[index];
        begin(worker);
        joined_.fetch_add(1, std::memory_order_relaxed);
        keepRuns(index, worker);
        applyParts();
      }
      inside_.fetch_sub(1, std::memory_order_release);
    }
  }

  // Starts a thread's recording of the launch.
  void begin(Worker& worker) {
    worker.runsKept = 0;
    worker.marks.assign(partCount_, 0);
  }

  // The launching thread's runs from the front, with plain adds, until the
  // ends meet.
  void runFront() {
    ModalThread* const saved = tModalThread;
    tModalThread = const_cast<ModalThread*>(&detail::kFrontThread);
    for (;;) {
      std::uint64_t ends = ends_.load(std::memory_order_relaxed);
      const std::uint64_t front = ends >> kRunBits;
      if (front >= (ends & kBackMask)) break;
      if (!ends_.compare_exchange_weak(ends, ends + (std::uint64_t{1} << kRunBits),
                                       std::memory_order_relaxed)) {
        continue;
      }
      const std::uint64_t first = front * runLength_;
      runBlocks_(context_, first, std::min(blocks_, first + runLength_), false);
    }
    tModalThread = saved;
    frontDone_.store(true, std::memory_order_release);
  }

  // The next run from the back, or runs_ when the ends have met.
  std::uint64_t takeBack() {
    std::uint64_t ends = ends_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t front = ends >> kRunBits;
      const std::uint64_t back = ends & kBackMask;
      if (front >= back) return runs_;
      if (ends_.compare_exchange_weak(ends, ends - 1, std::memory_order_relaxed)) return back - 1;
    }
  }

  // Thread `index`'s kept runs: from the back, or those dealt to it.
  void keepRuns(unsigned index, Worker& worker) {
    // The thread's state says to other code that other threads run at once
    // and to the kernel's atomics that its adds are kept; the coordinates say
    // where (see Kernel.h).
    ModalThread* const saved = tModalThread;
    tModalThread = const_cast<ModalThread*>(&detail::kKeptThread);
    tKeeping = &worker;
    ThreadCoords& coords = tCoords;
    const ThreadCoords savedCoords = coords;
    coords.pooledBuckets = worker.buckets;
    coords.partShift = partShift_;
    coords.pooledLaunch = true;
    for (unsigned q = 0; q < partCount_; ++q) {
      std::vector<PooledAdd>& room = worker.room[q];
      worker.buckets[q] = PooledBucket{room.data(), limitOf(room), 0};
    }
    std::uint64_t dealt = index;
    for (;;) {
      std::uint64_t run = runs_;
      if (!dealt_) {
        run = takeBack();
      } else if (index <= helpers_) {
        run = dealt;
        dealt += helpers_ + 1;
      }
      if (run >= runs_) break;
      keepRun(index, worker, run);
    }
    coords = savedCoords;
    tModalThread = saved;
    tKeeping = nullptr;
  }

  // Runs `run`'s blocks, keeping their adds after those of the thread's
  // earlier runs.
  void keepRun(unsigned index, Worker& worker, std::uint64_t run) {
    for (unsigned q = 0; q < partCount_; ++q) worker.buckets[q].base = 0;
    const std::uint64_t first = run * runLength_;
    runBlocks_(context_, first, std::min(blocks_, first + runLength_), true);
    for (unsigned q = 0; q < partCount_; ++q) {
      worker.marks.push_back(
          static_cast<std::size_t>(worker.buckets[q].next - worker.room[q].data()));
    }
    owners_[run] = RunOwner{index, worker.runsKept++};
    kept_.fetch_add(1, std::memory_order_release);
  }

  // Once the front is done and every kept run complete, applies parts until
  // none is left, each part's runs in their order.
  void applyParts() {
    waitUntil([&] {
      if (!frontDone_.load(std::memory_order_acquire)) return false;
      const std::uint64_t met = ends_.load(std::memory_order_relaxed) & kBackMask;
      return kept_.load(std::memory_order_acquire) == runs_ - firstKept(met);
    });
    const std::uint64_t first = firstKept(ends_.load(std::memory_order_relaxed) & kBackMask);
    if (first < runs_) {
      for (;;) {
        const unsigned q = nextPart_.fetch_add(1, std::memory_order_relaxed);
        if (q >= partCount_) break;
        for (std::uint64_t run = first; run < runs_; ++run) {
          const RunOwner owner = owners_[run];
          const Worker& worker = *workers_[owner.thread];
          const std::size_t* row = worker.marks.data() + std::size_t{owner.index} * partCount_;
          const PooledAdd* adds = worker.room[q].data();
          applyAdds(adds + row[q], adds + row[partCount_ + q]);
        }
        partsDone_.fetch_add(1, std::memory_order_release);
      }
    }
    waitUntil(
        [&] { return first >= runs_ || partsDone_.load(std::memory_order_acquire) == partCount_; });
  }

  // The first run whose adds are kept, given where the back end stopped.
  std::uint64_t firstKept(std::uint64_t back) const { return dealt_ ? 0 : back; }

  static constexpr std::uint64_t kBackMask = (std::uint64_t{1} << kRunBits) - 1;

  const unsigned size_;
  const pid_t process_;
  const unsigned maxParts_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::uint64_t launch_ = 0;
  // Per run of the launch: who kept its adds.
  std::vector<RunOwner> owners_;

  // The launch in progress; written before its threads are woken.
  HostBlockRun runBlocks_ = nullptr;
  void* context_ = nullptr;
  std::uint64_t blocks_ = 0;
  std::uint64_t runLength_ = 1;
  std::uint64_t runs_ = 0;
  bool dealt_ = false;
  unsigned helpers_ = 0;
  unsigned partCount_ = 2;
  unsigned partShift_ = 63;

  // The front run (high half) and the back run (low half): runs before the
  // front are the launching thread's, runs from the back on are kept.
  alignas(64) std::atomic<std::uint64_t> ends_{0};
  alignas(64) std::atomic<std::uint64_t> kept_{0};
  alignas(64) std::atomic<bool> frontDone_{false};
  alignas(64) std::atomic<unsigned> nextPart_{0};
  alignas(64) std::atomic<unsigned> partsDone_{0};
  alignas(64) std::atomic<std::uint64_t> open_{0};
  alignas(64) std::atomic<unsigned> inside_{0};
  // Pool threads that joined the launch.
  alignas(64) std::atomic<unsigned> joined_{0};
  std::atomic<bool> stop_{false};
};

HostPoolSettings clamped(HostPoolSettings settings) {
  settings.threads = std::min(std::max(settings.threads, 1u), kMaxPoolThreads);
  return settings;
}

// Read without the lock by every launch.
std::atomic<unsigned> gThreads{1};
std::atomic<std::uint64_t> gMinimumLaunch{kDefaultMinimumLaunch};
std::atomic<bool> gWaitForThreads{false};

detail::EnvironmentSettings<HostPoolSettings>& poolSettings() {
  static detail::EnvironmentSettings<HostPoolSettings> s(
      hostPoolSettingsFromEnvironment, [](const HostPoolSettings& settings) {
        gThreads.store(settings.threads, std::memory_order_relaxed);
        gMinimumLaunch.store(settings.minimumLaunch, std::memory_order_relaxed);
        gWaitForThreads.store(settings.waitForThreads, std::memory_order_relaxed);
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
  if (const auto wait = detail::unsignedFromEnvironment("PELORIN_DEVICE_POOL_WAIT", 1)) {
    settings.waitForThreads = *wait == 1;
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
  return threadCount(config) < gMinimumLaunch.load(std::memory_order_relaxed)
             ? HostLaunchPath::Inline
             : HostLaunchPath::Pooled;
}

void runPooledHostLaunch(const LaunchConfig& config, HostBlockRun runBlocks, void* context) {
  // Whoever runs it, the launch is one the pool took (see AtomicAddResult).
  ThreadCoords& coords = tCoords;
  const bool outer = coords.pooledLaunch;
  coords.pooledLaunch = true;
  struct Restore {
    ThreadCoords& coords;
    bool pooled;
    ~Restore() { coords.pooledLaunch = pooled; }
  } restore{coords, outer};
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
      s.pool->run(config, runBlocks, context, gWaitForThreads.load(std::memory_order_relaxed));
      return;
    }
  }
  // Busy with another host thread's launch: every block here, in the fixed
  // order, with plain adds.
  ModalThread* const saved = tModalThread;
  tModalThread = const_cast<ModalThread*>(&detail::kFrontThread);
  runBlocks(context, 0, blockCount(config), false);
  tModalThread = saved;
}

void growPooledBucket(PooledBucket& bucket) {
  Worker& worker = *tKeeping;
  std::vector<PooledAdd>& room = worker.room[&bucket - worker.buckets];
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
