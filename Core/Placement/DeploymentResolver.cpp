/*
 * Plans where the engines of a lowered placement run and checks that their peak memory fits each
 * device. bindDevices pairs each declared device with at most one inventory device and computes
 * its usable memory after the reserve, and indexWorkloads maps engine ids to their budgets.
 * preflightExplicitPlacement adds up the peaks of the engines on each bound device and compares
 * the sum with that usable memory. resolveDeployment either runs that preflight directly or, under
 * first_fit, first assigns devices to unpinned engines on a working copy of the IR and then runs
 * the preflight on that copy marked explicit. Problems are collected as issues and sorted before
 * they are returned.
 */
#include "Core/Placement/DeploymentResolver.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace Pelorin::Core::Placement {

namespace {

using Issues = std::vector<DeploymentIssue>;

// The inventory's usable figure, when given, is capped at the total: total 16 with usable 12 gives
// 12, with usable 20 gives 16; with no usable figure the total is used.
std::uint64_t usableMemory(const InventoryDevice& device) {
  return device.usableBytes ? std::min(device.totalBytes, *device.usableBytes)
                            : device.totalBytes;
}

// A declared device that found a physical device of its own.
struct DeviceBinding {
  const LoweredDevice* declared = nullptr;
  const InventoryDevice* physical = nullptr;
  // Starts true and is cleared when the reserve exceeds the usable memory, which keeps the device
  // out of the first_fit candidates while the preflight still gets a budget for it with usable 0.
  bool reserveFits = false;
  std::uint64_t usable = 0;  // after the reserve; 0 when it does not fit
};

// Walks the declared devices in IR order. A device with no inventory match, or whose match an
// earlier declared device already took, is reported and gets no binding; with two declared cpu
// devices the second is reported, since both match the first cpu. The pointers returned point into
// `ir` and `inventory`.
std::vector<DeviceBinding> bindDevices(const PlacementIR& ir, const ResourceInventory& inventory,
                                       Issues& issues) {
  std::vector<DeviceBinding> bindings;
  std::set<std::string> boundPhysical;
  for (const LoweredDevice& device : ir.devices) {
    const std::string path = "device." + device.name;
    const InventoryDevice* physical = findInventoryDevice(device, inventory);
    if (physical == nullptr) {
      issues.push_back({path, "declared device is absent from resource inventory"});
      continue;
    }
    if (!boundPhysical.insert(physical->id).second) {
      issues.push_back({path, "multiple aliases bind the same physical device"});
      continue;
    }
    DeviceBinding binding{&device, physical, true, 0};
    const std::uint64_t usable = usableMemory(*physical);
    // A reserve above the usable memory still yields a binding, with usable 0, so engines assigned
    // to the device resolve to a budget instead of being reported as unresolved.
    if (device.reserve > usable) {
      issues.push_back({path, "external reserve exceeds currently usable memory"});
      binding.reserveFits = false;
    } else {
      binding.usable = usable - device.reserve;
    }
    bindings.push_back(binding);
  }
  return bindings;
}

// Workloads by engine name; a repeated name is reported and the first one kept.
std::map<std::string, const WorkloadBudget*> indexWorkloads(
    const std::vector<WorkloadBudget>& workloads, Issues& issues) {
  std::map<std::string, const WorkloadBudget*> byEngine;
  for (const WorkloadBudget& workload : workloads) {
    if (!byEngine.emplace(workload.engine, &workload).second) {
      issues.push_back({"engine." + workload.engine, "duplicate workload budget"});
    }
  }
  return byEngine;
}

std::optional<std::uint64_t> peakOf(const WorkloadBudget& workload) {
  return peakMemory(workload.estimate, workload.sessions, workload.instances,
                    workload.includeOptimizer);
}

// Runs after all IR engine ids were collected; a duplicated budget name appears once in the map,
// so it is reported at most once here.
void reportForeignWorkloads(const std::map<std::string, const WorkloadBudget*>& workloads,
                            const std::set<std::string>& irEngines, Issues& issues) {
  for (const auto& [name, workload] : workloads) {
    if (irEngines.count(name) == 0) {
      issues.push_back({"engine." + name, "workload does not belong to placement IR"});
    }
  }
}

// The sorts use every field as a key, so equal leading keys still give one
// order whatever order the records came in.
void sortIssues(Issues& issues) {
  std::sort(issues.begin(), issues.end(), [](const DeploymentIssue& a, const DeploymentIssue& b) {
    return std::tie(a.path, a.message) < std::tie(b.path, b.message);
  });
}

void sortPreflight(PreflightResult& result) {
  std::sort(result.allocations.begin(), result.allocations.end(),
            [](const EngineAllocation& a, const EngineAllocation& b) {
              return std::tie(a.engine, a.device, a.physicalDevice, a.peakBytes) <
                     std::tie(b.engine, b.device, b.physicalDevice, b.peakBytes);
            });
  std::sort(result.budgets.begin(), result.budgets.end(),
            [](const DeviceBudget& a, const DeviceBudget& b) {
              return std::tie(a.device, a.physicalDevice, a.totalBytes, a.usableBytes, a.reserve,
                              a.usable, a.requested, a.headroom) <
                     std::tie(b.device, b.physicalDevice, b.totalBytes, b.usableBytes, b.reserve,
                              b.usable, b.requested, b.headroom);
            });
  sortIssues(result.issues);
}

}  // namespace

// A declared cpu device ignores any index; a declared cuda device with no index matches only an
// inventory cuda device with no ordinal, not just any cuda device.
const InventoryDevice* findInventoryDevice(const LoweredDevice& device,
                                           const ResourceInventory& inventory) {
  for (const InventoryDevice& candidate : inventory.devices) {
    if (device.kind == DeviceKind::Cpu && candidate.kind == DeviceKind::Cpu) return &candidate;
    if (device.kind == DeviceKind::Cuda && candidate.kind == DeviceKind::Cuda &&
        device.index.has_value() == candidate.cudaOrdinal.has_value() &&
        (!device.index || *device.index == *candidate.cudaOrdinal)) {
      return &candidate;
    }
  }
  return nullptr;
}

// The return after the switch covers values outside the three named enumerators.
std::uint32_t priorityRank(Priority priority) {
  switch (priority) {
    case Priority::Realtime: return 0;
    case Priority::Interactive: return 1;
    case Priority::Batch: return 2;
  }
  return 3;
}

// Example: two unpinned engines with equal peaks, one batch and one realtime, put the realtime one
// (rank 0) first, while an unpinned engine with a larger peak precedes both whatever its priority.
bool placementOrder(const PlacementIR& ir, const EnginePeak& a, const EnginePeak& b) {
  const LoweredEngine& ea = ir.engines[a.engine];
  const LoweredEngine& eb = ir.engines[b.engine];
  const bool pinnedA = ea.device.has_value();
  const bool pinnedB = eb.device.has_value();
  // When exactly one of the two is pinned, the pinned one sorts first.
  if (pinnedA != pinnedB) return pinnedA;
  if (pinnedA) return std::tie(ea.id, a.engine) < std::tie(eb.id, b.engine);
  if (a.peak != b.peak) return a.peak > b.peak;
  const std::uint32_t rankA = priorityRank(ea.priority);
  const std::uint32_t rankB = priorityRank(eb.priority);
  return std::tie(rankA, ea.id, a.engine) < std::tie(rankB, eb.id, b.engine);
}

PreflightResult preflightExplicitPlacement(const PlacementIR& ir,
                                           const ResourceInventory& inventory,
                                           const std::vector<WorkloadBudget>& workloads) {
  PreflightResult result;
  result.placement_hash = placementHash(ir);
  result.hardware_fingerprint = hardwareFingerprint(inventory);
  Issues& issues = result.issues;

  // Only first_fit is refused here; explicit and validate_only IRs are checked the same way.
  if (ir.policy == PlacementPolicy::FirstFit) {
    issues.push_back({"placement.policy",
                      "P-05 preflight requires explicit assignments; first_fit belongs to P-06"});
  }

  // Maps each declared device name to its index in result.budgets so engine peaks land on the
  // right budget; only devices that bound have a budget.
  std::map<std::string, std::size_t> budgetByName;
  for (const DeviceBinding& binding : bindDevices(ir, inventory, issues)) {
    budgetByName.emplace(binding.declared->name, result.budgets.size());
    DeviceBudget budget;
    budget.device = binding.declared->name;
    budget.physicalDevice = binding.physical->id;
    budget.totalBytes = binding.physical->totalBytes;
    budget.usableBytes = binding.physical->usableBytes;
    budget.reserve = binding.declared->reserve;
    budget.usable = binding.usable;
    result.budgets.push_back(std::move(budget));
  }

  const auto workloadsByEngine = indexWorkloads(workloads, issues);

  std::set<std::string> irEngines;
  // The checks run in a fixed order and the first failure ends an engine's checks, so each engine
  // gets at most one issue in this loop.
  for (const LoweredEngine& engine : ir.engines) {
    irEngines.insert(engine.id);
    const std::string path = "engine." + engine.id;
    const auto workload = workloadsByEngine.find(engine.id);
    if (workload == workloadsByEngine.end()) {
      issues.push_back({path, "resource requirements are missing"});
      continue;
    }
    if (!engine.device) {
      issues.push_back({path, "explicit engine has no device assignment"});
      continue;
    }
    const auto budgetIndex = budgetByName.find(*engine.device);
    if (budgetIndex == budgetByName.end()) {
      issues.push_back({path, "assigned device is unresolved"});
      continue;
    }
    const std::optional<std::uint64_t> peak = peakOf(*workload->second);
    if (!peak) {
      issues.push_back({path, "peak memory is unknown or overflowed"});
      continue;
    }
    DeviceBudget& budget = result.budgets[budgetIndex->second];
    // The allocation is recorded before the sum is checked, so it appears even when the device's
    // aggregate overflows.
    result.allocations.push_back({engine.id, *engine.device, budget.physicalDevice, *peak});
    // On overflow checkedAdd gives no value and the device's requested total keeps its previous
    // value.
    const std::optional<std::uint64_t> requested = checkedAdd(budget.requested, *peak);
    if (!requested) {
      issues.push_back({"device." + budget.device, "aggregate requested memory overflowed"});
      continue;
    }
    budget.requested = *requested;
  }

  reportForeignWorkloads(workloadsByEngine, irEngines, issues);

  // Headroom stays 0 on an overloaded device. Example: usable 10 with engines of 6 and 5 requests
  // 11 and gives an OOM issue naming 11, 10 and the reserve; engines of 6 and 3 give headroom 1.
  for (DeviceBudget& budget : result.budgets) {
    if (budget.requested <= budget.usable) {
      budget.headroom = budget.usable - budget.requested;
    } else {
      issues.push_back({"device." + budget.device,
                        "OOM preflight: requested " + std::to_string(budget.requested) +
                            " bytes, usable " + std::to_string(budget.usable) +
                            " bytes after reserve " + std::to_string(budget.reserve)});
    }
  }

  // Sorting comes last so the indexes in budgetByName stay valid while peaks are being added.
  sortPreflight(result);
  return result;
}

DeploymentResolution resolveDeployment(const PlacementIR& ir, const ResourceInventory& inventory,
                                       const std::vector<WorkloadBudget>& workloads) {
  DeploymentResolution resolution;
  // Moves the preflight's vectors into the resolution; the preflight result is not used
  // afterwards.
  auto take = [&resolution](PreflightResult&& preflight) {
    resolution.placement_hash = preflight.placement_hash;
    resolution.hardware_fingerprint = preflight.hardware_fingerprint;
    resolution.allocations = std::move(preflight.allocations);
    resolution.budgets = std::move(preflight.budgets);
    resolution.issues = std::move(preflight.issues);
  };

  // Explicit and validate_only IRs take the preflight result as it is, and the IR is returned
  // unchanged only when no issue was found.
  if (ir.policy != PlacementPolicy::FirstFit) {
    take(preflightExplicitPlacement(ir, inventory, workloads));
    if (resolution.issues.empty()) resolution.placement = ir;
    return resolution;
  }

  resolution.placement_hash = placementHash(ir);
  resolution.hardware_fingerprint = hardwareFingerprint(inventory);
  // first_fit writes its device assignments into this copy; `ir` itself stays untouched.
  PlacementIR working = ir;
  Issues issues;

  std::vector<DeviceCandidate> candidates;
  // Devices whose reserve does not fit are left out; their issue was already recorded by
  // bindDevices.
  for (const DeviceBinding& binding : bindDevices(working, inventory, issues)) {
    if (binding.reserveFits) {
      candidates.push_back({binding.declared->name, binding.physical->id, binding.usable, 0});
    }
  }
  // Stable, so candidates with equal keys keep the declaration order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DeviceCandidate& a, const DeviceCandidate& b) {
                     return std::tie(a.device, a.physicalDevice) <
                            std::tie(b.device, b.physicalDevice);
                   });
  if (candidates.empty()) {
    issues.push_back({"placement.devices", "first_fit has no usable allowed device"});
  }

  const auto workloadsByEngine = indexWorkloads(workloads, issues);

  std::set<std::string> irEngines;
  std::vector<EnginePeak> pending;
  // Engines without a budget or a known peak are reported and left out of `pending`, so they are
  // never assigned.
  for (std::size_t i = 0; i < working.engines.size(); ++i) {
    const LoweredEngine& engine = working.engines[i];
    irEngines.insert(engine.id);
    const auto workload = workloadsByEngine.find(engine.id);
    if (workload == workloadsByEngine.end()) {
      issues.push_back({"engine." + engine.id, "resource requirements are missing"});
      continue;
    }
    const std::optional<std::uint64_t> peak = peakOf(*workload->second);
    if (!peak) {
      issues.push_back({"engine." + engine.id, "peak memory is unknown or overflowed"});
      continue;
    }
    pending.push_back({i, *peak});
  }
  reportForeignWorkloads(workloadsByEngine, irEngines, issues);

  // Pinned engines come first, so their peaks are charged to their devices before any unpinned
  // engine looks for room.
  std::sort(pending.begin(), pending.end(), [&working](const EnginePeak& a, const EnginePeak& b) {
    return placementOrder(working, a, b);
  });
  for (const EnginePeak& entry : pending) {
    LoweredEngine& engine = working.engines[entry.engine];
    const std::string path = "engine." + engine.id;
    DeviceCandidate* chosen = nullptr;
    if (!engine.device) {
      for (DeviceCandidate& candidate : candidates) {
        // Remaining room is headroom minus requested; requested only grows within headroom, so
        // this never wraps. Example: headroom 10, requested 6, peak 5 skips the device and tries
        // the next candidate by name.
        if (candidate.headroom - candidate.requested >= entry.peak) {
          chosen = &candidate;
          break;
        }
      }
      if (chosen == nullptr) {
        issues.push_back({path, "first_fit cannot place peak " + std::to_string(entry.peak) +
                                    " bytes on any allowed device"});
        continue;
      }
      // Only the working copy gets the device; the later preflight reads the assignment from
      // there.
      engine.device = chosen->device;
    } else {
      // A pinned engine must name a candidate, that is a device that bound and whose reserve fits.
      for (DeviceCandidate& candidate : candidates) {
        if (candidate.device == *engine.device) {
          chosen = &candidate;
          break;
        }
      }
      if (chosen == nullptr) {
        issues.push_back({path, "pinned device is not a usable allowed device"});
        continue;
      }
    }
    const std::optional<std::uint64_t> requested = checkedAdd(chosen->requested, entry.peak);
    // For an unpinned engine this holds by the choice above; for a pinned one it is the only
    // capacity check, and a pinned engine that does not fit is reported while later engines are
    // still placed.
    if (entry.peak <= chosen->headroom - chosen->requested && requested) {
      chosen->requested = *requested;
    } else {
      issues.push_back({path, "pinned peak " + std::to_string(entry.peak) +
                                  " bytes exceeds device headroom"});
    }
  }

  // Any issue so far, from binding, workloads or assignment, ends here without a preflight:
  // allocations and budgets stay empty and no placement is returned.
  if (!issues.empty()) {
    sortIssues(issues);
    resolution.issues = std::move(issues);
    return resolution;
  }

  PlacementIR assigned = working;
  // Marked explicit so the preflight does not refuse it as first_fit; every engine assigned above
  // now names a device.
  assigned.policy = PlacementPolicy::Explicit;
  take(preflightExplicitPlacement(assigned, inventory, workloads));
  // Replaces the hash of `assigned` set by the preflight with that of `working`, which keeps the
  // first_fit policy and has its devices filled in.
  resolution.placement_hash = placementHash(working);
  // The placement is set only when the preflight on the assigned IR also found no issue.
  if (resolution.issues.empty()) resolution.placement = std::move(working);
  return resolution;
}

}  // namespace Pelorin::Core::Placement
