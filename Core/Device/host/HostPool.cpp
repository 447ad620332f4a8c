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
//
// The rooms the threads keep adds in stay from launch to launch, within a
// ceiling the launches' own needs set (see Pool::settle), and go when
// releaseHostPoolMemory is called. A room that cannot grow fails the launch,
// which reports Error::MemoryAllocation instead of ending the process.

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
#include <new>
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
// Room a bucket gets at its first add: 8 KiB.
constexpr std::size_t kFirstBucketRoom = 1024;
// Entries of the room that takes a failed launch's further adds.
constexpr std::size_t kSpillEntries = 64;
// A launch whose rooms would need at most this share of the memory the
// largest launch since the last trim needed gives the rest back.
constexpr std::uint64_t kTrimShare = 4;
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

// Where an add may no longer start in `entries` entries from `data`: it may
// take kPooledEntriesPerAdd entries.
PooledAdd* limitOf(PooledAdd* data, std::size_t entries) {
  if (entries < detail::kPooledEntriesPerAdd) return data;
  return data + entries - (detail::kPooledEntriesPerAdd - 1);
}

// Applies the adds of one bucket in order; offsets count from `base` until
// an entry moves it.
void applyAdds(const PooledAdd* add, const PooledAdd* end, std::uintptr_t base) {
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

// A part's room: the entries of the launch's runs, one run after another,
// in memory of its own (malloc'd, so that it grows and shrinks with realloc).
struct Room {
  PooledAdd* data = nullptr;
  std::size_t capacity = 0;  // entries

  PooledAdd* limit() const { return limitOf(data, capacity); }

  // Gives the room `entries` entries (0: none), keeping as many of the first
  // ones as fit; false, and the room as it was, when there is no memory.
  bool resize(std::size_t entries) {
    if (entries == 0) {
      std::free(data);
      data = nullptr;
      capacity = 0;
      return true;
    }
    void* moved = std::realloc(data, entries * sizeof(PooledAdd));
    if (moved == nullptr) return false;
    data = static_cast<PooledAdd*>(moved);
    capacity = entries;
    return true;
  }
};

// Where a run begins in a part: the entry and the base its offsets count
// from.
struct RunStart {
  std::size_t entry = 0;
  std::uintptr_t base = 0;
};

// A pool thread's recording: its buckets' cursors (on lines of their own,
// since every add moves one), the room of each part, where each of its runs
// begins in every part, and its wake-up.
struct alignas(64) Worker {
  explicit Worker(unsigned parts) : cursors(parts + 2 * kBucketsPerLine), rooms(parts) {
    auto start = reinterpret_cast<std::uintptr_t>(cursors.data());
    start = (start + 63) & ~std::uintptr_t{63};
    buckets = reinterpret_cast<PooledBucket*>(start);
  }
  ~Worker() {
    for (Room& room : rooms) room.resize(0);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The entries part q's bucket holds in this launch.
  std::size_t used(unsigned q) const {
    return rooms[q].data == nullptr ? 0 : static_cast<std::size_t>(buckets[q].next - rooms[q].data);
  }

  static constexpr std::size_t kBucketsPerLine = 64 / sizeof(PooledBucket) + 1;
  PooledBucket* buckets = nullptr;
  std::vector<PooledBucket> cursors;
  std::vector<Room> rooms;
  // Row k (parts entries) holds where the thread's k-th run of the launch
  // begins in each part; one row more ends the last run.
  std::vector<RunStart> marks;
  std::uint32_t runsKept = 0;
  // The launch the thread last joined.
  std::uint64_t launch = 0;
  // Set when a room could not grow; the run's further adds go to `spill`.
  Error failure = Error::Success;
  PooledAdd spill[kSpillEntries];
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
    excess_.reserve(std::size_t{threads} * maxParts_);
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

  // Runs the launch; Error::Success, or why it stopped early (see fail).
  Error run(const LaunchConfig& config, HostBlockRun runBlocks, void* context,
            bool waitForThreads) {
    const std::uint64_t blocks = detail::blockCount(config);
    const std::uint64_t perBlock = 1ULL * config.block.x * config.block.y * config.block.z;
    const std::uint64_t wanted = size_ * kRunsPerThread;
    const std::uint64_t longest = std::max<std::uint64_t>(1, kRunThreads / perBlock);
    runLength_ = std::clamp<std::uint64_t>((blocks + wanted - 1) / wanted, 1, longest);
    blocks_ = blocks;
    threadsPerBlock_ = perBlock;
    runs_ = (blocks + runLength_ - 1) / runLength_;
    runBlocks_ = runBlocks;
    context_ = context;
    dealt_ = waitForThreads;
    // A launch of few runs wakes only as many threads.
    helpers_ = static_cast<unsigned>(std::min<std::uint64_t>(size_, runs_) - 1);
    const unsigned bits = partBits(helpers_ + 1);
    partCount_ = 1u << bits;
    partShift_ = 64 - bits;
    // Before any thread is woken: the launch fails here alone.
    try {
      if (owners_.size() < runs_) owners_.resize(runs_);
    } catch (const std::bad_alloc&) {
      return Error::MemoryAllocation;
    }
    ends_.store(runs_, std::memory_order_relaxed);  // front 0, back runs_
    kept_.store(0, std::memory_order_relaxed);
    frontDone_.store(false, std::memory_order_relaxed);
    nextPart_.store(0, std::memory_order_relaxed);
    partsDone_.store(0, std::memory_order_relaxed);
    joined_.store(0, std::memory_order_relaxed);
    failed_.store(0, std::memory_order_relaxed);
    open_.store(++launch_, std::memory_order_seq_cst);
    for (unsigned w = 1; w <= helpers_; ++w) wake(w);

    Worker& self = *workers_[0];
    begin(self, launch_);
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
    // The pool is this thread's alone until the next launch.
    const auto failure = static_cast<Error>(failed_.load(std::memory_order_relaxed));
    if (failure != Error::Success) {
      release();
      return failure;
    }
    settle();
    return Error::Success;
  }

  // Bytes the rooms of kept adds hold.
  std::size_t keptBytes() const {
    std::size_t entries = 0;
    for (const auto& worker : workers_) {
      for (const Room& room : worker->rooms) entries += room.capacity;
    }
    return entries * sizeof(PooledAdd);
  }

  // Gives back every room and the runs' records.
  void release() {
    for (const auto& worker : workers_) {
      for (Room& room : worker->rooms) room.resize(0);
      std::vector<RunStart>().swap(worker->marks);
    }
    std::vector<RunOwner>().swap(owners_);
    high_ = 0;
    highThreads_ = 0;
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
      if (const std::uint64_t launch = open_.load(std::memory_order_seq_cst); launch != 0) {
        Worker& worker = *workers_[index];
        begin(worker, launch);
        joined_.fetch_add(1, std::memory_order_relaxed);
        keepRuns(index, worker);
        applyParts();
      }
      inside_.fetch_sub(1, std::memory_order_release);
    }
  }

  // Starts a thread's recording of the launch: its buckets at the start of
  // their rooms, offsets counting from 0.
  void begin(Worker& worker, std::uint64_t launch) {
    worker.launch = launch;
    worker.runsKept = 0;
    worker.failure = Error::Success;
    for (unsigned q = 0; q < partCount_; ++q) {
      const Room& room = worker.rooms[q];
      worker.buckets[q] = PooledBucket{room.data, room.limit(), 0};
    }
    if (resizeMarks(worker, 0)) {
      std::fill(worker.marks.begin(), worker.marks.end(), RunStart{});
    } else {
      fail(Error::MemoryAllocation);
    }
  }

  // Makes the thread's records of its runs hold `rows` rows after the first;
  // false when there is no memory for them.
  bool resizeMarks(Worker& worker, std::size_t rows) {
    try {
      worker.marks.resize((rows + 1) * partCount_);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Ends the launch early with `error`: runs not yet started are skipped,
  // and no kept add is applied. The first failure is the one reported.
  void fail(Error error) {
    int none = 0;
    failed_.compare_exchange_strong(none, static_cast<int>(error), std::memory_order_relaxed);
  }

  bool failing() const { return failed_.load(std::memory_order_relaxed) != 0; }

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
      if (failing()) continue;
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
      // A failed launch still counts its runs, so that every thread gets to
      // the end.
      if (!failing()) keepRun(index, worker, run);
      kept_.fetch_add(1, std::memory_order_release);
    }
    coords = savedCoords;
    tModalThread = saved;
    tKeeping = nullptr;
  }

  // Runs `run`'s blocks, keeping their adds after those of the thread's
  // earlier runs.
  void keepRun(unsigned index, Worker& worker, std::uint64_t run) {
    // The row that ends the run first: without it the run could not be
    // applied.
    if (!resizeMarks(worker, worker.runsKept + 1)) {
      fail(Error::MemoryAllocation);
      return;
    }
    const std::uint64_t first = run * runLength_;
    runBlocks_(context_, first, std::min(blocks_, first + runLength_), true);
    if (worker.failure != Error::Success) {
      fail(worker.failure);
      return;
    }
    RunStart* const end = worker.marks.data() + std::size_t{worker.runsKept + 1} * partCount_;
    for (unsigned q = 0; q < partCount_; ++q) {
      end[q] = RunStart{worker.used(q), worker.buckets[q].base};
    }
    owners_[run] = RunOwner{index, worker.runsKept++};
  }

  // Once the front is done and every kept run complete, applies parts until
  // none is left, each part's runs in their order.
  void applyParts() {
    waitUntil([&] {
      if (!frontDone_.load(std::memory_order_acquire)) return false;
      const std::uint64_t met = ends_.load(std::memory_order_relaxed) & kBackMask;
      return kept_.load(std::memory_order_acquire) == runs_ - firstKept(met);
    });
    // Every run is counted after its failure, so all threads see it here.
    if (failing()) return;
    const std::uint64_t first = firstKept(ends_.load(std::memory_order_relaxed) & kBackMask);
    if (first < runs_) {
      for (;;) {
        const unsigned q = nextPart_.fetch_add(1, std::memory_order_relaxed);
        if (q >= partCount_) break;
        for (std::uint64_t run = first; run < runs_; ++run) {
          const RunOwner owner = owners_[run];
          const Worker& worker = *workers_[owner.thread];
          const RunStart* row = worker.marks.data() + std::size_t{owner.index} * partCount_;
          const PooledAdd* adds = worker.rooms[q].data;
          applyAdds(adds + row[q].entry, adds + row[partCount_ + q].entry, row[q].base);
        }
        partsDone_.fetch_add(1, std::memory_order_release);
      }
    }
    waitUntil(
        [&] { return first >= runs_ || partsDone_.load(std::memory_order_acquire) == partCount_; });
  }

  // The first run whose adds are kept, given where the back end stopped.
  std::uint64_t firstKept(std::uint64_t back) const { return dealt_ ? 0 : back; }

  // After a launch, keeps the rooms within a ceiling set by what the
  // launches needed. A room that held u entries needs max(1024, 2u + 8)
  // entries, what doubling from 1024 gives it at most, and one that held none
  // needs none; the launch needs the sum over its rooms. The rooms together
  // stay within the most a launch needed since the last trim, so that a room
  // grown for one split of the runs does not stay grown while other splits
  // grow others: the rooms holding the most beyond this launch's need give
  // back what is over. A launch that kept the adds of at least as many
  // kernel threads as the one that set that mark, yet needed at most
  // 1/kTrimShare of it, trims every room to its own need. One that kept
  // fewer says nothing about what the larger ones need (a kernel over the
  // neurons between kernels over the synapses, or a launch the pool's
  // threads joined late), and one that kept no adds changes nothing.
  void settle() {
    excess_.clear();
    std::uint64_t held = 0;
    std::uint64_t kept = 0;
    std::uint64_t need = 0;
    for (const auto& worker : workers_) {
      const bool joined = worker->launch == launch_;
      for (unsigned q = 0; q < maxParts_; ++q) {
        Room& room = worker->rooms[q];
        const std::size_t used = joined && q < partCount_ ? worker->used(q) : 0;
        const std::size_t target =
            used == 0 ? 0 : std::max(kFirstBucketRoom, 2 * used + 2 * detail::kPooledEntriesPerAdd);
        held += room.capacity;
        kept += used;
        need += target;
        if (room.capacity > target)
          excess_.push_back(Excess{room.capacity - target, &room, target});
      }
    }
    if (kept == 0) return;
    const std::uint64_t firstBlock = std::min(
        blocks_, firstKept(ends_.load(std::memory_order_relaxed) & kBackMask) * runLength_);
    const std::uint64_t keptThreads = (blocks_ - firstBlock) * threadsPerBlock_;
    if (need >= high_) {
      high_ = need;
      highThreads_ = keptThreads;
    } else if (keptThreads >= highThreads_ && need * kTrimShare <= high_) {
      for (const Excess& e : excess_) e.room->resize(e.target);
      high_ = need;
      highThreads_ = keptThreads;
      return;
    }
    // The largest excess first, and no more than is over: the fewest rooms
    // give back the least.
    std::sort(excess_.begin(), excess_.end(),
              [](const Excess& a, const Excess& b) { return a.entries > b.entries; });
    for (const Excess& e : excess_) {
      if (held <= high_) break;
      const std::size_t before = e.room->capacity;
      const std::uint64_t over = std::min<std::uint64_t>(e.entries, held - high_);
      e.room->resize(before - static_cast<std::size_t>(over));
      held -= before - e.room->capacity;
    }
  }

  static constexpr std::uint64_t kBackMask = (std::uint64_t{1} << kRunBits) - 1;

  const unsigned size_;
  const pid_t process_;
  const unsigned maxParts_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::uint64_t launch_ = 0;
  // Per run of the launch: who kept its adds.
  std::vector<RunOwner> owners_;
  // The most entries the rooms of a launch needed since the last trim (see
  // settle).
  std::uint64_t high_ = 0;
  // The kernel threads whose adds that launch kept.
  std::uint64_t highThreads_ = 0;
  // Rooms holding more than the last launch needed (see settle); room for
  // every room is reserved, so that settling allocates nothing.
  struct Excess {
    std::size_t entries;
    Room* room;
    std::size_t target;
  };
  std::vector<Excess> excess_;

  // The launch in progress; written before its threads are woken.
  HostBlockRun runBlocks_ = nullptr;
  void* context_ = nullptr;
  std::uint64_t blocks_ = 0;
  std::uint64_t threadsPerBlock_ = 1;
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
  // The error that ended the launch early, 0 while none did (see fail).
  alignas(64) std::atomic<int> failed_{0};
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

std::size_t hostPoolKeptBytes() {
  PoolState& s = poolState();
  const std::lock_guard lock(s.launchMutex);
  return s.pool == nullptr ? 0 : s.pool->keptBytes();
}

void releaseHostPoolMemory() {
  PoolState& s = poolState();
  const std::lock_guard lock(s.launchMutex);
  if (s.pool != nullptr) s.pool->release();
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

Error runPooledHostLaunch(const LaunchConfig& config, HostBlockRun runBlocks, void* context) {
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
      const Error status =
          s.pool->run(config, runBlocks, context, gWaitForThreads.load(std::memory_order_relaxed));
      return status == Error::Success ? status : recordLaunchError(status);
    }
  }
  // Busy with another host thread's launch: every block here, in the fixed
  // order, with plain adds.
  ModalThread* const saved = tModalThread;
  tModalThread = const_cast<ModalThread*>(&detail::kFrontThread);
  runBlocks(context, 0, blockCount(config), false);
  tModalThread = saved;
  return Error::Success;
}

void growPooledBucket(PooledBucket& bucket) {
  Worker& worker = *tKeeping;
  if (worker.failure == Error::Success) {
    const auto q = static_cast<unsigned>(&bucket - worker.buckets);
    Room& room = worker.rooms[q];
    const std::size_t used = worker.used(q);
    Error status = takePoolGrowthFault();
    if (status == Error::Success) {
      if (room.resize(std::max(room.capacity * 2, kFirstBucketRoom))) {
        bucket.next = room.data + used;
        bucket.limit = room.limit();
        return;
      }
      status = Error::MemoryAllocation;
    }
    // The launch fails (see Pool::keepRun); the kernel still runs to the end
    // of its run.
    worker.failure = status;
  }
  // Adds of a failed run are dropped.
  bucket.next = worker.spill;
  bucket.limit = limitOf(worker.spill, kSpillEntries);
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
