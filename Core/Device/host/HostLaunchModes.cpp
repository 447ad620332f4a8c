// The host launch modes: shuffled thread order, deferred float atomics and
// parallel workers (see HostLaunchModes.h). Only launches made while a mode is
// on come here; the default launch runs inline in Kernel.h.

#include "Core/Device/HostLaunchModes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Device/Kernel.h"
#include "Core/Device/host/LaunchSettings.h"

namespace Pelorin::Core::Device {

using detail::DeferredAdd;
using detail::ModalThread;
using detail::ThreadCoords;
using detail::tCoords;
using detail::tModalThread;

namespace {

// Deferred adds one kernel thread may make; more are applied at once, with a
// warning.
constexpr std::size_t kDeferredPerThread = 256;

// Read without the lock by every launch.
std::atomic<bool> gModesActive{false};
std::atomic<std::uint64_t> gModalLaunches{0};

detail::EnvironmentSettings<HostLaunchModes>& modeSettings() {
  static detail::EnvironmentSettings<HostLaunchModes> s(
      hostLaunchModesFromEnvironment,
      [](const HostLaunchModes& modes) { gModesActive.store(!modes.isDefault()); });
  return s;
}

// Coordinates of the thread at `linear` in the fixed order: blocks by z, y, x
// and the threads of a block by z, y, x.
ThreadCoords coordsOf(const LaunchConfig& config, std::uint64_t linear) {
  const Dim3& g = config.grid;
  const Dim3& b = config.block;
  const std::uint64_t perBlock = 1ULL * b.x * b.y * b.z;
  const std::uint64_t block = linear / perBlock;
  const std::uint64_t thread = linear % perBlock;
  ThreadCoords c;
  c.gridDim = g;
  c.blockDim = b;
  c.blockIdx = Dim3{static_cast<unsigned>(block % g.x), static_cast<unsigned>(block / g.x % g.y),
                    static_cast<unsigned>(block / g.x / g.y)};
  c.threadIdx = Dim3{0, static_cast<unsigned>(thread / b.x % b.y),
                     static_cast<unsigned>(thread / b.x / b.y)};
  c.globalX = c.blockIdx.x * b.x + static_cast<unsigned>(thread % b.x);
  return c;
}

// A permutation of 0 .. count-1 drawn from the seed and the launch number.
std::vector<std::uint64_t> shuffledOrder(std::uint64_t count, std::uint64_t seed,
                                         std::uint64_t launch) {
  std::vector<std::uint64_t> order(count);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  const std::uint64_t words[2] = {seed, launch};
  std::mt19937_64 rng(hash64(words, sizeof words));
  for (std::uint64_t i = count; i > 1; --i) {
    const std::uint64_t j = rng() % i;
    std::swap(order[i - 1], order[j]);
  }
  return order;
}

}  // namespace

HostLaunchModes hostLaunchModesFromEnvironment() {
  HostLaunchModes modes;
  if (const char* order = std::getenv("PELORIN_DEVICE_ORDER")) {
    if (std::strcmp(order, "shuffled") == 0) {
      modes.shuffled = true;
    } else if (std::strcmp(order, "fixed") != 0 && order[0] != '\0') {
      throw std::invalid_argument(std::string("PELORIN_DEVICE_ORDER: fixed or shuffled, not '") +
                                  order + "'");
    }
  }
  if (const auto seed = detail::unsignedFromEnvironment("PELORIN_DEVICE_SEED", UINT64_MAX)) {
    modes.seed = *seed;
  }
  if (const char* atomics = std::getenv("PELORIN_DEVICE_ATOMICS")) {
    if (std::strcmp(atomics, "deferred") == 0) {
      modes.deferredAtomics = true;
    } else if (std::strcmp(atomics, "immediate") != 0 && atomics[0] != '\0') {
      throw std::invalid_argument(
          std::string("PELORIN_DEVICE_ATOMICS: immediate or deferred, not '") + atomics + "'");
    }
  }
  if (const auto workers = detail::unsignedFromEnvironment("PELORIN_DEVICE_WORKERS", 256)) {
    modes.workers = static_cast<unsigned>(*workers);
  }
  return modes;
}

HostLaunchModes hostLaunchModes() { return modeSettings().current(); }

HostLaunchModes setHostLaunchModes(const HostLaunchModes& modes) {
  return modeSettings().replace(modes);
}

namespace detail {

std::optional<std::uint64_t> unsignedFromEnvironment(const char* name, std::uint64_t limit) {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (text[0] == '-' || *end != '\0' || errno != 0 || value > limit) {
    throw std::invalid_argument(std::string(name) + ": not a number up to " +
                                std::to_string(limit) + ": '" + text + "'");
  }
  return value;
}

bool hostLaunchModesActive() {
  // Once loaded, the flag alone answers; the first launch loads.
  static const bool loaded = (modeSettings().current(), true);
  (void)loaded;
  return gModesActive.load(std::memory_order_relaxed);
}

void runModalHostLaunch(const LaunchConfig& config, void (*runThread)(void*), void* context) {
  const HostLaunchModes modes = modeSettings().current();
  const std::uint64_t launch = gModalLaunches.fetch_add(1);
  const std::uint64_t total = threadCount(config);
  std::vector<std::uint64_t> order;
  if (modes.shuffled) order = shuffledOrder(total, modes.seed, launch);

  const unsigned workers = std::max(1u, modes.workers);
  std::vector<std::vector<DeferredAdd>> logs(workers);
  std::vector<unsigned long long> overflow(workers, 0);
  // Worker w runs positions [total * w / workers, total * (w + 1) / workers)
  // of the order.
  auto work = [&](unsigned w) {
    ModalThread self;
    self.deferAtomics = modes.deferredAtomics;
    std::vector<DeferredAdd>& log = logs[w];
    std::size_t used = 0;
    ModalThread* const savedThread = tModalThread;
    const ThreadCoords savedCoords = tCoords;
    tModalThread = &self;
    const std::uint64_t begin = total * w / workers;
    const std::uint64_t end = total * (w + 1) / workers;
    for (std::uint64_t position = begin; position < end; ++position) {
      const std::uint64_t linear = modes.shuffled ? order[position] : position;
      self.linearThread = linear;
      tCoords = coordsOf(config, linear);
      if (self.deferAtomics) {
        // Room for the adds of one thread, written in place.
        if (log.size() - used < kDeferredPerThread) {
          log.resize(std::max(log.size() * 2, used + kDeferredPerThread));
        }
        self.next = log.data() + used;
        self.end = log.data() + log.size();
        runThread(context);
        used = static_cast<std::size_t>(self.next - log.data());
      } else {
        runThread(context);
      }
    }
    log.resize(used);
    overflow[w] = self.overflow;
    tCoords = savedCoords;
    tModalThread = savedThread;
  };
  if (workers == 1) {
    work(0);
  } else {
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work, w);
    work(0);
    for (std::thread& t : pool) t.join();
  }

  if (!modes.deferredAtomics) return;
  unsigned long long immediate = 0;
  for (unsigned long long o : overflow) immediate += o;
  if (immediate > 0) {
    std::fprintf(stderr,
                 "[Device] %llu float atomic adds of one launch were applied at once: a thread "
                 "made more than %zu\n",
                 immediate, kDeferredPerThread);
  }
  std::vector<DeferredAdd> all;
  for (std::vector<DeferredAdd>& log : logs) all.insert(all.end(), log.begin(), log.end());
  // Stable: one thread's adds stay in the order it made them.
  std::stable_sort(all.begin(), all.end(), [](const DeferredAdd& a, const DeferredAdd& b) {
    return a.thread < b.thread;
  });
  for (const DeferredAdd& add : all) {
    if (add.isDouble) {
      double* p = static_cast<double*>(add.address);
      *p = *p + add.value;
    } else {
      float* p = static_cast<float*>(add.address);
      *p = *p + static_cast<float>(add.value);
    }
  }
}

}  // namespace detail
}  // namespace Pelorin::Core::Device
