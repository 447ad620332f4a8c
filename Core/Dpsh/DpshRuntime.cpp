/*
 * Runs a spiking network window by window around a window engine, with optional input channels,
 * prediction side, plasticity with learning control, oscillator phase bindings and causal
 * recorder, all held in one State that build creates. The runtime registers itself as the engine's
 * prepare, commit and observer hook. During runUntil the engine calls prepareWindow to add
 * oscillator and prediction drive, commitWindow to apply learning and record spikes and phases,
 * and observeWithTrace at the observation times that build scheduled. The constructor's inputs are
 * kept as const members, so loadCheckpoint can build a fresh State the same way, read a
 * saveCheckpoint image into it, and swap it in only after every part has read.
 */
#include "Core/Dpsh/DpshRuntime.h"

#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "Core/Dpsh/Errors.h"
#include "Core/Dpsh/NestedBlob.h"

namespace Pelorin::Core::Dpsh {

namespace {

// Opening bytes of every checkpoint; loadCheckpoint and readCheckpoint both expect it first.
constexpr std::string_view kMagic{"DPSHV1\r\n", 8};
// Separates the second part of the recorder samples from the rest of the checkpoint; an image
// without it is still accepted.
constexpr std::string_view kMarker{"ETATSCER", 8};

// Smallest images of the checkpoint's list elements, for bounding counts.
constexpr std::size_t kPhasePairBytes = 4 + 4 + 8;
// A phase pair is a 4-byte id, 4 zero padding bytes and an 8-byte phase, as writePhases lays it
// out.
static_assert(kPhasePairBytes == 16);
// Sample time, neuron and the count of an empty phase list.
constexpr std::size_t kMinPhaseSampleBytes = 8 + 8 + 8;
// Neuron, value, time, an empty phase list's count and a cause with only its present byte.
constexpr std::size_t kMinRecordedSpikeBytes = 8 + 4 + 8 + 8 + 1;
// Time, two empty value-list counts and the enabled synapse count; part 2 of a sample is read
// separately after the marker.
constexpr std::size_t kMinSamplePart1Bytes = 8 + 8 + 8 + 8;
// Key plus a cause whose present byte is zero, so no id follows.
constexpr std::size_t kMinCauseBytes = 8 + 1;

// Writes a count and then 16 bytes per pair; readPhases takes back exactly this image.
void writePhases(Bytes& out, const PhaseList& phases) {
  appendU64(out, phases.size());
  for (const auto& [id, phase] : phases) {
    appendU32(out, id);
    appendU32(out, 0);
    appendF64(out, phase);
  }
}

// The padding must be zero, as written: a checkpoint is only taken when it
// saves back byte for byte.
bool readPhases(ByteReader& in, PhaseList& out) {
  // Each pair is read into its slot and rejected as soon as the four padding bytes are not all
  // zero.
  return readList(in, kPhasePairBytes, out, [](ByteReader& r, std::pair<std::uint32_t, double>& p) {
    r.readU32(p.first);
    if (!r.expectZeros(4)) return false;
    return r.readF64(p.second);
  });
}

// Count followed by the raw doubles; an empty vector writes only the count 0.
void writeValues(Bytes& out, const std::vector<double>& values) {
  appendU64(out, values.size());
  for (double v : values) appendF64(out, v);
}

// Eight bytes per element, the size used to bound the count.
bool readValues(ByteReader& in, std::vector<double>& out) {
  return readList(in, 8, out, [](ByteReader& r, double& v) { return r.readF64(v); });
}

// A present byte of 0 writes one byte, any other value writes nine, because the id follows only
// then.
void writeCause(Bytes& out, const CauseRef& cause) {
  appendU8(out, cause.present);
  if (cause.present != 0) appendU64(out, cause.id);
}

// Reads into a local, so on a short input the caller's cause keeps its old value.
bool readCause(ByteReader& in, CauseRef& cause) {
  CauseRef c;
  if (!in.readU8(c.present)) return false;
  // The id is read only for a nonzero present byte, mirroring writeCause.
  if (c.present != 0 && !in.readU64(c.id)) return false;
  cause = c;
  return true;
}

}  // namespace

// Everything a checkpoint replaces; build fills it and loadCheckpoint swaps a whole new one in, so
// no half-loaded state reaches the runtime.
struct DpshRuntime::State {
  ModelTime committedTime = 0;
  std::unique_ptr<WindowEngine> engine;
  std::unique_ptr<Plasticity> plasticity;
  std::unique_ptr<LearningControl> learningControl;
  // A window's proposals; kept so that each window reuses the memory.
  std::vector<WeightProposal> proposals;
  std::unique_ptr<OscillatorBank> bank;
  std::vector<PhaseBinding> phaseBindings;
  // One entry per neuron, pushed in neuron order by buildPhaseBindings; empty without oscillators.
  std::vector<double> staticBound;
  // Appended to in commitWindow, one entry per spike while oscillators exist; saved and restored
  // with the checkpoint.
  std::vector<PhaseSample> phaseSamples;
  std::unique_ptr<CausalRecorder> recorder;
  std::unique_ptr<InputChannelSet> inputChannels;
  std::unique_ptr<PredictionSide> predictionSide;
  ModulationTable modulation;
  // Incremented once per commitWindow call.
  std::uint64_t committedWindows = 0;

  ~State() {
    // Components go in reverse order of their creation; the engine, whose
    // hooks point at the runtime, last.
    predictionSide.reset();
    inputChannels.reset();
    recorder.reset();
    // The bindings are constructed from the bank, so they are released before it.
    phaseBindings.clear();
    bank.reset();
    learningControl.reset();
    plasticity.reset();
    engine.reset();
  }
};

// Copies one neuron record and one hazard record to each node.
DpshRuntime::Inputs DpshRuntime::uniform(Network network, const NeuronParameters& neuron,
                                         const HazardParameters& hazard) {
  // The count is taken here, before the network is moved into the result.
  const std::size_t n = static_cast<std::size_t>(network.nodeCount());
  return Inputs{std::move(network), std::vector<NeuronParameters>(n, neuron),
                std::vector<HazardParameters>(n, hazard)};
}

DpshRuntime::DpshRuntime(Network network, std::vector<NeuronParameters> neuronParameters,
                         std::vector<HazardParameters> hazardParameters, std::uint64_t masterSeed,
                         ModelTime horizon, IWindowBackend* backend,
                         std::unique_ptr<IEventStore> store, PlasticityConfig plasticityConfig,
                         std::optional<PhaseConfig> phaseConfig,
                         std::optional<RecorderConfig> recorderConfig,
                         std::vector<InputChannelSpec> inputChannelSpecs,
                         std::optional<PredictionConfig> predictionConfig,
                         std::uint64_t instanceTag, std::string label)
    : DpshRuntime(
          Inputs{std::move(network), std::move(neuronParameters), std::move(hazardParameters)},
          masterSeed, horizon, backend, std::move(store), plasticityConfig, std::move(phaseConfig),
          std::move(recorderConfig), std::move(inputChannelSpecs), std::move(predictionConfig),
          instanceTag, std::move(label)) {}

DpshRuntime::DpshRuntime(Network network, const NeuronParameters& neuronParameters,
                         const HazardParameters& hazardParameters, std::uint64_t masterSeed,
                         ModelTime horizon, IWindowBackend* backend,
                         std::unique_ptr<IEventStore> store, PlasticityConfig plasticityConfig,
                         std::optional<PhaseConfig> phaseConfig,
                         std::optional<RecorderConfig> recorderConfig,
                         std::vector<InputChannelSpec> inputChannelSpecs,
                         std::optional<PredictionConfig> predictionConfig,
                         std::uint64_t instanceTag, std::string label)
    : DpshRuntime(uniform(std::move(network), neuronParameters, hazardParameters), masterSeed,
                  horizon, backend, std::move(store), plasticityConfig, std::move(phaseConfig),
                  std::move(recorderConfig), std::move(inputChannelSpecs),
                  std::move(predictionConfig), instanceTag, std::move(label)) {}

// The other two constructors delegate here; the network is copied into constructedNetwork_ before
// build takes the moved original.
DpshRuntime::DpshRuntime(Inputs inputs, std::uint64_t masterSeed, ModelTime horizon,
                         IWindowBackend* backend, std::unique_ptr<IEventStore> store,
                         PlasticityConfig plasticityConfig, std::optional<PhaseConfig> phaseConfig,
                         std::optional<RecorderConfig> recorderConfig,
                         std::vector<InputChannelSpec> inputChannelSpecs,
                         std::optional<PredictionConfig> predictionConfig,
                         std::uint64_t instanceTag, std::string label)
    : constructedNetwork_(inputs.network),
      neuronParameters_(std::move(inputs.neurons)),
      hazardParameters_(std::move(inputs.hazards)),
      masterSeed_(masterSeed),
      horizon_(horizon),
      recorderConfig_(std::move(recorderConfig)),
      inputChannelSpecs_(std::move(inputChannelSpecs)),
      predictionConfig_(std::move(predictionConfig)),
      instanceTag_(instanceTag),
      label_(std::move(label)),
      backend_(backend),
      plasticityConfig_(plasticityConfig),
      phaseConfig_(std::move(phaseConfig)) {
  // build reads the config members, which are declared, and so initialized, before state_.
  state_ = build(std::move(inputs.network), std::move(store));
}

DpshRuntime::~DpshRuntime() = default;

std::unique_ptr<DpshRuntime::State> DpshRuntime::build(Network network,
                                                       std::unique_ptr<IEventStore> store) {
  auto state = std::make_unique<State>();
  state->engine =
      std::make_unique<WindowEngine>(std::move(network), neuronParameters_, hazardParameters_,
                                     masterSeed_, horizon_, std::move(store));
  WindowEngine& engine = *state->engine;
  // All three hooks point at this runtime, including those of a fresh State built in
  // loadCheckpoint.
  engine.setCommitHook(this);
  engine.setPrepareHook(this);
  engine.setObserver(this);
  const std::uint64_t n = engine.network().nodeCount();

  // Any nonzero enabled value turns plasticity and learning control on together; commitWindow uses
  // both whenever plasticity exists.
  if (plasticityConfig_.enabled != 0) {
    state->plasticity = std::make_unique<Plasticity>(
        n, plasticityConfig_.preTraceTau, plasticityConfig_.postTraceTau,
        plasticityConfig_.slowTraceTau, plasticityConfig_.traceEpsilon,
        plasticityConfig_.excitatoryRule, plasticityConfig_.inhibitoryRule);
    state->learningControl = std::make_unique<LearningControl>(n, engine.network().synapseCount());
  }

  if (recorderConfig_) {
    state->recorder = std::make_unique<CausalRecorder>(*recorderConfig_);
    // With interval 3 and horizon 10, observations are added at 3, 6 and 9; at 9 the step sees 9 >
    // 7 and jumps to 10, which ends the loop.
    const ModelTime m = recorderConfig_->sampleInterval;
    if (m > 0) {
      // k * m below the horizon, without stepping past the largest time.
      for (ModelTime t = m; t<horizon_; t = t> horizon_ - m ? horizon_ : t + m) {
        Event point;
        point.time = t;
        point.kind = kEventObservation;
        engine.addObservation(point);
      }
    }
  }

  // Channels are added in spec order; that index is the one the checkpoint writes gains and stats
  // under.
  if (!inputChannelSpecs_.empty()) {
    state->inputChannels = std::make_unique<InputChannelSet>();
    for (const InputChannelSpec& spec : inputChannelSpecs_) {
      for (NodeId target : spec.targets) {
        // Every target is checked before its channel is added; the first out-of-range target
        // throws and build gives up the whole state.
        if (target >= n) {
          throw InvalidModality("runtime input channel target is outside the graph");
        }
      }
      state->inputChannels->add(spec);
    }
  }

  if (predictionConfig_) {
    const PredictionConfig& config = *predictionConfig_;
    // Predictors are either absent or one per error channel: 3 channels with 0 predictors pass, 3
    // with 2 throw.
    if (!config.predictors.empty() && config.predictors.size() != config.errorChannels.size()) {
      throw InvalidPrediction("runtime prediction channel and predictor counts differ");
    }
    state->predictionSide = std::make_unique<PredictionSide>();
    for (std::size_t i = 0; i < config.errorChannels.size(); ++i) {
      for (NodeId target : config.errorChannels[i].targets) {
        if (target >= n) throw InvalidPrediction("runtime prediction target is outside the graph");
      }
      const std::uint64_t index = state->predictionSide->addErrorChannel(config.errorChannels[i]);
      // A channel's predictor slot may be empty, in which case that channel gets none.
      if (!config.predictors.empty() && config.predictors[i]) {
        state->predictionSide->setPredictor(index, *config.predictors[i]);
      }
    }
  }

  // Runs after plasticity is made, so plasticity can be given the bank as its phase source.
  buildPhaseBindings(*state);

  // Candidate bounds per neuron are the binding's static bound plus the error bound: 0.2 and 0.3
  // give 0.5. With neither component, the engine's candidates are left as they are.
  if (state->bank || state->predictionSide) {
    std::vector<double> bounds(static_cast<std::size_t>(n), 0.0);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (state->bank) bounds[i] += state->staticBound[i];
      if (state->predictionSide) bounds[i] += state->predictionSide->errorBound(i);
    }
    engine.reseedCandidates(bounds);
  }
  return state;
}

// Without a phase config no bank is made, and prepareWindow and commitWindow skip the phase steps.
void DpshRuntime::buildPhaseBindings(State& state) const {
  if (!phaseConfig_) return;
  const std::uint64_t n = state.engine->network().nodeCount();
  // One binding list per neuron is required; a neuron with no oscillator still needs an empty
  // list.
  if (phaseConfig_->bindings.size() != n) {
    throw InvalidPhaseModulation("runtime phase bindings do not match the neuron count");
  }
  state.bank = std::make_unique<OscillatorBank>(phaseConfig_->oscillators);
  if (!phaseConfig_->couplings.empty()) {
    state.bank->setCouplings(phaseConfig_->couplings, phaseConfig_->couplingPeriod);
  }
  state.phaseBindings.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    PhaseBinding& binding = state.phaseBindings.emplace_back(*state.bank);
    for (const PhaseBindingSpec& spec : phaseConfig_->bindings[i]) binding.addEntry(spec);
    // Kept in a plain vector so prepareWindow and build can read it by neuron index.
    state.staticBound.push_back(binding.staticBound());
  }
  if (state.plasticity) state.plasticity->setPhaseSource(state.bank.get());
}

void DpshRuntime::runUntil(ModelTime t) {
  // Checked on each call because the backend pointer is not required at construction.
  if (backend_ == nullptr) throw std::logic_error("the runtime has no window backend");
  state_->engine->processWindows(*backend_, t);
  // Set only after processWindows returns, so a throw leaves the old committed time.
  state_->committedTime = t;
}

std::vector<std::uint64_t> DpshRuntime::injectInput(std::string_view channel, ModelTime t,
                                                    double value) {
  if (!state_->inputChannels) throw InvalidModality("the runtime has no input channels");
  // Injection goes straight into the engine's event queue through the channel set.
  return state_->inputChannels->inject(channel, t, value, *state_->engine);
}

std::span<const NeuronState> DpshRuntime::neuronStates() const { return state_->engine->states(); }
const std::vector<SpikeRecord>& DpshRuntime::spikes() { return state_->engine->spikes(); }
ModelTime DpshRuntime::committedTime() const { return state_->committedTime; }
std::uint64_t DpshRuntime::committedWindows() const { return state_->committedWindows; }
bool DpshRuntime::hasPlasticity() const { return state_->plasticity != nullptr; }
bool DpshRuntime::hasOscillators() const { return state_->bank != nullptr; }
bool DpshRuntime::hasInputChannels() const { return state_->inputChannels != nullptr; }
bool DpshRuntime::hasPredictionSide() const { return state_->predictionSide != nullptr; }
std::uint64_t DpshRuntime::neuronCount() const { return state_->engine->network().nodeCount(); }
const WindowEngine& DpshRuntime::engine() const { return *state_->engine; }
const Plasticity* DpshRuntime::plasticity() const { return state_->plasticity.get(); }
const LearningControl* DpshRuntime::learningControl() const {
  return state_->learningControl.get();
}
const CausalRecorder* DpshRuntime::recorder() const { return state_->recorder.get(); }
const InputChannelSet* DpshRuntime::inputChannels() const { return state_->inputChannels.get(); }
const PredictionSide* DpshRuntime::predictionSide() const { return state_->predictionSide.get(); }
const OscillatorBank* DpshRuntime::bank() const { return state_->bank.get(); }
const std::vector<PhaseSample>& DpshRuntime::phaseSamples() const { return state_->phaseSamples; }
const ModulationTable& DpshRuntime::modulation() const { return state_->modulation; }

// Called by the engine before each window with the work items of the neurons to be processed.
void DpshRuntime::prepareWindow(ModelTime windowStart, ModelTime windowEnd,
                                std::span<NeuronWorkItem> items, const Network&) {
  State& s = *state_;
  // Coupling is advanced to the window start even when no item needs a drive.
  if (s.bank) s.bank->advanceCoupling(windowStart);
  if (!s.bank && !s.predictionSide) return;
  for (NeuronWorkItem& item : items) {
    const std::uint64_t n = item.neuron;
    if (s.bank) {
      PhaseBinding& binding = s.phaseBindings[n];
      // The gain is read from the modulation table each window, so a change applies from the next
      // window on.
      binding.setGain(s.modulation.gains[kOscillatorGain]);
      const double g = binding.intervalBound(windowStart, windowEnd);
      // The binding builds the whole drive, replacing the item's old one; its bound is g plus a
      // small term: staticBound 2 and g 0.5 give 3e-10 + 0.5.
      item.drive = binding.buildDrive(windowStart, (s.staticBound[n] + 1.0) * 1e-10 + g);
    }
    // Comes after the binding step because buildDrive overwrites item.drive; error drive 0.4 with
    // gain 0.5 adds 0.2 to the base drive.
    if (s.predictionSide) {
      const double x = s.modulation.gains[kPredictionGain];
      item.drive.baseDrive += s.predictionSide->errorDrive(n) * x;
      item.drive.driveBound += s.predictionSide->errorBound(n) * x;
    }
  }
}

// Called by the engine after each window with that window's spikes and its mutable network.
void DpshRuntime::commitWindow(ModelTime, ModelTime windowEnd, std::span<const SpikeRecord> spikes,
                               Network& network) {
  State& s = *state_;
  // A nonzero switch at the plasticity index skips learning for this window; spike traces are then
  // not recorded either.
  if (s.plasticity && s.modulation.switches[kPlasticityGain] == 0) {
    for (const SpikeRecord& spike : spikes) s.plasticity->recordSpike(spike.neuron, spike.time);
    s.plasticity->collect(network, s.proposals);
    // A gain of 0.5 halves every proposed weight change before learning control sees it.
    for (WeightProposal& p : s.proposals) p.delta *= s.modulation.gains[kPlasticityGain];
    s.learningControl->step(network, s.proposals, windowEnd);
    // Homeostasis runs after learning control has stepped the weights of this window.
    applyHomeostasis(network, plasticityConfig_.homeostasis);
  }
  if (s.bank) {
    for (const SpikeRecord& spike : spikes) {
      // One sample per spike, holding the phases of the oscillators bound to that neuron at the
      // spike time.
      s.phaseSamples.push_back(
          PhaseSample{spike.time, spike.neuron, s.bank->phasesFor(spike.neuron, spike.time)});
    }
  }
  if (s.recorder) {
    for (const SpikeRecord& spike : spikes) {
      // Recorded with an empty cause and value 0; the bank may be null when there are no
      // oscillators.
      s.recorder->recordSpike(spike.neuron, spike.time, CauseRef{}, 0, s.bank.get());
    }
  }
  ++s.committedWindows;
}

// Builds the per-neuron extras only for the sample kinds the recorder has enabled, then hands them
// to the recorder.
void DpshRuntime::observeWithTrace(const Event& observation, std::span<const NeuronState> states,
                                   std::span<const ModelTime> trace, const Network& network) {
  State& s = *state_;
  if (!s.recorder) return;
  const CausalRecorder& r = *s.recorder;
  std::vector<double> adaptations;
  std::vector<double> refractoryLeft;
  std::vector<double> traceValues;
  const bool wantW = r.kindEnabled(kSampleAdaptation);
  const bool wantRefractory = r.kindEnabled(kSampleRefractoryLeft);
  const bool wantTrace = r.kindEnabled(kSampleTrace);
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (wantW) adaptations.push_back(states[i].w);
    if (wantRefractory) {
      const ModelTime until = states[i].refractoryUntil;
      // The difference of two times may not fit a time; as unsigned it does.
      refractoryLeft.push_back(
          until > observation.time
              ? static_cast<double>(static_cast<std::uint64_t>(until) -
                                    static_cast<std::uint64_t>(observation.time))
              : 0.0);
    }
    // Neurons beyond the trace's length get -1.
    if (wantTrace) traceValues.push_back(i < trace.size() ? static_cast<double>(trace[i]) : -1.0);
  }
  ObservationContext context;
  context.states = states;
  context.bank = s.bank.get();
  context.enabledSynapses = network.enabledCount();
  // These local vectors live only until this call returns.
  context.adaptations = adaptations;
  context.refractoryLeft = refractoryLeft;
  context.traceValues = traceValues;
  context.neuronCount = states.size();
  s.recorder->observe(observation, context, CauseRef{});
}

// Writes, in order: magic, version, label, tag, seed, committed time, four nested component blobs,
// phase samples, recorder spikes, samples part 1, causes, input channels, prediction side,
// modulation, committed windows, then the marker and samples part 2.
Bytes DpshRuntime::saveCheckpoint() const {
  const State& s = *state_;
  Bytes out;
  appendText(out, kMagic);
  appendString64(out, kEngineVersion);
  appendString64(out, label_);
  appendU64(out, instanceTag_);
  appendU64(out, masterSeed_);
  appendI64(out, s.committedTime);
  appendNested(out, s.engine->save());
  // An absent component writes an empty blob; readCheckpoint matches blob emptiness against
  // component presence.
  appendNested(out, s.plasticity ? s.plasticity->save() : Bytes{});
  appendNested(out, s.learningControl ? s.learningControl->save() : Bytes{});
  appendNested(out, s.bank ? s.bank->save() : Bytes{});

  appendU64(out, s.phaseSamples.size());
  for (const PhaseSample& p : s.phaseSamples) {
    appendI64(out, p.time);
    appendU64(out, p.neuron);
    writePhases(out, p.phases);
  }

  // Static, so the references below stay valid when there is no recorder and the counts written
  // are 0.
  static const std::vector<RecordedSpike> kNoSpikes;
  static const std::vector<RecorderSample> kNoSamples;
  const std::vector<RecordedSpike>& spikes = s.recorder ? s.recorder->spikeRecords() : kNoSpikes;
  const std::vector<RecorderSample>& samples = s.recorder ? s.recorder->samples() : kNoSamples;
  appendU64(out, spikes.size());
  for (const RecordedSpike& r : spikes) {
    appendU64(out, r.neuron);
    appendU32(out, r.value);
    appendI64(out, r.time);
    writePhases(out, r.phases);
    writeCause(out, r.cause);
  }
  appendU64(out, samples.size());
  for (const RecorderSample& r : samples) {
    appendI64(out, r.time);
    writeValues(out, r.voltages);
    writeValues(out, r.phases);
    appendU64(out, r.enabledSynapses);
  }
  // Copied into an ordered map so keys are written ascending, the order readCheckpoint requires.
  std::map<std::uint64_t, CauseRef> causes;
  if (s.recorder) causes.insert(s.recorder->causes().begin(), s.recorder->causes().end());
  appendU64(out, causes.size());
  for (const auto& [key, cause] : causes) {
    appendU64(out, key);
    writeCause(out, cause);
  }

  const std::uint64_t channels = s.inputChannels ? s.inputChannels->size() : 0;
  appendU64(out, channels);
  for (std::uint64_t i = 0; i < channels; ++i) {
    appendF64(out, s.inputChannels->channel(i).gain);
    // Written as 0 or 1 only, which is what the reader accepts.
    appendU8(out, s.inputChannels->connected(i) ? 1 : 0);
    writeRecord(out, s.inputChannels->stats(i));
  }

  const std::uint64_t errorChannels = s.predictionSide ? s.predictionSide->channelCount() : 0;
  // The count is written even without a prediction side; the rest of the section only with one.
  appendU64(out, errorChannels);
  if (s.predictionSide) {
    for (std::uint64_t i = 0; i < errorChannels; ++i) {
      appendF64(out, s.predictionSide->errorChannel(i).precision);
    }
    appendU64(out, s.predictionSide->errorSamples().size());
    for (const ErrorSample& e : s.predictionSide->errorSamples()) writeRecord(out, e);
    appendF64(out, s.predictionSide->parameterA());
    appendF64(out, s.predictionSide->parameterB());
  }

  // Gains and switches are fixed-size arrays, written without a count; the words vector carries
  // its own count.
  for (double g : s.modulation.gains) appendF64(out, g);
  for (std::uint8_t w : s.modulation.switches) appendU8(out, w);
  appendU64(out, s.modulation.words.size());
  for (std::uint64_t w : s.modulation.words) appendU64(out, w);
  appendU64(out, s.committedWindows);

  appendText(out, kMarker);
  // The sample count is repeated so the reader can check it against part 1.
  appendU64(out, samples.size());
  for (const RecorderSample& r : samples) {
    writeValues(out, r.adaptations);
    writeValues(out, r.refractoryLeft);
    writeValues(out, r.traceValues);
    writeValues(out, r.spikeCounts);
  }
  return out;
}

// Reads in two passes: first only the header, to throw on a version mismatch, then the whole image
// into a fresh state.
bool DpshRuntime::loadCheckpoint(std::span<const std::uint8_t> bytes) {
  // The version check throws before anything is built.
  {
    ByteReader in(bytes);
    std::string version;
    // A missing magic or short version string gives false rather than a throw.
    if (!in.expectText(kMagic) || !in.readString64(version)) return false;
    if (version != kEngineVersion) {
      throw IncompatibleCheckpoint("checkpoint engine_version '" + version +
                                   "' is incompatible with '" + std::string(kEngineVersion) + "'");
    }
  }
  // The fresh state gets the constructed network and an empty store of the same kind as the
  // current one, never the live engine's possibly changed network.
  std::unique_ptr<State> fresh = build(constructedNetwork_, state_->engine->store().emptyLike());
  if (!readCheckpoint(bytes, *fresh)) return false;
  // The old state is destroyed when fresh leaves scope; on any earlier return the fresh one is
  // destroyed and the runtime is untouched.
  state_.swap(fresh);
  return true;
}

// Reads the whole image into s, which can be left partly written on failure; the caller discards
// it then.
bool DpshRuntime::readCheckpoint(std::span<const std::uint8_t> bytes, State& s) const {
  ByteReader in(bytes);
  std::string version;
  std::string label;
  std::uint64_t tag = 0;
  std::uint64_t seed = 0;
  ModelTime committedTime = 0;
  if (!in.expectText(kMagic) || !in.readString64(version)) return false;
  if (!in.readString64(label) || !in.readU64(tag) || !in.readU64(seed) ||
      !in.readI64(committedTime)) {
    return false;
  }
  // A checkpoint loads only into a runtime with the same tag, seed and label.
  if (tag != instanceTag_ || seed != masterSeed_ || label != label_) return false;

  std::span<const std::uint8_t> engineBlob, plasticityBlob, learningBlob, bankBlob;
  if (!readNested(in, engineBlob) || !readNested(in, plasticityBlob) ||
      !readNested(in, learningBlob) || !readNested(in, bankBlob)) {
    return false;
  }
  // A present component needs a non-empty blob and an absent one an empty blob; any mismatch
  // rejects the image.
  if (plasticityBlob.empty() == (s.plasticity != nullptr) ||
      learningBlob.empty() == (s.learningControl != nullptr) ||
      bankBlob.empty() == (s.bank != nullptr)) {
    return false;
  }
  // The engine is loaded first, since the learning-control check below reads the loaded engine
  // network.
  if (!s.engine->load(engineBlob)) return false;
  if (s.plasticity && !s.plasticity->load(plasticityBlob)) return false;
  if (s.learningControl) {
    if (!s.learningControl->load(learningBlob)) return false;
    // Learning control indexes its states by the engine network's synapses.
    if (s.learningControl->synapseStates().size() != s.engine->network().synapseCount()) {
      return false;
    }
  }
  if (s.bank && !s.bank->load(bankBlob)) return false;

  std::uint64_t count = 0;
  // The minimum image size lets readCount bound the count before a vector is sized from it.
  if (!readCount(in, kMinPhaseSampleBytes, count)) return false;
  std::vector<PhaseSample> phaseSamples(static_cast<std::size_t>(count));
  for (PhaseSample& p : phaseSamples) {
    if (!in.readI64(p.time) || !in.readU64(p.neuron) || !readPhases(in, p.phases)) return false;
  }
  if (!readCount(in, kMinRecordedSpikeBytes, count)) return false;
  std::vector<RecordedSpike> spikes(static_cast<std::size_t>(count));
  for (RecordedSpike& r : spikes) {
    if (!in.readU64(r.neuron) || !in.readU32(r.value) || !in.readI64(r.time) ||
        !readPhases(in, r.phases) || !readCause(in, r.cause)) {
      return false;
    }
  }
  // Only the first part of each sample is read here; part 2 follows the marker at the end.
  if (!readCount(in, kMinSamplePart1Bytes, count)) return false;
  std::vector<RecorderSample> samples(static_cast<std::size_t>(count));
  for (RecorderSample& r : samples) {
    if (!in.readI64(r.time) || !readValues(in, r.voltages) || !readValues(in, r.phases) ||
        !in.readU64(r.enabledSynapses)) {
      return false;
    }
  }
  if (!readCount(in, kMinCauseBytes, count)) return false;
  std::unordered_map<std::uint64_t, CauseRef> causes;
  // Keys 2, 5, 5 fail at the third entry because 5 is not above the last key 5.
  std::uint64_t lastKey = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t key = 0;
    CauseRef cause;
    if (!in.readU64(key) || !readCause(in, cause)) return false;
    // Written once each, by ascending key.
    if (!causes.empty() && key <= lastKey) return false;
    lastKey = key;
    causes[key] = cause;
  }
  // Without a recorder all three recorder lists must be empty.
  if (!s.recorder && (!spikes.empty() || !samples.empty() || !causes.empty())) return false;

  const std::uint64_t channels = s.inputChannels ? s.inputChannels->size() : 0;
  // The channel count must equal the number of configured channels, since channels are restored by
  // index.
  if (!in.readU64(count) || count != channels) return false;
  for (std::uint64_t i = 0; i < channels; ++i) {
    double gain = 0.0;
    bool connected = false;
    ChannelStats stats;
    // Written as 0 or 1.
    if (!in.readF64(gain) || !in.readBool(connected) || !readRecord(in, stats)) return false;
    // Restored straight into the fresh state; a later failure discards it.
    s.inputChannels->restore(i, gain, connected, stats);
  }

  const std::uint64_t errorChannels = s.predictionSide ? s.predictionSide->channelCount() : 0;
  // Zero is required when there is no prediction side, matching saveCheckpoint.
  if (!in.readU64(count) || count != errorChannels) return false;
  if (s.predictionSide) {
    for (std::uint64_t i = 0; i < errorChannels; ++i) {
      double precision = 0.0;
      if (!in.readF64(precision)) return false;
      s.predictionSide->restorePrecision(i, precision);
    }
    std::vector<ErrorSample> errorSamples;
    if (!readList(in, kErrorSampleRecordBytes, errorSamples,
                  [](ByteReader& r, ErrorSample& e) { return readRecord(r, e); })) {
      return false;
    }
    double a = 0.0;
    double b = 0.0;
    if (!in.readF64(a) || !in.readF64(b)) return false;
    s.predictionSide->restore(std::move(errorSamples), a, b);
  }

  // Exactly nine gains and nine switches, read without a count.
  for (double& g : s.modulation.gains) {
    if (!in.readF64(g)) return false;
  }
  for (std::uint8_t& w : s.modulation.switches) {
    if (!in.readU8(w)) return false;
  }
  std::vector<std::uint64_t> words;
  if (!readList(in, 8, words, [](ByteReader& r, std::uint64_t& w) { return r.readU64(w); })) {
    return false;
  }
  std::uint64_t committedWindows = 0;
  // From here the image may end; anything else must be the marker part.
  if (!in.readU64(committedWindows)) return false;

  // An older checkpoint ends here; its samples keep empty part-2 lists, and
  // it saves back with the marker and those empty lists appended.
  if (!in.atEnd()) {
    // The repeated count must equal the number of samples read in part 1.
    if (!in.expectText(kMarker) || !in.readU64(count) || count != samples.size()) return false;
    for (RecorderSample& r : samples) {
      if (!readValues(in, r.adaptations) || !readValues(in, r.refractoryLeft) ||
          !readValues(in, r.traceValues) || !readValues(in, r.spikeCounts)) {
        return false;
      }
    }
    // Trailing bytes after part 2 reject the image.
    if (!in.atEnd()) return false;
  }

  // Recorder data and the remaining fields are moved in only after every read has succeeded.
  if (s.recorder) s.recorder->restore(std::move(spikes), std::move(samples), std::move(causes));
  s.modulation.words = std::move(words);
  s.phaseSamples = std::move(phaseSamples);
  s.committedTime = committedTime;
  s.committedWindows = committedWindows;
  return true;
}

}  // namespace Pelorin::Core::Dpsh
