// Recall throughput of the explicit memory engine.
//
// The engine holds 10^5 records spread over its three lanes, all in one
// embedding space, with embeddings drawn from a fixed SplitMix64 stream. Each
// recall is the composite example's query (top 3, every session, any
// similarity) with a fresh probe, so every recall scores every record: the
// scan is linear by design. The figure is recalls per second of wall time.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Orchestration/MemoryEngine.h"
#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Platform/Clock.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;

namespace {

// Each call first advances the caller's state by a fixed step and then mixes it, so every value
// drawn below, seeding and probes alike, depends on how many draws came before it.
std::uint64_t splitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Uniform in [-1, 1).
double unit(std::uint64_t& state) {
  // The top 53 bits scaled by 2^-52 span [0, 2), and subtracting 1 shifts that to [-1, 1):
  // all-zero bits give -1.0 and all-ones give 1 - 2^-52.
  return static_cast<double>(splitMix(state) >> 11) * 0x1.0p-52 - 1.0;
}

std::vector<double> vector(std::uint64_t& state, std::size_t dimension) {
  std::vector<double> v(dimension);
  for (double& x : v) x = unit(state);
  return v;
}

EmbeddingSpaceId benchSpace(std::size_t dimension) {
  EmbeddingSpaceId s;
  s.model = "bench-memory";
  s.tokenizer = "none";
  s.pooling = "identity";
  s.normalization = "l2";
  s.metric = "cosine";
  s.dimension = dimension;
  s.dtype = DType::Float32;
  // The id is computed from the fields set above, so it must be assigned last. The query in run
  // builds its space through this same function, so it carries the same fields as the records.
  s.id = computeEmbeddingSpaceId(s);
  return s;
}

MemoryEngine filledEngine(std::size_t records, std::size_t dimension, std::uint64_t& state) {
  // One more than a third per lane covers the i % 3 kinds. For 100 records that is 34 per lane,
  // while the kinds get 34, 33 and 33.
  const std::uint64_t perLane = records / 3 + 1;
  MemoryEngine engine({perLane, perLane, perLane}, {0.7, 0.2, 0.1, 100});
  const EmbeddingSpaceId space = benchSpace(dimension);
  std::vector<MemoryOperation> batch(records);
  for (std::size_t i = 0; i < records; ++i) {
    MemoryRecord& r = batch[i].record;
    r.id = "record-" + std::to_string(i);
    r.content = "remembered fact " + std::to_string(i);
    // Record times lie in 0..999, all before the query's now of 1000.
    r.time = static_cast<std::int64_t>(i % 1000);
    r.kind = static_cast<MemoryKind>(i % 3);
    r.source = "bench";
    r.session = i % 2 == 0 ? "even" : "odd";
    r.confidence = static_cast<double>(i % 101) / 100.0;
    r.provenance = "bench:" + std::to_string(i);
    r.space = space;
    r.embedding = vector(state, dimension);
  }
  const MemoryApplyResult result = engine.apply(batch);
  if (!result.applied) throw std::runtime_error("seeding failed: " + result.errors.at(0));
  return engine;
}

struct Result {
  std::uint64_t recalls = 0;
  double seconds = 0;
};

Result run(const MemoryEngine& engine, std::size_t dimension, std::uint64_t minimum,
           double budgetSeconds, std::uint64_t& state) {
  MemoryQuery query;
  query.space = benchSpace(dimension);
  query.now = 1000;
  query.session = "orchestration";
  query.topK = 3;
  // -1 is the lowest cosine similarity, so no record is dropped for similarity, and crossSession
  // admits the "even" and "odd" sessions.
  query.minSimilarity = -1.0;
  query.crossSession = true;
  Result r;
  const double start = Platform::monotonicSeconds();
  // The loop stops only when both the minimum count and the time budget are met. With --tiny the
  // budget is 0.0, so it stops after exactly 3 recalls.
  do {
    query.embedding = vector(state, dimension);
    if (engine.recall(query).size() != 3) throw std::runtime_error("recall returned too few hits");
    ++r.recalls;
    r.seconds = Platform::monotonicSeconds() - start;
  } while (r.recalls < minimum || r.seconds < budgetSeconds);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  try {
    const std::size_t records = tiny ? 100 : 100000;
    for (std::size_t dimension : {std::size_t{2}, std::size_t{16}}) {
      // The seeds are 22 and 36, one stream per dimension. The same state then continues into the
      // probes drawn in run.
      std::uint64_t state = 20 + dimension;
      const MemoryEngine engine = filledEngine(records, dimension, state);
      const Result r = run(engine, dimension, tiny ? 3 : 20, tiny ? 0.0 : 2.0, state);
      // This guards the division when the clock reports no elapsed time.
      const double rate = r.seconds > 0 ? static_cast<double>(r.recalls) / r.seconds : 0.0;
      std::printf(
          "recall over %zu entries, dimension %zu, top 3: %llu recalls in %.3f s, "
          "%.1f recalls/s\n",
          records, dimension, static_cast<unsigned long long>(r.recalls), r.seconds, rate);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_memory_recall: %s\n", e.what());
    return 1;
  }
  return 0;
}
