/*
 * Compares optional embedding spaces and port tensor contracts, ignoring port ids, directions and
 * locations.
 */
#include "Core/Orchestration/SystemSpec.h"

namespace Pelorin::Core::Orchestration {

bool embeddingSpacesDiffer(const std::optional<EmbeddingSpaceId>& a,
                           const std::optional<EmbeddingSpaceId>& b) {
  if (a.has_value() != b.has_value()) return true;
  // Both absent counts as equal; when both are present, all ten fields are compared, including id.
  return a.has_value() && !(*a == *b);
}

bool tensorContractsMatch(const PortSpec& a, const PortSpec& b) {
  return a.schema == b.schema && a.shape == b.shape && a.dtype == b.dtype && a.clock == b.clock &&
         !embeddingSpacesDiffer(a.embeddingSpace, b.embeddingSpace);
}

}  // namespace Pelorin::Core::Orchestration
