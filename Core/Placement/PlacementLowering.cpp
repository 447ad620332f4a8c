/*
 * Joins a parsed placement with its SystemSpec, checks the cross-references that the parser leaves
 * open, and builds a PlacementIR whose identities are hex digests of versioned,
 * semicolon-separated texts. lowerPlacement first builds name-keyed maps of devices, defaults and
 * engine blocks. It then walks the system's engines in order, applying built-in values, then class
 * defaults, then the engine block, and it records each problem as an issue rather than stopping.
 * canonicalPlacementText writes the IR as lines sorted by device name and engine id, and
 * placementHash digests that text; the word functions give the spellings used in both the
 * identities and the text.
 */
#include "Core/Placement/PlacementLowering.h"

#include <map>
#include <set>

#include "Core/Common/Hash.h"
#include "Core/Orchestration/OrchestrationIr.h"
#include "Core/Orchestration/SystemValidation.h"
#include "Core/Placement/CanonicalText.h"

namespace Pelorin::Core::Placement {

using detail::lengthPrefixed;
using detail::optionalNumber;
using Orchestration::EngineClass;

std::string policyWord(PlacementPolicy policy) {
  switch (policy) {
    case PlacementPolicy::ValidateOnly: return "validate_only";
    case PlacementPolicy::Explicit: return "explicit";
    case PlacementPolicy::FirstFit: return "first_fit";
  }
  // Unreachable for the declared enumerators; only a value cast from outside the range falls
  // through to "".
  return "";
}

std::string determinismWord(Determinism determinism) {
  return determinism == Determinism::Strict ? "strict" : "portable";
}

std::string deviceKindWord(DeviceKind kind) { return kind == DeviceKind::Cpu ? "cpu" : "cuda"; }

std::string engineKindWord(EngineClass kind) {
  switch (kind) {
    case EngineClass::Sync: return "sync";
    case EngineClass::Dpsh: return "dpsh";
    case EngineClass::Transformer: return "transformer";
    // Sensory and Controller also give "", so the identity text of such an engine ends in "kind="
    // with nothing after it.
    default: return "";
  }
}

std::string residencyWord(Residency residency) {
  switch (residency) {
    case Residency::Persistent: return "persistent";
    case Residency::Evictable: return "evictable";
    case Residency::OnDemand: return "on_demand";
    case Residency::SessionPinned: return "session_pinned";
  }
  return "";
}

std::string priorityWord(Priority priority) {
  switch (priority) {
    case Priority::Realtime: return "realtime";
    case Priority::Interactive: return "interactive";
    case Priority::Batch: return "batch";
  }
  return "";
}

std::string toHex16(std::uint64_t value) { return hashToHex16(value); }

std::string hashIdentity(std::string_view text) { return toHex16(hash64(text)); }

namespace {

// Defaults of engine classes other than these three never apply.
EngineClass defaultsClassOf(EngineClass kind) {
  // Maps every class except Dpsh and Transformer to Sync, so a Sensory or Controller engine takes
  // its values from `defaults sync`, and a `defaults sensory` block is looked up by no engine.
  switch (kind) {
    case EngineClass::Dpsh:
    case EngineClass::Transformer: return kind;
    default: return EngineClass::Sync;
  }
}

ModelRequest lowerModel(const PlacementModel& model, const std::string& engine) {
  ModelRequest request;
  request.artifact = model.artifact;
  request.sharingGroup = model.sharingGroup;
  request.sharedReadOnly = model.sharedReadOnly;
  request.adapter = model.adapter;
  // Depends only on the artifact and the sharing group, so two engines that name the same artifact
  // and group get the same modelRequestId whether or not they share weights.
  request.modelRequestId = hashIdentity("placement-model-request-v1;artifact=" + model.artifact +
                                        ";group=" + model.sharingGroup);
  if (model.adapter) {
    // Includes the engine id, so the same adapter on two engines gives two different
    // adapterRequestIds.
    request.adapterRequestId = hashIdentity("placement-adapter-request-v1;artifact=" +
                                            *model.adapter + ";engine=" + engine);
  }
  // With shared_read_only the scope is the group, so engines "a" and "b" with artifact "m" in
  // group "g" get one allocationId; without it the scope is the engine id, so each engine gets its
  // own.
  const std::string& scope = model.sharedReadOnly ? model.sharingGroup : engine;
  request.allocationId = hashIdentity("placement-allocation-v1;model=" + request.modelRequestId +
                                      ";scope=" + scope);
  return request;
}

}  // namespace

PlacementLowering lowerPlacement(const PlacementDocument& document, const SystemSpec& system) {
  PlacementLowering result;
  // Every check goes through this lambda and appends to result.issues, so issues come out in the
  // order the checks run.
  auto report = [&result](std::string path, std::string message, const SourceLocation& at) {
    result.issues.push_back(ValidationIssue{std::move(path), std::move(message), at});
  };

  // A mismatch is recorded and lowering continues, so later issues are still found against the
  // given system.
  if (document.systemName != system.id) {
    report("placement.system",
           "placement targets system '" + document.systemName + "' but graph is '" + system.id +
               "'",
           document.location);
  }
  // Only a single summary issue is added, however many problems validate reports for the system.
  if (!Orchestration::validate(system).empty()) {
    report("system", "cannot lower placement for an invalid orchestration graph",
           document.location);
  }

  std::map<std::string, const PlacementDevice*> devicesByName;
  for (const PlacementDevice& device : document.devices) {
    // emplace keeps the first pointer for a name; the parser already rejects repeated device
    // names.
    devicesByName.emplace(device.name, &device);
    // A CUDA device needs an index from `selector`, and a CPU device must have none.
    if (device.kind == DeviceKind::Cuda && !device.index) {
      report("device." + device.name, "CUDA device requires selector.index", device.location);
    } else if (device.kind == DeviceKind::Cpu && device.index) {
      report("device." + device.name, "CPU device must not declare CUDA index", device.location);
    }
  }

  std::map<EngineClass, const PlacementDefaults*> defaultsByClass;
  for (const PlacementDefaults& defaults : document.defaults) {
    // emplace fails for a class that is already present, so the first block for a class stays in
    // effect and each later repeat adds one issue.
    if (!defaultsByClass.emplace(defaults.engineClass, &defaults).second) {
      report("defaults", "duplicate defaults for one engine class", defaults.location);
    }
  }

  std::map<std::string, const PlacementEngine*> enginesByName;
  for (const PlacementEngine& engine : document.engines) enginesByName.emplace(engine.name, &engine);
  std::set<std::string> systemEngineIds;
  for (const Orchestration::EngineSpec& engine : system.engines) systemEngineIds.insert(engine.id);
  // Iterates the map, so issues about engines missing from the system come in name order, not file
  // order.
  for (const auto& [name, engine] : enginesByName) {
    if (systemEngineIds.count(name) == 0) {
      report("engine." + name, "placement references an engine absent from SystemSpec",
             engine->location);
    }
  }

  PlacementIR ir;
  ir.name = document.name;
  ir.systemId = system.id;
  // Every engineId and sessionId below embeds this hash, so any change to the system changes all
  // of them.
  ir.systemHash = Orchestration::hashSystemSpec(system);
  ir.policy = document.policy;
  ir.determinism = document.determinism;

  for (const PlacementDevice& device : document.devices) {
    LoweredDevice lowered;
    lowered.name = device.name;
    lowered.kind = device.kind;
    lowered.index = device.index;
    // An absent reserve lowers to 0, so "reserve: 0 B;" and no reserve give the same deviceId.
    lowered.reserve = device.reserve.value_or(0);
    lowered.deviceId = hashIdentity("placement-device-v1;id=" + device.name +
                                    ";kind=" + deviceKindWord(device.kind) +
                                    ";index=" + optionalNumber(device.index) +
                                    ";reserve=" + std::to_string(lowered.reserve));
    ir.devices.push_back(std::move(lowered));
  }

  const std::string systemText = toHex16(ir.systemHash);
  for (const Orchestration::EngineSpec& spec : system.engines) {
    const auto found = enginesByName.find(spec.id);
    // A system engine with no block in the placement is still lowered, using only built-in values
    // and class defaults, unless the policy is Explicit.
    const PlacementEngine* block = found == enginesByName.end() ? nullptr : found->second;
    const auto defaultsFound = defaultsByClass.find(defaultsClassOf(spec.kind));
    const PlacementDefaults* defaults =
        defaultsFound == defaultsByClass.end() ? nullptr : defaultsFound->second;

    if (document.policy == PlacementPolicy::Explicit && block == nullptr) {
      report("engine." + spec.id, "explicit placement requires an entry for every system engine",
             document.location);
      // The engine is skipped, but the issue already keeps the IR from being returned.
      continue;
    }

    LoweredEngine engine;
    engine.id = spec.id;
    engine.kind = spec.kind;
    const bool transformer = spec.kind == EngineClass::Transformer;
    // Later steps override in order: a transformer starts as evictable and interactive; `defaults
    // transformer { priority: batch; }` turns it to batch; a block with `priority: realtime;` then
    // wins.
    engine.residency = transformer ? Residency::Evictable : Residency::Persistent;
    engine.priority = transformer ? Priority::Interactive : Priority::Realtime;
    if (defaults != nullptr && defaults->residency) engine.residency = *defaults->residency;
    if (defaults != nullptr && defaults->priority) engine.priority = *defaults->priority;

    if (block != nullptr) {
      // The device name is copied even when it is unknown; the check below records an issue, so
      // such an IR is never returned.
      engine.device = block->device;
      if (block->residency) engine.residency = *block->residency;
      if (block->priority) engine.priority = *block->priority;

      if (engine.device && devicesByName.count(*engine.device) == 0) {
        report("engine." + spec.id, "references unknown device '" + *engine.device + "'",
               block->location);
      }
      // Under Explicit every block must name a device, in addition to every system engine needing
      // a block.
      if (document.policy == PlacementPolicy::Explicit && !engine.device) {
        report("engine." + spec.id, "explicit placement requires device", block->location);
      }
      if (block->memory) {
        const PlacementMemory& memory = *block->memory;
        engine.weights = memory.weights;
        engine.weightsAuto = memory.weightsAuto;
        engine.kvCacheMax = memory.kvCacheMax;
        engine.workspaceMax = memory.workspaceMax;
        // The parser lets a repeated weights field set both; this is where that combination is
        // rejected.
        if (memory.weightsAuto && memory.weights) {
          report("engine." + spec.id + ".memory", "weights cannot be both auto and explicit",
                 block->location);
        }
      }
      if (block->model) {
        const PlacementModel& model = *block->model;
        const std::string path = "engine." + spec.id + ".model";
        // A model on a non-transformer engine is reported but still lowered, so later checks on
        // the same block run.
        if (!transformer) {
          report(path, "model block is only valid for transformer engines", block->location);
        }
        // sharing_group and shared_read_only must appear together; either one alone is an issue.
        if (model.sharedReadOnly && model.sharingGroup.empty()) {
          report(path, "shared_read_only weights require sharing_group", block->location);
        }
        if (!model.sharingGroup.empty() && !model.sharedReadOnly) {
          report(path, "sharing_group requires shared_read_only weights", block->location);
        }
        engine.model = lowerModel(model, spec.id);
      }
    }

    const std::string kindText = engineKindWord(spec.kind);
    // Built from the system hash, engine id and kind only, so placement choices such as device or
    // residency do not change engineId; sessionId leaves out the kind as well.
    engine.engineId = hashIdentity("placement-engine-v1;system=" + systemText +
                                   ";engine=" + spec.id + ";kind=" + kindText);
    engine.sessionId =
        hashIdentity("placement-session-v1;system=" + systemText + ";engine=" + spec.id);
    ir.engines.push_back(std::move(engine));
  }

  // When any issue was recorded, the partly built IR is dropped and only the issues are returned.
  if (result.issues.empty()) result.ir = std::move(ir);
  return result;
}

std::string canonicalPlacementText(const PlacementIR& ir) {
  // The first line names and versions the format, so a later layout change changes every hash.
  std::string out = "NIVORA-PLACEMENT-IR/1\n";
  out += "placement=" + lengthPrefixed(ir.name) + "\n";
  out += "system=" + lengthPrefixed(ir.systemId) + "\n";
  out += "system_hash=" + toHex16(ir.systemHash) + "\n";
  out += "policy=" + policyWord(ir.policy) + "\n";
  out += "determinism=" + determinismWord(ir.determinism) + "\n";

  // Each section's count comes before its sorted lines.
  out += "devices=" + std::to_string(ir.devices.size()) + "\n";
  std::vector<std::pair<std::string, std::string>> deviceLines;
  for (const LoweredDevice& device : ir.devices) {
    std::string line = lengthPrefixed(device.name);
    line += "|" + deviceKindWord(device.kind);
    line += "|" + optionalNumber(device.index);
    line += "|" + std::to_string(device.reserve);
    line += "|" + device.deviceId;
    deviceLines.emplace_back(device.name, std::move(line));
  }
  detail::appendSortedLines(out, std::move(deviceLines));

  out += "engines=" + std::to_string(ir.engines.size()) + "\n";
  std::vector<std::pair<std::string, std::string>> engineLines;
  for (const LoweredEngine& engine : ir.engines) {
    std::string line = lengthPrefixed(engine.id);
    line += "|" + engineKindWord(engine.kind);
    // Names go through lengthPrefixed; an absent device is written as a bare "-".
    line += "|" + (engine.device ? lengthPrefixed(*engine.device) : std::string("-"));
    line += "|" + residencyWord(engine.residency);
    line += "|" + priorityWord(engine.priority);
    line += "|" + engine.engineId;
    line += "|" + engine.sessionId;
    line += "|" + optionalNumber(engine.weights);
    // Booleans are written as 1 or 0.
    line += engine.weightsAuto ? "|1" : "|0";
    line += "|" + optionalNumber(engine.kvCacheMax);
    line += "|" + optionalNumber(engine.workspaceMax);
    if (!engine.model) {
      line += "|no-model";
    } else {
      const ModelRequest& model = *engine.model;
      line += "|model";
      line += "|" + lengthPrefixed(model.artifact);
      line += "|" + lengthPrefixed(model.sharingGroup);
      line += model.sharedReadOnly ? "|1" : "|0";
      line += "|" + (model.adapter ? lengthPrefixed(*model.adapter) : std::string("-"));
      line += "|" + model.modelRequestId;
      // An absent adapter request id is written as "-", the same as the adapter.
      line += "|" + model.adapterRequestId.value_or("-");
      line += "|" + model.allocationId;
    }
    // Keyed by engine id, which appendSortedLines uses as the sort key.
    engineLines.emplace_back(engine.id, std::move(line));
  }
  detail::appendSortedLines(out, std::move(engineLines));
  return out;
}

std::uint64_t placementHash(const PlacementIR& ir) {
  // Any change to a field written into the canonical text changes this hash.
  return hash64(std::string_view(canonicalPlacementText(ir)));
}

}  // namespace Pelorin::Core::Placement
