#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Dpsh/EventSink.h"
#include "Core/Dpsh/ModelTime.h"

namespace Pelorin::Core::Dpsh {

// One delayed, signed edge of the network.
struct Synapse {
  NodeId source = 0;
  NodeId target = 0;
  // Magnitude; the sign comes from `inhibitory`.
  float weight = 0.0f;
  // Ticks, > 0 and >= the network's explicit min_delay.
  ModelTime delay = 1;
  bool inhibitory = false;
  // The spare fields are the owner's: carried, saved and loaded unchanged.
  float spareFloat = 0.0f;
  std::uint64_t spareWord = 0;
  // Model time of the last weight change by learning control.
  ModelTime lastWeightChange = 0;
  // An inactive synapse neither delivers nor takes part in plasticity.
  bool active = true;
  std::int32_t spareIndex = -1;
  std::int64_t spareId = -1;

  // Throws InvalidSynapse for an endpoint outside [0, nodeCount), a weight
  // that is NaN, infinite or negative, or a delay <= 0 or below minDelay.
  void validate(std::uint64_t nodeCount, std::optional<ModelTime> minDelay) const;
};

// Where learning control records when it changed a synapse's weight.
struct ChangeStamp {
  std::uint64_t& spareWord;
  ModelTime& lastWeightChange;
};

// A fixed set of nodes joined by delayed synapses. Fan-out and fan-in indexes
// and the derived minimum delay are built on first use and kept until a load
// replaces the synapses. Single-threaded: even const accessors may rebuild.
class Network {
 public:
  // Scales a delivered weight: (context word, synapse, its EdgeId) -> factor.
  using WeightScale = double (*)(std::uint64_t context, const Synapse& synapse, EdgeId edge);
  // Whether a synapse of that sign may deliver.
  using TransmitFilter = bool (*)(const Network& network, bool inhibitory);

  // Throws InvalidSynapse for a min_delay <= 0 ("network min_delay must be
  // positive") and for the first synapse that fails validation.
  Network(std::uint64_t nodeCount, std::vector<Synapse> synapses,
          std::optional<ModelTime> minDelay = std::nullopt);

  std::uint64_t nodeCount() const { return nodeCount_; }
  std::uint64_t synapseCount() const { return synapses_.size(); }
  std::uint64_t enabledCount() const { return enabledCount_; }
  std::uint64_t indexVersion() const { return indexVersion_; }
  const std::optional<ModelTime>& explicitMinDelay() const { return minDelay_; }

  // The explicit min_delay, else the smallest delay of the enabled synapses,
  // else none.
  std::optional<ModelTime> minDelay() const;

  // EdgeIds leaving `source` / arriving at `target`, in increasing order. The
  // view lives until the next load. Throw SynapseRoutingViolation for a node
  // outside the network.
  std::span<const EdgeId> outgoing(NodeId source) const;
  std::span<const EdgeId> incoming(NodeId target) const;

  // The synapses arriving at a node in fan-in order: incoming()'s EdgeIds
  // with their sources, weights and flags beside them, so that a sweep over
  // a node's fan-in reads memory in order rather than gathering from the
  // table. The views live until the next load; the weights are those of the
  // moment of the call (a later weight change need not show in them).
  struct FanIn {
    std::span<const EdgeId> edges;
    std::span<const NodeId> sources;
    std::span<const float> weights;
    // kFanInActive, kFanInInhibitory.
    std::span<const std::uint8_t> flags;
  };
  static constexpr std::uint8_t kFanInActive = 1;
  static constexpr std::uint8_t kFanInInhibitory = 2;
  FanIn fanIn(NodeId target) const;

  // Throw SynapseRoutingViolation for an EdgeId outside the table.
  const Synapse& synapse(EdgeId edge) const;
  bool isEnabled(EdgeId edge) const;
  ChangeStamp changeStamp(EdgeId edge);

  // Checks the weight first (InvalidSynapse), then the index. Every weight
  // change goes through here, so it is where the fan-in sums learn of it.
  void setWeight(EdgeId edge, float weight);

  // The weights of the synapses arriving at `target`, each widened to f64,
  // added from 0.0 in fan-in order. Kept per node and added up again only
  // after one of those weights changed (or a load), so it is always the
  // same double a fresh sum would give. Throws like incoming().
  double incomingWeightSum(NodeId target) const;

  bool transmitsSign(bool inhibitory) const {
    return inhibitory ? inhibitoryTransmits_ : excitatoryTransmits_;
  }

  // Schedules one event per active, admitted synapse leaving `source`, in
  // EdgeId order, at spikeTime + delay; returns how many. A TimeOverflow stops
  // the loop; events already handed over stay with the sink.
  std::uint64_t fanOut(NodeId source, ModelTime spikeTime, IEventSink& sink, WeightScale scale,
                       std::uint64_t context, TransmitFilter filter) const;
  std::uint64_t fanOut(NodeId source, ModelTime spikeTime, IEventSink& sink) const;

  // The "DPSHSYN1" blob.
  Bytes save() const;
  // Replaces min_delay, synapses, enabled bytes and sign flags with a blob's
  // when the whole blob is valid for this node count; false and unchanged
  // otherwise.
  bool load(std::span<const std::uint8_t> blob);

 private:
  void rebuildIndexes() const;
  void buildFanInCopies() const;
  void syncFanInWeights() const;

  std::uint64_t nodeCount_ = 0;
  std::optional<ModelTime> minDelay_;
  std::vector<Synapse> synapses_;
  std::vector<std::uint8_t> enabled_;
  std::uint64_t enabledCount_ = 0;
  mutable std::vector<std::uint64_t> outgoingOffsets_;
  mutable std::vector<EdgeId> outgoingEdges_;
  mutable std::vector<std::uint64_t> incomingOffsets_;
  mutable std::vector<EdgeId> incomingEdges_;
  // The fan-in order's copies of what fanIn() shows (a weight set is copied
  // at the next read), each enabled synapse's place among them, and per node
  // the last sum of its weights and whether one changed since. Built at the
  // first fan-in read after an index rebuild; never saved.
  mutable bool fanInCopiesBuilt_ = false;
  mutable std::vector<NodeId> incomingSources_;
  mutable std::vector<float> incomingWeights_;
  mutable std::vector<std::uint8_t> incomingFlags_;
  mutable std::vector<std::uint64_t> incomingSlot_;
  mutable std::vector<double> incomingSums_;
  mutable std::vector<std::uint8_t> incomingSumStale_;
  // Edges whose weight changed since their fan-in copy was last written.
  static constexpr std::size_t kUnsyncedWeightsBound = 4096;
  mutable std::vector<EdgeId> unsyncedWeights_;
  mutable std::optional<ModelTime> cachedMinDelay_;
  mutable std::uint64_t indexVersion_ = 0;
  mutable bool indexDirty_ = true;
  mutable bool minDelayDirty_ = true;
  bool excitatoryTransmits_ = true;
  bool inhibitoryTransmits_ = true;
};

// One synapse record of the DPSHSYN1 blob, with its enabled byte.
inline constexpr std::size_t kSynapseRecordBytes = 8 + 8 + 4 + 8 + 1 + 4 + 8 + 8 + 1 + 4 + 8 + 1;
static_assert(kSynapseRecordBytes == 63);

}  // namespace Pelorin::Core::Dpsh
