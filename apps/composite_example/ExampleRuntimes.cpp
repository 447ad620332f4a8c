/*
 * Implements the composite example's two runtimes and the memory they read. The sync runtime keeps
 * a two-value moving average fed through inject and exposes it, with two derived values, through
 * read; its snapshot carries the time and both arrays in 24 bytes. The memory runtime turns each
 * injected query into a recall on a shared MemoryEngine and caches the weighted mean of the hits
 * as context. It wraps the engine's own snapshot behind a 32-byte header. In both runtimes,
 * advance only moves time; inject and restore change what read returns.
 */
#include "apps/composite_example/ExampleRuntimes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "Core/Orchestration/OrchestrationIr.h"

namespace Pelorin::Apps::CompositeExample {

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;

// The id is computed last from the fields set above, so every field must be set before it.
EmbeddingSpaceId exampleEmbeddingSpace() {
  EmbeddingSpaceId space;
  space.model = "example20-inline-memory";
  space.tokenizer = "none";
  space.pooling = "identity";
  space.normalization = "l2";
  space.metric = "cosine";
  space.dimension = 2;
  space.dtype = DType::Float32;
  space.id = computeEmbeddingSpaceId(space);
  return space;
}

// Every seed is a Commit; the caller supplies the kind, the time and a two-value embedding in the
// example space.
MemoryOperation makeExampleMemoryOperation(const std::string& id, const std::string& content,
                                           MemoryKind kind, std::int64_t time,
                                           std::vector<double> embedding) {
  MemoryOperation op;
  op.kind = MemoryOperationKind::Commit;
  MemoryRecord& r = op.record;
  r.id = id;
  r.content = content;
  r.time = time;
  r.kind = kind;
  r.source = "pelorin-sync";
  r.session = "orchestration";
  r.confidence = 0.9;
  r.provenance = "example20:" + id;
  r.space = exampleEmbeddingSpace();
  r.embedding = std::move(embedding);
  return op;
}

std::shared_ptr<MemoryEngine> makeExampleMemoryEngine() {
  auto engine = std::make_shared<MemoryEngine>(MemoryCapacities{16, 16, 8},
                                               MemoryScoring{0.7, 0.2, 0.1, 100});
  // The texts are UTF-8 and part of the example's output; keep them byte for byte.
  const std::vector<MemoryOperation> seed = {
      makeExampleMemoryOperation("language", "Uživatel komunikuje česky.", 1, 1, {1.0, 0.0}),
      makeExampleMemoryOperation("goal", "Cílem je sledovat kompozitní systém v Nivora Desktop.", 2,
                                 2, {0.8, 0.2}),
      makeExampleMemoryOperation("launch", "Example 20 byl spuštěn v monitorovacím režimu.", 0, 3,
                                 {0.1, 0.9}),
  };
  // The three seeds are applied as one batch; if the batch is not applied, no engine is returned.
  if (!engine->apply(seed).applied) throw std::runtime_error("example memory commit failed");
  return engine;
}

// --- PelorinSyncRuntime ----------------------------------------------------

void PelorinSyncRuntime::advance(std::int64_t time) {
  // Equal times are accepted. A strictly earlier time throws before the advance count changes.
  if (time < progress_.time) throw std::invalid_argument("time reversal");
  ++progress_.advances;
  progress_.time = time;
}

void PelorinSyncRuntime::inject(const std::string& channel, std::span<const float> values,
                                std::int64_t) {
  if (channel != "feedback" || values.size() != 2) {
    throw std::invalid_argument("sync feedback mismatch");
  }
  // f32 throughout: each product is rounded before the sum.
  const float fresh = 0.2f;
  const float keep = 0.8f;
  perception_[0] = values[0] * fresh + perception_[0] * keep;
  perception_[1] = values[1] * fresh + perception_[1] * keep;
  // Response is derived from the already updated perception, so it must come after both updates.
  response_[0] = perception_[0] - perception_[1];
  response_[1] = (perception_[1] + perception_[0]) * 0.5f;
}

void PelorinSyncRuntime::read(const std::string& region, std::span<float> values) {
  // The size is checked before the region, so a wrong size gives this message for any region.
  if (values.size() != 2) throw std::invalid_argument("sync output mismatch");
  if (region == "perception") {
    std::copy(perception_.begin(), perception_.end(), values.begin());
  } else if (region == "response") {
    std::copy(response_.begin(), response_.end(), values.begin());
  } else {
    throw std::invalid_argument("sync output mismatch");
  }
}

// Layout: the 8-byte time, then four 4-byte floats, 24 bytes in all. The advance count is not
// stored.
Bytes PelorinSyncRuntime::snapshot() {
  Bytes out;
  out.reserve(kSnapshotSize);
  appendI64(out, progress_.time);
  for (float v : perception_) appendF32(out, v);
  for (float v : response_) appendF32(out, v);
  return out;
}

void PelorinSyncRuntime::restore(std::span<const std::uint8_t> bytes) {
  // Checking the size first guarantees the reads below never run short, so no member is left
  // half-written.
  if (bytes.size() != kSnapshotSize) throw std::invalid_argument("sync snapshot mismatch");
  ByteReader in(bytes);
  in.readI64(progress_.time);
  for (float& v : perception_) in.readF32(v);
  for (float& v : response_) in.readF32(v);
}

// --- MemoryRuntime ---------------------------------------------------------

MemoryRuntime::MemoryRuntime(std::shared_ptr<MemoryEngine> engine)
    : engine_(std::move(engine)), space_(exampleEmbeddingSpace()) {
  if (!engine_) throw std::invalid_argument("memory runtime needs an engine");
}

void MemoryRuntime::advance(std::int64_t time) {
  if (time < progress_.time) throw std::invalid_argument("memory time reversal");
  ++progress_.advances;
  progress_.time = time;
}

void MemoryRuntime::inject(const std::string& channel, std::span<const float> values,
                           std::int64_t time) {
  // A rejected channel or size throws before any state or time changes.
  if (channel != "query" || values.size() != 2) {
    throw std::invalid_argument("memory query mismatch");
  }
  MemoryQuery query;
  query.embedding = {static_cast<double>(values[0]), static_cast<double>(values[1])};
  query.space = space_;
  query.now = time;
  query.session = "orchestration";
  query.topK = 3;
  // -1 is the lowest cosine value, so no hit is dropped for low similarity; only topK limits the
  // hits.
  query.minSimilarity = -1.0;
  query.crossSession = true;
  // Recall first: should it throw, nothing has changed.
  std::vector<MemoryHit> hits = engine_->recall(query);

  std::array<float, 2> context{0.0f, 0.0f};
  double weightSum = 0.0;
  // Worked example: scores 0.9 on {1, 0} and 0.3 on {0.1, 0.9} give sums {0.93, 0.27} and weight
  // 1.2, so the context is {0.775, 0.225}. Each product is rounded to float before it is added.
  for (const MemoryHit& hit : hits) {
    // A NaN score (only from records taken over by a snapshot) weighs nothing,
    // and a hit that weighs nothing must not bring a non-finite embedding in.
    const double w = std::fmax(hit.score, 0.0);
    if (!(w > 0.0)) continue;
    context[0] = static_cast<float>(w * hit.record.embedding[0]) + context[0];
    context[1] = static_cast<float>(w * hit.record.embedding[1]) + context[1];
    weightSum += w;
  }
  // With no positive weight (no hits, or every score at or below 0), the context becomes {0, 0}
  // rather than keeping its previous value.
  if (weightSum > 0.0) {
    const float divisor = static_cast<float>(weightSum);
    context[0] = context[0] / divisor;
    context[1] = context[1] / divisor;
  }

  // State is stored only after recall has succeeded. The time is set without a reversal check, so
  // a later advance must not go below it.
  lastQuery_ = {values[0], values[1]};
  hits_ = std::move(hits);
  context_ = context;
  progress_.time = time;
}

void MemoryRuntime::read(const std::string& region, std::span<float> values) {
  if (region != "context" || values.size() != 2) {
    throw std::invalid_argument("memory context mismatch");
  }
  std::copy(context_.begin(), context_.end(), values.begin());
}

Bytes MemoryRuntime::snapshot() {
  // The engine blob is taken first so its length can lead the header. The header is u64 length,
  // i64 time and four floats, 32 bytes in all.
  const Bytes blob = engine_->snapshot();
  Bytes out;
  out.reserve(kHeaderSize + blob.size());
  appendU64(out, blob.size());
  appendI64(out, progress_.time);
  for (float v : lastQuery_) appendF32(out, v);
  for (float v : context_) appendF32(out, v);
  appendBytes(out, blob);
  return out;
}

void MemoryRuntime::restore(std::span<const std::uint8_t> bytes) {
  // The header is read into locals, not members, so a refused snapshot leaves the runtime
  // untouched.
  if (bytes.size() < kHeaderSize) throw std::invalid_argument("memory snapshot truncated");
  ByteReader in(bytes);
  std::uint64_t blobSize = 0;
  std::int64_t lastTime = 0;
  std::array<float, 2> lastQuery{};
  std::array<float, 2> context{};
  in.readU64(blobSize);
  in.readI64(lastTime);
  for (float& v : lastQuery) in.readF32(v);
  for (float& v : context) in.readF32(v);
  // The stored length must equal exactly the bytes after the header; extra or missing bytes are
  // refused.
  if (blobSize != bytes.size() - kHeaderSize) {
    throw std::invalid_argument("memory snapshot size mismatch");
  }
  // Load before changing anything: a refused blob leaves the runtime as it was.
  MemoryEngine loaded = MemoryEngine::load(bytes.subspan(kHeaderSize));
  *engine_ = std::move(loaded);
  // Members change only after the load has succeeded. The hits are cleared because they came from
  // a recall on the replaced contents; the advance count is kept.
  lastQuery_ = lastQuery;
  context_ = context;
  hits_.clear();
  progress_.time = lastTime;
}

}  // namespace Pelorin::Apps::CompositeExample
