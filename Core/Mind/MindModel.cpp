// The Mind's set-up from a compiled model: load and lower the model file,
// then build the graph, the workspace and the Mind's own state from it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/Mind/DeviceCopy.h"
#include "Core/Mind/Mind.h"
#include "Core/Nivora/ModelLoad.h"

namespace Pelorin::Core::Mind {
namespace {

// Room for growth above the model's own synapses, and the least capacity.
constexpr std::int64_t kGrowthHeadroom = 100000;
constexpr std::int64_t kMinimumCapacity = 200000;

// These are the workspace threshold and gain when the model has no workspace block. When it has
// one, configure replaces them in setUpFromSubstrate.
constexpr float kDefaultWorkspaceThreshold = 0.25f;
constexpr float kDefaultWorkspaceGain = 0.4f;

std::int32_t synapseCapacity(std::size_t edges) {
  // The edge count is clamped to int32 max first, and the headroom is added in int64 so the sum
  // cannot overflow. Then the floor applies: 50000 edges give 150000, raised to 200000, while
  // 300000 edges give 400000.
  const std::int64_t wanted =
      std::max(static_cast<std::int64_t>(std::min<std::size_t>(
                   edges, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))) +
                   kGrowthHeadroom,
               kMinimumCapacity);
  // An edge count near int32 max plus the headroom exceeds int32, and this min clamps it back.
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(wanted, std::numeric_limits<std::int32_t>::max()));
}

// The most nearly square width x height = count: the largest divisor of
// count not above its square root is the height.
InputRegion regionGrid(const Nivora::NeuronRange& range) {
  // The default is a single row of count x 1, returned unchanged for an empty or negative count.
  InputRegion region{range.begin, range.count, range.count, 1};
  if (range.count < 1) return region;
  std::int32_t root = static_cast<std::int32_t>(std::sqrt(static_cast<double>(range.count)));
  // Correct the floating root so that root^2 <= count < (root + 1)^2.
  while (static_cast<std::int64_t>(root) * root > range.count) --root;
  while (static_cast<std::int64_t>(root + 1) * (root + 1) <= range.count) ++root;
  // The first divisor found going down from the root is the largest. Count 12 gives root 3, 12 % 3
  // == 0, so height 3 and width 4. Count 7 gives root 2, and 7 % 2 != 0, so h = 1 and the region
  // stays 7 x 1.
  for (std::int32_t h = root; h >= 1; --h) {
    if (range.count % h == 0) {
      region.height = h;
      region.width = range.count / h;
      break;
    }
  }
  return region;
}

// The select groups of the controllers, in controller order. A group must
// hold at least two neurons that form one contiguous run in some order.
std::vector<SelectGroup> controllerSelectGroups(
    const std::vector<Nivora::SubstrateController>& controllers) {
  std::vector<SelectGroup> groups;
  for (const Nivora::SubstrateController& controller : controllers) {
    for (std::size_t g = 0; g < controller.selectGroups.size(); ++g) {
      // The group is copied so that sorting it leaves the controller's own list in its given
      // order.
      std::vector<std::int32_t> members = controller.selectGroups[g];
      if (members.size() < 2) {
        throw std::runtime_error("controller select skupina musi mit alespon 2 neurony: " +
                                 controller.name);
      }
      std::sort(members.begin(), members.end());
      // After sorting, member j must equal front + j, computed in int64 so front + j cannot
      // overflow. Duplicates fail too: {4, 4, 5} has members[1] = 4 where 5 is needed.
      for (std::size_t j = 0; j < members.size(); ++j) {
        if (static_cast<std::int64_t>(members[j]) !=
            static_cast<std::int64_t>(members.front()) + static_cast<std::int64_t>(j)) {
          throw std::runtime_error("controller select skupina neni souvisla: " + controller.name);
        }
      }
      // Contiguous int32 neurons: the size fits an int32 as well.
      const auto size = static_cast<std::int32_t>(members.size());
      SelectGroup group;
      // k defaults to the whole group size when selectTop has no entry at index g.
      group.k = g < controller.selectTop.size() ? controller.selectTop[g] : size;
      group.count = size;
      group.begin = members.front();
      groups.push_back(group);
    }
  }
  return groups;
}

}  // namespace

bool Mind::initFromModel(const ModelLoader& loader) {
  // A supplied loader replaces the default lowering, and both get the same model path and network
  // name.
  Nivora::NivoraSubstrate substrate = loader ? loader(modelPath_, networkName_)
                                             : Nivora::lowerNivoraModel(modelPath_, networkName_);
  if (!substrate.ok) {
    std::printf("[Mind] Nivora substrat nedostupny (%s):\n", modelPath_.c_str());
    for (const std::string& line : substrate.errors) std::printf("        %s\n", line.c_str());
    return false;
  }
  // A substrate that reports ok but has no neurons still fails. Nothing is printed and no Mind
  // state is touched.
  if (substrate.neuronCount < 1) return false;
  setUpFromSubstrate(std::move(substrate));
  return true;
}

void Mind::setUpFromSubstrate(Nivora::NivoraSubstrate s) {
  // Module and sensor counts are raised to at least 1, so the workspace, boredom, hunger and
  // pooled buffer always have one entry. The graph still receives the model's raw sensorCount.
  const std::int32_t modules = std::max(s.workspaceModuleCount, 1);
  const std::int32_t sensors = std::max(s.sensorCount, 1);
  // One seed feeds the Mind's random context, the graph and the fire configuration alike.
  const auto seed = static_cast<std::uint64_t>(s.seed);

  modelLoaded_ = true;
  networkName_ = s.networkName;

  random_ = freshRandom(seed);

  graph_ = std::make_unique<NeuralGraph>(s.neuronCount, s.sensorCount, modules,
                                         synapseCapacity(s.edgeSource.size()), seed);
  graph_->configureModules(s.layer, s.module, s.leak);
  // Optional per-neuron lists are applied only when the model supplies them; otherwise whatever
  // the graph holds from construction stays.
  if (!s.gain.empty()) graph_->setGain(s.gain);
  if (!s.bias.empty()) graph_->setBias(s.bias);
  if (!s.activationMode.empty()) graph_->setActivationModes(s.activationMode);
  if (!s.fireMode.empty()) {
    graph_->configureFire(s.fireMode, s.fireThreshold, s.fireInverseTemperature, s.fireValue, seed);
  }
  graph_->seedWeights(s.edgeSource, s.edgeTarget, s.edgeWeight);

  workspace_ =
      std::make_unique<GlobalWorkspace>(modules, kDefaultWorkspaceThreshold, kDefaultWorkspaceGain);
  // One boredom value per workspace module, all starting at 0; the same is done for hunger below.
  boredom_.assign(static_cast<std::size_t>(modules), 0.0f);
  // Without a workspace block the constructor's defaults stay in force and nothing is printed.
  if (s.workspaceConfigured) {
    workspace_->configure(s.workspaceThreshold, s.workspaceGain, s.workspaceSuppress,
                          s.winnerIsMax);
    workspace_->setEmergentSelector(s.emergentSelector);
    std::printf(
        "[Mind] workspace z Nivory: prah=%.2f gain=%.2f suppress=%.2f winner=%s selector=%s (%d "
        "hran kompetice)\n",
        static_cast<double>(s.workspaceThreshold), static_cast<double>(s.workspaceGain),
        static_cast<double>(s.workspaceSuppress), s.winnerIsMax ? "max" : "min",
        s.emergentSelector ? "emergent" : "argmax", s.competitionEdgeCount);
  }

  graph_->configureChemistry(s.chemistryLevels, s.chemistryBaselines, s.chemistryRates);
  graph_->setModulation(s.edgeModulator);
  graph_->setDelays(s.edgeDelay);
  graph_->setGates(s.edgeGate);
  graph_->setAdapterScales(s.edgeAdapterScale);
  graph_->setEdgeLabels(s.edgeName);

  // controllerSelectGroups throws runtime_error on a group that is too small or not contiguous. By
  // then the graph and workspace have already been replaced.
  graph_->setSelectGroups(controllerSelectGroups(s.controllers));
  graph_->setLearningRules(s.edgeLearningRule, s.edgeLearningRate, s.edgeLearningModulator);

  if (!s.polarizationUnit.empty()) {
    graph_->configurePolarization(s.polarizationUnit, s.polarizationUnitCount, s.polarizationAlpha,
                                  s.polarizationEta, s.polarizationMu);
    if (!s.polarizationControls.empty()) {
      std::vector<std::int32_t> units;
      std::vector<std::int32_t> xs;
      std::vector<std::int32_t> ys;
      std::vector<float> strengths;
      for (const Nivora::PolarizationControl& c : s.polarizationControls) {
        units.push_back(c.unit);
        xs.push_back(c.xNeuron);
        ys.push_back(c.yNeuron);
        strengths.push_back(c.strength);
      }
      graph_->setPolarizationControl(units, xs, ys, strengths);
      std::printf("[Mind] controller -> polarizace: %zu vazeb\n", s.polarizationControls.size());
    }
    // A NaN coupling is not 0: it counts as active.
    const bool active = std::any_of(s.polarizationAlpha.begin(), s.polarizationAlpha.end(),
                                    [](float a) { return a != 0.0f; });
    if (active) {
      std::printf("[Mind] polarizace: %d jednotek, alpha!=0 aktivni\n", s.polarizationUnitCount);
    }
  }

  growth_ = s.growth;
  // growIfDue skips growth for a loaded model whenever this flag is false.
  growthActive_ = growth_.enabled;
  focusConfigured_ = s.focusConfigured;
  focusUntil_ = s.focusUntil;
  focusMaxSteps_ = s.focusMaxSteps;
  focusPreempt_ = s.focusPreempt;
  focusReleaseAfter_ = s.focusReleaseAfter;
  if (focusConfigured_) {
    std::printf("[Mind] focus z Nivory: max_steps=%d until=%.3f preempt=%.2f release_after=%d\n",
                focusMaxSteps_, static_cast<double>(focusUntil_),
                static_cast<double>(focusPreempt_), focusReleaseAfter_);
  }

  chemistryNames_ = s.chemistryNames;
  // Each index is assigned only when its name appears; with a repeated name the last position
  // wins. The tick pulses a chemical only when its index is non-negative.
  for (std::size_t i = 0; i < chemistryNames_.size(); ++i) {
    if (chemistryNames_[i] == "acetylcholine") acetylcholineIndex_ = static_cast<std::int32_t>(i);
    if (chemistryNames_[i] == "dopamine") dopamineIndex_ = static_cast<std::int32_t>(i);
  }

  topLayerBegin_ = s.topLayerBegin;
  topLayerCount_ = s.topLayerCount;
  hunger_.assign(static_cast<std::size_t>(modules), 0.0f);
  topModule_.clear();
  // topModule_ gets one module per top-layer neuron. Begin 40 with count 3 reads s.module[40..42].
  // An index outside the module list maps to `modules`, one past the last module, which the hunger
  // step in the tick ignores.
  for (std::int64_t i = 0; i < topLayerCount_; ++i) {
    const std::int64_t n = static_cast<std::int64_t>(topLayerBegin_) + i;
    // A loaded substrate always covers its top layer; anything else is left
    // out of the competition.
    const bool known = n >= 0 && n < static_cast<std::int64_t>(s.module.size());
    topModule_.push_back(known ? s.module[static_cast<std::size_t>(n)] : modules);
  }
  graph_->setClampRange(topLayerBegin_, topLayerCount_);

  regions_.clear();
  // Each sensor region becomes one grid region, in the model's order.
  for (const Nivora::NeuronRange& range : s.sensorRegions) regions_.push_back(regionGrid(range));

  outputs_ = s.outputs;
  std::vector<Nivora::NeuronRange> softmaxGroups;
  std::vector<Nivora::NeuronRange> boxGroups;
  // One output can join both lists: a "classification" type makes it a softmax readout group, and
  // a "smooth_l1_iou" loss makes it a box regression group.
  for (const Nivora::SubstrateOutput& output : outputs_) {
    std::printf("[Mind] vystup z Nivory: '%s' typ=%s oblast [%d,%d)\n", output.name.c_str(),
                output.type.c_str(), output.first,
                static_cast<std::int32_t>(static_cast<std::int64_t>(output.first) + output.count));
    if (output.type == "classification") softmaxGroups.push_back({output.first, output.count});
    if (output.loss == "smooth_l1_iou") boxGroups.push_back({output.first, output.count});
  }
  // The readout and regression groups are handed to the graph only when at least one output asked
  // for them.
  if (!softmaxGroups.empty()) graph_->setSoftmaxReadoutGroups(softmaxGroups);
  if (!boxGroups.empty()) graph_->setBoxRegressionGroups(boxGroups);

  // The pooled buffer is sized for at least one sensor and zeroed before the first tick.
  pooled_.ensure(static_cast<std::uint64_t>(sensors));
  zeroChecked(pooled_, static_cast<std::size_t>(sensors), "Mind", "memset pooled");

  std::printf(
      "[Mind] z Nivora '%s' (sit '%s'): %d neuronu, %d senzoru v %zu oblastech, %d workspace "
      "modulu (top %d), %d synapsi, %zu neuromodulatoru\n",
      modelPath_.c_str(), s.networkName.c_str(), s.neuronCount, s.sensorCount, regions_.size(),
      s.workspaceModuleCount, topLayerCount_, graph_->edgeCount(), chemistryNames_.size());
}

}  // namespace Pelorin::Core::Mind
