/*
 * Encodes a SystemSpec into one fixed byte layout: a tag, the system's own fields, then engines,
 * adapters and connections, each list prefixed by a u32 count and visited through sortedById.
 * String lists are sorted before writing, so the same sets give the same bytes whatever order they
 * were declared in. hashSystemSpec hashes that encoding after clearing every source location.
 * computeEmbeddingSpaceId hashes a fixed text rendering of an embedding space and prints the hash
 * in hexadecimal.
 */
#include "Core/Orchestration/OrchestrationIr.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Core/Common/Hash.h"

namespace Pelorin::Core::Orchestration {

namespace {

// 23 bytes of name and one version byte, written without a length.
constexpr std::string_view kIrTag = "NIVORA-ORCHESTRATION-IR\x03";

// The IR has u32 counts and lengths; appendString32 already refuses longer text.
void appendCount(Bytes& out, std::size_t count) {
  // The check runs before anything for this list is written, but bytes from earlier fields stay in
  // out when length_error is thrown.
  if (count > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("orchestration IR list too long");
  appendU32(out, static_cast<std::uint32_t>(count));
}

// A presence flag comes first, so an absent value and an empty string encode differently; when
// absent only the flag is written.
void appendOptionalString(Bytes& out, const std::optional<std::string>& value) {
  appendBool(out, value.has_value());
  if (value) appendString32(out, *value);
}

void appendLocation(Bytes& out, const SourceLocation& location) {
  appendString32(out, location.source);
  appendU32(out, location.line);
  appendU32(out, location.column);
}

void appendStringList(Bytes& out, const std::vector<std::string>& strings) {
  // Sorts a copy and keeps duplicates, so {"b","a"} and {"a","b"} produce identical bytes while
  // the caller's order is untouched.
  std::vector<std::string> sorted = strings;
  std::sort(sorted.begin(), sorted.end());
  appendCount(out, sorted.size());
  for (const std::string& s : sorted) appendString32(out, s);
}

void appendEmbeddingSpace(Bytes& out, const EmbeddingSpaceId& space) {
  appendString32(out, space.model);
  appendString32(out, space.tokenizer);
  appendString32(out, space.pooling);
  appendString32(out, space.normalization);
  appendString32(out, space.metric);
  appendU64(out, space.dimension);
  appendU8(out, static_cast<std::uint8_t>(space.dtype));
  appendString32(out, space.projection);
  appendString32(out, space.lora);
  appendString32(out, space.id);
}

void appendPort(Bytes& out, const PortSpec& port) {
  appendString32(out, port.id);
  // direction and clock are written as their raw byte values, with no range check here.
  appendU8(out, port.direction);
  appendString32(out, port.schema);
  appendCount(out, port.shape.size());
  for (std::uint64_t extent : port.shape) appendU64(out, extent);
  appendU8(out, static_cast<std::uint8_t>(port.dtype));
  appendU8(out, port.clock);
  appendLocation(out, port.location);
  // The embedding space is optional, so it gets a presence flag and its fields follow only when it
  // is set.
  appendBool(out, port.embeddingSpace.has_value());
  if (port.embeddingSpace) appendEmbeddingSpace(out, *port.embeddingSpace);
}

void appendEngine(Bytes& out, const EngineSpec& engine) {
  appendString32(out, engine.id);
  appendU8(out, static_cast<std::uint8_t>(engine.kind));
  appendString32(out, engine.implementation);
  appendLocation(out, engine.location);
  appendU32(out, engine.semanticApiVersion);
  appendStringList(out, engine.requiredCapabilities);
  const std::vector<const PortSpec*> ports = sortedById(engine.ports);
  appendCount(out, ports.size());
  for (const PortSpec* port : ports) appendPort(out, *port);
}

void appendAdapter(Bytes& out, const AdapterSpec& adapter) {
  appendString32(out, adapter.id);
  appendU8(out, static_cast<std::uint8_t>(adapter.kind));
  appendPort(out, adapter.input);
  appendPort(out, adapter.output);
  appendString32(out, adapter.configHash);
  appendU8(out, adapter.stateful);
  appendLocation(out, adapter.location);
  appendU32(out, adapter.semanticApiVersion);
  appendStringList(out, adapter.requiredCapabilities);
  appendU8(out, adapter.variant);
  appendI64(out, adapter.latency);
  appendString32(out, adapter.weightHash);
  appendString32(out, adapter.trainingOwner);
  appendU8(out, adapter.lowRankOverlay);
}

void appendConnection(Bytes& out, const ConnectionSpec& connection) {
  appendString32(out, connection.id);
  appendString32(out, connection.sourceEngine);
  appendString32(out, connection.sourcePort);
  appendString32(out, connection.destinationEngine);
  appendString32(out, connection.destinationPort);
  // The adapter reference is optional, so it is flag-prefixed like the other optional fields.
  appendOptionalString(out, connection.adapter);
  appendI64(out, connection.delay);
  // capacity and overflowPolicy each carry their own presence flag, so an unset value and a set
  // value of 0 encode differently.
  appendBool(out, connection.capacity.has_value());
  if (connection.capacity) appendU64(out, *connection.capacity);
  appendBool(out, connection.overflowPolicy.has_value());
  if (connection.overflowPolicy) appendU8(out, *connection.overflowPolicy);
  appendU8(out, connection.realtimeLossy);
  appendU8(out, connection.reservedFlag1);
  appendU8(out, connection.reservedFlag2);
  appendLocation(out, connection.location);
}

}  // namespace

Bytes encodeOrchestrationIr(const SystemSpec& system) {
  Bytes out;
  // appendText writes the tag bytes with no length prefix, so a reader must know the exact tag
  // width.
  appendText(out, kIrTag);
  appendString32(out, system.id);
  appendU8(out, system.reservedCode1);
  appendU8(out, system.failurePolicy);
  appendOptionalString(out, system.fallbackEngine);
  appendU8(out, system.reservedCode2);

  const std::vector<const EngineSpec*> engines = sortedById(system.engines);
  appendCount(out, engines.size());
  for (const EngineSpec* engine : engines) appendEngine(out, *engine);

  const std::vector<const AdapterSpec*> adapters = sortedById(system.adapters);
  appendCount(out, adapters.size());
  for (const AdapterSpec* adapter : adapters) appendAdapter(out, *adapter);

  const std::vector<const ConnectionSpec*> connections = sortedById(system.connections);
  appendCount(out, connections.size());
  for (const ConnectionSpec* connection : connections) appendConnection(out, *connection);
  return out;
}

std::uint64_t hashSystemSpec(const SystemSpec& system) {
  // Works on a copy so the caller's spec keeps its locations. Only position fields are reset, so
  // moving declarations within a source leaves the hash unchanged while any other field change
  // alters it. Locations on engines, their ports, adapters with both of their ports, and
  // connections are all cleared.
  SystemSpec copy = system;
  for (EngineSpec& engine : copy.engines) {
    engine.location = {};
    for (PortSpec& port : engine.ports) port.location = {};
  }
  for (AdapterSpec& adapter : copy.adapters) {
    adapter.location = {};
    adapter.input.location = {};
    adapter.output.location = {};
  }
  for (ConnectionSpec& connection : copy.connections) connection.location = {};
  return hash64(encodeOrchestrationIr(copy));
}

// The field order and labels are fixed, and dimension and dtype are printed in decimal. Unlike
// appendEmbeddingSpace, space.id is left out, so the derived id depends only on the other fields.
std::string canonicalEmbeddingSpaceText(const EmbeddingSpaceId& space) {
  std::string text = "embedding-space-v1;model=";
  text += space.model;
  text += ";tokenizer=";
  text += space.tokenizer;
  text += ";pooling=";
  text += space.pooling;
  text += ";normalization=";
  text += space.normalization;
  text += ";metric=";
  text += space.metric;
  text += ";dimension=";
  text += std::to_string(space.dimension);
  text += ";dtype=";
  text += std::to_string(static_cast<unsigned>(space.dtype));
  text += ";projection=";
  text += space.projection;
  text += ";lora=";
  text += space.lora;
  return text;
}

std::string computeEmbeddingSpaceId(const EmbeddingSpaceId& space) {
  std::uint64_t value = hash64(canonicalEmbeddingSpaceText(space));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string reversed;
  // do-while makes a hash of 0 print as "0". Digits come out least significant first and are then
  // reversed, so 0x1a gives "a1" and then "1a". There are no leading zeros, so the result is 1 to
  // 16 lowercase hex digits.
  do {
    reversed.push_back(kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return std::string(reversed.rbegin(), reversed.rend());
}

}  // namespace Pelorin::Core::Orchestration
