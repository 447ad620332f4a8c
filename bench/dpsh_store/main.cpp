// Events scheduled and popped per second by the bucket event store while it
// holds a given number of pending events (10^6 by default): a bulk fill and
// drain, then a steady state in which every popped window is replaced by as
// many new events ahead, as a running network does.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Core/Dpsh/BucketEventStore.h"
#include "Core/Platform/Clock.h"

using namespace Pelorin::Core::Dpsh;
using Pelorin::Core::Platform::monotonicSeconds;

namespace {

constexpr ModelTime kDMin = 1000;
// Events land up to this many windows ahead: most in the ring, some beyond.
constexpr std::int64_t kSpreadWindows = 5000;

struct Lcg {
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  std::uint64_t next() {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 17;
  }
};

Event eventAt(ModelTime t, std::uint64_t target) {
  Event e;
  e.time = t;
  e.target = target;
  e.weight = 0.25;
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  const std::uint64_t pending = tiny ? 1000 : 1000000;
  const std::uint64_t steadyWindows = tiny ? 50 : 20000;

  BucketEventStore store(kDMin, BucketEventStore::kDefaultBucketCount);
  Lcg rng;

  double start = monotonicSeconds();
  for (std::uint64_t i = 0; i < pending; ++i) {
    const auto t = static_cast<ModelTime>(rng.next() % (kSpreadWindows * kDMin));
    store.schedule(eventAt(t, i));
  }
  const double fillSeconds = monotonicSeconds() - start;

  // Steady state: pop a window, schedule as many events ahead of it.
  std::vector<Event> window;
  ModelTime ws = 0, we = 0;
  std::uint64_t popped = 0;
  std::uint64_t scheduled = 0;
  std::uint64_t cancelled = 0;
  double popSeconds = 0;
  double scheduleSeconds = 0;
  for (std::uint64_t w = 0; w < steadyWindows; ++w) {
    double t0 = monotonicSeconds();
    if (!store.popWindow(INT64_MAX, window, ws, we)) break;
    popSeconds += monotonicSeconds() - t0;
    popped += window.size();
    t0 = monotonicSeconds();
    for (std::size_t i = 0; i < window.size(); ++i) {
      const ModelTime t = we + static_cast<ModelTime>(rng.next() % (kSpreadWindows * kDMin));
      const std::uint64_t id = store.schedule(eventAt(t, window[i].target));
      // A few candidates are replaced, as the window engine does.
      if ((i & 15) == 0 && store.cancel(id)) ++cancelled;
    }
    scheduleSeconds += monotonicSeconds() - t0;
    scheduled += window.size();
  }

  // Drain everything left.
  start = monotonicSeconds();
  std::uint64_t drained = 0;
  while (store.popWindow(INT64_MAX, window, ws, we)) drained += window.size();
  const double drainSeconds = monotonicSeconds() - start;

  std::printf("bucket event store, d_min %lld, %llu buckets, %llu pending events\n",
              static_cast<long long>(kDMin),
              static_cast<unsigned long long>(BucketEventStore::kDefaultBucketCount),
              static_cast<unsigned long long>(pending));
  std::printf("fill:          %12.0f events scheduled/s\n", pending / fillSeconds);
  std::printf(
      "steady state:  %12.0f events scheduled/s  %12.0f events popped/s  (%llu windows, %llu "
      "cancelled)\n",
      scheduled / scheduleSeconds, popped / popSeconds,
      static_cast<unsigned long long>(steadyWindows), static_cast<unsigned long long>(cancelled));
  std::printf("drain:         %12.0f events popped/s\n", drained / drainSeconds);
  return store.empty() ? 0 : 1;
}
