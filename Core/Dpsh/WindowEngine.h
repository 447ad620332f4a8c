#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Dpsh/EventStore.h"
#include "Core/Dpsh/Network.h"
#include "Core/Dpsh/NeuronKernel.h"
#include "Core/Dpsh/WindowBackend.h"
#include "Core/Mind/RandomContext.h"

namespace Pelorin::Core::Dpsh {

// A neuron's pending spontaneous candidate and its marker event in the store.
struct CandidateRecord {
  ModelTime candidateTime = -1;
  // The rate bound it was drawn under; -1.0 marks a wake-up to redraw.
  double candidateBound = 0.0;
  std::uint64_t candidateEvent = ~std::uint64_t{0};
};
inline constexpr std::size_t kCandidateRecordBytes = 8 + 8 + 8;
static_assert(kCandidateRecordBytes == 24);

struct SpikeRecord {
  ModelTime time = 0;
  std::uint64_t neuron = 0;
};
// Spikes are listed by time, then by neuron.
struct SpikeBefore {
  bool operator()(const SpikeRecord& a, const SpikeRecord& b) const {
    return a.time != b.time ? a.time < b.time : a.neuron < b.neuron;
  }
};
inline constexpr std::size_t kSpikeRecordBytes = 8 + 8;
static_assert(kSpikeRecordBytes == 16);
void writeRecord(Bytes& out, const SpikeRecord& spike);
// False, with `spike` and the reader unchanged, when fewer than 16 bytes remain.
bool readRecord(ByteReader& in, SpikeRecord& spike);

struct EngineCounters {
  std::uint64_t windows = 0;
  std::uint64_t events = 0;
  // Inputs applied plus candidates evaluated.
  std::uint64_t points = 0;
  std::uint64_t trials = 0;
  std::uint64_t acceptances = 0;
};
inline constexpr std::size_t kEngineCountersBytes = 5 * 8;
static_assert(kEngineCountersBytes == 40);

// Called before the backend runs; may set each item's drive.
class IWindowPrepare {
 public:
  virtual ~IWindowPrepare() = default;
  virtual void prepareWindow(ModelTime windowStart, ModelTime windowEnd,
                             std::span<NeuronWorkItem> items, const Network& network) = 0;
};

// Called once a window's spikes are known; may change weights.
class IWindowCommit {
 public:
  virtual ~IWindowCommit() = default;
  virtual void commitWindow(ModelTime windowStart, ModelTime windowEnd,
                            std::span<const SpikeRecord> spikes, Network& network) = 0;
};

// Sees every neuron's state and candidate time at declared observation times.
class IWindowObserver {
 public:
  virtual ~IWindowObserver() = default;
  // An observation without candidate times.
  virtual void observe(const Event& observation, std::span<const NeuronState> states,
                       const Network& network) {
    observeWithTrace(observation, states, {}, network);
  }
  virtual void observeWithTrace(const Event& observation, std::span<const NeuronState> states,
                                std::span<const ModelTime> candidateTimes,
                                const Network& network) = 0;
};

// Advances a spiking network one window of length d_min at a time. Only the
// neurons with an event in a window are integrated; each spike fans out into
// later windows. One "spontaneous" random stream per neuron, committed in a
// batch after each window, makes a run reproducible and replayable. Runs on
// the caller's thread; after an exception the engine is unusable.
class WindowEngine final : public IEventSink {
 public:
  static constexpr std::uint64_t kChannelSourceBase = 1000000;

  // Throws WindowEngineError for a horizon < 1, parameter lists that do not
  // match the node count, or (without a store) a network without d_min.
  WindowEngine(Network network, std::vector<NeuronParameters> neuronParameters,
               std::vector<HazardParameters> hazardParameters, std::uint64_t masterSeed,
               ModelTime horizon, std::unique_ptr<IEventStore> store = nullptr);
  WindowEngine(const WindowEngine&) = delete;
  WindowEngine& operator=(const WindowEngine&) = delete;

  // Outside events (input channels) come in here.
  std::uint64_t schedule(const Event& event) override;
  // Declares an observation point; only before the first is delivered.
  std::uint64_t addObservation(const Event& observation);
  // Redraws every initial candidate with an extra drive bound per neuron;
  // only before the first window.
  void reseedCandidates(std::span<const double> driveBounds);
  // Processes every window whose start lies before `until`.
  void processWindows(IWindowBackend& backend, ModelTime until);

  // Every spike so far, sorted by (time, neuron).
  const std::vector<SpikeRecord>& spikes();

  // The "DPSHWEN3" blob; load takes one from an engine constructed the same
  // way and returns false, changing nothing (the store included), for any
  // fault: among them a random blob not in its canonical form or without a
  // neuron's "spontaneous" stream, a spike log out of order, and a candidate
  // record whose event is not that neuron's own pending candidate marker
  // (same time and bound) or whose time has no marker. So whatever loads
  // saves back byte for byte.
  Bytes save() const;
  bool load(std::span<const std::uint8_t> blob);

  Network& network() { return network_; }
  const Network& network() const { return network_; }
  const std::vector<NeuronState>& states() const { return states_; }
  const std::vector<CandidateRecord>& candidates() const { return candidates_; }
  const Mind::RandomContext& random() const { return random_; }
  const EngineCounters& counters() const { return counters_; }
  const IEventStore& store() const { return *store_; }
  ModelTime horizon() const { return horizon_; }
  std::uint64_t masterSeed() const { return masterSeed_; }

  void setCommitHook(IWindowCommit* hook) { commitHook_ = hook; }
  void setPrepareHook(IWindowPrepare* hook) { prepareHook_ = hook; }
  void setObserver(IWindowObserver* observer) { observer_ = observer; }

 private:
  std::uint64_t neuronCount() const { return states_.size(); }
  void setCandidate(std::uint64_t neuron, ModelTime time, double bound);
  void seedCandidates(std::span<const double> driveBounds);
  void deliverObservationsBefore(ModelTime bound);
  void runShadowObservations(ModelTime windowEnd);
  // Points spontaneous_ at the context's per-neuron streams.
  void bindStreams();

  Network network_;
  NeuronParameters referenceNeuron_;
  HazardParameters referenceHazard_;
  std::vector<NeuronParameters> neuronParameters_;
  std::vector<HazardParameters> hazardParameters_;
  bool heterogeneous_ = false;
  std::uint64_t masterSeed_;
  ModelTime horizon_;
  std::unique_ptr<IEventStore> store_;
  std::vector<NeuronState> states_;
  Mind::RandomContext random_;
  // Each neuron's "spontaneous" stream inside random_ (map entries never move
  // while the context lives and is not reassigned).
  std::vector<Mind::RandomStream*> spontaneous_;
  std::vector<CandidateRecord> candidates_;
  std::vector<SpikeRecord> spikeLog_;
  bool spikeLogSorted_ = true;
  EngineCounters counters_;
  IWindowCommit* commitHook_ = nullptr;
  IWindowPrepare* prepareHook_ = nullptr;
  IWindowObserver* observer_ = nullptr;
  std::vector<Event> observations_;
  std::uint64_t nextObservation_ = 0;
  bool externallyScheduled_ = false;

  // Per-window scratch, kept to avoid allocating in every window.
  std::vector<Event> windowEvents_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> byTarget_;
  std::vector<NeuronWorkItem> items_;
  std::vector<KernelInput> inputs_;
  std::vector<NeuronWindowResult> results_;
  std::vector<NeuronState> windowStartStates_;
};

}  // namespace Pelorin::Core::Dpsh
