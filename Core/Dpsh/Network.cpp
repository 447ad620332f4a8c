/*
 * Holds a fixed table of synapses and answers routing queries over it. Per-node outgoing and
 * incoming EdgeId lists are built by counting sort on the first query after construction or a
 * load. Fan-in copies of sources, weights and flags are built on the first fan-in read after that.
 * setWeight writes the table, marks the target's weight sum stale and queues the edge; queued
 * copies are written at the next fanIn read or when the queue is full. fanOut turns a spike into
 * one scheduled event per admitted outgoing synapse, and save/load write and strictly read the
 * DPSHSYN1 blob.
 */
#include "Core/Dpsh/Network.h"

#include <cmath>
#include <string_view>

namespace Pelorin::Core::Dpsh {

namespace {

constexpr std::string_view kMagic{"DPSHSYN1", 8};

// Rejects NaN, infinities and negatives; -0.0f passes because -0.0f < 0.0f is false.
bool badWeight(float weight) { return !std::isfinite(weight) || weight < 0.0f; }

void checkEdge(EdgeId edge, std::uint64_t count) {
  if (edge >= count) throw SynapseRoutingViolation("DPSH synapse EdgeId is out of range");
}

// The fan-in place of a disabled synapse.
constexpr std::uint64_t kNoSlot = ~std::uint64_t{0};

// The filter the three-argument fanOut uses: a sign delivers only while the network's own flag for
// that sign is set.
bool plainFilter(const Network& network, bool inhibitory) {
  return network.transmitsSign(inhibitory);
}

}  // namespace

void Synapse::validate(std::uint64_t nodeCount, std::optional<ModelTime> minDelay) const {
  if (source >= nodeCount || target >= nodeCount) {
    throw InvalidSynapse("synapse endpoint is outside the network");
  }
  if (badWeight(weight)) throw InvalidSynapse("synapse weight magnitude must be finite and >= 0");
  // Only an explicit min_delay bounds the delay from below; without one, any positive delay is
  // accepted.
  if (delay <= 0 || (minDelay && delay < *minDelay)) {
    throw InvalidSynapse("synapse delay must be >= network min_delay and > 0");
  }
}

Network::Network(std::uint64_t nodeCount, std::vector<Synapse> synapses,
                 std::optional<ModelTime> minDelay)
    : nodeCount_(nodeCount), minDelay_(minDelay), synapses_(std::move(synapses)) {
  // Checked before the loop so every synapse is validated against a positive bound.
  if (minDelay_ && *minDelay_ <= 0) throw InvalidSynapse("network min_delay must be positive");
  for (const Synapse& s : synapses_) s.validate(nodeCount_, minDelay_);
  // Construction enables every synapse, so enabledCount_ starts at the table size.
  enabled_.assign(synapses_.size(), 1);
  enabledCount_ = synapses_.size();
}

// An explicit value wins; otherwise the minimum over enabled synapses is recomputed only after a
// load set the dirty flag. For example, enabled delays 5 and 3 plus a disabled delay of 1 give 3;
// no enabled synapse gives nullopt.
std::optional<ModelTime> Network::minDelay() const {
  if (minDelay_) return minDelay_;
  if (minDelayDirty_) {
    cachedMinDelay_.reset();
    for (std::size_t e = 0; e < synapses_.size(); ++e) {
      if (!enabled_[e]) continue;
      if (!cachedMinDelay_ || synapses_[e].delay < *cachedMinDelay_) {
        cachedMinDelay_ = synapses_[e].delay;
      }
    }
    minDelayDirty_ = false;
  }
  return cachedMinDelay_;
}

// Two-pass counting sort: count per node, running sums, then place in EdgeId
// order, so each node's span is sorted without a comparison sort.
void Network::rebuildIndexes() const {
  // Counts go in slot node+1 so that, after the running sums, offsets[i] is node i's first place.
  // For example, sources 0, 2, 0 on 3 nodes count to [0,2,0,1] and sum to [0,2,2,3]: node 0 owns
  // [0,2), node 1 is empty and node 2 owns [2,3).
  const std::size_t n = static_cast<std::size_t>(nodeCount_);
  outgoingOffsets_.assign(n + 1, 0);
  incomingOffsets_.assign(n + 1, 0);
  for (std::size_t e = 0; e < synapses_.size(); ++e) {
    if (!enabled_[e]) continue;
    ++outgoingOffsets_[synapses_[e].source + 1];
    ++incomingOffsets_[synapses_[e].target + 1];
  }
  for (std::size_t i = 0; i < n; ++i) {
    outgoingOffsets_[i + 1] += outgoingOffsets_[i];
    incomingOffsets_[i + 1] += incomingOffsets_[i];
  }
  outgoingEdges_.assign(enabledCount_, 0);
  incomingEdges_.assign(enabledCount_, 0);
  // Per-node write cursors start at each node's offset; placing edges in increasing e keeps every
  // span ascending.
  std::vector<std::uint64_t> outNext(outgoingOffsets_.begin(), outgoingOffsets_.end() - 1);
  std::vector<std::uint64_t> inNext(incomingOffsets_.begin(), incomingOffsets_.end() - 1);
  for (std::size_t e = 0; e < synapses_.size(); ++e) {
    if (!enabled_[e]) continue;
    outgoingEdges_[outNext[synapses_[e].source]++] = e;
    incomingEdges_[inNext[synapses_[e].target]++] = e;
  }
  // Slots have moved, so the fan-in copies and queued weight edges refer to old places and are
  // dropped. indexVersion_ lets a caller notice that views it holds were rebuilt.
  fanInCopiesBuilt_ = false;
  unsyncedWeights_.clear();
  indexDirty_ = false;
  ++indexVersion_;
}

// Built on the first fan-in read after an index rebuild, so that a network
// nobody asks for its fan-in (the bare engine's) never pays for the copies.
void Network::buildFanInCopies() const {
  const std::size_t n = static_cast<std::size_t>(nodeCount_);
  incomingSources_.assign(enabledCount_, 0);
  incomingWeights_.assign(enabledCount_, 0.0f);
  incomingFlags_.assign(enabledCount_, 0);
  // Sized to the whole table: a disabled edge keeps kNoSlot, so syncFanInWeights skips it.
  incomingSlot_.assign(synapses_.size(), kNoSlot);
  for (std::size_t slot = 0; slot < incomingEdges_.size(); ++slot) {
    const EdgeId e = incomingEdges_[slot];
    const Synapse& s = synapses_[e];
    incomingSources_[slot] = s.source;
    incomingWeights_[slot] = s.weight;
    incomingFlags_[slot] = static_cast<std::uint8_t>((s.active ? kFanInActive : 0) |
                                                     (s.inhibitory ? kFanInInhibitory : 0));
    incomingSlot_[e] = slot;
  }
  incomingSums_.assign(n, 0.0);
  // Every sum starts stale, so each node's first incomingWeightSum adds its weights.
  incomingSumStale_.assign(n, 1);
  fanInCopiesBuilt_ = true;
}

std::span<const EdgeId> Network::outgoing(NodeId source) const {
  if (source >= nodeCount_) throw SynapseRoutingViolation("DPSH source NodeId is out of range");
  // The rebuild happens here, so a returned span points into the freshly built outgoingEdges_.
  if (indexDirty_) rebuildIndexes();
  return std::span<const EdgeId>(outgoingEdges_)
      .subspan(outgoingOffsets_[source], outgoingOffsets_[source + 1] - outgoingOffsets_[source]);
}

std::span<const EdgeId> Network::incoming(NodeId target) const {
  if (target >= nodeCount_) {
    throw SynapseRoutingViolation("DPSH destination NodeId is out of range");
  }
  if (indexDirty_) rebuildIndexes();
  return std::span<const EdgeId>(incomingEdges_)
      .subspan(incomingOffsets_[target], incomingOffsets_[target + 1] - incomingOffsets_[target]);
}

Network::FanIn Network::fanIn(NodeId target) const {
  // incoming() runs first because a rebuild inside it clears fanInCopiesBuilt_; the check below
  // then sees the post-rebuild state.
  const std::span<const EdgeId> edges = incoming(target);
  if (!fanInCopiesBuilt_) {
    buildFanInCopies();
  } else if (!unsyncedWeights_.empty()) {
    syncFanInWeights();
  }
  // The copies are laid out in incomingEdges_ order, so the node's incoming offset also locates
  // its sources, weights and flags.
  const std::size_t first = static_cast<std::size_t>(incomingOffsets_[target]);
  return FanIn{edges, std::span<const NodeId>(incomingSources_).subspan(first, edges.size()),
               std::span<const float>(incomingWeights_).subspan(first, edges.size()),
               std::span<const std::uint8_t>(incomingFlags_).subspan(first, edges.size())};
}

const Synapse& Network::synapse(EdgeId edge) const {
  checkEdge(edge, synapses_.size());
  return synapses_[edge];
}

bool Network::isEnabled(EdgeId edge) const {
  checkEdge(edge, synapses_.size());
  return enabled_[edge] != 0;
}

// Returns references into the table; they stay valid only until a load moves a new vector into
// synapses_.
ChangeStamp Network::changeStamp(EdgeId edge) {
  checkEdge(edge, synapses_.size());
  return ChangeStamp{synapses_[edge].spareWord, synapses_[edge].lastWeightChange};
}

void Network::setWeight(EdgeId edge, float weight) {
  if (badWeight(weight)) throw InvalidSynapse("synapse weight magnitude must be finite and >= 0");
  checkEdge(edge, synapses_.size());
  synapses_[edge].weight = weight;
  // Copies not built yet are built from the table, weights included.
  if (indexDirty_ || !fanInCopiesBuilt_) return;
  // The fan-in copy is written when next read: looking up an edge's place is
  // a cache miss, and a run of them overlaps where one per write cannot.
  incomingSumStale_[synapses_[edge].target] = 1;
  // The queue is drained before it would exceed kUnsyncedWeightsBound entries. An edge may be
  // queued twice; syncing just writes its current weight again.
  if (unsyncedWeights_.size() == kUnsyncedWeightsBound) syncFanInWeights();
  unsyncedWeights_.push_back(edge);
}

void Network::syncFanInWeights() const {
  for (EdgeId e : unsyncedWeights_) {
    const std::uint64_t slot = incomingSlot_[e];
    // Copies the table's weight as it is now, so only the last of several queued changes to an
    // edge shows.
    if (slot != kNoSlot) incomingWeights_[slot] = synapses_[e].weight;
  }
  unsyncedWeights_.clear();
}

double Network::incomingWeightSum(NodeId target) const {
  // Calling fanIn first writes any queued weights into the copies, so a stale node is summed from
  // current weights. For example, 0.5f and 0.25f widen and add to 0.75.
  const std::span<const float> weights = fanIn(target).weights;
  if (incomingSumStale_[target] != 0) {
    double sum = 0.0;
    for (float w : weights) sum += static_cast<double>(w);
    incomingSums_[target] = sum;
    incomingSumStale_[target] = 0;
  }
  return incomingSums_[target];
}

std::uint64_t Network::fanOut(NodeId source, ModelTime spikeTime, IEventSink& sink,
                              WeightScale scale, std::uint64_t context,
                              TransmitFilter filter) const {
  std::uint64_t count = 0;
  for (EdgeId e : outgoing(source)) {
    const Synapse& s = synapses_[e];
    // Inactive synapses and signs the filter refuses are skipped without counting.
    if (!s.active || !filter(*this, s.inhibitory)) continue;
    Event event;
    event.time = addTime(spikeTime, s.delay);
    event.kind = kEventSynaptic;
    event.source = source;
    event.target = s.target;
    event.edge = e;
    double weight = static_cast<double>(s.weight);
    // The sign is applied before scaling. For example, an inhibitory weight of 0.5 with a scale of
    // 2 delivers -1.0.
    if (s.inhibitory) weight = -weight;
    if (scale != nullptr) weight *= scale(context, s, e);
    event.weight = weight;
    sink.schedule(event);
    ++count;
  }
  return count;
}

std::uint64_t Network::fanOut(NodeId source, ModelTime spikeTime, IEventSink& sink) const {
  return fanOut(source, spikeTime, sink, nullptr, 0, &plainFilter);
}

Bytes Network::save() const {
  Bytes out;
  // The header is the magic text, nodeCount, the min_delay flag and value, two sign flags and the
  // synapse count, followed by fixed 63-byte records.
  out.reserve(8 + 8 + 1 + 8 + 1 + 1 + 8 + synapses_.size() * kSynapseRecordBytes);
  appendText(out, kMagic);
  appendU64(out, nodeCount_);
  appendU8(out, minDelay_ ? 1 : 0);
  // An absent min_delay is written as 0, which is exactly what load demands for that case.
  appendI64(out, minDelay_.value_or(0));
  appendBool(out, excitatoryTransmits_);
  appendBool(out, inhibitoryTransmits_);
  appendU64(out, synapses_.size());
  for (std::size_t e = 0; e < synapses_.size(); ++e) {
    const Synapse& s = synapses_[e];
    appendU64(out, s.source);
    appendU64(out, s.target);
    appendF32(out, s.weight);
    appendI64(out, s.delay);
    appendBool(out, s.inhibitory);
    appendF32(out, s.spareFloat);
    appendU64(out, s.spareWord);
    appendI64(out, s.lastWeightChange);
    appendBool(out, s.active);
    appendI32(out, s.spareIndex);
    appendI64(out, s.spareId);
    appendU8(out, enabled_[e]);
  }
  return out;
}

bool Network::load(std::span<const std::uint8_t> blob) {
  // Everything is read into locals, and members change only after the whole blob has passed every
  // check.
  ByteReader in(blob);
  if (!in.expectText(kMagic)) return false;
  std::uint64_t nodeCount = 0;
  std::uint8_t hasMinDelay = 0;
  std::int64_t minDelayValue = 0;
  std::uint8_t excitatory = 0;
  std::uint8_t inhibitory = 0;
  std::uint64_t count = 0;
  if (!in.readU64(nodeCount) || !in.readU8(hasMinDelay) || !in.readI64(minDelayValue) ||
      !in.readU8(excitatory) || !in.readU8(inhibitory) || !in.readU64(count)) {
    return false;
  }
  // Flags are 0 or 1, and a min_delay the flag says is absent is written as
  // 0: only the bytes save() writes load, so a loaded blob saves back the same.
  if (nodeCount != nodeCount_ || hasMinDelay > 1 || excitatory > 1 || inhibitory > 1) return false;
  if (hasMinDelay == 0 && minDelayValue != 0) return false;
  std::optional<ModelTime> minDelay;
  if (hasMinDelay == 1) {
    if (minDelayValue <= 0) return false;
    minDelay = minDelayValue;
  }
  // The declared count must fit in the bytes present before anything is
  // reserved; a record count that could not be there is a bad blob.
  if (count > in.remaining() / kSynapseRecordBytes) return false;

  std::vector<Synapse> synapses;
  std::vector<std::uint8_t> enabled;
  synapses.reserve(static_cast<std::size_t>(count));
  enabled.reserve(static_cast<std::size_t>(count));
  std::uint64_t enabledCount = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    Synapse s;
    std::uint8_t inh = 0;
    std::uint8_t active = 0;
    std::uint8_t en = 0;
    // These reads go unchecked because the count check above guarantees count full records of
    // bytes remain.
    in.readU64(s.source);
    in.readU64(s.target);
    in.readF32(s.weight);
    in.readI64(s.delay);
    in.readU8(inh);
    in.readF32(s.spareFloat);
    in.readU64(s.spareWord);
    in.readI64(s.lastWeightChange);
    in.readU8(active);
    in.readI32(s.spareIndex);
    in.readI64(s.spareId);
    in.readU8(en);
    if (inh > 1 || active > 1 || en > 1) return false;
    s.inhibitory = inh == 1;
    s.active = active == 1;
    try {
      // Validation uses this network's node count and the blob's min_delay; its exception becomes
      // a plain false.
      s.validate(nodeCount_, minDelay);
    } catch (const InvalidSynapse&) {
      return false;
    }
    synapses.push_back(s);
    enabled.push_back(en);
    enabledCount += en;
  }
  // Trailing bytes after the last record reject the blob.
  if (!in.atEnd()) return false;

  minDelay_ = minDelay;
  synapses_ = std::move(synapses);
  enabled_ = std::move(enabled);
  enabledCount_ = enabledCount;
  excitatoryTransmits_ = excitatory != 0;
  inhibitoryTransmits_ = inhibitory != 0;
  // Marking the indexes dirty makes the next query rebuild them; that rebuild also clears the
  // fan-in copies and the weight queue.
  indexDirty_ = true;
  minDelayDirty_ = true;
  return true;
}

}  // namespace Pelorin::Core::Dpsh
