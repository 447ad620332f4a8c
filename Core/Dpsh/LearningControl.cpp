/*
 * Keeps per-synapse learning state alongside the network and turns each window's weight proposals
 * into synapse weights. step filters proposals by enabled edge, freeze flags and neuron group,
 * then folds each delta into a synapse's base weight or into a decaying eligibility term. Every
 * weight write goes through apply, which clamps, stamps the change time and may log a
 * LearningEvent. save writes all state in one fixed order; load reads that order into locals and
 * commits only once the whole blob parsed.
 */
#include "Core/Dpsh/LearningControl.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "Core/Dpsh/Errors.h"
#include "Core/Dpsh/NestedBlob.h"

namespace Pelorin::Core::Dpsh {

namespace {

// Eight-byte tag that load checks before anything else.
constexpr std::string_view kMagic{"DPSHLRN1", 8};

double clampTo(double x, double lo, double hi) { return std::max(lo, std::min(x, hi)); }

// Three doubles, two flag bytes and six zero bytes make a 32-byte record.
void writeRecord(Bytes& out, const SynapseLearningState& s) {
  appendF64(out, s.base);
  appendF64(out, s.eligibility);
  appendF64(out, s.lastSeenWeight);
  appendU8(out, s.initialized);
  appendU8(out, s.pendingListed);
  appendLe(out, 0, 6);
}

// The readers below refuse padding that is not zero: the writer leaves it
// zero, and a blob is only taken when it saves back byte for byte.
bool readRecord(ByteReader& in, SynapseLearningState& s) {
  in.readF64(s.base);
  in.readF64(s.eligibility);
  in.readF64(s.lastSeenWeight);
  in.readU8(s.initialized);
  in.readU8(s.pendingListed);
  return in.expectZeros(6);
}

// Eleven 8-byte fields, two code bytes and six zero bytes make a 96-byte record.
void writeRecord(Bytes& out, const LearningEvent& e) {
  appendU64(out, e.edge);
  appendI64(out, e.time);
  appendF64(out, e.weightBefore);
  appendF64(out, e.weightAfter);
  appendF64(out, e.eligibilityBefore);
  appendF64(out, e.eligibilityAfter);
  appendF64(out, e.baseBefore);
  appendF64(out, e.baseAfter);
  appendI64(out, e.preLastSpike);
  appendI64(out, e.postLastSpike);
  appendF64(out, e.proposedDelta);
  appendU8(out, e.ruleKind);
  appendU8(out, e.cause);
  appendLe(out, 0, 6);
}

bool readRecord(ByteReader& in, LearningEvent& e) {
  in.readU64(e.edge);
  in.readI64(e.time);
  in.readF64(e.weightBefore);
  in.readF64(e.weightAfter);
  in.readF64(e.eligibilityBefore);
  in.readF64(e.eligibilityAfter);
  in.readF64(e.baseBefore);
  in.readF64(e.baseAfter);
  in.readI64(e.preLastSpike);
  in.readI64(e.postLastSpike);
  in.readF64(e.proposedDelta);
  in.readU8(e.ruleKind);
  in.readU8(e.cause);
  return in.expectZeros(6);
}

void writeRecord(Bytes& out, const GateEvent& g) {
  appendU64(out, g.carried);
  appendU8(out, g.open);
  appendLe(out, 0, 7);
}

bool readRecord(ByteReader& in, GateEvent& g) {
  in.readU64(g.carried);
  in.readU8(g.open);
  return in.expectZeros(7);
}

void writeU32Vector(Bytes& out, const std::vector<std::uint32_t>& v) {
  appendU64(out, v.size());
  for (std::uint32_t x : v) appendU32(out, x);
}

bool readU32Vector(ByteReader& in, std::vector<std::uint32_t>& out) {
  return readList(in, 4, out, [](ByteReader& r, std::uint32_t& x) { return r.readU32(x); });
}

}  // namespace

// Every neuron starts in group 0, which is the only entry in groupEnabled_ and is switched on.
LearningControl::LearningControl(std::uint64_t neuronCount, std::uint64_t synapseCount)
    : groups_(static_cast<std::size_t>(neuronCount), 0),
      synapseStates_(static_cast<std::size_t>(synapseCount)),
      groupEnabled_(1, 1) {}

std::uint32_t LearningControl::groupOf(std::uint64_t neuron) const {
  if (neuron >= groups_.size()) throw InvalidLearningControl("group query outside the network");
  return groups_[neuron];
}

// A group with no entry in groupEnabled_ counts as enabled: with groupEnabled_ = {1}, group 3
// passes and can only be stopped by the allowed-group filter.
bool LearningControl::groupLearns(std::uint32_t group) const {
  if (groupsActive_ == 0) return false;
  if (group < groupEnabled_.size() && groupEnabled_[group] == 0) return false;
  if (groupFilterEnabled_ != 0 &&
      std::find(allowedGroups_.begin(), allowedGroups_.end(), group) == allowedGroups_.end()) {
    return false;
  }
  return true;
}

SynapseLearningState& LearningControl::stateOf(EdgeId edge) {
  // The network's synapse table may have been replaced by a load since.
  if (edge >= synapseStates_.size()) {
    throw InvalidLearningControl("learning state outside the network");
  }
  return synapseStates_[edge];
}

void LearningControl::record(const LearningEvent& event) {
  // Mode 0 records nothing, mode 2 keeps every k-th change, and any other mode keeps every change.
  if (historyMode_ == 0) return;
  if (historyMode_ == 2) {
    // Ratio 0.25 gives k = 4, keeping changes 0, 4, 8 and so on; ratio 0.6 gives k = 2. With k at
    // most 1, every change is kept, but the counter still advances.
    const double k = std::round(1.0 / historySampleRatio_);
    const std::uint64_t seen = historyCounter_++;
    if (k > 1) {
      // A period beyond 2^64 keeps only the first change.
      const bool keep =
          k >= 18446744073709551616.0 ? seen == 0 : seen % static_cast<std::uint64_t>(k) == 0;
      if (!keep) return;
    }
  }
  history_.push_back(event);
}

void LearningControl::apply(Network& network, EdgeId edge, SynapseLearningState& s,
                            const SynapseLearningState& before, ModelTime t,
                            const WeightProposal* proposal, std::uint8_t cause) {
  // Clamps in place, so the clamped-off part of base is not kept. With maxWeight_ 1, base 0.8 and
  // eligibility 0.5 write weight 1.0 while both terms keep their values.
  s.base = clampTo(s.base, 0.0, maxWeight_);
  s.eligibility = clampTo(s.eligibility, -maxWeight_, maxWeight_);
  const float w = static_cast<float>(clampTo(s.base + s.eligibility, 0.0, maxWeight_));
  network.setWeight(edge, w);
  network.changeStamp(edge).lastWeightChange = t;
  // Stores the float-rounded weight, so the next step's comparison with the network's float weight
  // matches exactly unless something else changed it.
  s.lastSeenWeight = static_cast<double>(w);

  LearningEvent e;
  e.edge = edge;
  e.time = t;
  e.weightBefore = before.lastSeenWeight;
  e.weightAfter = s.lastSeenWeight;
  e.eligibilityBefore = before.eligibility;
  e.eligibilityAfter = s.eligibility;
  e.baseBefore = before.base;
  e.baseAfter = s.base;
  if (proposal != nullptr) {
    e.preLastSpike = proposal->preLastSpike;
    e.postLastSpike = proposal->postLastSpike;
    e.proposedDelta = proposal->delta;
    e.ruleKind = proposal->ruleKind;
  }
  e.cause = cause;
  record(e);
}

LearningStepResult LearningControl::step(Network& network,
                                         std::span<const WeightProposal> proposals,
                                         ModelTime windowEnd) {
  LearningStepResult result;
  // Proposals come sorted by edge, far apart in tables too large for the
  // caches: asking for a later proposal's synapse and state early lets
  // their misses overlap with the work on this one.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    if (i + kAhead < proposals.size()) {
      const EdgeId ahead = proposals[i + kAhead].edge;
      if (ahead < synapseStates_.size()) {
        __builtin_prefetch(&synapseStates_[ahead]);
        __builtin_prefetch(&network.synapse(ahead));
      }
    }
    const WeightProposal& p = proposals[i];
    if (!network.isEnabled(p.edge)) continue;
    // Either of the first two freeze flags stops every proposal; freeze_[1] also stops the
    // eligibility pass below.
    if (freeze_[0] != 0 || freeze_[1] != 0) {
      ++result.frozen;
      continue;
    }
    // The group is that of the synapse's target neuron; groupOf throws if that neuron lies outside
    // the group table.
    if (!groupLearns(groupOf(network.synapse(p.edge).target))) {
      ++result.blockedByGroup;
      continue;
    }
    // No gate callback is ever installed here, so the gate stays open.
    SynapseLearningState& s = stateOf(p.edge);
    const double current = static_cast<double>(network.synapse(p.edge).weight);
    // State is created lazily: the first proposal for a synapse takes its current network weight
    // as base, with no eligibility.
    if (s.initialized == 0) {
      s.base = current;
      s.lastSeenWeight = current;
      s.eligibility = 0.0;
      s.initialized = 1;
    }
    // The weight changed outside this class, so base is rebased to keep base + eligibility equal
    // to it, and that change is logged first. For example, last 0.5, eligibility 0.1 and network
    // 0.7 give base 0.6.
    if (current != s.lastSeenWeight) {
      const SynapseLearningState before = s;
      s.lastSeenWeight = current;
      s.base = current - s.eligibility;
      apply(network, p.edge, s, before, p.time, nullptr, kCauseExternalChange);
    }
    const SynapseLearningState before = s;
    // Mode 0 makes each delta permanent at once; otherwise it lands in eligibility, which the pass
    // below decays.
    if (eligibilityMode_ == 0) {
      s.base += p.delta;
    } else {
      s.eligibility += p.delta;
    }
    apply(network, p.edge, s, before, p.time, &p, kCauseProposal);
    // pendingListed keeps an edge from being listed twice; entries are never removed, and those
    // with zero eligibility are skipped below.
    if (eligibilityMode_ == 1 && s.pendingListed == 0) {
      s.pendingListed = 1;
      pendingEligibility_.push_back(p.edge);
    }
    ++result.applied;
  }
  if (eligibilityMode_ == 0 || freeze_[1] != 0) return result;

  for (EdgeId e : pendingEligibility_) {
    SynapseLearningState& s = stateOf(e);
    if (s.initialized == 0 || s.eligibility == 0.0 || !network.isEnabled(e)) continue;
    // Computed in double so the subtraction cannot overflow the integer type. apply stamps writes
    // with the proposal's time, so an edge written at windowEnd itself is skipped.
    const double dt =
        static_cast<double>(windowEnd) - static_cast<double>(network.synapse(e).lastWeightChange);
    if (dt <= 0) continue;
    if (consolidationFraction_ > 0) {
      const SynapseLearningState before = s;
      // With eligibility 0.2 and fraction 0.25, 0.05 moves into base, leaving 0.15, so the sum is
      // unchanged before clamping.
      const double moved = s.eligibility * consolidationFraction_;
      s.eligibility -= moved;
      s.base += moved;
      apply(network, e, s, before, windowEnd, nullptr, kCauseConsolidation);
      ++result.consolidated;
    }
    const SynapseLearningState before = s;
    // Uses the dt from before consolidation restamped the change time; with dt 10 and tau 10,
    // eligibility 0.15 becomes about 0.055.
    s.eligibility *= std::exp(-dt / static_cast<double>(eligibilityTau_));
    apply(network, e, s, before, windowEnd, nullptr, kCauseEligibilityDecay);
    ++result.decayed;
  }
  return result;
}

Bytes LearningControl::save() const {
  Bytes out;
  appendText(out, kMagic);
  writeU32Vector(out, groups_);
  appendU64(out, synapseStates_.size());
  for (const SynapseLearningState& s : synapseStates_) writeRecord(out, s);
  appendU64(out, groupEnabled_.size());
  for (std::uint8_t bit : groupEnabled_) appendU8(out, bit != 0 ? 1 : 0);
  appendU64(out, history_.size());
  for (const LearningEvent& e : history_) writeRecord(out, e);
  appendU64(out, gateEvents_.size());
  for (const GateEvent& g : gateEvents_) writeRecord(out, g);
  appendU64(out, pendingEligibility_.size());
  for (EdgeId e : pendingEligibility_) appendU64(out, e);
  appendU8(out, eligibilityMode_);
  appendLe(out, 0, 7);
  appendI64(out, eligibilityTau_);
  appendF64(out, consolidationFraction_);
  appendU8(out, groupFilterEnabled_);
  appendU8(out, reservedFlag_);
  writeU32Vector(out, allowedGroups_);
  appendU8(out, historyMode_);
  appendF64(out, historySampleRatio_);
  appendF64(out, maxWeight_);
  appendU8(out, groupsActive_);
  for (std::uint8_t f : freeze_) appendU8(out, f);
  appendU64(out, historyCounter_);
  return out;
}

bool LearningControl::load(std::span<const std::uint8_t> blob) {
  ByteReader in(blob);
  if (!in.expectText(kMagic)) return false;
  std::vector<std::uint32_t> groups;
  // The group table and synapse states must match the sizes this object was built with; the other
  // lists may have any length.
  if (!readU32Vector(in, groups) || groups.size() != groups_.size()) return false;
  std::vector<SynapseLearningState> states;
  if (!readList(in, kSynapseLearningStateRecordBytes, states,
                [](ByteReader& r, SynapseLearningState& s) { return readRecord(r, s); }) ||
      states.size() != synapseStates_.size()) {
    return false;
  }
  std::vector<std::uint8_t> bits;
  // Written as 0 or 1.
  if (!readList(in, 1, bits, [](ByteReader& r, std::uint8_t& b) {
        bool bit = false;
        if (!r.readBool(bit)) return false;
        b = bit ? 1 : 0;
        return true;
      })) {
    return false;
  }
  std::vector<LearningEvent> history;
  if (!readList(in, kLearningEventRecordBytes, history,
                [](ByteReader& r, LearningEvent& e) { return readRecord(r, e); })) {
    return false;
  }
  std::vector<GateEvent> gates;
  if (!readList(in, kGateEventRecordBytes, gates,
                [](ByteReader& r, GateEvent& g) { return readRecord(r, g); })) {
    return false;
  }
  std::vector<EdgeId> pending;
  if (!readList(in, 8, pending, [](ByteReader& r, EdgeId& e) { return r.readU64(e); })) {
    return false;
  }
  std::uint8_t eligibilityMode = 0;
  ModelTime eligibilityTau = 0;
  double consolidationFraction = 0.0;
  std::uint8_t groupFilterEnabled = 0;
  std::uint8_t reservedFlag = 0;
  std::vector<std::uint32_t> allowed;
  std::uint8_t historyMode = 0;
  double ratio = 0.0;
  double maxWeight = 0.0;
  std::uint8_t groupsActive = 0;
  std::array<std::uint8_t, 3> freeze{};
  std::uint64_t counter = 0;
  // Reads the fixed tail in save's order; atEnd refuses any trailing bytes.
  if (!in.readU8(eligibilityMode) || !in.expectZeros(7) || !in.readI64(eligibilityTau) ||
      !in.readF64(consolidationFraction) || !in.readU8(groupFilterEnabled) ||
      !in.readU8(reservedFlag) || !readU32Vector(in, allowed) || !in.readU8(historyMode) ||
      !in.readF64(ratio) || !in.readF64(maxWeight) || !in.readU8(groupsActive) ||
      !in.readU8(freeze[0]) || !in.readU8(freeze[1]) || !in.readU8(freeze[2]) ||
      !in.readU64(counter) || !in.atEnd()) {
    return false;
  }
  // Nothing changes before this point, so a refused blob leaves every member as it was.
  RecordLog<LearningEvent> log;
  log.assign(history);
  groups_ = std::move(groups);
  synapseStates_ = std::move(states);
  groupEnabled_ = std::move(bits);
  history_ = std::move(log);
  gateEvents_ = std::move(gates);
  pendingEligibility_ = std::move(pending);
  eligibilityMode_ = eligibilityMode;
  eligibilityTau_ = eligibilityTau;
  consolidationFraction_ = consolidationFraction;
  groupFilterEnabled_ = groupFilterEnabled;
  reservedFlag_ = reservedFlag;
  allowedGroups_ = std::move(allowed);
  historyMode_ = historyMode;
  historySampleRatio_ = ratio;
  maxWeight_ = maxWeight;
  groupsActive_ = groupsActive;
  freeze_ = freeze;
  historyCounter_ = counter;
  return true;
}

}  // namespace Pelorin::Core::Dpsh
