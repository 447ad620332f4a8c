// The fast host path (launches expanded inline, plain kernels where the host
// has proven their checks) against the generic one (every launch thread by
// thread through the launch modes' path, every list handed over, every index
// checked): after many ticks every array must be the same, bit for bit.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BitIdentityFixtures.h"
#include "Core/Device/HostLaunchModes.h"

namespace Pelorin::Core::Mind {
namespace {

// The generic path: per-thread launches in fixed order with float atomics
// applied in fixed order (the same sums as the default order), and a graph
// that passes every list and checks every index.
Device::HostLaunchModes genericModes() {
  Device::HostLaunchModes modes;
  modes.deferredAtomics = true;
  return modes;
}

// The fast path: the default launch, whatever the environment asks for.
Device::HostLaunchModes fastModes() { return Device::HostLaunchModes{}; }

// Runs `ticks` ticks of a Mind on the generic and on the fast path and
// compares the graphs' arrays and the Minds' snapshot files.
void compareMinds(const std::string& model, int ticks, const char* network) {
  MindRun runs[2];
  for (int path = 0; path < 2; ++path) {
    const Device::ScopedHostLaunchModes modes(path == 0 ? genericModes() : fastModes());
    runs[path] = runMind(model, ticks, [&](NeuralGraph& graph) {
      NeuralGraphTestAccess{graph}.setFastPaths(path == 1);
    });
  }
  expectSameArrays(runs[0].arrays, runs[1].arrays, network);
  EXPECT_TRUE(runs[0].snapshot == runs[1].snapshot) << network << ": snapshot files differ";
}

}  // namespace

TEST(FastPath, BuiltinNetworkIsBitIdentical) { compareMinds("", 60, "built-in"); }

TEST(FastPath, HierarchyExampleIsBitIdentical) { compareMinds(hierarchyModel(), 60, "hierarchy"); }

TEST(FastPath, RandomNetworksAreBitIdentical) {
  for (const RandomNetworkRow& row : kRandomNetworks) {
    std::unique_ptr<RandomNetwork> nets[2];
    for (int path = 0; path < 2; ++path) {
      const Device::ScopedHostLaunchModes modes(path == 0 ? genericModes() : fastModes());
      nets[path] = runRandomNetwork(row, 45, [&](NeuralGraph& graph) {
        NeuralGraphTestAccess{graph}.setFastPaths(path == 1);
      });
    }
    EXPECT_EQ(NeuralGraphTestAccess{nets[1]->graph}.plainSynapses(), row.plain) << row.name;
    expectSameArrays(readAll(nets[0]->graph), readAll(nets[1]->graph), row.name);
  }
}

}  // namespace Pelorin::Core::Mind
