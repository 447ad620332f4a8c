#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Orchestration/SourceLocation.h"
#include "Core/Orchestration/TensorSize.h"

// Plain value records that describe an orchestrated system: engines with typed
// ports, schema adapters, and connections from output ports to input ports.
// Which values are acceptable is decided by validate() (SystemValidation.h),
// not by the records themselves.
namespace Pelorin::Core::Orchestration {

// Class of an engine; selects the engine factory. Unknown codes are carried.
enum class EngineClass : std::uint8_t {
  Sync = 0,
  Dpsh = 1,
  Transformer = 2,
  Sensory = 3,
  Controller = 4,
};

// What a schema adapter computes. 0-2 preserve the representation; 3-5 are
// parameterized and need a weight hash. Unknown codes are carried.
enum class AdapterKind : std::uint8_t {
  Identity = 0,
  Cast = 1,
  Reshape = 2,
  Linear = 3,
  Mlp = 4,
  TokenEmbedding = 5,
  TemporalPooling = 6,
};

// Identity of an embedding vector space. `id` is the lower-case hexadecimal
// hash of the other nine fields (computeEmbeddingSpaceId in OrchestrationIr.h).
struct EmbeddingSpaceId {
  std::string model;
  std::string tokenizer;
  std::string pooling;
  std::string normalization;
  std::string metric;  // similarity metric
  std::uint64_t dimension = 0;
  DType dtype = DType::Float32;
  std::string projection;  // may be empty
  std::string lora;        // may be empty
  std::string id;

  bool operator==(const EmbeddingSpaceId&) const = default;
};

// True when exactly one is present, or both are present and not equal.
bool embeddingSpacesDiffer(const std::optional<EmbeddingSpaceId>& a,
                           const std::optional<EmbeddingSpaceId>& b);

// One typed input (direction 0) or output (direction 1) of an engine or adapter.
struct PortSpec {
  std::string id;
  std::uint8_t direction = 0;
  std::string schema;                // "<family>/<version>", e.g. "Vector/1"
  std::vector<std::uint64_t> shape;  // outermost extent first
  DType dtype = DType::Float32;
  std::uint8_t clock = 0;  // clock domain; only compared for equality
  SourceLocation location;
  std::optional<EmbeddingSpaceId> embeddingSpace;  // only on "Embedding/" schemas

  // Equal when every member is, including the location.
  bool operator==(const PortSpec&) const = default;
};

// True when the tensor contracts (schema, shape, dtype, clock, embedding space)
// of two ports are equal; ids, directions and locations are ignored.
bool tensorContractsMatch(const PortSpec& a, const PortSpec& b);

// Opaque data an engine receives with its description; never validated or hashed.
struct EngineExtension {
  std::string label;
  std::uint32_t code = 0;
  std::uint64_t value = 0;
  std::vector<std::string> items;
  std::string text;
  std::uint8_t flag = 0;

  bool operator==(const EngineExtension&) const = default;
};

struct EngineSpec {
  std::string id;
  EngineClass kind = EngineClass::Sync;
  std::string implementation;  // hashed, but not used to pick the factory
  std::vector<PortSpec> ports;
  SourceLocation location;
  std::uint32_t semanticApiVersion = 0;  // must be set explicitly (positive)
  std::vector<std::string> requiredCapabilities;
  std::vector<EngineExtension> extensions;

  bool operator==(const EngineSpec&) const = default;
};

// A converter on a connection between an output port and an input port.
struct AdapterSpec {
  std::string id;
  AdapterKind kind = AdapterKind::Identity;
  PortSpec input;   // direction must be 0
  PortSpec output;  // direction must be 1
  std::string configHash;
  std::uint8_t stateful = 0;  // a stateful adapter breaks an algebraic cycle
  SourceLocation location;
  std::uint32_t semanticApiVersion = 1;
  std::vector<std::string> requiredCapabilities;
  std::uint8_t variant = 0;
  std::int64_t latency = 0;  // model-time units; positive breaks an algebraic cycle
  std::string weightHash;
  std::string trainingOwner;
  std::uint8_t lowRankOverlay = 0;

  bool operator==(const AdapterSpec&) const = default;
};

// A directed channel from an output port to an input port.
struct ConnectionSpec {
  std::string id;
  std::string sourceEngine;
  std::string sourcePort;
  std::string destinationEngine;
  std::string destinationPort;
  std::optional<std::string> adapter;
  std::int64_t delay = 0;  // model-time units; positive breaks an algebraic cycle
  std::optional<std::uint64_t> capacity;
  std::optional<std::uint8_t> overflowPolicy;  // 2 and 3 drop messages
  SourceLocation location;
  std::uint8_t realtimeLossy = 0;
  std::uint8_t reservedFlag1 = 0;
  std::uint8_t reservedFlag2 = 0;

  bool operator==(const ConnectionSpec&) const = default;
};

struct SystemSpec {
  std::string id;
  std::vector<EngineSpec> engines;
  std::vector<AdapterSpec> adapters;
  std::vector<ConnectionSpec> connections;
  std::uint8_t reservedCode1 = 0;
  std::uint8_t failurePolicy = 0;  // 2: fall back to `fallbackEngine`
  std::optional<std::string> fallbackEngine;
  std::uint8_t reservedCode2 = 0;

  bool operator==(const SystemSpec&) const = default;
};

}  // namespace Pelorin::Core::Orchestration
