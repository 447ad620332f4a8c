#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Dpsh/ModelTime.h"
#include "Core/Dpsh/Network.h"
#include "Core/Dpsh/WindowEngine.h"

namespace Pelorin::Core::Dpsh {

class OscillatorBank;

inline constexpr std::uint8_t kRuleNone = 0;
inline constexpr std::uint8_t kRulePair = 1;
inline constexpr std::uint8_t kRuleCorrelation = 2;

// The weight rule for one synapse sign; any other kind proposes nothing.
struct PlasticityRule {
  std::uint8_t kind = kRuleNone;
  // Pair rule: amplitude when the postsynaptic / presynaptic neuron spikes.
  double potentiation = 0.0;
  double depression = 0.0;
  double correlation = 0.0;
  // Multiplies every proposed change.
  double scale = 1.0;
};

struct HomeostasisSettings {
  std::uint8_t enabled = 0;
  // Largest allowed mean incoming weight.
  double cap = 1.0;
};

struct PlasticityConfig {
  ModelTime preTraceTau = 20000000;
  ModelTime postTraceTau = 20000000;
  ModelTime slowTraceTau = 100000000;
  double traceEpsilon = 0.0;
  PlasticityRule excitatoryRule;
  PlasticityRule inhibitoryRule;
  HomeostasisSettings homeostasis;
  std::uint8_t enabled = 0;
};

struct PlasticityTrace {
  double pre = 0.0;
  double post = 0.0;
  double slow = 0.0;
  // The time the three values refer to.
  ModelTime lastUpdate = 0;
  ModelTime lastSpike = 0;
};
inline constexpr std::size_t kPlasticityTraceRecordBytes = 5 * 8;
static_assert(kPlasticityTraceRecordBytes == 40);

inline constexpr std::uint8_t kPresynapticSpike = 0;
inline constexpr std::uint8_t kPostsynapticSpike = 1;

// One signed weight change proposed for a synapse by one spike.
struct WeightProposal {
  EdgeId edge = 0;
  ModelTime time = 0;
  // kPostsynapticSpike or kPresynapticSpike.
  std::uint8_t eventKind = 0;
  double delta = 0.0;
  NodeId pre = 0;
  NodeId post = 0;
  ModelTime preLastSpike = 0;
  ModelTime postLastSpike = 0;
  // The synapse's f32 weight, widened.
  double weightBefore = 0.0;
  // The trace value the change was computed from.
  double traceValue = 0.0;
  double prePhase = 0.0;
  double postPhase = 0.0;
  std::uint8_t inhibitory = 0;
  std::uint8_t ruleKind = 0;
};
// edge, time, eventKind + 7, delta, edge again, pre, post, time again, the two
// last spikes, weight, trace, two phases, inhibitory, rule, eventKind again + 5.
inline constexpr std::size_t kWeightProposalRecordBytes =
    8 + 8 + 8 + 8 + 8 + 8 + 8 + 8 + 8 + 8 + 8 + 8 + 8 + 8 + 1 + 1 + 1 + 5;
static_assert(kWeightProposalRecordBytes == 120);

void writeRecord(Bytes& out, const PlasticityTrace& trace);
void writeRecord(Bytes& out, const WeightProposal& proposal);
// False, with the output and the reader unchanged, when too few bytes remain
// (a proposal also when a repeated field differs or padding is not zero).
bool readRecord(ByteReader& in, PlasticityTrace& trace);
bool readRecord(ByteReader& in, WeightProposal& proposal);

// Spike-timing plasticity: three decaying traces per neuron, and for each
// spike of a window a proposed weight change on every active synapse of the
// spiking neuron. It never changes a weight itself; learning control does.
class Plasticity {
 public:
  // Throws InvalidPlasticity for a time constant < 1, a bad epsilon or a rule
  // amplitude that is not finite or negative.
  Plasticity(std::uint64_t neuronCount, ModelTime preTraceTau, ModelTime postTraceTau,
             ModelTime slowTraceTau, double traceEpsilon, const PlasticityRule& excitatoryRule,
             const PlasticityRule& inhibitoryRule);

  // Queues a spike for the next collect(); std::out_of_range for an unknown
  // neuron.
  void recordSpike(std::uint64_t neuron, ModelTime time);
  // Processes the queued spikes in (time, neuron) order and hands over their
  // proposals sorted by (edge, time, eventKind). A failure part way leaves
  // the traces partly advanced.
  std::vector<WeightProposal> collect(const Network& network);
  // The same into `out` (its contents replaced); a caller that keeps `out`
  // from window to window spares the allocations.
  void collect(const Network& network, std::vector<WeightProposal>& out);
  // Phases for the proposals; not owned, may be null.
  void setPhaseSource(const OscillatorBank* bank) { phaseSource_ = bank; }

  // The "DPSHPLS1" blob. load takes one of a Plasticity with the same neuron
  // count and returns false, changing nothing, for any fault.
  Bytes save() const;
  bool load(std::span<const std::uint8_t> blob);

  const std::vector<PlasticityTrace>& traces() const { return traces_; }
  const std::vector<SpikeRecord>& pendingSpikes() const { return pendingSpikes_; }
  const std::vector<WeightProposal>& proposals() const { return proposals_; }

 private:
  double decay(double x, double dt, ModelTime tau) const;
  void advance(std::uint64_t neuron, ModelTime t);
  const PlasticityRule& ruleOf(bool inhibitory) const;
  void processSpike(const Network& network, std::uint64_t neuron, ModelTime t);
  // `weight` and `inhibitory` are the synapse's.
  void propose(EdgeId edge, float weight, bool inhibitory, NodeId pre, NodeId post, ModelTime t,
               std::uint8_t eventKind, double traceValue);
  double phaseOf(NodeId neuron, ModelTime t) const;

  ModelTime preTraceTau_;
  ModelTime postTraceTau_;
  ModelTime slowTraceTau_;
  double traceEpsilon_;
  PlasticityRule excitatoryRule_;
  PlasticityRule inhibitoryRule_;
  std::vector<PlasticityTrace> traces_;
  std::vector<SpikeRecord> pendingSpikes_;
  std::vector<WeightProposal> proposals_;
  const OscillatorBank* phaseSource_ = nullptr;
  // Scratch of collect(), kept so that a run reuses its memory.
  struct SortKey {
    EdgeId edge;
    ModelTime time;
    std::uint8_t eventKind;
    std::size_t position;
  };
  std::vector<SortKey> sortKeys_;
};

// Scales down the incoming weights of every neuron whose mean incoming weight
// exceeds the cap; returns how many neurons were scaled. Throws
// InvalidPlasticity for a cap that is not finite or <= 0 while enabled.
std::uint64_t applyHomeostasis(Network& network, const HomeostasisSettings& settings);

}  // namespace Pelorin::Core::Dpsh
