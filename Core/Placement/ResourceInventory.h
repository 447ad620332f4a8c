#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Placement/PlacementDocument.h"

// The machine a deployment is planned for, and its hardware fingerprint.
namespace Pelorin::Core::Placement {

enum class TransportKind : std::uint8_t { InProcess = 0, WindowsSharedMemory = 1, CudaPeer = 2 };

struct InventoryDevice {
  DeviceKind kind = DeviceKind::Cpu;
  std::string id;  // stable and unique within one inventory
  std::string name;
  std::uint64_t totalBytes = 0;
  std::optional<std::uint64_t> usableBytes;  // absent: all of totalBytes
  std::optional<std::uint32_t> cudaOrdinal;  // absent for CPUs
  std::optional<std::uint32_t> computeMajor;
  std::optional<std::uint32_t> computeMinor;
  std::vector<std::string> capabilities;  // element types and memory kinds

  bool operator==(const InventoryDevice&) const = default;
};

struct InventoryPeer {
  std::string fromDevice;  // device ids
  std::string toDevice;
  bool peerAccess = false;

  bool operator==(const InventoryPeer&) const = default;
};

struct ResourceInventory {
  std::string os;
  std::uint32_t logicalProcessors = 0;
  std::uint32_t numaNodes = 0;
  std::uint64_t hostTotal = 0;
  std::optional<std::uint64_t> hostUsable;  // informational; not fingerprinted
  std::optional<std::uint32_t> cudaDriver;
  std::vector<InventoryDevice> devices;
  std::vector<InventoryPeer> peers;
  std::vector<TransportKind> transports;
  std::vector<std::string> notes;  // carried only; neither fingerprinted nor used

  bool operator==(const ResourceInventory&) const = default;
};

// The fixed example machine the planner uses; it probes no hardware.
ResourceInventory portableInventoryFixture();

// "in_process", "windows_shared_memory", "cuda_peer"; "" for any other code.
std::string transportKindText(TransportKind kind);

// "NIVORA-RESOURCE-INVENTORY/1": host facts, devices sorted by id, peers by
// (from, to), distinct transports in code order; strings length-prefixed,
// absent numbers "-", every line ending in a line feed. Usable memory, CUDA
// ordinals, hostUsable and the notes are left out, so they do not change the
// fingerprint; the order of devices, capabilities and peers does not either.
std::string canonicalInventoryText(const ResourceInventory& inventory);

// hash64 of canonicalInventoryText(inventory).
std::uint64_t hardwareFingerprint(const ResourceInventory& inventory);

}  // namespace Pelorin::Core::Placement
