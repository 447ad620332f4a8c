// The host pool (see HostPool.h): a large launch's blocks in contiguous runs
// on several threads, its atomic adds applied per address in the fixed order.
//
// A launch is cut into runs of whole blocks, numbered in the fixed order. The
// launching thread starts alone and runs them in order with plain adds, as
// without the pool. Once pool threads have woken and joined, every thread
// takes the next run, keeps its atomic adds in one bucket per part of the
// address space (detail::pooledPart), and applies, part by part, whatever
// runs are complete, each part's runs in their order and one thread at a time
// per part. For one address the adds of a run come in the fixed order, the
// runs' adds land in the runs' order, and the runs run alone came first, so
// every sum is rounded as on the calling thread alone. A run's buckets live in
// a slot of a ring that a run refills only once every part has applied the
// slot's last run, so the adds in flight stay few and in the caches.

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
using detail::tCoords;
using detail::ThreadCoords;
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

// No work to do while waiting.
bool nothing() { return false; }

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
  // The run the slot holds; it is free once every part has applied it.
  std::uint64_t run = 0;
  bool holds = false;
  // The run whose adds are complete here, plus one (0: none).
  alignas(64) std::atomic<std::uint64_t> ready{0};
};

// A part of the address space: the next run whose adds to it are to be
// applied, and whether a thread is applying them.
struct alignas(64) Part {
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> busy{false};
};

// The parts a launch on `threads` threads splits the address space into: a
// power of two, kPartsPerThread per thread at least, and at least two.
unsigned partBits(unsigned threads) {
  unsigned bits = 1;
  while ((1u << bits) < kPartsPerThread * threads) ++bits;
  return bits;
}

// A pool thread's buckets (the ones it fills when it runs a run), the slots
// it keeps its runs in (its own, so that the lines it writes were last
// written by it) and its wake-up.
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
  unsigned nextSlot = 0;
  // Moved on by the launching thread for each launch.
  alignas(64) std::atomic<std::uint32_t> generation{0};
};

// A launch begins with the launching thread alone, running its runs in order
// with plain adds, exactly as without the pool. A pool thread that wakes
// asks to join; at its next run's end the launching thread switches the
// launch to recording: from then on every thread takes the next run, keeps
// its adds in a slot and applies whatever part's next run is complete. A
// thread that wakes late or falls behind thus never holds the others up for
// longer than the run or the part it has in hand, and a launch that ends
// before anyone joins costs what the calling thread alone costs.
class Pool {
 public:
  // Starts threads - 1 threads; the launching thread is the pool's thread 0.
  explicit Pool(unsigned threads)
      : size_(threads),
        process_(::getpid()),
        maxParts_(1u << partBits(threads)),
        parts_(std::make_unique<Part[]>(maxParts_)),
        inFlight_(static_cast<std::uint64_t>(kSlotsPerThread) * threads),
        byRun_(std::make_unique<std::atomic<Slot*>[]>(inFlight_)) {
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
    const std::uint64_t blocks = 1ULL * config.grid.x * config.grid.y * config.grid.z;
    const std::uint64_t perBlock = 1ULL * config.block.x * config.block.y * config.block.z;
    const std::uint64_t wanted = size_ * kRunsPerThread;
    const std::uint64_t longest = std::max<std::uint64_t>(1, kRunThreads / perBlock);
    runLength_ = std::clamp<std::uint64_t>((blocks + wanted - 1) / wanted, 1, longest);
    blocks_ = blocks;
    runs_ = (blocks + runLength_ - 1) / runLength_;
    runBlocks_ = runBlocks;
    context_ = context;
    waitForThreads_ = waitForThreads;
    // A launch of few runs wakes only as many threads.
    const auto helpers = static_cast<unsigned>(std::min<std::uint64_t>(size_, runs_) - 1);
    helpers_ = helpers;
    const unsigned bits = partBits(helpers + 1);
    partCount_ = 1u << bits;
    partShift_ = 64 - bits;
    nextRun_.store(0, std::memory_order_relaxed);
    joined_.store(0, std::memory_order_relaxed);
    mode_.store(kAlone, std::memory_order_relaxed);
    open_.store(++launch_, std::memory_order_seq_cst);
    for (unsigned w = 1; w <= helpers; ++w) wake(w);

    if (waitForThreads) {
      waitUntil([&] { return joined_.load(std::memory_order_relaxed) >= helpers; }, nothing);
    }
    runAlone();
    if (mode_.load(std::memory_order_relaxed) == kRecording) take(0);

    // Every run applied; pool threads still inside leave at once.
    open_.store(0, std::memory_order_seq_cst);
    waitUntil([&] { return inside_.load(std::memory_order_seq_cst) == 0; }, nothing);
  }

 private:
  static constexpr int kAlone = 0;
  static constexpr int kRecording = 1;
  static constexpr int kDone = 2;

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
        joined_.fetch_add(1, std::memory_order_relaxed);
        waitUntil([&] { return mode_.load(std::memory_order_acquire) != kAlone; }, nothing);
        if (mode_.load(std::memory_order_acquire) == kRecording) take(index);
      }
      inside_.fetch_sub(1, std::memory_order_release);
    }
  }

  // The launching thread's runs while no other thread has joined: in order,
  // with plain adds. Switches to recording when asked, or ends the launch.
  void runAlone() {
    std::uint64_t run = 0;
    for (; run < runs_; ++run) {
      if (joined_.load(std::memory_order_relaxed) != 0) break;
      const std::uint64_t first = run * runLength_;
      runBlocks_(context_, first, std::min(blocks_, first + runLength_));
    }
    if (run == runs_) {
      mode_.store(kDone, std::memory_order_release);
      return;
    }
    // Runs from `run` on keep their adds; every part's next is `run`.
    for (const std::unique_ptr<Worker>& worker : workers_) {
      for (Slot& slot : worker->slots) {
        slot.holds = false;
        slot.ready.store(0, std::memory_order_relaxed);
      }
    }
    for (std::uint64_t i = 0; i < inFlight_; ++i)
      byRun_[i].store(nullptr, std::memory_order_relaxed);
    participants_ = helpers_ + 1;
    for (unsigned q = 0; q < partCount_; ++q) {
      parts_[q].next.store(run, std::memory_order_relaxed);
      parts_[q].busy.store(false, std::memory_order_relaxed);
    }
    nextRun_.store(run, std::memory_order_relaxed);
    firstRecorded_ = run;
    mode_.store(kRecording, std::memory_order_release);
  }

  // A thread's part of a recording launch: runs while there are any, and the
  // applying of parts whose next run is complete, until every part has
  // applied every run.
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
    coords.pooledLaunch = true;
    // A thread of the launch's first participants has parts of its own,
    // which it applies first, so that the lines of a part stay with one
    // thread; it applies other parts only while it would wait.
    const unsigned first = index < participants_ ? index * partCount_ / participants_ : 0;
    const unsigned last = index < participants_ ? (index + 1) * partCount_ / participants_ : 0;
    auto applyOwn = [&] { return applyReady(first, last); };
    auto applyAny = [&] { return applyReady(first, last) | applyReady(0, partCount_); };
    // Waiting for the threads, the runs are dealt out (thread i of K gets
    // runs i, i + K, ...), so that every thread runs some; otherwise each
    // takes the next.
    std::uint64_t dealt = firstRecorded_ + index;
    for (;;) {
      std::uint64_t run = runs_;
      if (!waitForThreads_) {
        run = nextRun_.fetch_add(1, std::memory_order_relaxed);
      } else if (index < participants_) {
        run = dealt;
        dealt += participants_;
      }
      if (run >= runs_) break;
      // The run's entry in byRun_ and the thread's slot must have been
      // applied by every part.
      Slot& slot = worker.slots[worker.nextSlot];
      worker.nextSlot = (worker.nextSlot + 1) % kSlotsPerThread;
      waitUntil(
          [&] {
            const std::uint64_t least = leastApplied();
            return (run < inFlight_ || least > run - inFlight_) &&
                   (!slot.holds || least > slot.run);
          },
          applyAny);
      fill(worker, slot, run);
      slot.ready.store(run + 1, std::memory_order_release);
      byRun_[run % inFlight_].store(&slot, std::memory_order_release);
      applyOwn();
    }
    waitUntil([&] { return leastApplied() == runs_; }, applyAny);
    coords = savedCoords;
    detail::tModalThread = saved;
  }

  // Runs `run`'s blocks, keeping their adds in `slot`.
  void fill(Worker& worker, Slot& slot, std::uint64_t run) {
    worker.filling = &slot;
    slot.run = run;
    slot.holds = true;
    for (unsigned q = 0; q < partCount_; ++q) {
      std::vector<PooledAdd>& room = slot.buckets[q];
      worker.buckets[q] = PooledBucket{room.data(), limitOf(room), 0};
    }
    const std::uint64_t first = run * runLength_;
    runBlocks_(context_, first, std::min(blocks_, first + runLength_));
    for (unsigned q = 0; q < partCount_; ++q) {
      slot.counts[q] = static_cast<std::size_t>(worker.buckets[q].next - slot.buckets[q].data());
    }
  }

  // Applies, for the parts in [first, last), the runs whose adds are
  // complete and whose part no other thread is applying, each part's runs in
  // order. Returns whether it applied any.
  bool applyReady(unsigned first, unsigned last) {
    bool any = false;
    for (unsigned q = first; q < last; ++q) {
      Part& part = parts_[q];
      if (slotOf(part.next.load(std::memory_order_acquire)) == nullptr) continue;
      if (part.busy.exchange(true, std::memory_order_acquire)) continue;
      std::uint64_t run = part.next.load(std::memory_order_relaxed);
      while (const Slot* slot = slotOf(run)) {
        const PooledAdd* adds = slot->buckets[q].data();
        applyAdds(adds, adds + slot->counts[q]);
        // Publishes the adds and that the slot's bucket is read.
        part.next.store(++run, std::memory_order_release);
        any = true;
      }
      part.busy.store(false, std::memory_order_release);
    }
    return any;
  }

  // The first run some part has yet to apply: every run before it is
  // applied, and its slot free.
  std::uint64_t leastApplied() const {
    std::uint64_t least = runs_;
    for (unsigned q = 0; q < partCount_; ++q) {
      least = std::min(least, parts_[q].next.load(std::memory_order_acquire));
    }
    return least;
  }

  // The slot that holds `run`'s adds once they are all kept, else null.
  const Slot* slotOf(std::uint64_t run) const {
    if (run >= runs_) return nullptr;
    const Slot* slot = byRun_[run % inFlight_].load(std::memory_order_acquire);
    if (slot == nullptr || slot->ready.load(std::memory_order_acquire) != run + 1) return nullptr;
    return slot;
  }

  const unsigned size_;
  const pid_t process_;
  const unsigned maxParts_;
  std::unique_ptr<Part[]> parts_;
  // Runs whose adds may be kept at once, and the slot of each, by run
  // modulo that number.
  const std::uint64_t inFlight_;
  std::unique_ptr<std::atomic<Slot*>[]> byRun_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::uint64_t launch_ = 0;

  // The launch in progress; written before its threads are woken or before
  // mode_ turns to recording.
  HostBlockRun runBlocks_ = nullptr;
  void* context_ = nullptr;
  std::uint64_t blocks_ = 0;
  std::uint64_t runLength_ = 1;
  std::uint64_t runs_ = 0;
  std::uint64_t firstRecorded_ = 0;
  bool waitForThreads_ = false;
  unsigned helpers_ = 0;
  unsigned participants_ = 1;
  unsigned partCount_ = 2;
  unsigned partShift_ = 63;

  alignas(64) std::atomic<std::uint64_t> nextRun_{0};
  alignas(64) std::atomic<std::uint64_t> open_{0};
  alignas(64) std::atomic<unsigned> inside_{0};
  // Pool threads that asked to join the launch.
  alignas(64) std::atomic<unsigned> joined_{0};
  std::atomic<int> mode_{kAlone};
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
      [] { return clamped(hostPoolSettingsFromEnvironment()); },
      [](const HostPoolSettings& settings) {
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
  const std::uint64_t threads = 1ULL * config.grid.x * config.grid.y * config.grid.z *
                                config.block.x * config.block.y * config.block.z;
  return threads < gMinimumLaunch.load(std::memory_order_relaxed) ? HostLaunchPath::Inline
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
