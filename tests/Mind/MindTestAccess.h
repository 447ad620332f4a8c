/*
 * Gives tests direct reference access to a Mind's private members: graph, workspace, random state,
 * regions, drive vectors, chemistry indices, growth and focus settings, and the last winner and
 * counters. It also forwards two private methods, so a test can set state, call one step and
 * inspect the result without ticking. The member accessors return references to the live fields,
 * so writing through them changes the Mind. The accessor only holds a reference, so the Mind must
 * outlive it. fromSubstrate builds a Mind whose model loading yields a prepared substrate instead
 * of reading a file.
 */
#pragma once

// Reads and sets a Mind's private state for its tests (host backend).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/Mind/Mind.h"

namespace Pelorin::Core::Mind {

struct MindTestAccess {
  // This is a reference, not ownership; the wrapped Mind must outlive the accessor.
  Mind& m;

  // A Mind whose model load hands back `substrate` (whatever the path).
  static std::unique_ptr<Mind> fromSubstrate(std::string modelPath, std::string networkName,
                                             Nivora::NivoraSubstrate substrate) {
    // The loader ignores both the path and the network name, and moves the captured substrate out
    // when called.
    const Mind::ModelLoader loader = [&substrate](const std::string&, const std::string&) {
      return std::move(substrate);
    };
    // Uses the constructor that accepts a loader, so the substrate arrives through the normal load
    // path.
    return std::unique_ptr<Mind>(new Mind(std::move(modelPath), std::move(networkName), loader));
  }

  // graph_ and workspace_ are held by pointer, and these accessors dereference them.
  NeuralGraph& graph() { return *m.graph_; }
  GlobalWorkspace& workspace() { return *m.workspace_; }
  RandomContext& random() { return m.random_; }
  DeviceBuffer<float>& pooled() { return m.pooled_; }
  std::vector<InputRegion>& regions() { return m.regions_; }
  std::vector<Nivora::SubstrateOutput>& outputs() { return m.outputs_; }
  std::vector<std::int32_t>& topModule() { return m.topModule_; }
  std::vector<float>& boredom() { return m.boredom_; }
  std::vector<float>& hunger() { return m.hunger_; }
  std::vector<std::string>& chemistryNames() { return m.chemistryNames_; }
  std::int32_t& acetylcholineIndex() { return m.acetylcholineIndex_; }
  std::int32_t& dopamineIndex() { return m.dopamineIndex_; }
  Nivora::GrowthSettings& growth() { return m.growth_; }
  bool& growthActive() { return m.growthActive_; }
  bool& modelLoaded() { return m.modelLoaded_; }
  bool& focusConfigured() { return m.focusConfigured_; }
  float& focusUntil() { return m.focusUntil_; }
  std::int32_t& focusMaxSteps() { return m.focusMaxSteps_; }
  float& focusPreempt() { return m.focusPreempt_; }
  std::int32_t& focusReleaseAfter() { return m.focusReleaseAfter_; }
  std::int32_t& lastWinner() { return m.lastWinner_; }
  float& lastSalience() { return m.lastSalience_; }
  std::int32_t& releasedModule() { return m.releasedModule_; }
  std::int32_t& releaseCountdown() { return m.releaseCountdown_; }
  std::uint64_t& tickCount() { return m.tickCount_; }
  WorkspaceResult& lastResult() { return m.lastResult_; }
  GraphStats& stats() { return m.stats_; }

  // Runs the focus and habituation step on its own, using whatever state the test has set.
  void focusAndHabituate() { m.focusAndHabituate(); }
  // Returns a copy, unlike the reference accessors above.
  GrowthParams growthParams() const { return m.growthParams(); }
};

}  // namespace Pelorin::Core::Mind
