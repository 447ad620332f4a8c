#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Common/RecordLog.h"
#include "Core/Dpsh/ModelTime.h"
#include "Core/Dpsh/Network.h"
#include "Core/Dpsh/Plasticity.h"

namespace Pelorin::Core::Dpsh {

// A synapse's weight is kept at clamp(base + eligibility, 0, maxWeight).
struct SynapseLearningState {
  double base = 0.0;
  double eligibility = 0.0;
  double lastSeenWeight = 0.0;
  std::uint8_t initialized = 0;
  std::uint8_t pendingListed = 0;
};
inline constexpr std::size_t kSynapseLearningStateRecordBytes = 8 + 8 + 8 + 1 + 1 + 6;
static_assert(kSynapseLearningStateRecordBytes == 32);

inline constexpr std::uint8_t kCauseProposal = 0;
inline constexpr std::uint8_t kCauseEligibilityDecay = 1;
inline constexpr std::uint8_t kCauseConsolidation = 2;
inline constexpr std::uint8_t kCauseExternalChange = 3;

// One weight change made by learning control.
struct LearningEvent {
  EdgeId edge = 0;
  ModelTime time = 0;
  double weightBefore = 0.0;
  double weightAfter = 0.0;
  double eligibilityBefore = 0.0;
  double eligibilityAfter = 0.0;
  double baseBefore = 0.0;
  double baseAfter = 0.0;
  // From the proposal; zero without one.
  ModelTime preLastSpike = 0;
  ModelTime postLastSpike = 0;
  double proposedDelta = 0.0;
  std::uint8_t ruleKind = 0;
  std::uint8_t cause = kCauseProposal;
};
inline constexpr std::size_t kLearningEventRecordBytes = 11 * 8 + 1 + 1 + 6;
static_assert(kLearningEventRecordBytes == 96);

struct GateEvent {
  std::uint64_t carried = 0;
  std::uint8_t open = 0;
};
inline constexpr std::size_t kGateEventRecordBytes = 8 + 1 + 7;
static_assert(kGateEventRecordBytes == 16);

struct LearningStepResult {
  std::uint64_t applied = 0;
  std::uint64_t blockedByGroup = 0;
  std::uint64_t gateClosed = 0;
  std::uint64_t frozen = 0;
  std::uint64_t decayed = 0;
  std::uint64_t consolidated = 0;
};

// Decides which proposed weight changes are applied and applies them: freeze
// flags, learning groups, a fast part (base) and a slow part (eligibility)
// that decays and is consolidated, and an optional history of every change.
class LearningControl {
 public:
  LearningControl(std::uint64_t neuronCount, std::uint64_t synapseCount);

  // Applies one window's proposals (in the given order), then decays and
  // consolidates eligibility at windowEnd. Throws the network's errors, and
  // InvalidLearningControl for a neuron or synapse outside what it was built
  // for; changes made before a throw stay.
  LearningStepResult step(Network& network, std::span<const WeightProposal> proposals,
                          ModelTime windowEnd);
  // Throws InvalidLearningControl "group query outside the network".
  std::uint32_t groupOf(std::uint64_t neuron) const;

  // The "DPSHLRN1" blob. load takes one of a LearningControl with the same
  // neuron and synapse counts and returns false, changing nothing, otherwise,
  // and for what save() would write otherwise: padding that is not zero, a
  // group bit other than 0 or 1.
  Bytes save() const;
  bool load(std::span<const std::uint8_t> blob);

  const std::vector<SynapseLearningState>& synapseStates() const { return synapseStates_; }
  std::span<const LearningEvent> history() const { return history_.view(); }
  const std::vector<EdgeId>& pendingEligibility() const { return pendingEligibility_; }
  std::uint8_t eligibilityMode() const { return eligibilityMode_; }
  double maxWeight() const { return maxWeight_; }
  std::uint64_t historyCounter() const { return historyCounter_; }

 private:
  bool groupLearns(std::uint32_t group) const;
  SynapseLearningState& stateOf(EdgeId edge);
  void apply(Network& network, EdgeId edge, SynapseLearningState& state,
             const SynapseLearningState& before, ModelTime t, const WeightProposal* proposal,
             std::uint8_t cause);
  void record(const LearningEvent& event);

  std::vector<std::uint32_t> groups_;
  std::vector<SynapseLearningState> synapseStates_;
  std::vector<std::uint8_t> groupEnabled_;
  // Often the largest thing a run keeps (every weight change of every window).
  RecordLog<LearningEvent> history_;
  std::vector<GateEvent> gateEvents_;
  std::vector<EdgeId> pendingEligibility_;
  std::uint8_t eligibilityMode_ = 0;
  ModelTime eligibilityTau_ = 500000000;
  double consolidationFraction_ = 0.0;
  std::uint8_t groupFilterEnabled_ = 0;
  // Saved and restored; nothing reads it.
  std::uint8_t reservedFlag_ = 1;
  std::vector<std::uint32_t> allowedGroups_;
  std::uint8_t historyMode_ = 1;
  double historySampleRatio_ = 1.0;
  double maxWeight_ = 1.0;
  std::uint8_t groupsActive_ = 1;
  // 0 or 1: nothing is applied; 1 also stops the eligibility phase; 2 is
  // only carried.
  std::array<std::uint8_t, 3> freeze_{};
  std::uint64_t historyCounter_ = 0;
};

}  // namespace Pelorin::Core::Dpsh
