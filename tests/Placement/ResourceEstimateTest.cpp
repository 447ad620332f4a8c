/*
 * Checks `estimateWorkload` and `peakMemory` for each kind of workload profile: transformer, sync,
 * DPSH, adapter and orchestration pool. Each profile becomes a `ResourceEstimate` of `MemoryRange`
 * parts. `peakMemory` then folds an estimate, a session count, an instance count and an optimizer
 * flag into one byte total. The small and unit transformer builders give profiles whose figures
 * are worked out by hand, and `estimateOf` unwraps an outcome that must carry no messages. A table
 * of bad profiles checks that each gives exactly one message, no estimate and a throwing
 * `requireEstimate`, and the last test varies one sync estimate to show when no peak comes back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Placement/ResourceEstimate.h"
#include "tests/Support/ExpectThrow.h"

namespace Pelorin::Core::Placement {
namespace {

// Largest 64-bit value; the pool and peak tests use it to sit exactly on the overflow edge.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Shorthands so expected ranges read as `exact(n)` or `bounded(low, high)` in the comparisons
// below.
MemoryRange exact(std::uint64_t n) { return MemoryRange::exact(n); }
MemoryRange bounded(std::uint64_t a, std::uint64_t b) { return MemoryRange::bounded(a, b); }

// The example transformer: vocabulary 8, one layer, width 2, one head of 2,
// 16 tokens of context, 4-byte elements, tied embeddings.
TransformerProfile smallTransformer() {
  TransformerProfile p;
  p.vocabulary = 8;
  p.layers = 1;
  p.modelDim = 2;
  p.ffnDim = 4;
  p.queryHeads = 1;
  p.kvHeads = 1;
  p.headDim = 2;
  // Context 16 drives both the key/value cache (1 * 16 * 1 * 2 * 2 * 4 = 256) and the per-instance
  // state (16 * 2 * 4 = 128).
  p.context = 16;
  p.dtypeBytes = 4;
  p.kvDtypeBytes = 4;
  // Tied embeddings count the 8 * 2 embedding once; untied adds another 16 parameters, so 78
  // instead of 62.
  p.tiedEmbeddings = true;
  return p;
}

// Width 1 with one head of 1: parameters = vocabulary + layers * (6 + 3 ffn) + 1.
TransformerProfile unitTransformer() {
  // Starts from `smallTransformer`, so vocabulary, layers, heads and the tied flag carry over;
  // with every width 1, weight bytes equal the parameter count, vocabulary + 10 for one layer.
  TransformerProfile p = smallTransformer();
  p.modelDim = 1;
  p.headDim = 1;
  p.ffnDim = 1;
  p.context = 1;
  p.dtypeBytes = 1;
  p.kvDtypeBytes = 1;
  return p;
}

ResourceEstimate estimateOf(const WorkloadProfile& profile) {
  const EstimateOutcome outcome = estimateWorkload(profile);
  // The streamed `front()` is evaluated only when the expectation fails, that is when messages is
  // non-empty, so it never reads an empty vector.
  EXPECT_TRUE(outcome.messages.empty()) << outcome.messages.front();
  // A missing estimate becomes a default `ResourceEstimate`, so a failed case shows up as unequal
  // fields rather than an exception from `value()`.
  return outcome.estimate.value_or(ResourceEstimate{});
}

TEST(ResourceEstimateTest, SmallTransformerFigures) {
  // Per layer: norms 4 + query 4 + key and value 8 + output 4 + feed-forward
  // 3 * 2 * 4 = 24, so 44; in all 8 * 2 + 44 + 2 = 62 parameters.
  const ResourceEstimate e = estimateOf(smallTransformer());
  EXPECT_EQ(e.weights, exact(62 * 4));
  EXPECT_EQ(e.adapterWeights, exact(0));
  EXPECT_EQ(e.optimizerState, exact(0));
  EXPECT_EQ(e.kvCachePerSession, exact(1 * 16 * 1 * 2 * 2 * 4));  // 256
  EXPECT_EQ(e.statePerInstance, bounded(128, 512));                // 16 * 2 * 4, times 4
  EXPECT_EQ(e.workspacePerInstance, bounded(kMiB, kMiB));
  EXPECT_EQ(e.pool, exact(0));
  // The 256 MiB upper bound is what the peak sums below add; the 64 MiB lower bound never enters
  // them.
  EXPECT_EQ(e.runtimeOverhead, bounded(64 * kMiB, 256 * kMiB));
  EXPECT_EQ(e.tags, (std::vector<std::string>{"transformer", "dtype_bytes_4"}));
  // 248 + 256 + 512 + 1048576 + 268435456.
  EXPECT_EQ(peakMemory(e, 1, 1, false), 269485048u);
  // Without sessions the key/value cache is not counted at all.
  EXPECT_EQ(peakMemory(e, 0, 1, false), 269485048u - 256u);

  TransformerProfile untied = smallTransformer();
  untied.tiedEmbeddings = false;
  const ResourceEstimate u = estimateOf(untied);
  EXPECT_EQ(u.weights, exact(78 * 4));
  // The 16 extra parameters add 64 bytes of weights, so the peak grows by exactly 64 to 269485112.
  EXPECT_EQ(peakMemory(u, 1, 1, false), 269485112u);
}

TEST(ResourceEstimateTest, TrainingAddsOptimizerStateOnlyWhenAskedFor) {
  TransformerProfile p = smallTransformer();
  p.training = true;
  p.adapterParameters = 10;
  p.dtypeBytes = 4;
  const ResourceEstimate e = estimateOf(p);
  // Optimizer state is 32 bytes per base parameter, 62 * 32; the 10 adapter parameters are not
  // part of it, or it would be 72 * 32.
  EXPECT_EQ(e.optimizerState, bounded(62 * 32, 62 * 32));  // 1984
  // Training raises the state's upper bound from four to sixteen times the 128-byte activation.
  EXPECT_EQ(e.statePerInstance, bounded(128, 128 * 16));
  // Adapter weights take `dtypeBytes` each: 10 * 4 = 40.
  EXPECT_EQ(e.adapterWeights, exact(40));
  EXPECT_EQ(e.tags.back(), "dtype_bytes_4");
  // 248 + 40 + 256 + 2048 + 1048576 + 268435456, plus 1984 with the optimizer;
  // three sessions and two instances multiply the cache, state and workspace.
  EXPECT_EQ(peakMemory(e, 1, 1, false), 269486624u);
  EXPECT_EQ(peakMemory(e, 1, 1, true), 269488608u);
  // Worked: 248 + 40 + 1984 + 3 * 256 + 2 * (2048 + 1048576) + 268435456 = 270539744; weights,
  // adapter, optimizer and overhead are counted once, not per instance.
  EXPECT_EQ(peakMemory(e, 3, 2, true), 270539744u);
}

TEST(ResourceEstimateTest, OverheadFollowsTheWeightsAboveTwoHundredFiftySixMiB) {
  // weightBytes = vocabulary + 10 with the unit transformer and 1-byte elements.
  TransformerProfile below = unitTransformer();
  below.vocabulary = 2684354559;  // weights 2684354569: a tenth is still below 256 MiB
  EXPECT_EQ(estimateOf(below).weights, exact(2684354569));
  // A tenth of 2684354569, rounded down, is 268435456, exactly 256 MiB, so the upper bound stays
  // at 256 MiB.
  EXPECT_EQ(estimateOf(below).runtimeOverhead, bounded(64 * kMiB, 268435456));
  TransformerProfile above = unitTransformer();
  above.vocabulary = 2684354560;
  EXPECT_EQ(estimateOf(above).weights, exact(2684354570));
  // One more weight byte makes the integer tenth 268435457, and the upper bound follows it.
  EXPECT_EQ(estimateOf(above).runtimeOverhead, bounded(64 * kMiB, 268435457));
  // A large activation widens the workspace bound.
  TransformerProfile wide = smallTransformer();
  wide.context = 262144;  // act = 262144 * 2 * 4 = 2 MiB
  // The upper bound takes the 2 MiB activation because it exceeds the 1 MiB floor; the lower bound
  // stays 1 MiB.
  EXPECT_EQ(estimateOf(wide).workspacePerInstance, bounded(kMiB, 2 * kMiB));
}

TEST(ResourceEstimateTest, NetworkAdapterAndPoolFigures) {
  // The whole estimate is compared, so every field left unset in `expectedSync` must also match
  // its default.
  const ResourceEstimate sync = estimateOf(SyncProfile{2, 2});
  ResourceEstimate expectedSync;
  expectedSync.weights = exact(64);
  expectedSync.statePerInstance = bounded(128, 128);
  expectedSync.workspacePerInstance = bounded(kMiB, 4 * kMiB);
  expectedSync.runtimeOverhead = bounded(16 * kMiB, 64 * kMiB);
  expectedSync.tags = {"sync"};
  EXPECT_EQ(sync, expectedSync);
  EXPECT_EQ(peakMemory(sync, 0, 1, false), 71303360u);  // 64 + 128 + 4 MiB + 64 MiB
  // 64 + 2 * (128 + 4 MiB) + 64 MiB = 75497792: state and workspace double with the instances, and
  // five sessions add nothing.
  EXPECT_EQ(peakMemory(sync, 5, 2, false), 75497792u);  // sessions multiply a zero cache

  const ResourceEstimate dpsh = estimateOf(DpshProfile{2, 2, 64});
  ResourceEstimate expectedDpsh;
  expectedDpsh.weights = exact(128);
  expectedDpsh.statePerInstance = bounded(256, 256);
  expectedDpsh.workspacePerInstance = bounded(4096, 4096);
  expectedDpsh.runtimeOverhead = bounded(16 * kMiB, 64 * kMiB);
  expectedDpsh.tags = {"dpsh"};
  EXPECT_EQ(dpsh, expectedDpsh);
  EXPECT_EQ(peakMemory(dpsh, 0, 1, false), 67113344u);  // 128 + 256 + 4096 + 64 MiB

  const ResourceEstimate adapter = estimateOf(AdapterProfile{1000, 2, 300});
  ResourceEstimate expectedAdapter;
  expectedAdapter.weights = exact(0);
  expectedAdapter.adapterWeights = exact(2000);
  // The adapter's state and workspace are exact figures rather than ranges: 300 bytes of state per
  // instance and no workspace.
  expectedAdapter.statePerInstance = exact(300);
  expectedAdapter.workspacePerInstance = exact(0);
  expectedAdapter.runtimeOverhead = bounded(kMiB, 4 * kMiB);
  expectedAdapter.tags = {"adapter"};
  EXPECT_EQ(adapter, expectedAdapter);
  EXPECT_EQ(peakMemory(adapter, 0, 2, false), 4196904u);  // 2000 + 2 * 300 + 4 MiB
  // No parameters of unknown width is still an estimate.
  EXPECT_EQ(estimateOf(AdapterProfile{0, 0, 0}).adapterWeights, exact(0));

  const ResourceEstimate pool = estimateOf(OrchestrationPoolProfile{4096, 3});
  ResourceEstimate expectedPool;
  expectedPool.weights = exact(0);
  expectedPool.statePerInstance = exact(0);
  expectedPool.workspacePerInstance = exact(0);
  // 4096 plus 256 bytes for each of the 3 in the second field, 4864 bytes.
  expectedPool.pool = exact(4096 + 3 * 256);
  expectedPool.runtimeOverhead = bounded(kMiB, 4 * kMiB);
  expectedPool.tags = {"orchestration_pool"};
  EXPECT_EQ(pool, expectedPool);
  // 4864 + 4 MiB = 4199168: the pool is counted once, and zero state and workspace make seven
  // instances add nothing.
  EXPECT_EQ(peakMemory(pool, 0, 7, false), 4199168u);
  // With a zero second field, a pool of the largest 64-bit value still fits exactly.
  EXPECT_EQ(estimateOf(OrchestrationPoolProfile{kMax, 0}).pool, exact(kMax));
}

TEST(ResourceEstimateTest, EveryProblemIsOneMessageAndNoEstimate) {
  // Builds a profile from the valid `smallTransformer` with one field changed by `change`, so each
  // row breaks exactly one thing.
  auto transformer = [](auto change) {
    TransformerProfile p = smallTransformer();
    change(p);
    return WorkloadProfile{p};
  };
  auto unit = [](auto change) {
    TransformerProfile p = unitTransformer();
    change(p);
    return WorkloadProfile{p};
  };
  const std::string incomplete = "transformer profile is incomplete";
  const std::string heads = "queryHeads * headDim must equal modelDim without overflow";
  const std::string parameters = "transformer parameter count overflow";
  const std::string layer = "transformer layer parameter count overflow";
  const std::string bytes = "transformer byte estimate overflow";
  struct Row {
    const char* name;
    WorkloadProfile profile;
    std::string message;
  };
  // Several rows sit just past a 64-bit limit; for example, 2^63 query heads times headDim 2
  // reaches 2^64 and gives the heads message.
  const std::vector<Row> rows = {
      {"sync without neurons", SyncProfile{0, 5}, "sync neuron count is unknown"},
      {"sync state", SyncProfile{1ULL << 58, 0}, "sync estimate overflow"},
      {"sync tables", SyncProfile{1, 1ULL << 59}, "sync estimate overflow"},
      {"dpsh without neurons", DpshProfile{0, 1, 1}, "DPSH neuron count is unknown"},
      {"dpsh state", DpshProfile{1ULL << 57, 0, 0}, "DPSH estimate overflow"},
      {"dpsh tables", DpshProfile{1, 1ULL << 58, 0}, "DPSH estimate overflow"},
      {"dpsh queue", DpshProfile{1, 0, 1ULL << 58}, "DPSH estimate overflow"},
      {"adapter width", AdapterProfile{1, 0, 0}, "adapter parameter width is unknown"},
      {"adapter bytes", AdapterProfile{1ULL << 63, 2, 0}, "adapter estimate overflow"},
      {"pool slots", OrchestrationPoolProfile{0, 1ULL << 56}, "orchestration pool estimate overflow"},
      {"pool sum", OrchestrationPoolProfile{kMax, 1}, "orchestration pool estimate overflow"},
      {"no vocabulary", transformer([](auto& p) { p.vocabulary = 0; }), incomplete},
      {"no layers", transformer([](auto& p) { p.layers = 0; }), incomplete},
      {"no context", transformer([](auto& p) { p.context = 0; }), incomplete},
      {"no element width", transformer([](auto& p) { p.dtypeBytes = 0; }), incomplete},
      {"no cache width", transformer([](auto& p) { p.kvDtypeBytes = 0; }), incomplete},
      {"heads one short", transformer([](auto& p) { p.headDim = 1; }), heads},
      {"query heads overflow",
       transformer([](auto& p) { p.queryHeads = 1ULL << 63; }), heads},
      {"kv heads overflow", transformer([](auto& p) { p.kvHeads = 1ULL << 63; }), heads},
      {"embedding", transformer([](auto& p) { p.vocabulary = 1ULL << 63; }), parameters},
      // 3 * ffn is exactly 2^64 - 1; the other per-layer terms push the sum over.
      {"layer sum", unit([](auto& p) { p.ffnDim = 6148914691236517205ULL; }), layer},
      {"feed-forward", unit([](auto& p) { p.ffnDim = 6148914691236517206ULL; }), parameters},
      {"all layers", transformer([](auto& p) { p.layers = 1ULL << 62; }), parameters},
      {"untied total",
       transformer([](auto& p) {
         p.vocabulary = 1ULL << 62;  // embedding 2^63, counted twice
         p.tiedEmbeddings = false;
       }),
       parameters},
      {"weight bytes",
       transformer([](auto& p) {
         // The embedding alone is 2^41 parameters, which fits, but times a 4294967295-byte element
         // it cannot fit in 64 bits.
         p.vocabulary = 1ULL << 40;
         p.dtypeBytes = 0xFFFFFFFFu;
       }),
       bytes},
      {"adapter bytes", transformer([](auto& p) { p.adapterParameters = 1ULL << 63; }), bytes},
      {"cache bytes", transformer([](auto& p) { p.context = 1ULL << 62; }), bytes},
      {"optimizer",
       unit([](auto& p) {
         p.vocabulary = 1ULL << 60;  // 2^60 + 10 parameters fit; 32 bytes each do not
         p.training = true;
       }),
       "optimizer estimate overflow"},
  };
  for (const Row& row : rows) {
    // Every row must give no estimate and exactly its one message, and `requireEstimate` must
    // throw `runtime_error` with the same fixed text for all of them.
    const EstimateOutcome outcome = estimateWorkload(row.profile);
    EXPECT_FALSE(outcome.estimate.has_value()) << row.name;
    EXPECT_EQ(outcome.messages, std::vector<std::string>{row.message}) << row.name;
    test_support::expectThrow<std::runtime_error>([&] { requireEstimate(row.profile); },
                                                  "resource estimate is unknown");
  }
  // The same huge model without training fits.
  EXPECT_TRUE(estimateWorkload(unit([](auto& p) { p.vocabulary = 1ULL << 60; })).estimate);
}

TEST(ResourceEstimateTest, PeakNeedsKnownWellFormedComponentsAndNoOverflow) {
  const ResourceEstimate sync = estimateOf(SyncProfile{2, 2});

  ResourceEstimate unknownWeights = sync;
  unknownWeights.weights = MemoryRange::unknown();
  EXPECT_EQ(peakMemory(unknownWeights, 0, 1, false), std::nullopt);
  // A default-constructed estimate gives no peak, even with zero sessions and zero instances.
  EXPECT_EQ(peakMemory(ResourceEstimate{}, 0, 0, false), std::nullopt);

  ResourceEstimate malformed = sync;
  malformed.pool = bounded(5, 4);
  // Lower 5 above upper 4 makes the range ill-formed, and one such component is enough to lose the
  // peak.
  EXPECT_FALSE(malformed.pool.isWellFormed());
  EXPECT_EQ(peakMemory(malformed, 0, 1, false), std::nullopt);

  // The optimizer state matters only when it is counted.
  ResourceEstimate unknownOptimizer = sync;
  unknownOptimizer.optimizerState = MemoryRange::unknown();
  // 71303360 is the one-instance sync peak, unchanged while the unknown optimizer state is left
  // out.
  EXPECT_EQ(peakMemory(unknownOptimizer, 0, 1, false), 71303360u);
  EXPECT_EQ(peakMemory(unknownOptimizer, 0, 1, true), std::nullopt);

  // Only upper bounds count.
  ResourceEstimate lowered = sync;
  lowered.runtimeOverhead = bounded(0, 64 * kMiB);
  EXPECT_EQ(peakMemory(lowered, 0, 1, false), 71303360u);

  ResourceEstimate bigCache = sync;
  bigCache.kvCachePerSession = exact(1ULL << 63);
  // 2^63 + 71303360 still fits in 64 bits.
  EXPECT_EQ(peakMemory(bigCache, 1, 1, false), (1ULL << 63) + 71303360u);
  EXPECT_EQ(peakMemory(bigCache, 2, 1, false), std::nullopt);  // product overflows

  ResourceEstimate bigState = sync;
  bigState.statePerInstance = exact(1ULL << 63);
  // Two instances times 2^63 bytes of state reach 2^64 the same way.
  EXPECT_EQ(peakMemory(bigState, 0, 2, false), std::nullopt);

  ResourceEstimate full = sync;
  full.weights = exact(kMax - 71303360u + 64 + 1);  // one byte more than 2^64 - 1 in all
  EXPECT_EQ(peakMemory(full, 0, 1, false), std::nullopt);
  // The other components sum to 71303360 - 64, so these weights make the total exactly `kMax`, the
  // largest peak accepted.
  full.weights = exact(kMax - 71303360u + 64);
  EXPECT_EQ(peakMemory(full, 0, 1, false), kMax);
}

}  // namespace
}  // namespace Pelorin::Core::Placement
