#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Core/Orchestration/SystemSpec.h"

// What engine and adapter factories (and what they create) declare about
// themselves, and the evidence behind each capability they claim.
namespace Pelorin::Core::Orchestration {

struct ProbeEvidence {
  // 2 means verified at run time, the only state resolution accepts; the
  // factories answer 3 for a capability they do not know.
  static constexpr std::uint8_t kRuntimeVerified = 2;
  static constexpr std::uint8_t kUnknownCapability = 3;

  std::uint8_t state = 0;
  std::string tool;
  std::uint32_t version = 0;
  std::string suite;

  // True when `tool` and `suite` are non-empty and `version` is not 0,
  // whatever the state.
  bool isComplete() const { return !tool.empty() && version != 0 && !suite.empty(); }

  bool operator==(const ProbeEvidence&) const = default;
};

struct EngineDescriptor {
  std::string type;  // non-empty, unique among registered engine factories
  std::uint32_t semanticApiVersion = 0;
  EngineClass kind = EngineClass::Sync;  // the registry's key for the factory
  std::map<std::string, ProbeEvidence> capabilities;
  std::vector<PortSpec> ports;
  std::set<DType> dtypes;
  std::set<std::string> variants;
  bool descriptorFlag = false;

  bool operator==(const EngineDescriptor&) const = default;
};

struct AdapterDescriptor {
  std::string type;                          // non-empty, unique among registered adapter factories
  std::uint32_t version = 0;                 // compared with an adapter's semanticApiVersion
  AdapterKind kind = AdapterKind::Identity;  // the registry's key for the factory
  std::map<std::string, ProbeEvidence> capabilities;
  std::vector<PortSpec> ports;
  bool descriptorFlag = false;
  std::uint8_t lowRankOverlay = 0;  // must be 0 for the factory to be registered

  bool operator==(const AdapterDescriptor&) const = default;
};

}  // namespace Pelorin::Core::Orchestration
