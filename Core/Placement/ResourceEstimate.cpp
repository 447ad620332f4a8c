/*
 * Turns a workload profile into a per-component memory estimate, and an estimate into one peak
 * byte count. estimateWorkload dispatches the profile variant to one estimateInto overload, which
 * either fills the ResourceEstimate it is handed and returns nothing, or returns a message. Every
 * product and sum goes through the checked helpers, and an empty result from them becomes an
 * overflow message. requireEstimate turns a message into an exception. peakMemory reads only the
 * upper bounds of a finished estimate, scaling the per-session and per-instance parts before
 * summing.
 */
#include "Core/Placement/ResourceEstimate.h"

#include <algorithm>
#include <stdexcept>

namespace Pelorin::Core::Placement {

namespace {

using U64 = std::optional<std::uint64_t>;

// Each estimator returns its message, or nothing when `estimate` is filled in.
using Problem = std::optional<std::string>;

// Charges 64 bytes of state per neuron and 32 bytes of weights per synapse. A zero synapse count
// is accepted and gives zero weights.
Problem estimateInto(const SyncProfile& p, ResourceEstimate& estimate) {
  if (p.neurons == 0) return "sync neuron count is unknown";
  const U64 state = checkedMultiply(p.neurons, 64);
  const U64 tables = checkedMultiply(p.synapses, 32);
  if (!state || !tables) return "sync estimate overflow";
  estimate.weights = MemoryRange::exact(*tables);
  estimate.statePerInstance = MemoryRange::bounded(*state, *state);
  estimate.workspacePerInstance = MemoryRange::bounded(1 * kMiB, 4 * kMiB);
  estimate.runtimeOverhead = MemoryRange::bounded(16 * kMiB, 64 * kMiB);
  estimate.tags = {"sync"};
  return std::nullopt;
}

// Charges 128 bytes per neuron and 64 per synapse, plus a workspace of 64 bytes per queued event.
// A zero event capacity yields an empty workspace.
Problem estimateInto(const DpshProfile& p, ResourceEstimate& estimate) {
  if (p.neurons == 0) return "DPSH neuron count is unknown";
  const U64 state = checkedMultiply(p.neurons, 128);
  const U64 tables = checkedMultiply(p.synapses, 64);
  const U64 queue = checkedMultiply(p.eventCapacity, 64);
  if (!state || !tables || !queue) return "DPSH estimate overflow";
  estimate.weights = MemoryRange::exact(*tables);
  estimate.statePerInstance = MemoryRange::bounded(*state, *state);
  estimate.workspacePerInstance = MemoryRange::bounded(*queue, *queue);
  estimate.runtimeOverhead = MemoryRange::bounded(16 * kMiB, 64 * kMiB);
  estimate.tags = {"dpsh"};
  return std::nullopt;
}

Problem estimateInto(const AdapterProfile& p, ResourceEstimate& estimate) {
  // Zero parameters of zero width is allowed and gives 0 bytes. Only a non-zero count without a
  // width is refused.
  if (p.parameterBytes == 0 && p.parameters != 0) return "adapter parameter width is unknown";
  const U64 bytes = checkedMultiply(p.parameters, p.parameterBytes);
  if (!bytes) return "adapter estimate overflow";
  // The adapter's bytes go to adapterWeights, so the base weights are set to an exact zero rather
  // than left unknown.
  estimate.weights = MemoryRange::exact(0);
  estimate.adapterWeights = MemoryRange::exact(*bytes);
  estimate.statePerInstance = MemoryRange::exact(p.stateBytes);
  estimate.workspacePerInstance = MemoryRange::exact(0);
  estimate.runtimeOverhead = MemoryRange::bounded(1 * kMiB, 4 * kMiB);
  estimate.tags = {"adapter"};
  return std::nullopt;
}

Problem estimateInto(const OrchestrationPoolProfile& p, ResourceEstimate& estimate) {
  const U64 slotBytes = checkedMultiply(p.slots, 256);
  // The add runs only when the multiply succeeded; otherwise the empty result falls through to the
  // overflow message.
  const U64 bytes = slotBytes ? checkedAdd(p.baseBytes, *slotBytes) : std::nullopt;
  if (!bytes) return "orchestration pool estimate overflow";
  estimate.weights = MemoryRange::exact(0);
  estimate.statePerInstance = MemoryRange::exact(0);
  estimate.workspacePerInstance = MemoryRange::exact(0);
  estimate.pool = MemoryRange::exact(*bytes);
  estimate.runtimeOverhead = MemoryRange::bounded(1 * kMiB, 4 * kMiB);
  estimate.tags = {"orchestration_pool"};
  return std::nullopt;
}

Problem estimateInto(const TransformerProfile& p, ResourceEstimate& estimate) {
  if (p.vocabulary == 0 || p.layers == 0 || p.modelDim == 0 || p.ffnDim == 0 ||
      p.queryHeads == 0 || p.kvHeads == 0 || p.headDim == 0 || p.context == 0 ||
      p.dtypeBytes == 0 || p.kvDtypeBytes == 0) {
    return "transformer profile is incomplete";
  }
  const std::uint64_t d = p.modelDim;
  const U64 q = checkedMultiply(p.queryHeads, p.headDim);
  const U64 kv = checkedMultiply(p.kvHeads, p.headDim);
  // For example, modelDim 4 with 2 query heads of headDim 2 passes (q = 4). With 3 heads, q = 6
  // and the profile is refused.
  if (!q || !kv || *q != d) return "queryHeads * headDim must equal modelDim without overflow";

  const U64 embedding = checkedMultiply(p.vocabulary, d);
  const U64 queryProjection = checkedMultiply(d, *q);
  const U64 keyValue = checkedMultiply(d, *kv);
  // Each chained step dereferences its input only when present; otherwise it stays empty and is
  // caught by the check below.
  const U64 keyValueProjections = keyValue ? checkedMultiply(2, *keyValue) : std::nullopt;
  const U64 outputProjection = checkedMultiply(*q, d);
  const U64 threeD = checkedMultiply(3, d);
  const U64 feedForward = threeD ? checkedMultiply(*threeD, p.ffnDim) : std::nullopt;
  const U64 norms = checkedMultiply(2, d);
  if (!embedding || !queryProjection || !keyValueProjections || !outputProjection ||
      !feedForward || !norms) {
    return "transformer parameter count overflow";
  }

  // Worked example: d 4, q 4, kv 2, ffnDim 8 gives norms 8 + query 16 + key/value 16 + output 16 +
  // feed-forward 96 = 152 per layer.
  const U64 perLayer =
      checkedSum({*norms, *queryProjection, *keyValueProjections, *outputProjection, *feedForward});
  if (!perLayer) return "transformer layer parameter count overflow";

  // With untied embeddings the output head costs another vocabulary × d. Continuing the example,
  // vocabulary 10 and 2 layers give 40 + 304 + 4 + 40 = 388 parameters.
  const std::uint64_t head = p.tiedEmbeddings ? 0 : *embedding;
  const U64 allLayers = checkedMultiply(*perLayer, p.layers);
  const U64 parameters = allLayers ? checkedSum({*embedding, *allLayers, d, head}) : std::nullopt;
  if (!parameters) return "transformer parameter count overflow";

  const U64 weightBytes = checkedMultiply(*parameters, p.dtypeBytes);
  const U64 adapterBytes = checkedMultiply(p.adapterParameters, p.dtypeBytes);
  // The key/value cache is layers × context × kvHeads × headDim × 2 × kvDtypeBytes. For example, 2
  // × 8 × 1 × 2 × 2 × 2 = 128 bytes per session.
  const U64 kvBytes =
      checkedProduct({p.layers, p.context, p.kvHeads, p.headDim, 2, p.kvDtypeBytes});
  const U64 act = checkedProduct({p.context, d, p.dtypeBytes});
  // Activation state ranges from one context × d × dtypeBytes buffer up to 16 times that when
  // training, and 4 times otherwise.
  const U64 actHigh = act ? checkedMultiply(*act, p.training ? 16 : 4) : std::nullopt;
  if (!weightBytes || !adapterBytes || !kvBytes || !act || !actHigh) {
    return "transformer byte estimate overflow";
  }

  estimate.weights = MemoryRange::exact(*weightBytes);
  estimate.adapterWeights = MemoryRange::exact(*adapterBytes);
  estimate.kvCachePerSession = MemoryRange::exact(*kvBytes);
  estimate.statePerInstance = MemoryRange::bounded(*act, *actHigh);
  // The max keeps the upper bound at or above the 1 MiB lower bound, so the range stays
  // well-formed for small models.
  estimate.workspacePerInstance = MemoryRange::bounded(1 * kMiB, std::max(*act, 1 * kMiB));

  if (p.training) {
    // An overflow here returns after other components were already written. estimateWorkload drops
    // the partly filled estimate in that case.
    const U64 optimizer = checkedMultiply(*parameters, 32);
    if (!optimizer) return "optimizer estimate overflow";
    estimate.optimizerState = MemoryRange::bounded(*optimizer, *optimizer);
  }

  estimate.runtimeOverhead =
      MemoryRange::bounded(64 * kMiB, std::max(*weightBytes / 10, 256 * kMiB));
  estimate.tags = {"transformer", "dtype_bytes_" + std::to_string(p.dtypeBytes)};
  return std::nullopt;
}

// A component counts only when it is known and has lower <= upper. Anything else makes peakMemory
// empty.
bool counts(const MemoryRange& range) {
  return range.kind != RangeKind::Unknown && range.isWellFormed();
}

}  // namespace

EstimateOutcome estimateWorkload(const WorkloadProfile& profile) {
  ResourceEstimate estimate;
  const Problem problem =
      std::visit([&estimate](const auto& p) { return estimateInto(p, estimate); }, profile);
  EstimateOutcome outcome;
  // On a problem the partly filled estimate is discarded, so callers never see a mix of defaults
  // and estimator output.
  if (problem) {
    outcome.messages.push_back(*problem);
  } else {
    outcome.estimate = std::move(estimate);
  }
  return outcome;
}

ResourceEstimate requireEstimate(const WorkloadProfile& profile) {
  EstimateOutcome outcome = estimateWorkload(profile);
  if (!outcome.estimate) throw std::runtime_error("resource estimate is unknown");
  return std::move(*outcome.estimate);
}

std::optional<std::uint64_t> peakMemory(const ResourceEstimate& estimate, std::uint32_t sessions,
                                        std::uint32_t instances, bool includeOptimizer) {
  // optimizerState is left out of this list and checked only when includeOptimizer asks for it.
  const MemoryRange* const required[] = {
      &estimate.weights,          &estimate.adapterWeights,       &estimate.kvCachePerSession,
      &estimate.statePerInstance, &estimate.workspacePerInstance, &estimate.pool,
      &estimate.runtimeOverhead,
  };
  for (const MemoryRange* range : required) {
    if (!counts(*range)) return std::nullopt;
  }
  if (includeOptimizer && !counts(estimate.optimizerState)) return std::nullopt;

  // For example, a key/value upper bound of 128 with 3 sessions contributes 384 bytes. Zero
  // sessions or instances drop those components entirely.
  const U64 perSession = checkedMultiply(estimate.kvCachePerSession.upper, sessions);
  const U64 stateAll = checkedMultiply(estimate.statePerInstance.upper, instances);
  const U64 workspaceAll = checkedMultiply(estimate.workspacePerInstance.upper, instances);
  if (!perSession || !stateAll || !workspaceAll) return std::nullopt;
  return checkedSum({estimate.weights.upper, estimate.adapterWeights.upper,
                     includeOptimizer ? estimate.optimizerState.upper : 0, *perSession, *stateAll,
                     *workspaceAll, estimate.pool.upper, estimate.runtimeOverhead.upper});
}

}  // namespace Pelorin::Core::Placement
