#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Orchestration/SystemSpec.h"
#include "Core/Placement/PlacementToken.h"

// The parsed form of a placement description. The parser checks only local
// rules; references to the system and to declared devices are checked later.
namespace Pelorin::Core::Placement {

// Placement defaults use the engine classes of system descriptions.
using EngineClass = Orchestration::EngineClass;

enum class PlacementPolicy : std::uint32_t { ValidateOnly = 0, Explicit = 1, FirstFit = 2 };

enum class Determinism : std::uint32_t { Strict = 0, Portable = 1 };

enum class DeviceKind : std::uint32_t { Cpu = 0, Cuda = 1 };

enum class Residency : std::uint32_t {
  Persistent = 0,
  Evictable = 1,
  OnDemand = 2,
  SessionPinned = 3,
};

enum class Priority : std::uint32_t { Realtime = 0, Interactive = 1, Batch = 2 };

struct PlacementDevice {
  std::string name;
  DeviceKind kind = DeviceKind::Cpu;
  std::optional<std::uint32_t> index;    // CUDA device index from `selector`
  std::optional<std::uint64_t> reserve;  // bytes kept free on the device
  SourceLocation location;               // of the word `device`

  bool operator==(const PlacementDevice&) const = default;
};

struct PlacementDefaults {
  EngineClass engineClass = EngineClass::Sync;
  std::optional<Residency> residency;
  std::optional<Priority> priority;
  SourceLocation location;  // of the word `defaults`

  bool operator==(const PlacementDefaults&) const = default;
};

struct PlacementModel {
  std::string artifact;      // never empty in a parsed document
  std::string sharingGroup;  // empty when not given
  bool sharedReadOnly = false;
  std::optional<std::string> adapter;

  bool operator==(const PlacementModel&) const = default;
};

struct PlacementMemory {
  std::optional<std::uint64_t> weights;  // bytes
  bool weightsAuto = false;              // may be set together with `weights`
  std::optional<std::uint64_t> kvCacheMax;
  std::optional<std::uint64_t> workspaceMax;

  bool operator==(const PlacementMemory&) const = default;
};

struct PlacementEngine {
  std::string name;
  std::optional<std::string> device;  // name of a declared device (unchecked here)
  std::optional<Residency> residency;
  std::optional<Priority> priority;
  std::optional<PlacementModel> model;
  std::optional<PlacementMemory> memory;
  SourceLocation location;  // of the word `engine`

  bool operator==(const PlacementEngine&) const = default;
};

struct PlacementDocument {
  std::string name;
  std::string systemName;
  std::uint32_t format = 0;  // always 1 in a parsed document
  PlacementPolicy policy = PlacementPolicy::ValidateOnly;
  Determinism determinism = Determinism::Strict;
  std::vector<PlacementDevice> devices;     // file order
  std::vector<PlacementDefaults> defaults;  // file order; repeats of a class are kept
  std::vector<PlacementEngine> engines;     // file order
  SourceLocation location;                  // of the word `placement`

  bool operator==(const PlacementDocument&) const = default;
};

}  // namespace Pelorin::Core::Placement
