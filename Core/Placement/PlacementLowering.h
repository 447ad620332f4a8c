#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Orchestration/SystemSpec.h"
#include "Core/Orchestration/ValidationIssue.h"
#include "Core/Placement/PlacementDocument.h"

// A parsed placement joined with the system it targets: every default filled
// in, every identity a 16-digit hexadecimal digest, and a canonical text whose
// hash identifies the placement.
namespace Pelorin::Core::Placement {

using Orchestration::SystemSpec;
using Orchestration::ValidationIssue;

struct LoweredDevice {
  std::string name;
  DeviceKind kind = DeviceKind::Cpu;
  std::optional<std::uint32_t> index;
  std::uint64_t reserve = 0;
  std::string deviceId;

  bool operator==(const LoweredDevice&) const = default;
};

struct ModelRequest {
  std::string artifact;
  std::string sharingGroup;  // may be empty
  bool sharedReadOnly = false;
  std::optional<std::string> adapter;
  std::string modelRequestId;
  std::optional<std::string> adapterRequestId;  // present exactly when `adapter` is
  // Engines that share a read-only group share one allocation.
  std::string allocationId;

  bool operator==(const ModelRequest&) const = default;
};

struct LoweredEngine {
  std::string id;
  Orchestration::EngineClass kind = Orchestration::EngineClass::Sync;
  std::optional<std::string> device;  // a declared device's name
  Residency residency = Residency::Persistent;
  Priority priority = Priority::Realtime;
  std::optional<ModelRequest> model;
  std::optional<std::uint64_t> weights;
  bool weightsAuto = false;
  std::optional<std::uint64_t> kvCacheMax;
  std::optional<std::uint64_t> workspaceMax;
  std::string engineId;
  std::string sessionId;

  bool operator==(const LoweredEngine&) const = default;
};

struct PlacementIR {
  std::string name;
  std::string systemId;  // the system's id, not the name the document gives
  std::uint64_t systemHash = 0;
  PlacementPolicy policy = PlacementPolicy::ValidateOnly;
  Determinism determinism = Determinism::Strict;
  std::vector<LoweredDevice> devices;  // document order
  std::vector<LoweredEngine> engines;  // the system's engine order

  bool operator==(const PlacementIR&) const = default;
};

struct PlacementLowering {
  std::optional<PlacementIR> ir;        // present only when `issues` is empty
  std::vector<ValidationIssue> issues;  // in the order found, located in the placement
};

// Lowers `document` against `system`. Every problem becomes an issue and the
// work goes on, so all problems are reported together; the IR is returned
// only when there is none. Never throws except on lack of memory.
PlacementLowering lowerPlacement(const PlacementDocument& document, const SystemSpec& system);

// "NIVORA-PLACEMENT-IR/1": devices sorted by name and engines by id, strings
// length-prefixed, absent values "-", every line ending in a line feed.
// Only ever hashed.
std::string canonicalPlacementText(const PlacementIR& ir);

// hash64 of canonicalPlacementText(ir).
std::uint64_t placementHash(const PlacementIR& ir);

// toHex16 of the hash64 of `text`.
std::string hashIdentity(std::string_view text);

// Exactly 16 lower-case hexadecimal digits, zero-padded.
std::string toHex16(std::uint64_t value);

// The words of the codes in identities and canonical texts; a code outside
// its range gives "" (device kinds: "cuda", determinism: "portable").
std::string policyWord(PlacementPolicy policy);
std::string determinismWord(Determinism determinism);
std::string deviceKindWord(DeviceKind kind);
std::string engineKindWord(Orchestration::EngineClass kind);
std::string residencyWord(Residency residency);
std::string priorityWord(Priority priority);

}  // namespace Pelorin::Core::Placement
