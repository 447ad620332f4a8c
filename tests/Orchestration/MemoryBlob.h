/*
 * Builds memory records, operations and whole "NMEMORY1" snapshot blobs byte by byte for the
 * memory engine tests. The builders fill every field, compute each space id from the space's other
 * fields and take each record's dimension from its embedding length, so a default record passes
 * the engine's commit checks. header, putRecord and putLane append fields in the order the loader
 * reads them, and blob chains them into one blob ending in a hash64 from seal. Raw lets putRecord
 * write a chosen flag or count in place of the real one.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Common/Hash.h"
#include "Core/Orchestration/MemoryEngine.h"
#include "Core/Orchestration/OrchestrationIr.h"

// A test-side writer of "NMEMORY1" blobs, written from the format's table and
// not from the engine, so tests can check the engine's layout and hand the
// loader blobs the engine would never write.
namespace memory_test {

namespace orch = Pelorin::Core::Orchestration;
using Pelorin::Core::Bytes;

inline orch::EmbeddingSpaceId space(std::uint64_t dimension = 2, const std::string& model = "m") {
  orch::EmbeddingSpaceId s;
  s.model = model;
  s.tokenizer = "t";
  s.pooling = "p";
  s.normalization = "n";
  s.metric = "cosine";
  s.dimension = dimension;
  s.dtype = orch::DType::Float32;
  // Computed after every other field is set, so the id matches them; a caller that edits a field
  // later keeps the old id unless it recomputes it.
  s.id = orch::computeEmbeddingSpaceId(s);
  return s;
}

inline orch::MemoryRecord record(const std::string& id, orch::MemoryKind kind, std::int64_t time,
                                 std::vector<double> embedding, double confidence = 0.5,
                                 const std::string& session = "s") {
  orch::MemoryRecord r;
  r.id = id;
  r.content = "text of " + id;
  r.time = time;
  r.kind = kind;
  r.source = "src";
  r.session = session;
  r.confidence = confidence;
  r.provenance = "prov:" + id;
  // Must run before the embedding is moved on the next line, or size() would read a moved-from
  // vector; {0.5, 0.5} gives dimension 2.
  r.space = space(embedding.size());
  r.embedding = std::move(embedding);
  return r;
}

// The engine tests accept this payload as built and make their refused cases by changing one field
// of it.
inline orch::PayloadHandle sealedPayload() {
  orch::PayloadHandle h;
  h.store = "store";
  h.slot = 3;
  h.generation = 4;
  h.ownerEpoch = 5;
  h.descriptor.schema = "Vector/1";
  h.descriptor.shape = {2, 3};
  h.descriptor.dtype = orch::DType::Float64;
  h.descriptor.format = 2;
  h.descriptor.placement = {1, 7, 0x1122334455667788ULL};
  h.contentHash = 0xDEADBEEFCAFEF00DULL;
  h.sealed = 1;
  return h;
}

inline orch::MemoryOperation commit(orch::MemoryRecord r) {
  orch::MemoryOperation op;
  op.kind = orch::MemoryOperationKind::Commit;
  op.record = std::move(r);
  return op;
}

inline orch::MemoryOperation forget(const std::string& id) {
  orch::MemoryOperation op;
  op.kind = orch::MemoryOperationKind::Forget;
  op.recordId = id;
  return op;
}

// Everything before the lanes: magic, version, capacities, weights,
// half-life and the two ablation bytes (70 bytes).
inline Bytes header(orch::MemoryCapacities c = {4, 4, 4},
                    orch::MemoryScoring s = {0.7, 0.2, 0.1, 100}, std::uint8_t applyAblated = 0,
                    std::uint8_t recallAblated = 0) {
  using namespace Pelorin::Core;
  Bytes out;
  // Offsets: magic 0–7, version 8–11, capacities 12–35, weights 36–59, half-life 60–67, then the
  // apply and recall ablation bytes at 68 and 69.
  appendText(out, "NMEMORY1");
  appendU32(out, 1);
  appendU64(out, c.lane0);
  appendU64(out, c.lane1);
  appendU64(out, c.lane2);
  appendF64(out, s.similarityWeight);
  appendF64(out, s.recencyWeight);
  appendF64(out, s.confidenceWeight);
  appendI64(out, s.halfLife);
  appendU8(out, applyAblated);
  appendU8(out, recallAblated);
  return out;
}

// Raw values written in place of what the record implies.
struct Raw {
  // A set field replaces only the number written for that flag or count; the data after it still
  // follows the record, so the blob contradicts itself.
  std::optional<std::uint8_t> payloadFlag;
  std::optional<std::uint64_t> shapeCount;
  std::optional<std::uint64_t> embeddingCount;

  static Raw payloadFlagOf(std::uint8_t v) {
    Raw r;
    r.payloadFlag = v;
    return r;
  }
  static Raw shapeCountOf(std::uint64_t v) {
    Raw r;
    r.shapeCount = v;
    return r;
  }
  static Raw embeddingCountOf(std::uint64_t v) {
    Raw r;
    r.embeddingCount = v;
    return r;
  }
};

inline void putRecord(Bytes& out, const orch::MemoryRecord& r, const Raw& raw = {}) {
  using namespace Pelorin::Core;
  appendString64(out, r.id);
  appendString64(out, r.content);
  // Whether payload fields follow depends only on r.payload, not on the flag written: flag 2 on a
  // record without a payload writes no payload fields.
  appendU8(out, raw.payloadFlag ? *raw.payloadFlag : (r.payload ? 1 : 0));
  if (r.payload) {
    const orch::PayloadHandle& h = *r.payload;
    appendString64(out, h.store);
    appendU64(out, h.slot);
    appendU64(out, h.generation);
    appendU64(out, h.ownerEpoch);
    appendString64(out, h.descriptor.schema);
    // The real shape elements are still written after a raw count, e.g. kMaxU64 followed by two
    // elements.
    appendU64(out, raw.shapeCount ? *raw.shapeCount : h.descriptor.shape.size());
    for (std::uint64_t e : h.descriptor.shape) appendU64(out, e);
    appendU8(out, static_cast<std::uint8_t>(h.descriptor.dtype));
    appendU8(out, h.descriptor.format);
    appendU8(out, h.descriptor.placement.deviceKind);
    appendU32(out, h.descriptor.placement.deviceIndex);
    appendU64(out, h.descriptor.placement.deviceExtra);
    appendU64(out, h.contentHash);
    appendU8(out, h.sealed);
  }
  appendI64(out, r.time);
  appendU8(out, r.kind);
  appendString64(out, r.source);
  appendString64(out, r.session);
  appendF64(out, r.confidence);
  appendString64(out, r.provenance);
  appendString64(out, r.space.model);
  appendString64(out, r.space.tokenizer);
  appendString64(out, r.space.pooling);
  appendString64(out, r.space.normalization);
  appendString64(out, r.space.metric);
  appendU64(out, r.space.dimension);
  appendU8(out, static_cast<std::uint8_t>(r.space.dtype));
  appendString64(out, r.space.projection);
  appendString64(out, r.space.lora);
  appendString64(out, r.space.id);
  appendU64(out, raw.embeddingCount ? *raw.embeddingCount : r.embedding.size());
  for (double v : r.embedding) appendF64(out, v);
}

// Writes the record count, then the records; no capacity check here, so a lane may hold more
// records than its header capacity.
inline void putLane(Bytes& out, const std::vector<orch::MemoryRecord>& lane) {
  Pelorin::Core::appendU64(out, lane.size());
  for (const orch::MemoryRecord& r : lane) putRecord(out, r);
}

// `body` followed by its hash64.
inline Bytes seal(Bytes body) {
  // The hash covers every byte before it, header included, so any later edit of the body needs a
  // fresh seal.
  Pelorin::Core::appendU64(body, Pelorin::Core::hash64(body));
  return body;
}

// A whole blob: header, three lanes, checksum.
inline Bytes blob(const std::vector<orch::MemoryRecord>& lane0,
                  const std::vector<orch::MemoryRecord>& lane1 = {},
                  const std::vector<orch::MemoryRecord>& lane2 = {}, Bytes head = header()) {
  // Appended in fixed order 0, 1, 2; only this position decides a record's lane, whatever kind the
  // record carries.
  putLane(head, lane0);
  putLane(head, lane1);
  putLane(head, lane2);
  return seal(std::move(head));
}

}  // namespace memory_test
