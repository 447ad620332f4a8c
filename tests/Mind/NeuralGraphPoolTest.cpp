// The Mind's ticks must come out the same, bit for bit, however the host
// backend runs the launches. The digests below were taken from the
// one-thread host run before launches could be spread over threads; a change
// of the dynamics changes them on purpose.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "BitIdentityFixtures.h"
#include "Core/Device/HostLaunchModes.h"
#include "Core/Device/HostPool.h"

namespace Pelorin::Core::Mind {
namespace {

constexpr int kMindTicks = 60;
constexpr int kNetworkTicks = 45;
// Ticks of the pooled runs: fewer, since a pool of many threads on a busy
// machine waits for its slowest thread at every launch; the random networks
// still grow once.
constexpr int kPooledTicks = 15;

// A fixture, run for a number of ticks, and the digest of everything it
// leaves after its full run (see digestOf).
struct PinnedRun {
  const char* name;
  std::function<MindRun(int ticks)> run;
  int ticks;
  std::uint64_t digest;
};

MindRun networkState(const RandomNetworkRow& row, int ticks) {
  return MindRun{readAll(runRandomNetwork(row, ticks)->graph), {}};
}

const PinnedRun kPinned[] = {
    {"built-in", [](int t) { return runMind("", t); }, kMindTicks, 0xb4e501727b379e7dULL},
    {"hierarchy", [](int t) { return runMind(hierarchyModel(), t); }, kMindTicks,
     0xc3c9de5a84d8526fULL},
    {"plain", [](int t) { return networkState(kRandomNetworks[0], t); }, kNetworkTicks,
     0x207c1b6a3881ad5aULL},
    {"delays and chemicals", [](int t) { return networkState(kRandomNetworks[1], t); },
     kNetworkTicks, 0x1bcd38f6394a4081ULL},
    {"gates, select groups, adapters", [](int t) { return networkState(kRandomNetworks[2], t); },
     kNetworkTicks, 0xf0c23a0971b1d915ULL},
    {"gates, select groups, adapters, delays",
     [](int t) { return networkState(kRandomNetworks[3], t); }, kNetworkTicks,
     0x757a0a4cf096a140ULL},
};

std::uint64_t digestOf(const MindRun& state) { return digestOf(state.arrays, state.snapshot); }

}  // namespace

TEST(PinnedTicks, TheDefaultLaunchGivesThePinnedState) {
  const Device::ScopedHostLaunchModes modes(Device::HostLaunchModes{});
  for (const PinnedRun& pinned : kPinned) {
    EXPECT_EQ(digestOf(pinned.run(pinned.ticks)), pinned.digest) << pinned.name;
  }
}

// Every launch, however small, shared on pools of several sizes (runs of one
// block for the small ones) against the calling thread alone.
TEST(PinnedTicks, EveryPoolSizeGivesTheStateOfOneThread) {
  const Device::ScopedHostLaunchModes modes(Device::HostLaunchModes{});
  for (const PinnedRun& pinned : kPinned) {
    MindRun one;
    {
      const Device::ScopedHostPoolSettings pool(Device::HostPoolSettings{1, 0});
      EXPECT_EQ(digestOf(pinned.run(pinned.ticks)), pinned.digest)
          << pinned.name << " on one thread";
      one = pinned.run(kPooledTicks);
    }
    for (unsigned threads : {2u, 3u, 8u}) {
      const Device::ScopedHostPoolSettings pool(Device::HostPoolSettings{threads, 0, true});
      const MindRun pooled = pinned.run(kPooledTicks);
      const std::string what =
          std::string(pinned.name) + " on " + std::to_string(threads) + " threads";
      expectSameArrays(one.arrays, pooled.arrays, what);
      EXPECT_TRUE(one.snapshot == pooled.snapshot) << what << ": snapshot files differ";
    }
  }
}

// The pool's rooms for atomic adds are sized by a network's launches and go
// with the network.
TEST(PoolMemory, ANetworkGoneLeavesNoRoomsBehind) {
  const Device::ScopedHostLaunchModes modes(Device::HostLaunchModes{});
  const Device::ScopedHostPoolSettings pool(Device::HostPoolSettings{3, 0, true});
  auto net = runRandomNetwork(kRandomNetworks[0], 2);
  EXPECT_GT(Device::hostPoolKeptBytes(), 0u);
  net.reset();
  EXPECT_EQ(Device::hostPoolKeptBytes(), 0u);
}

}  // namespace Pelorin::Core::Mind
