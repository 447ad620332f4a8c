#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Mind/DeviceBuffer.h"
#include "Core/Mind/GlobalWorkspace.h"
#include "Core/Mind/MindSnapshot.h"
#include "Core/Mind/MindViewSnapshot.h"
#include "Core/Mind/NeuralGraph.h"
#include "Core/Mind/RandomContext.h"
#include "Core/Nivora/NivoraSubstrate.h"
#include "Core/Nivora/RuntimeTopology.h"

namespace Pelorin::Core::Mind {

// The live agent: the network on the device, the module competition, the
// random streams, the input regions into which sensor fields are pooled, the
// outputs, and the state of focus, habituation, hunger, growth, chemistry
// pulses and training. Construction builds the substrate at once: from the
// model when it can be compiled, otherwise a built-in four-layer network, so
// a constructed Mind always runs.
//
// Console lines begin with "[Mind] ", continuation lines with eight spaces.
// Device failures are printed and never thrown; save and load report by
// their result. Main thread only.
class Mind {
 public:
  // Builds the substrate (see init). Throws only what the set-up from a
  // compiled model throws: std::runtime_error for a controller select group
  // of fewer than 2 neurons or one that is not contiguous, and for fire
  // arrays of the wrong size; std::invalid_argument for a select, softmax
  // readout or box regression range the graph rejects. A model that cannot
  // be compiled gives the built-in network.
  Mind(std::string modelPath, std::string networkName);
  ~Mind();

  Mind(const Mind&) = delete;
  Mind& operator=(const Mind&) = delete;

  // One tick: network steps with a competition after each, firing, focus and
  // habituation, learning and synaptic scaling (or, in training mode, the
  // two-phase contrastive update), growth every 15 ticks, the neuromodulator
  // pulses and the chemistry step; then the tick count grows by one.
  void tick();

  // Pools a device field of width x height floats into the input region of
  // `modality` (1 and 2 keep their number, any other value is 0; a modality
  // past the last region takes the last one) and hands all input neurons to
  // the network. Does nothing without regions or for a region without a
  // positive grid. `field` must stay valid until the call returns. A failed
  // pooling launch is printed ("pool kernel") and the region's cells are
  // handed over all the same.
  void inject(std::int32_t modality, const float* field, std::int32_t width, std::int32_t height);

  // `out` becomes `count` zeros (empty for count <= 0); for first >= 0 the
  // activations of neurons first .. min(first + count, N) - 1 are copied to
  // its front. A failed copy is printed ("read activation").
  void readActivations(std::int32_t first, std::int32_t count, std::vector<float>& out);

  // Every 30th tick (tick count a multiple of 30): the status line, the
  // chemical levels when there are neuromodulators and the training line in
  // training mode; then flushes standard output.
  void printStatus();

  // Fills `snapshot` from the network and the Mind (blocking copies).
  void viewSnapshot(MindViewSnapshot& snapshot);

  // Writes the network snapshot with the Mind's section to `path` (through
  // path + ".part", replaced atomically). True on success; on failure an
  // existing file at `path` is left as it was.
  bool save(const std::string& path);

  // Reads a snapshot from `path` and restores the network and, when the file
  // carries a Mind section, the Mind's own state. False when the file is
  // missing or rejected; the Mind's own state is then unchanged.
  bool load(const std::string& path);

  const std::string& modelPath() const { return modelPath_; }
  // The model's network name; on the model path the lowered network's name.
  const std::string& networkName() const { return networkName_; }
  const std::vector<Nivora::SubstrateOutput>& outputs() const { return outputs_; }
  // The workspace range: the competing neurons and the clamp range.
  std::int32_t topLayerBegin() const { return topLayerBegin_; }
  std::int32_t topLayerCount() const { return topLayerCount_; }
  bool trainingMode() const { return trainingMode_; }
  void setTrainingMode(bool on) { trainingMode_ = on; }
  bool modelLoaded() const { return modelLoaded_; }
  std::uint64_t tickCount() const { return tickCount_; }
  const WorkspaceResult& lastResult() const { return lastResult_; }
  const GraphStats& stats() const { return stats_; }
  const std::vector<InputRegion>& regions() const { return regions_; }
  const NeuralGraph& graph() const { return *graph_; }
  const GlobalWorkspace& workspace() const { return *workspace_; }
  const RandomContext& random() const { return random_; }
  // The streams a Mind starts with ("init", "growth", "spontaneous",
  // "stimulus", "synaptic_noise", "learning", each at position 0) under
  // `seed`.
  static RandomContext freshRandom(std::uint64_t seed);

 private:
  friend struct MindTestAccess;

  // Loads and lowers a model file for one network; empty: the model load.
  using ModelLoader =
      std::function<Nivora::NivoraSubstrate(const std::string&, const std::string&)>;

  // As the public constructor, with the substrate coming from `loader`.
  Mind(std::string modelPath, std::string networkName, const ModelLoader& loader);

  // Takes the model path and falls back to the built-in substrate.
  void init(const ModelLoader& loader);
  // The model path: loads and lowers the model and sets the Mind up from it.
  // Returns false, having built nothing, when there is no usable substrate
  // (printing the load's lines when it failed).
  bool initFromModel(const ModelLoader& loader);
  // Builds the graph, the workspace, the streams, the regions and the
  // outputs from a loaded substrate and prints what it built.
  void setUpFromSubstrate(Nivora::NivoraSubstrate substrate);
  void initBuiltin();
  // Writes the built-in layout and synapses into the created graph.
  void buildBuiltinSubstrate();

  // Competition over the workspace range into lastResult_.
  void compete();
  // One network step with the current broadcast gain, never clamped.
  void step(bool drive);
  // Suppresses `module` in the workspace range and competes again.
  void releaseModule(std::int32_t module);
  void focusAndHabituate();
  void growIfDue();
  GrowthParams growthParams() const;
  double chemicalLevel(std::int32_t chemical) const;

  MindRuntimeState runtimeState() const;
  // The section check of load: reads a Mind section into `state` and
  // `streams`; prints and returns false for a section that does not fit.
  bool readRuntimeSection(const Bytes& section, MindRuntimeState& state,
                          RandomContext& streams) const;

  std::string modelPath_;
  std::string networkName_;
  std::unique_ptr<NeuralGraph> graph_;
  std::unique_ptr<GlobalWorkspace> workspace_;
  std::vector<InputRegion> regions_;
  std::vector<Nivora::SubstrateOutput> outputs_;
  std::int32_t topLayerBegin_ = 0;
  std::int32_t topLayerCount_ = 0;
  std::vector<std::string> chemistryNames_;
  std::int32_t acetylcholineIndex_ = -1;
  std::int32_t dopamineIndex_ = -1;
  Nivora::GrowthSettings growth_;
  bool growthActive_ = false;
  bool modelLoaded_ = false;
  bool trainingMode_ = false;

  bool focusConfigured_ = false;
  float focusUntil_ = 0.01f;
  std::int32_t focusMaxSteps_ = 20;
  float focusPreempt_ = 2.0f;
  // 0 turns habituation and hunger off.
  std::int32_t focusReleaseAfter_ = 0;
  std::vector<float> boredom_;
  std::int32_t lastWinner_ = -1;
  float lastSalience_ = 0.0f;
  std::int32_t releasedModule_ = -1;
  std::int32_t releaseCountdown_ = 0;
  std::vector<float> hunger_;
  // Module of each top-layer neuron: entry i belongs to topLayerBegin_ + i.
  std::vector<std::int32_t> topModule_;

  // One value per input neuron: the last pooled field of every region.
  DeviceBuffer<float> pooled_;
  std::uint64_t tickCount_ = 0;
  RandomContext random_{0};
  WorkspaceResult lastResult_;
  GraphStats stats_;
};

}  // namespace Pelorin::Core::Mind
