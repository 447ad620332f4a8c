#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Placement/PlacementLowering.h"
#include "Core/Placement/ResourceEstimate.h"
#include "Core/Placement/ResourceInventory.h"

// Decides where the engines of a lowered placement run and whether their peak
// memory fits. The preflight is called "P-05" and the first_fit assignment
// "P-06" in the messages. Planning problems never throw: they are collected,
// sorted and returned as issues.
namespace Pelorin::Core::Placement {

struct DeploymentIssue {
  std::string path;  // "device.<name>", "engine.<id>", "placement.devices", "placement.policy"
  std::string message;

  bool operator==(const DeploymentIssue&) const = default;
};

// One per declared device bound to a physical device.
struct DeviceBudget {
  std::string device;          // declared name
  std::string physicalDevice;  // inventory id
  std::uint64_t totalBytes = 0;
  std::optional<std::uint64_t> usableBytes;  // as the inventory gives it
  std::uint64_t reserve = 0;
  std::uint64_t usable = 0;  // after the reserve; 0 when the reserve does not fit
  std::uint64_t requested = 0;
  std::uint64_t headroom = 0;  // usable - requested, or 0 when that is negative

  bool operator==(const DeviceBudget&) const = default;
};

struct EngineAllocation {
  std::string engine;
  std::string device;          // declared name
  std::string physicalDevice;  // inventory id
  std::uint64_t peakBytes = 0;

  bool operator==(const EngineAllocation&) const = default;
};

// Allocations sorted by engine, budgets by device, issues by path and message.
struct PreflightResult {
  std::uint64_t placement_hash = 0;
  std::uint64_t hardware_fingerprint = 0;
  std::vector<EngineAllocation> allocations;
  std::vector<DeviceBudget> budgets;
  std::vector<DeploymentIssue> issues;
};

struct DeploymentResolution {
  std::optional<PlacementIR> placement;  // present only when `issues` is empty
  std::uint64_t placement_hash = 0;
  std::uint64_t hardware_fingerprint = 0;
  std::vector<EngineAllocation> allocations;
  std::vector<DeviceBudget> budgets;
  std::vector<DeploymentIssue> issues;
};

// Working record of first_fit: a declared device whose reserve fits.
struct DeviceCandidate {
  std::string device;
  std::string physicalDevice;
  std::uint64_t headroom = 0;  // usable after the reserve
  std::uint64_t requested = 0;
};

// An engine of the IR (by index) with its peak memory, as first_fit orders them.
struct EnginePeak {
  std::size_t engine = 0;
  std::uint64_t peak = 0;
};

// Binds the declared devices of `ir` to `inventory` and, under first_fit,
// assigns devices to unpinned engines in placementOrder, each to the first
// candidate (by declared name) with room; then runs the preflight on the
// result as an explicit placement. With validate_only or explicit it is the
// preflight alone. The placement hash reported for first_fit is that of the
// IR with its devices filled in, once assignment succeeded. Pure function.
DeploymentResolution resolveDeployment(const PlacementIR& ir, const ResourceInventory& inventory,
                                       const std::vector<WorkloadBudget>& workloads);

// The out-of-memory preflight of an IR whose engines all name their devices:
// per bound device, the peaks of its engines must fit in its usable memory
// after the reserve. Budgets and allocations are filled even when there are
// issues.
PreflightResult preflightExplicitPlacement(const PlacementIR& ir,
                                           const ResourceInventory& inventory,
                                           const std::vector<WorkloadBudget>& workloads);

// The first inventory device (in inventory order) that the declared device
// matches: a cpu device the first cpu; a cuda device the first cuda device
// whose ordinal agrees (both absent, or both present and equal). Null when
// none; the pointer is into `inventory`.
const InventoryDevice* findInventoryDevice(const LoweredDevice& device,
                                           const ResourceInventory& inventory);

// realtime 0, interactive 1, batch 2, anything else 3.
std::uint32_t priorityRank(Priority priority);

// Pinned engines first, by id; then unpinned ones by peak descending,
// priority rank, id. Equal keys fall back to the IR index, so the order is
// total.
bool placementOrder(const PlacementIR& ir, const EnginePeak& a, const EnginePeak& b);

}  // namespace Pelorin::Core::Placement
