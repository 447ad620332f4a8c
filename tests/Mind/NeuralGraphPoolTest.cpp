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

namespace Pelorin::Core::Mind {
namespace {

constexpr int kMindTicks = 60;
constexpr int kNetworkTicks = 45;

// A fixture run and the digest of everything it leaves (see digestOf).
struct PinnedRun {
  const char* name;
  std::function<std::uint64_t()> run;
  std::uint64_t digest;
};

std::uint64_t mindDigest(const std::string& model) {
  const MindRun run = runMind(model, kMindTicks);
  return digestOf(run.arrays, run.snapshot);
}

std::uint64_t networkDigest(const RandomNetworkRow& row) {
  return digestOf(readAll(runRandomNetwork(row, kNetworkTicks)->graph));
}

const PinnedRun kPinned[] = {
    {"built-in", [] { return mindDigest(""); }, 0xb4e501727b379e7dULL},
    {"hierarchy", [] { return mindDigest(hierarchyModel()); }, 0xc3c9de5a84d8526fULL},
    {"plain", [] { return networkDigest(kRandomNetworks[0]); }, 0x207c1b6a3881ad5aULL},
    {"delays and chemicals", [] { return networkDigest(kRandomNetworks[1]); },
     0x1bcd38f6394a4081ULL},
    {"gates, select groups, adapters", [] { return networkDigest(kRandomNetworks[2]); },
     0xf0c23a0971b1d915ULL},
    {"gates, select groups, adapters, delays", [] { return networkDigest(kRandomNetworks[3]); },
     0x757a0a4cf096a140ULL},
};

}  // namespace

TEST(PinnedTicks, TheDefaultLaunchGivesThePinnedState) {
  const Device::ScopedHostLaunchModes modes(Device::HostLaunchModes{});
  for (const PinnedRun& pinned : kPinned) {
    EXPECT_EQ(pinned.run(), pinned.digest) << pinned.name;
  }
}

}  // namespace Pelorin::Core::Mind
