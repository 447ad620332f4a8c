#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Core/Common/CheckedMath.h"

// Memory estimates of engine workloads, in bytes. Integer arithmetic only;
// every product and sum is overflow-checked, and an overflow is reported.
namespace Pelorin::Core::Placement {

using Core::checkedAdd;
using Core::checkedMultiply;
using Core::checkedSum;

inline constexpr std::uint64_t kMiB = 1048576;

enum class RangeKind : std::uint8_t { Exact, Bounded, Unknown };

// One component of an estimate. Consumers use `upper` only.
struct MemoryRange {
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
  RangeKind kind = RangeKind::Unknown;

  static MemoryRange exact(std::uint64_t bytes) { return {bytes, bytes, RangeKind::Exact}; }
  static MemoryRange bounded(std::uint64_t lower, std::uint64_t upper) {
    return {lower, upper, RangeKind::Bounded};
  }
  static MemoryRange unknown() { return {}; }

  // Unknown, or lower <= upper.
  bool isWellFormed() const { return kind == RangeKind::Unknown || lower <= upper; }

  bool operator==(const MemoryRange&) const = default;
};

// Eight components, each defaulting to what it is before an estimator runs.
struct ResourceEstimate {
  MemoryRange weights = MemoryRange::unknown();
  MemoryRange adapterWeights = MemoryRange::exact(0);
  MemoryRange optimizerState = MemoryRange::exact(0);        // counted only with the optimizer
  MemoryRange kvCachePerSession = MemoryRange::exact(0);     // times sessions
  MemoryRange statePerInstance = MemoryRange::unknown();      // times instances
  MemoryRange workspacePerInstance = MemoryRange::unknown();  // times instances
  MemoryRange pool = MemoryRange::exact(0);
  MemoryRange runtimeOverhead = MemoryRange::unknown();
  std::vector<std::string> tags;  // the estimator and its assumptions

  bool operator==(const ResourceEstimate&) const = default;
};

// Shape of a decoder-only transformer.
struct TransformerProfile {
  std::uint64_t vocabulary = 0;
  std::uint64_t layers = 0;
  std::uint64_t modelDim = 0;
  std::uint64_t ffnDim = 0;
  std::uint64_t queryHeads = 0;
  std::uint64_t kvHeads = 0;
  std::uint64_t headDim = 0;
  std::uint64_t context = 0;  // tokens of one session
  std::uint32_t dtypeBytes = 0;    // per weight and activation element
  std::uint32_t kvDtypeBytes = 0;  // per key/value cache element
  bool tiedEmbeddings = false;
  bool training = false;
  std::uint64_t adapterParameters = 0;
};

struct SyncProfile {
  std::uint64_t neurons = 0;
  std::uint64_t synapses = 0;
};

struct DpshProfile {
  std::uint64_t neurons = 0;
  std::uint64_t synapses = 0;
  std::uint64_t eventCapacity = 0;  // queued events of one instance
};

struct AdapterProfile {
  std::uint64_t parameters = 0;
  std::uint32_t parameterBytes = 0;
  std::uint64_t stateBytes = 0;  // per instance
};

struct OrchestrationPoolProfile {
  std::uint64_t baseBytes = 0;
  std::uint64_t slots = 0;  // message slots of 256 bytes
};

using WorkloadProfile = std::variant<TransformerProfile, SyncProfile, DpshProfile, AdapterProfile,
                                     OrchestrationPoolProfile>;

struct EstimateOutcome {
  std::optional<ResourceEstimate> estimate;  // present only when `messages` is empty
  std::vector<std::string> messages;         // at most one
};

// What the resolver needs of one engine.
struct WorkloadBudget {
  std::string engine;  // matched against the engine ids of a lowered placement
  ResourceEstimate estimate;
  std::uint32_t sessions = 0;   // multiplies kvCachePerSession
  std::uint32_t instances = 0;  // multiplies statePerInstance and workspacePerInstance
  bool includeOptimizer = false;
};

// Runs the estimator of the profile's alternative from the default estimate.
// A problem (a zero count, an overflow) becomes the outcome's one message and
// no estimate. Never throws except on lack of memory.
EstimateOutcome estimateWorkload(const WorkloadProfile& profile);

// The estimate, or std::runtime_error "resource estimate is unknown".
ResourceEstimate requireEstimate(const WorkloadProfile& profile);

// The upper bounds of the components summed, with the per-session and
// per-instance components multiplied and the optimizer state only when asked
// for. Empty when a counted component is unknown or malformed, or on overflow.
std::optional<std::uint64_t> peakMemory(const ResourceEstimate& estimate, std::uint32_t sessions,
                                        std::uint32_t instances, bool includeOptimizer);

}  // namespace Pelorin::Core::Placement
