#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Nivora/NeuronRange.h"
#include "Core/Nivora/RuntimeTopology.h"

// The lowered network in flat, index-addressed arrays, handed by the model
// load to the Mind. Neurons are numbered 0..N-1 with the sensor layer first,
// synapses 0..E-1 in creation order; per-neuron arrays ([N]) have N entries
// and per-synapse arrays ([E]) E entries, index for index, once loaded.
namespace Pelorin::Core::Nivora {

// The longest synaptic delay, in network steps, a network may have: the
// Mind keeps (largest delay + 1) x N past activations, so a delay may not
// size that history without bound.
inline constexpr std::int32_t kMaxSynapseDelay = 1024;

// One output binding: the neuron region [first, first + count).
struct SubstrateOutput {
  std::string name;
  std::string type;  // "signal", "text", "classification", ...
  std::int32_t first = 0;
  std::int32_t count = 0;
  std::vector<std::string> vocabulary;
  std::string loss;
};

// A copy of one TopologyController.
struct SubstrateController {
  std::string type;
  std::string name;
  std::vector<std::int32_t> nodes;
  std::vector<std::int32_t> controlNodes;
  std::vector<std::vector<std::int32_t>> selectGroups;
  std::vector<std::int32_t> selectTop;
  std::vector<std::int32_t> edges;
};

// One construct instance with its member neurons and synapses; the names drop
// the instance's "<name>." prefix.
struct SubstrateConstruct {
  std::string type;
  std::string name;
  std::vector<std::int32_t> nodes;
  std::vector<std::int32_t> edges;
  std::vector<std::string> nodeNames;
  std::vector<std::string> edgeNames;
};

// One low-rank adapter with its bottleneck neurons and synapses.
struct SubstrateAdapter {
  std::string name;
  std::int32_t rank = 0;
  float alpha = 1.0f;
  std::vector<std::int32_t> nodes;
  std::vector<std::int32_t> edges;
  std::vector<std::string> nodeNames;
  std::vector<std::string> edgeNames;
};

struct NivoraSubstrate {
  bool ok = false;  // set last, only when the whole load succeeded
  std::string networkName;
  std::int32_t neuronCount = 0;
  std::int32_t sensorCount = 0;
  std::int32_t workspaceModuleCount = 0;
  std::vector<std::int32_t> layer;           // [N]
  std::vector<std::int32_t> module;          // [N]; M outside the top layer
  std::vector<float> leak;                   // [N]
  std::vector<float> gain;                   // [N]
  std::vector<float> bias;                   // [N]
  std::vector<std::int32_t> activationMode;  // [N]
  std::int64_t seed = 0;
  std::vector<std::int32_t> fireMode;          // [N]
  std::vector<float> fireThreshold;            // [N]
  std::vector<float> fireInverseTemperature;   // [N]
  std::vector<float> fireValue;                // [N]
  std::vector<std::int32_t> polarizationUnit;  // [N]
  std::int32_t polarizationUnitCount = 0;
  std::vector<float> polarizationAlpha;  // [N]
  std::vector<float> polarizationEta;    // [max(U, 1)]
  std::vector<float> polarizationMu;     // [max(U, 1)]
  std::vector<std::int32_t> edgeSource;  // [E]
  std::vector<std::int32_t> edgeTarget;  // [E]
  std::vector<std::string> edgeName;     // [E]
  std::vector<float> edgeWeight;         // [E]
  std::vector<std::int32_t> edgeDelay;   // [E], in network steps
  std::vector<std::int32_t> edgeGate;    // [E], -1 none
  std::vector<NeuronRange> sensorRegions;
  std::vector<SubstrateOutput> outputs;
  std::int32_t topLayerBegin = 0;
  std::int32_t topLayerCount = 0;
  GrowthSettings growth;
  bool workspaceConfigured = false;
  float workspaceThreshold = 0.25f;
  float workspaceGain = 0.4f;
  float workspaceSuppress = 0.0f;
  bool winnerIsMax = true;
  bool emergentSelector = true;
  std::int32_t competitionEdgeCount = 0;
  std::int32_t competitionFanout = 2;
  bool focusConfigured = false;
  float focusUntil = 0.01f;
  std::int32_t focusMaxSteps = 20;
  float focusPreempt = 2.0f;
  std::int32_t focusReleaseAfter = 0;
  std::vector<std::string> chemistryNames;
  std::vector<float> chemistryLevels;
  std::vector<float> chemistryBaselines;
  std::vector<float> chemistryRates;
  std::vector<std::int32_t> edgeModulator;          // [E], -1 none
  std::vector<std::int32_t> edgeLearningRule;       // [E]
  std::vector<float> edgeLearningRate;              // [E]
  std::vector<std::int32_t> edgeLearningModulator;  // [E], -1 none
  std::vector<float> edgeAdapterScale;              // [E], 0 ordinary synapse
  std::vector<SubstrateController> controllers;
  std::vector<SubstrateConstruct> constructs;
  std::vector<SubstrateAdapter> adapters;
  std::vector<PolarizationControl> polarizationControls;
  std::vector<std::string> errors;  // errors and notes, in order
};

}  // namespace Pelorin::Core::Nivora
