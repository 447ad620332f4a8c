#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Orchestration/SystemSpec.h"

// The canonical byte form of a system description (only ever hashed, never
// read back) and the identities derived from it.
namespace Pelorin::Core::Orchestration {

// Pointers to `records` in the canonical order of their ids (std::string's
// ordering: unsigned bytes, a proper prefix first); equal ids keep their order.
template <typename Record>
std::vector<const Record*> sortedById(const std::vector<Record>& records) {
  std::vector<const Record*> sorted;
  sorted.reserve(records.size());
  for (const Record& record : records) sorted.push_back(&record);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Record* a, const Record* b) { return a->id < b->id; });
  return sorted;
}

// The canonical IR of `system` as it stands, valid or not: every list of named
// elements (engines, ports of an engine, adapters, connections, capability
// names) in unsigned byte-wise order, strings with u32 lengths, lists with u32
// counts. Locations are encoded; extensions are not. Fails only on lack of memory.
Bytes encodeOrchestrationIr(const SystemSpec& system);

// hash64 of the IR of a copy of `system` with every source location cleared,
// so that declaration order and declaration place do not change it.
std::uint64_t hashSystemSpec(const SystemSpec& system);

// "embedding-space-v1;model=...;...;lora=..." built from the nine fields other
// than `id`, values inserted as they are; dimension and dtype code in decimal.
std::string canonicalEmbeddingSpaceText(const EmbeddingSpaceId& space);

// hash64 of the canonical text as lower-case hexadecimal without leading
// zeros (1 to 16 digits). The space's own `id` is ignored.
std::string computeEmbeddingSpaceId(const EmbeddingSpaceId& space);

}  // namespace Pelorin::Core::Orchestration
