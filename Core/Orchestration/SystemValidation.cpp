/*
 * Validates a system description in one pass of a private Validator that walks the engines, the
 * failure policy, the adapters and the connections in that order, appending an issue for each
 * broken rule instead of stopping at the first. While walking, it indexes engines and adapters by
 * their first declaration with a valid id, so later checks (fallback engine, connection endpoints,
 * named adapters) resolve ids against those indices. Each connection also adds an edge to a graph
 * keyed by source engine. A final iterative depth-first walk of that graph reports cycles whose
 * edges carry neither a delay nor a stateful or latent adapter.
 */
#include "Core/Orchestration/SystemValidation.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Core/Orchestration/OrchestrationIr.h"

namespace Pelorin::Core::Orchestration {

namespace {

// Also bounds the length of schema strings in isSupportedSchemaVersion.
constexpr std::size_t kMaxIdentityLength = 255;

bool isIdentityByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// A port passes when tensorByteSize yields a size for its shape and dtype.
bool passesTensorRule(const PortSpec& port) {
  return tensorByteSize(port.shape, port.dtype).has_value();
}

// Engines and adapters that passed the identity rule, first declaration wins.
using EngineIndex = std::map<std::string, const EngineSpec*>;
using AdapterIndex = std::map<std::string, const AdapterSpec*>;

class Validator {
 public:
  // Holds a reference and indexes pointers into `system`, which must outlive the Validator.
  explicit Validator(const SystemSpec& system) : system_(system) {}

  // Call once: it moves issues_ out. The order matters because checkFailurePolicy needs engines_
  // filled and checkConnection needs both engines_ and adapters_.
  std::vector<ValidationIssue> run() {
    if (!isValidIdentity(system_.id)) {
      report("system.id", "invalid or empty system identity", SourceLocation{});
    }
    for (const EngineSpec& engine : system_.engines) checkEngine(engine);
    checkFailurePolicy();
    for (const AdapterSpec& adapter : system_.adapters) checkAdapter(adapter);
    for (const ConnectionSpec& connection : system_.connections) checkConnection(connection);

    // The walk starts only from ids that passed the identity rule; dangling ids are still visited
    // when an edge leads to them.
    std::set<std::string> engineIds;
    for (const auto& entry : engines_) engineIds.insert(entry.first);
    checkAlgebraicCycles(engineIds, graph_, issues_);
    return std::move(issues_);
  }

 private:
  void report(std::string path, std::string message, const SourceLocation& location) {
    issues_.push_back(ValidationIssue{std::move(path), std::move(message), location});
  }

  // One issue per capability that is malformed or repeats an earlier one.
  void checkCapabilities(const std::vector<std::string>& capabilities, const std::string& path,
                         const SourceLocation& location) {
    std::set<std::string> seen;
    for (const std::string& capability : capabilities) {
      // A malformed capability short-circuits before insertion, so each repeat of it is reported
      // again.
      if (!isValidIdentity(capability) || !seen.insert(capability).second) {
        report(path, "invalid or duplicate required capability", location);
      }
    }
  }

  void checkEngine(const EngineSpec& engine) {
    const std::string path = "engine." + engine.id;
    // Invalid ids are never indexed, and a duplicate leaves the first declaration in the index, so
    // connections resolve against the first one.
    if (!isValidIdentity(engine.id) || !engines_.emplace(engine.id, &engine).second) {
      report(path, "invalid or duplicate engine identity", engine.location);
    }
    if (engine.semanticApiVersion == 0) {
      report(path, "semantic API version must be explicit and positive", engine.location);
    }
    checkCapabilities(engine.requiredCapabilities, path, engine.location);

    std::set<std::string> portIds;
    for (const PortSpec& port : engine.ports) {
      const std::string portPath = path + ".port." + port.id;
      // Port ids only need to be unique within one engine.
      if (!isValidIdentity(port.id) || !portIds.insert(port.id).second) {
        report(portPath, "invalid or duplicate port identity", port.location);
      }
      if (!isSupportedSchemaVersion(port.schema)) {
        report(portPath, "unknown schema family/version (v4 alpha supports version 1)",
               port.location);
      }
      if (!passesTensorRule(port)) {
        report(portPath, "empty, zero, unknown-dtype or overflowing tensor shape", port.location);
      }
      if (isEmbeddingSchema(port.schema)) {
        // Beyond presence, the space must match this port's last extent and dtype (see
        // isCompleteEmbeddingSpace).
        if (!port.embeddingSpace || !isCompleteEmbeddingSpace(*port.embeddingSpace, port)) {
          report(portPath, "Embedding schema requires a complete, self-consistent EmbeddingSpaceId",
                 port.location);
        }
      } else if (port.embeddingSpace) {
        report(portPath, "non-Embedding schema must not carry EmbeddingSpaceId", port.location);
      }
    }
  }

  void checkFailurePolicy() {
    constexpr std::uint8_t kDeclaredFallback = 2;
    const SourceLocation none;
    // Policy 2 needs a fallback engine that names an indexed engine; any other policy must leave
    // fallbackEngine empty.
    if (system_.failurePolicy == kDeclaredFallback) {
      if (!system_.fallbackEngine) {
        report("system.failure", "declared fallback policy requires an engine", none);
      } else if (engines_.count(*system_.fallbackEngine) == 0) {
        report("system.failure", "declared fallback engine does not exist", none);
      }
    } else if (system_.fallbackEngine) {
      report("system.failure", "fallback engine is only valid with declared fallback policy", none);
    }
  }

  void checkAdapterPortEmbedding(const PortSpec& port, const std::string& path) {
    if (isEmbeddingSchema(port.schema)) {
      if (!port.embeddingSpace || !isCompleteEmbeddingSpace(*port.embeddingSpace, port)) {
        report(path, "Embedding port requires a complete, self-consistent EmbeddingSpaceId",
               port.location);
      }
    } else if (port.embeddingSpace) {
      report(path, "non-Embedding port must not carry EmbeddingSpaceId", port.location);
    }
  }

  void checkAdapter(const AdapterSpec& adapter) {
    const std::string path = "adapter." + adapter.id;
    const SourceLocation& at = adapter.location;
    if (!isValidIdentity(adapter.id) || !adapters_.emplace(adapter.id, &adapter).second) {
      report(path, "invalid or duplicate adapter identity", at);
    }
    // Direction 0 marks an input and 1 an output, as on engine ports.
    if (adapter.input.direction != 0 || adapter.output.direction != 1) {
      report(path, "adapter endpoints must be input then output", at);
    }
    if (!isSupportedSchemaVersion(adapter.input.schema) ||
        !isSupportedSchemaVersion(adapter.output.schema)) {
      report(path, "adapter uses unknown schema version", at);
    }
    if (!passesTensorRule(adapter.input) || !passesTensorRule(adapter.output)) {
      report(path, "adapter has invalid tensor shape/dtype", at);
    }
    checkAdapterPortEmbedding(adapter.input, path);
    checkAdapterPortEmbedding(adapter.output, path);
    if (adapter.semanticApiVersion == 0) {
      report(path, "semantic API version must be explicit and positive", at);
    }
    checkCapabilities(adapter.requiredCapabilities, path, at);
    if (adapter.configHash.empty()) report(path, "adapter config hash is required", at);
    if (adapter.latency < 0) report(path, "adapter latency cannot be negative", at);
    if (adapter.variant > 6) report(path, "unknown adapter variant", at);
    if (adapter.lowRankOverlay != 0) {
      report(path, "LoRA/low-rank overlay cannot be registered as schema adapter", at);
    }
    const AdapterKind kind = adapter.kind;
    // Only Linear, Mlp and TokenEmbedding need a weight hash; TemporalPooling falls under neither
    // this rule nor the preservation rule below.
    if ((kind == AdapterKind::Linear || kind == AdapterKind::Mlp ||
         kind == AdapterKind::TokenEmbedding) &&
        adapter.weightHash.empty()) {
      report(path, "parameterized adapter requires weight hash", at);
    }
    // Identity, Cast and Reshape may change shape or dtype but must keep the schema string and the
    // embedding space; for example "Vector/1" in and "Embedding/1" out is rejected.
    if ((kind == AdapterKind::Identity || kind == AdapterKind::Cast ||
         kind == AdapterKind::Reshape) &&
        (adapter.input.schema != adapter.output.schema ||
         embeddingSpacesDiffer(adapter.input.embeddingSpace, adapter.output.embeddingSpace))) {
      report(path, "identity/cast/reshape must preserve schema and embedding space", at);
    }
  }

  // The first port of the indexed engine with that id, if any.
  const PortSpec* findPort(const std::string& engineId, const std::string& portId) const {
    // Unindexed engines (invalid or duplicate ids) yield nullptr, so their connections report a
    // missing endpoint.
    const auto engine = engines_.find(engineId);
    if (engine == engines_.end()) return nullptr;
    for (const PortSpec& port : engine->second->ports) {
      if (port.id == portId) return &port;
    }
    return nullptr;
  }

  void checkConnection(const ConnectionSpec& connection) {
    // The path carries both endpoints as written, so issues stay readable even when the connection
    // id is invalid.
    const std::string path = "connection." + connection.id + " (" + connection.sourceEngine + "." +
                             connection.sourcePort + " -> " + connection.destinationEngine + "." +
                             connection.destinationPort + ")";
    const SourceLocation& at = connection.location;
    if (!isValidIdentity(connection.id) || !connectionIds_.insert(connection.id).second) {
      report(path, "invalid or duplicate connection identity", at);
    }

    const PortSpec* source = findPort(connection.sourceEngine, connection.sourcePort);
    const PortSpec* destination =
        findPort(connection.destinationEngine, connection.destinationPort);
    if (!source) report(path, "source engine/port does not exist", at);
    if (!destination) report(path, "destination engine/port does not exist", at);
    // Direction is checked only for a found port, so a missing port is reported once.
    if (source && source->direction != 1) report(path, "source port is not an output", at);
    if (destination && destination->direction != 0) {
      report(path, "destination port is not an input", at);
    }

    const AdapterSpec* adapter = nullptr;
    if (connection.adapter) {
      const auto found = adapters_.find(*connection.adapter);
      if (found == adapters_.end()) {
        report(path, "named adapter does not exist", at);
      } else {
        adapter = found->second;
      }
    }

    // Contracts are compared only when both ends resolved. An unknown adapter name falls back to
    // comparing source with destination directly, on top of the "does not exist" issue.
    if (source && destination) {
      // With an adapter, the chain is source to adapter input, then adapter output to destination;
      // without one, source and destination must match each other.
      const PortSpec& sourceSide = adapter ? adapter->input : *destination;
      if (!tensorContractsMatch(*source, sourceSide)) {
        report(path, "source schema/shape/dtype/clock mismatch without a compatible adapter input",
               at);
      }
      if (adapter && !tensorContractsMatch(adapter->output, *destination)) {
        report(path, "adapter output is incompatible with destination", at);
      }
    }

    if (connection.delay < 0) report(path, "negative connection delay", at);
    // An absent capacity and a capacity of zero are rejected alike.
    if (!connection.capacity || *connection.capacity == 0) {
      report(path, "queue capacity must be explicit, finite and positive", at);
    }
    if (!connection.overflowPolicy) {
      report(path, "overflow policy must be explicit", at);
    } else if ((*connection.overflowPolicy == 2 || *connection.overflowPolicy == 3) &&
               connection.realtimeLossy == 0) {
      report(path, "drop policy requires destination port realtime_lossy", at);
    }

    // A connection breaks a cycle when its own delay is positive or its resolved adapter is
    // stateful or has positive latency; the latency of an unresolved adapter does not count.
    const bool breaksCycle =
        connection.delay > 0 || (adapter && (adapter->stateful != 0 || adapter->latency > 0));
    // The edge is recorded even when the connection has other issues, keyed by the source id as
    // written, which may not exist.
    graph_[connection.sourceEngine].push_back(
        ConnectionEdge{connection.destinationEngine, connection.id, breaksCycle, at});
  }

  const SystemSpec& system_;
  std::vector<ValidationIssue> issues_;
  EngineIndex engines_;
  AdapterIndex adapters_;
  std::set<std::string> connectionIds_;
  ConnectionGraph graph_;
};

// Depth-first states: InProgress marks nodes on the current path, so reaching one means a back
// edge.
enum class Mark { Unvisited, InProgress, Done };

}  // namespace

// A fresh Validator per call, so repeated calls share no state.
std::vector<ValidationIssue> validate(const SystemSpec& system) { return Validator(system).run(); }

void requireValid(const SystemSpec& system) {
  const std::vector<ValidationIssue> issues = validate(system);
  if (!issues.empty()) {
    // Only the first issue reaches the message; callers wanting all of them use validate().
    throw std::invalid_argument(issues.front().path + ": " + issues.front().message);
  }
}

bool isValidIdentity(std::string_view identity) {
  if (identity.empty() || identity.size() > kMaxIdentityLength) return false;
  for (char c : identity) {
    // The cast makes bytes of 0x80 and above compare as large values, which fall outside every
    // accepted range.
    if (!isIdentityByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isSupportedSchemaVersion(std::string_view schema) {
  if (schema.empty() || schema.size() > kMaxIdentityLength) return false;
  const std::size_t slash = schema.find('/');
  // The first '/' splits family and version; "/1" and "Vector/" fail here, and in "a/b/1" the
  // second '/' fails the digit test.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == schema.size()) return false;
  std::uint32_t version = 0;
  for (std::size_t i = slash + 1; i < schema.size(); ++i) {
    const char c = schema[i];
    if (c < '0' || c > '9') return false;
    const std::uint32_t digit = static_cast<std::uint32_t>(c - '0');
    // Guards version * 10 + digit against u32 overflow: with version 429496729, digit 5 gives
    // 4294967295 and passes, while digit 6 is rejected.
    if (version > (UINT32_MAX - digit) / 10) return false;
    version = version * 10 + digit;
  }
  // Leading zeros are accepted, so "Vector/01" passes, but only the value 1 does.
  return version == 1;
}

bool isEmbeddingSchema(std::string_view schema) { return schema.starts_with("Embedding/"); }

bool isCompleteEmbeddingSpace(const EmbeddingSpaceId& space, const PortSpec& port) {
  if (space.model.empty() || space.tokenizer.empty() || space.pooling.empty() ||
      space.normalization.empty() || space.metric.empty()) {
    return false;
  }
  if (space.dimension == 0) return false;
  // For example, shape {4, 768} needs dimension 768; an empty shape never matches.
  if (port.shape.empty() || port.shape.back() != space.dimension) return false;
  if (port.dtype != space.dtype) return false;
  // The stored id must equal the recomputed one byte for byte, so editing any other field without
  // recomputing id fails.
  return space.id == computeEmbeddingSpaceId(space);
}

void checkAlgebraicCycles(const std::set<std::string>& engineIds, const ConnectionGraph& graph,
                          std::vector<ValidationIssue>& issues) {
  // Nodes without outgoing edges get this shared empty list, so every frame holds a valid pointer;
  // pointers into `graph` stay valid because it is const.
  static const std::vector<ConnectionEdge> kNoEdges;
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;

  // Explicit stack instead of recursion: a long chain of engines must not
  // exhaust the call stack.
  struct Frame {
    const std::vector<ConnectionEdge>* edges;
    std::size_t next;
  };
  std::vector<Frame> frames;
  // Marks a node, pushes it on the path and opens a frame over its edges; path and frames always
  // grow and shrink together.
  auto enter = [&](const std::string& node) {
    marks[node] = Mark::InProgress;
    path.push_back(node);
    const auto found = graph.find(node);
    frames.push_back(Frame{found == graph.end() ? &kNoEdges : &found->second, 0});
  };

  for (const std::string& start : engineIds) {
    // operator[] inserts Unvisited, the first enumerator, for unseen ids, so a node already
    // reached from an earlier start is skipped.
    if (marks[start] != Mark::Unvisited) continue;
    enter(start);
    while (!frames.empty()) {
      // The reference is read before enter() can grow frames, and the loop restarts right after
      // enter(), so it is not used once the vector may have moved.
      Frame& frame = frames.back();
      // All edges consumed: the node is finished and leaves the current path.
      if (frame.next == frame.edges->size()) {
        marks[path.back()] = Mark::Done;
        path.pop_back();
        frames.pop_back();
        continue;
      }
      const ConnectionEdge& edge = (*frame.edges)[frame.next++];
      // Breaking edges are skipped outright, so any cycle that contains one is never reported.
      if (edge.breaksCycle) continue;
      // A Done destination is a forward or cross edge and needs no report.
      const Mark mark = marks[edge.destination];
      if (mark == Mark::Unvisited) {
        enter(edge.destination);
      } else if (mark == Mark::InProgress) {
        // The destination is InProgress, so it is on the path; the cycle runs from it to the top.
        // For example, path [a, b] and edge b to a give "a -> b -> a", and a self-loop gives "a ->
        // a".
        std::size_t first = 0;
        while (path[first] != edge.destination) ++first;
        std::string cycle;
        for (std::size_t i = first; i < path.size(); ++i) {
          cycle += path[i];
          cycle += " -> ";
        }
        cycle += edge.destination;
        issues.push_back(ValidationIssue{"connection." + edge.connection,
                                         "algebraic cycle without delay/state boundary: " + cycle,
                                         edge.location});
      }
    }
  }
}

}  // namespace Pelorin::Core::Orchestration
