#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Orchestration/SystemSpec.h"
#include "Core/Orchestration/ValidationIssue.h"

// Checks a system description and reports every problem, in a fixed order.
namespace Pelorin::Core::Orchestration {

// Every problem of `system` (empty when it is valid): the system id, then the
// engines and their ports, the failure policy, the adapters and the
// connections, each in declaration order, and finally the algebraic cycles.
// Only reads the description; never throws except on lack of memory.
std::vector<ValidationIssue> validate(const SystemSpec& system);

// Throws std::invalid_argument "<path>: <message>" for the first problem
// validate() reports; returns when there is none.
void requireValid(const SystemSpec& system);

// 1 to 255 bytes, each an ASCII letter, ASCII digit, '_', '-' or '.'.
bool isValidIdentity(std::string_view identity);

// 1 to 255 bytes with a first '/' that is neither the first nor the last byte,
// followed only by decimal digits whose value (no u32 overflow) is 1.
bool isSupportedSchemaVersion(std::string_view schema);

// True when `schema` begins with "Embedding/" (case-sensitive).
bool isEmbeddingSchema(std::string_view schema);

// True when the five names are non-empty, the dimension is non-zero and equals
// the port's last extent, the port's dtype equals the space's, and `id` equals
// computeEmbeddingSpaceId(space) byte for byte.
bool isCompleteEmbeddingSpace(const EmbeddingSpaceId& space, const PortSpec& port);

// An edge of the connection graph, keyed by its source engine id as written.
struct ConnectionEdge {
  std::string destination;   // destination engine id as written (may dangle)
  std::string connection;    // connection id
  bool breaksCycle = false;  // positive delay, or a stateful or delaying adapter
  SourceLocation location;   // the connection's
};

// Outgoing edges per source engine id, each list in connection order.
using ConnectionGraph = std::map<std::string, std::vector<ConnectionEdge>>;

// Depth-first walk from each of `engineIds` in ascending byte order over the
// non-breaking edges of `graph`; appends one issue per back edge, with path
// "connection.<id>" and the cycle spelled "a -> b -> a".
void checkAlgebraicCycles(const std::set<std::string>& engineIds, const ConnectionGraph& graph,
                          std::vector<ValidationIssue>& issues);

}  // namespace Pelorin::Core::Orchestration
