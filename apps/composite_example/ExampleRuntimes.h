#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Orchestration/MemoryEngine.h"
#include "Core/Orchestration/SystemSpec.h"
#include "Core/Runtime/IRuntime.h"

// The composite example's two small engines and its seeded memory. Both
// runtimes take time only from their callers and keep no clocks, threads or
// random state.
namespace Pelorin::Apps::CompositeExample {

// "example20-inline-memory", 2-dimensional Float32, cosine over l2-normalised
// identity pooling; `id` is computed from the other fields.
Core::Orchestration::EmbeddingSpaceId exampleEmbeddingSpace();

// One commit of the example's seed batch: no payload, source "pelorin-sync",
// session "orchestration", confidence 0.9, provenance "example20:" + id, the
// example embedding space.
Core::Orchestration::MemoryOperation makeExampleMemoryOperation(
    const std::string& id, const std::string& content, Core::Orchestration::MemoryKind kind,
    std::int64_t time, std::vector<double> embedding);

// Capacities 16, 16, 8; weights 0.7 similarity, 0.2 recency, 0.1 confidence;
// half-life 100; seeded with "language" (kind 1), "goal" (kind 2) and "launch"
// (kind 0). Throws std::runtime_error "example memory commit failed" when the
// seed batch is refused.
std::shared_ptr<Core::Orchestration::MemoryEngine> makeExampleMemoryEngine();

// The synchronous reference engine: an exponential moving average (0.2 new,
// 0.8 old, in f32) of the two-value "feedback" channel, offered as
// "perception", with its difference and mean offered as "response".
class PelorinSyncRuntime final : public Core::Runtime::IRuntime {
 public:
  static constexpr std::size_t kSnapshotSize = 24;

  PelorinSyncRuntime() = default;

  // Throws std::invalid_argument "time reversal" for a time before the last.
  void advance(std::int64_t time) override;
  // Only "feedback" with exactly 2 values, else "sync feedback mismatch". The
  // time is not used.
  void inject(const std::string& channel, std::span<const float> values,
              std::int64_t time) override;
  // "perception" or "response", exactly 2 values, else "sync output mismatch".
  void read(const std::string& region, std::span<float> values) override;
  // 24 bytes: last time (i64), perception and response (two f32 each).
  Core::Bytes snapshot() override;
  // Exactly 24 bytes or "sync snapshot mismatch" with nothing changed. Sets the
  // progress time to the stored time; the advance count is kept.
  void restore(std::span<const std::uint8_t> bytes) override;
  std::uint64_t capabilities() const override { return 0x1; }  // rate_activation
  Core::Runtime::RuntimeProgress progress() const override { return progress_; }

 private:
  std::array<float, 2> perception_{1.0f, 0.25f};
  std::array<float, 2> response_{0.0f, 0.0f};
  Core::Runtime::RuntimeProgress progress_;
};

// Puts a shared MemoryEngine behind the runtime interface: a two-value
// "query" is recalled (top 3, every session, any similarity) and the
// score-weighted mean of the hits' embeddings is offered as "context". The
// runtime never writes to the engine; only restore replaces its contents.
class MemoryRuntime final : public Core::Runtime::IRuntime {
 public:
  static constexpr std::size_t kHeaderSize = 32;

  // Throws std::invalid_argument for a null engine.
  explicit MemoryRuntime(std::shared_ptr<Core::Orchestration::MemoryEngine> engine);

  // Throws std::invalid_argument "memory time reversal" for a time before the last.
  void advance(std::int64_t time) override;
  // Only "query" with exactly 2 values, else "memory query mismatch". Recalls
  // at `time`, which becomes the last time (no reversal check).
  void inject(const std::string& channel, std::span<const float> values,
              std::int64_t time) override;
  // Only "context" with exactly 2 values, else "memory context mismatch".
  void read(const std::string& region, std::span<float> values) override;
  // A 32-byte header (engine blob length, last time, last query, context)
  // followed by the engine's NMEMORY1 snapshot.
  Core::Bytes snapshot() override;
  // Refuses fewer than 32 bytes ("memory snapshot truncated"), a length that
  // disagrees with the header ("memory snapshot size mismatch") and every
  // MemoryEngine::load error, changing nothing. On success the shared engine
  // takes the stored contents (every runtime sharing it sees them), the hits
  // are cleared and the progress time becomes the stored time.
  void restore(std::span<const std::uint8_t> bytes) override;
  std::uint64_t capabilities() const override { return 0x8000; }  // embedding_io
  Core::Runtime::RuntimeProgress progress() const override { return progress_; }

  const std::vector<Core::Orchestration::MemoryHit>& hits() const noexcept { return hits_; }
  const std::shared_ptr<Core::Orchestration::MemoryEngine>& engine() const noexcept {
    return engine_;
  }

 private:
  std::shared_ptr<Core::Orchestration::MemoryEngine> engine_;
  Core::Orchestration::EmbeddingSpaceId space_;
  std::array<float, 2> lastQuery_{0.0f, 0.0f};
  std::array<float, 2> context_{0.0f, 0.0f};
  std::vector<Core::Orchestration::MemoryHit> hits_;
  Core::Runtime::RuntimeProgress progress_;
};

}  // namespace Pelorin::Apps::CompositeExample
