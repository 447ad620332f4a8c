#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Dpsh/CausalRecorder.h"
#include "Core/Dpsh/InputChannels.h"
#include "Core/Dpsh/LearningControl.h"
#include "Core/Dpsh/Network.h"
#include "Core/Dpsh/NeuronKernel.h"
#include "Core/Dpsh/Oscillators.h"
#include "Core/Dpsh/Plasticity.h"
#include "Core/Dpsh/PredictionSide.h"
#include "Core/Dpsh/WindowEngine.h"

namespace Pelorin::Core::Dpsh {

// Gains and switches that modulate a running network. Index 1 is the
// oscillator gain, 3 the plasticity gain (switch 3 turns plasticity off for a
// window), 4 the prediction gain; the rest is carried in the checkpoint.
struct ModulationTable {
  std::array<double, 9> gains{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  std::array<std::uint8_t, 9> switches{};
  std::vector<std::uint64_t> words;
};
inline constexpr std::size_t kOscillatorGain = 1;
inline constexpr std::size_t kPlasticityGain = 3;
inline constexpr std::size_t kPredictionGain = 4;

// The phases of the oscillators bound to a neuron when it spiked.
struct PhaseSample {
  ModelTime time = 0;
  std::uint64_t neuron = 0;
  PhaseList phases;
};

// The complete spiking runtime: a window engine with input channels, the
// prediction side, plasticity with learning control, oscillators with
// per-neuron phase bindings and a causal recorder around it, each optional.
// It is its engine's prepare, commit and observer hook. Single-threaded.
// After an exception from runUntil the runtime is unusable.
class DpshRuntime final : public IWindowPrepare, public IWindowCommit, public IWindowObserver {
 public:
  static constexpr std::string_view kEngineVersion{"2.0.0-beta.1"};

  // Builds and checks every component; throws the first component error
  // (WindowEngineError, InvalidPlasticity, std::invalid_argument of the
  // recorder, InvalidModality, InvalidPrediction, InvalidOscillator,
  // InvalidPhaseModulation). `backend` is not owned and must outlive the
  // runtime; a null store takes the engine's default.
  DpshRuntime(Network network, std::vector<NeuronParameters> neuronParameters,
              std::vector<HazardParameters> hazardParameters, std::uint64_t masterSeed,
              ModelTime horizon, IWindowBackend* backend, std::unique_ptr<IEventStore> store,
              PlasticityConfig plasticityConfig, std::optional<PhaseConfig> phaseConfig,
              std::optional<RecorderConfig> recorderConfig,
              std::vector<InputChannelSpec> inputChannelSpecs,
              std::optional<PredictionConfig> predictionConfig, std::uint64_t instanceTag,
              std::string label);
  // The same with one parameter record copied to every neuron.
  DpshRuntime(Network network, const NeuronParameters& neuronParameters,
              const HazardParameters& hazardParameters, std::uint64_t masterSeed, ModelTime horizon,
              IWindowBackend* backend, std::unique_ptr<IEventStore> store,
              PlasticityConfig plasticityConfig, std::optional<PhaseConfig> phaseConfig,
              std::optional<RecorderConfig> recorderConfig,
              std::vector<InputChannelSpec> inputChannelSpecs,
              std::optional<PredictionConfig> predictionConfig, std::uint64_t instanceTag,
              std::string label);
  ~DpshRuntime() override;
  DpshRuntime(const DpshRuntime&) = delete;
  DpshRuntime& operator=(const DpshRuntime&) = delete;

  // Processes every window starting before t; t is not checked to grow.
  void runUntil(ModelTime t);
  // Throws InvalidModality "the runtime has no input channels" without
  // channels; otherwise the channel set's errors.
  std::vector<std::uint64_t> injectInput(std::string_view channel, ModelTime t, double value);

  std::span<const NeuronState> neuronStates() const;
  // Every spike so far, sorted by (time, neuron).
  const std::vector<SpikeRecord>& spikes();
  ModelTime committedTime() const;
  std::uint64_t committedWindows() const;
  bool hasPlasticity() const;
  bool hasOscillators() const;
  bool hasInputChannels() const;
  bool hasPredictionSide() const;
  std::uint64_t neuronCount() const;

  // The "DPSHV1\r\n" checkpoint.
  Bytes saveCheckpoint() const;
  // Reads a checkpoint of a runtime built the same way. It is read into a
  // freshly built runtime state that replaces this one only when the whole
  // checkpoint is good: false (or IncompatibleCheckpoint for another engine
  // version) leaves this runtime exactly as it was. Only what saveCheckpoint
  // writes is taken (padding zero, flags 0 or 1, causes by ascending key, and
  // every nested blob as its piece writes it), so a loaded checkpoint saves
  // back byte for byte, with one exception: an older checkpoint that ends
  // after the committed windows (no "ETATSCER" part) saves back with the
  // marker, the sample count and four empty lists per sample appended.
  bool loadCheckpoint(std::span<const std::uint8_t> bytes);

  const WindowEngine& engine() const;
  const Plasticity* plasticity() const;
  const LearningControl* learningControl() const;
  const CausalRecorder* recorder() const;
  const InputChannelSet* inputChannels() const;
  const PredictionSide* predictionSide() const;
  const OscillatorBank* bank() const;
  const std::vector<PhaseSample>& phaseSamples() const;
  const ModulationTable& modulation() const;

  void prepareWindow(ModelTime windowStart, ModelTime windowEnd, std::span<NeuronWorkItem> items,
                     const Network& network) override;
  void commitWindow(ModelTime windowStart, ModelTime windowEnd, std::span<const SpikeRecord> spikes,
                    Network& network) override;
  void observeWithTrace(const Event& observation, std::span<const NeuronState> states,
                        std::span<const ModelTime> trace, const Network& network) override;

 private:
  struct State;
  struct Inputs {
    Network network;
    std::vector<NeuronParameters> neurons;
    std::vector<HazardParameters> hazards;
  };
  static Inputs uniform(Network network, const NeuronParameters& neuron,
                        const HazardParameters& hazard);
  DpshRuntime(Inputs inputs, std::uint64_t masterSeed, ModelTime horizon, IWindowBackend* backend,
              std::unique_ptr<IEventStore> store, PlasticityConfig plasticityConfig,
              std::optional<PhaseConfig> phaseConfig, std::optional<RecorderConfig> recorderConfig,
              std::vector<InputChannelSpec> inputChannelSpecs,
              std::optional<PredictionConfig> predictionConfig, std::uint64_t instanceTag,
              std::string label);

  // Construction steps from the engine on, into a new state.
  std::unique_ptr<State> build(Network network, std::unique_ptr<IEventStore> store);
  void buildPhaseBindings(State& state) const;
  bool readCheckpoint(std::span<const std::uint8_t> bytes, State& state) const;

  const Network constructedNetwork_;
  const std::vector<NeuronParameters> neuronParameters_;
  const std::vector<HazardParameters> hazardParameters_;
  const std::uint64_t masterSeed_;
  const ModelTime horizon_;
  const std::optional<RecorderConfig> recorderConfig_;
  const std::vector<InputChannelSpec> inputChannelSpecs_;
  const std::optional<PredictionConfig> predictionConfig_;
  const std::uint64_t instanceTag_;
  const std::string label_;
  IWindowBackend* const backend_;
  const PlasticityConfig plasticityConfig_;
  const std::optional<PhaseConfig> phaseConfig_;
  // Everything a checkpoint replaces, swapped whole.
  std::unique_ptr<State> state_;
};

}  // namespace Pelorin::Core::Dpsh
