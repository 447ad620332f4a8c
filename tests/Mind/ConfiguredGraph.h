#pragma once

// A graph with every optional part configured: delays up to 2 (so history
// depth 3), two chemicals, gates, adapters, learning rules, two polarization
// units, firing, a select group and a clamp range. N 6, S 2, M 2, capacity 20.
// The snapshot tests round-trip it; the network snapshot fuzz target reads
// files into it and makes its seeds from it.

#include <memory>
#include <vector>

#include "Core/Mind/NeuralGraph.h"

namespace Pelorin::Core::Mind::fixture {

inline std::unique_ptr<NeuralGraph> configuredGraph() {
  auto g = std::make_unique<NeuralGraph>(6, 2, 2, 20, 77);
  g->configureModules({0, 0, 1, 1, 2, 2}, {2, 2, 2, 2, 0, 1},
                      {0.0f, 0.0f, 0.25f, 0.25f, 0.5f, 0.5f});
  g->configureFire({0, 0, 1, 1, 0, 1}, std::vector<float>(6, 0.2f), std::vector<float>(6, 2.0f),
                   std::vector<float>(6, 1.0f), 77);
  g->seedWeights({0, 1, 2, 3, 2, 4}, {2, 3, 4, 5, 5, 2}, {0.5f, -0.25f, 0.75f, 0.5f, 0.25f, -0.5f});
  g->configureChemistry({0.5f, 1.0f}, {0.25f, 1.0f}, {0.1f, 0.0f});
  g->setModulation({0, -1, 1});
  g->setDelays({0, 2, 1, 0, 0, 1});
  g->setGates({-1, -1, 3});
  g->setAdapterScales({0.0f, 0.0f, 0.0f, 0.0f, 0.5f});
  g->setSelectGroups({SelectGroup{1, 2, 4}});
  g->setLearningRules({1, 2, 3, 0, 1, 1}, {0.02f, 0.01f, 0.03f, 0.0f, 0.02f, 0.02f}, {-1, 0});
  g->configurePolarization({0, 0, 1, 1, 1, 0}, 2, {0.0f, 0.0f, 0.1f, 0.1f, 0.2f, 0.2f}, {0.2f},
                           {0.5f});
  g->setClampRange(4, 2);
  return g;
}

}  // namespace Pelorin::Core::Mind::fixture
