#pragma once

// The graph the network snapshot target reads files into, and its seeds come
// from: the configured graph of the snapshot tests.

#include <cstdint>
#include <memory>

#include "Core/Mind/NeuralGraph.h"
#include "tests/Mind/ConfiguredGraph.h"

namespace Pelorin::Fuzz {

// Its history depth (delays up to 2).
inline constexpr std::int32_t kSnapshotHistoryDepth = 3;

inline std::unique_ptr<Core::Mind::NeuralGraph> snapshotGraph() {
  return Core::Mind::fixture::configuredGraph();
}

// A few ticks of everything the live Mind does to a graph.
inline void exerciseGraph(Core::Mind::NeuralGraph& g, int ticks) {
  Core::Mind::GrowthParams params;
  params.activityThreshold = 0.0f;
  params.maxAttempts = 8;
  Core::Mind::GraphStats stats;
  for (int i = 0; i < ticks; ++i) {
    g.step(0.1f, true, i % 2 == 1);
    g.fire();
    g.learn(0.02f, 0.0005f, 1.0f, i % 2 == 0 ? 1.0f : -1.0f, i == 1);
    g.scaleIncomingWeights(0.5f);
    g.pulseChemical(i % 3, 0.25f);
    g.stepChemistry();
    g.grow(params, stats);
  }
}

}  // namespace Pelorin::Fuzz
