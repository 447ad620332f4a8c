/*
 * Describes the machine a plan targets and derives its hardware fingerprint.
 * portableInventoryFixture builds a fixed two-device inventory without touching hardware.
 * canonicalInventoryText renders the fingerprinted facts in an order-independent form, and
 * hardwareFingerprint hashes that text.
 */
#include "Core/Placement/ResourceInventory.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "Core/Common/Hash.h"
#include "Core/Placement/CanonicalText.h"
#include "Core/Placement/PlacementLowering.h"

namespace Pelorin::Core::Placement {

using detail::lengthPrefixed;
using detail::optionalNumber;

ResourceInventory portableInventoryFixture() {
  ResourceInventory inventory;
  inventory.os = "portable-example-fixture";
  inventory.logicalProcessors = 8;
  inventory.numaNodes = 1;
  inventory.hostTotal = 4294967296ULL;
  // hostUsable and the devices' usableBytes stay out of the canonical text, so these values do not
  // affect the fixture's fingerprint.
  inventory.hostUsable = 402653184ULL;

  InventoryDevice cpu;
  cpu.kind = DeviceKind::Cpu;
  cpu.id = "example-cpu";
  cpu.name = "Example CPU";
  cpu.totalBytes = 4294967296ULL;
  cpu.usableBytes = 402653184ULL;
  cpu.capabilities = {"host_memory"};
  inventory.devices.push_back(std::move(cpu));

  InventoryDevice gpu;
  gpu.kind = DeviceKind::Cuda;
  gpu.id = "example-gpu-0";
  gpu.name = "Example CUDA GPU";
  gpu.totalBytes = 4294967296ULL;
  gpu.usableBytes = 3221225472ULL;
  // The CUDA ordinal is also excluded from the canonical text, unlike the compute version.
  gpu.cudaOrdinal = 0;
  gpu.computeMajor = 8;
  gpu.computeMinor = 9;
  gpu.capabilities = {"fp32", "bf16_candidate"};
  inventory.devices.push_back(std::move(gpu));

  inventory.transports = {TransportKind::InProcess};
  return inventory;
}

std::string transportKindText(TransportKind kind) {
  switch (kind) {
    case TransportKind::InProcess: return "in_process";
    case TransportKind::WindowsSharedMemory: return "windows_shared_memory";
    case TransportKind::CudaPeer: return "cuda_peer";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::string canonicalInventoryText(const ResourceInventory& inventory) {
  std::string out = "NIVORA-RESOURCE-INVENTORY/1\n";
  out += "os=" + lengthPrefixed(inventory.os) + "\n";
  out += "logical_processors=" + std::to_string(inventory.logicalProcessors) + "\n";
  out += "numa_nodes=" + std::to_string(inventory.numaNodes) + "\n";
  out += "host_total=" + std::to_string(inventory.hostTotal) + "\n";
  out += "cuda_driver=" + optionalNumber(inventory.cudaDriver) + "\n";

  // The count is written before the lines, so a line whose id sorts differently cannot change how
  // many device entries are read.
  out += "devices=" + std::to_string(inventory.devices.size()) + "\n";
  std::vector<std::pair<std::string, std::string>> deviceLines;
  for (const InventoryDevice& device : inventory.devices) {
    std::string line = deviceKindWord(device.kind);
    line += "|" + lengthPrefixed(device.id);
    line += "|" + lengthPrefixed(device.name);
    line += "|" + std::to_string(device.totalBytes);
    line += "|" + optionalNumber(device.computeMajor);
    line += "|" + optionalNumber(device.computeMinor);
    line += "|" + std::to_string(device.capabilities.size());
    // A sorted copy keeps the caller's order of capabilities from changing the text or the
    // fingerprint.
    std::vector<std::string> capabilities = device.capabilities;
    std::sort(capabilities.begin(), capabilities.end());
    for (const std::string& capability : capabilities) line += "|" + lengthPrefixed(capability);
    // Each line is paired with its device id for appendSortedLines, so the input order of devices
    // does not matter.
    deviceLines.emplace_back(device.id, std::move(line));
  }
  detail::appendSortedLines(out, std::move(deviceLines));

  out += "peers=" + std::to_string(inventory.peers.size()) + "\n";
  std::vector<std::tuple<std::string, std::string, bool>> peers;
  for (const InventoryPeer& peer : inventory.peers) {
    peers.emplace_back(peer.fromDevice, peer.toDevice, peer.peerAccess);
  }
  // Tuples sort by from, then to, then access, so duplicate or reordered peers always produce the
  // same lines.
  std::sort(peers.begin(), peers.end());
  for (const auto& [from, to, access] : peers) {
    out += lengthPrefixed(from) + "|" + lengthPrefixed(to) + "|" + (access ? "1" : "0") + "\n";
  }

  // The set drops repeats and orders by numeric code. For example, {CudaPeer, InProcess,
  // InProcess} becomes "transports=2|in_process|cuda_peer".
  const std::set<std::uint8_t> transports = [&inventory] {
    std::set<std::uint8_t> codes;
    for (TransportKind kind : inventory.transports) codes.insert(static_cast<std::uint8_t>(kind));
    return codes;
  }();
  out += "transports=" + std::to_string(transports.size());
  for (std::uint8_t code : transports) {
    out += "|" + transportKindText(static_cast<TransportKind>(code));
  }
  out += "\n";
  return out;
}

std::uint64_t hardwareFingerprint(const ResourceInventory& inventory) {
  return hash64(std::string_view(canonicalInventoryText(inventory)));
}

}  // namespace Pelorin::Core::Placement
