#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Orchestration/Message.h"
#include "Core/Orchestration/SystemSpec.h"

// An explicit, inspectable memory: records (a short text with its origin, a
// confidence, a model time and an embedding) kept in three lanes by kind,
// written only in all-or-nothing batches and read back by similarity recall in
// a fully deterministic order. It keeps no clock: every time comes from the
// caller. The whole engine round-trips through the "NMEMORY1" snapshot.
namespace Pelorin::Core::Orchestration {

// Selects a record's lane. Only the codes 0, 1 and 2 exist.
using MemoryKind = std::uint8_t;
inline constexpr std::size_t kMemoryKindCount = 3;

struct MemoryRecord {
  std::string id;                        // unique across all lanes; required
  std::string content;                   // free text, may be empty
  std::optional<PayloadHandle> payload;  // must be sealed when present
  std::int64_t time = 0;
  MemoryKind kind = 0;
  std::string source;       // required
  std::string session;      // required
  double confidence = 0.0;  // finite, in [0, 1]
  std::string provenance;   // required
  EmbeddingSpaceId space;
  std::vector<double> embedding;  // non-empty, finite, length = space.dimension
};

enum class MemoryOperationKind : std::uint8_t {
  Commit = 0,
  Forget = 1,
};

struct MemoryOperation {
  MemoryOperationKind kind = MemoryOperationKind::Commit;
  MemoryRecord record;   // used by Commit
  std::string recordId;  // used by Forget
};

struct MemoryApplyResult {
  bool applied = false;
  std::vector<std::string> errors;  // exactly one message when not applied
};

struct MemoryQuery {
  std::vector<double> embedding;
  EmbeddingSpaceId space;
  std::int64_t now = 0;  // model time of the query, for recency
  std::string session;
  std::uint64_t topK = 0;  // 0 returns nothing
  double minSimilarity = 0.0;
  bool crossSession = false;  // true: the session does not filter
};

struct MemoryHit {
  MemoryRecord record;
  double similarity = 0.0;
  double recency = 0.0;
  double confidence = 0.0;
  double score = 0.0;
};

// Maximum number of records in the lanes of kinds 0, 1 and 2.
struct MemoryCapacities {
  std::uint64_t lane0 = 0;
  std::uint64_t lane1 = 0;
  std::uint64_t lane2 = 0;
};

struct MemoryScoring {
  double similarityWeight = 0.0;
  double recencyWeight = 0.0;
  double confidenceWeight = 0.0;
  std::int64_t halfLife = 0;  // model-time units
};

inline constexpr char kMemorySnapshotMagic[] = "NMEMORY1";
inline constexpr std::uint32_t kMemorySnapshotVersion = 1;

class MemoryEngine {
 public:
  // Throws std::invalid_argument "memory lane capacity must be positive" for a
  // zero capacity, then "invalid memory score weights" for a NaN, infinite or
  // negative weight, a weight sum that is not positive, or a half-life <= 0.
  MemoryEngine(MemoryCapacities capacities, MemoryScoring scoring);

  // Applies the batch in order on a copy of the lanes; the copy replaces the
  // lanes only when every operation succeeded. Otherwise the engine is
  // unchanged and the result carries the first failing operation's message.
  // Never throws for invalid operations. With apply ablated (only a snapshot
  // can set that) it changes nothing and reports success.
  MemoryApplyResult apply(std::span<const MemoryOperation> operations);

  // The records of the query's embedding space (and session, unless
  // crossSession) scored by similarity, recency and confidence, best first:
  // score, then time, then id, all descending, with NaN scores after every
  // number; at most topK of them. Empty when recall is ablated or topK is 0;
  // otherwise throws std::invalid_argument "query embedding does not match its
  // embedding space" for an empty probe or one whose length is not the
  // space's dimension.
  std::vector<MemoryHit> recall(const MemoryQuery& query) const;

  // The NMEMORY1 blob, ending with the hash64 of every byte before it.
  Bytes snapshot() const;

  // A new engine from an NMEMORY1 blob. The checksum is checked before the
  // magic; every count and length is checked against the bytes left before
  // anything is allocated. Records are taken as stored (apply's checks are not
  // re-run). Throws std::invalid_argument with a fixed message on any fault.
  static MemoryEngine load(std::span<const std::uint8_t> bytes);

  const MemoryCapacities& capacities() const noexcept { return capacities_; }
  const MemoryScoring& scoring() const noexcept { return scoring_; }
  bool applyAblated() const noexcept { return applyAblated_; }
  bool recallAblated() const noexcept { return recallAblated_; }
  // The records of one lane (kind 0, 1 or 2) in insertion order.
  const std::vector<MemoryRecord>& lane(std::size_t kind) const { return lanes_.at(kind); }
  std::uint64_t capacity(std::size_t kind) const;
  std::size_t size() const noexcept;

 private:
  MemoryCapacities capacities_;
  MemoryScoring scoring_;
  bool applyAblated_ = false;
  bool recallAblated_ = false;
  std::array<std::vector<MemoryRecord>, kMemoryKindCount> lanes_;
};

}  // namespace Pelorin::Core::Orchestration
