// "NMEMORY1" memory snapshots through MemoryEngine::load, as they are and
// with the trailing checksum recomputed: only std::invalid_argument escapes;
// a loaded engine snapshots to the same bytes, recalls and applies a batch.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Orchestration/MemoryEngine.h"
#include "fuzz/common/FuzzSupport.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Orchestration;

namespace {

void load(std::span<const std::uint8_t> blob) {
  std::optional<MemoryEngine> engine;
  try {
    engine.emplace(MemoryEngine::load(blob));
  } catch (const std::invalid_argument&) {
    return;
  }
  const Bytes written = engine->snapshot();
  Pelorin::Fuzz::require(std::equal(written.begin(), written.end(), blob.begin(), blob.end()),
                         "a loaded snapshot writes back byte for byte");
  // Recall in the space of every stored record, once each lane.
  for (std::size_t kind = 0; kind < kMemoryKindCount; ++kind) {
    if (engine->lane(kind).empty()) continue;
    const MemoryRecord& first = engine->lane(kind).front();
    MemoryQuery query;
    query.space = first.space;
    query.embedding = first.embedding;
    query.session = first.session;
    query.topK = 3;
    query.minSimilarity = -1.0;
    try {
      (void)engine->recall(query);
    } catch (const std::invalid_argument&) {
    }
    MemoryOperation forget;
    forget.kind = MemoryOperationKind::Forget;
    forget.recordId = first.id;
    const Bytes before = engine->snapshot();
    const MemoryApplyResult result = engine->apply(std::span(&forget, 1));
    if (!result.applied) {
      Pelorin::Fuzz::require(result.errors.size() == 1, "a refused batch has one message");
      Pelorin::Fuzz::require(engine->snapshot() == before, "a refused batch changes nothing");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> blob(data, size);
  load(blob);
  if (size >= 8) {
    // The checksum is the last eight bytes: a hash64 of all before them.
    const Bytes sealed = Pelorin::Fuzz::resealed(
        blob, size - 8,
        [](std::span<const std::uint8_t> b) { return hash64(b.first(b.size() - 8)); });
    load(sealed);
  }
  return 0;
}
