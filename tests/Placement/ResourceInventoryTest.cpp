/*
 * Checks how a `ResourceInventory` becomes canonical text and a 64-bit hardware fingerprint.
 * `canonicalInventoryText` writes a header, one key=value line per host fact, then devices, peers
 * and transports. Entries are sorted and strings length-prefixed, so input order and a stray "|"
 * do not change the result, and `hardwareFingerprint` hashes that text. The fixture and a
 * hand-built inventory are compared with expected text, a table of single-field changes shows
 * which fields reach the fingerprint, and `transportKindText` maps each kind to its word.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Placement/ResourceInventory.h"

namespace Pelorin::Core::Placement {
namespace {

// The fixture's text as it must read, line for line.
const std::string kFixtureText =
    "NIVORA-RESOURCE-INVENTORY/1\n"
    "os=24:portable-example-fixture\n"
    "logical_processors=8\n"
    "numa_nodes=1\n"
    "host_total=4294967296\n"
    "cuda_driver=-\n"
    "devices=2\n"
    "cpu|11:example-cpu|11:Example CPU|4294967296|-|-|1|11:host_memory\n"
    "cuda|13:example-gpu-0|16:Example CUDA GPU|4294967296|8|9|2|14:bf16_candidate|4:fp32\n"
    "peers=0\n"
    "transports=1|in_process\n";

// Devices, capabilities and peers given out of order, a duplicate capability,
// a repeated transport, an id with "|", and a device with a major version only.
ResourceInventory richInventory() {
  ResourceInventory inventory;
  inventory.os = "linux";
  inventory.logicalProcessors = 16;
  inventory.numaNodes = 2;
  inventory.hostTotal = 100;
  inventory.cudaDriver = 12040;
  // Fields in order: kind, id, name, total bytes, usable bytes, CUDA ordinal, then two compute
  // versions and capabilities; the text keeps 300, 12 and 0 but drops the usable bytes and the
  // ordinal.
  InventoryDevice g1{DeviceKind::Cuda, "g-1", "G1", 300, std::nullopt, 1, 12, 0, {}};
  // g-0's second compute version is absent and written as "-"; its two "fp32" capabilities both
  // stay in the text.
  InventoryDevice g0{DeviceKind::Cuda, "g-0", "G0", 200, 150, 0, 8, std::nullopt, {"fp32", "fp32"}};
  // The id "a|b" is written as 3:a|b, so its length prefix, not the "|", marks where the id ends.
  InventoryDevice cpu{DeviceKind::Cpu, "a|b", "c", 10, 5, std::nullopt, std::nullopt,
                      std::nullopt, {}};
  inventory.devices = {g1, g0, cpu};
  // Peers are written sorted, g-0's entry first, with the flag as 1 or 0.
  inventory.peers = {{"g-1", "g-0", false}, {"g-0", "g-1", true}};
  // The repeated cuda_peer appears once in the text, after in_process.
  inventory.transports = {TransportKind::CudaPeer, TransportKind::InProcess,
                          TransportKind::CudaPeer};
  return inventory;
}

// cpu sorts before cuda and g-0 before g-1; each device line ends with its capability count, then
// each capability.
const std::string kRichText =
    "NIVORA-RESOURCE-INVENTORY/1\n"
    "os=5:linux\n"
    "logical_processors=16\n"
    "numa_nodes=2\n"
    "host_total=100\n"
    "cuda_driver=12040\n"
    "devices=3\n"
    "cpu|3:a|b|1:c|10|-|-|0\n"
    "cuda|3:g-0|2:G0|200|8|-|2|4:fp32|4:fp32\n"
    "cuda|3:g-1|2:G1|300|12|0|0\n"
    "peers=2\n"
    "3:g-0|3:g-1|1\n"
    "3:g-1|3:g-0|0\n"
    "transports=2|in_process|cuda_peer\n";

TEST(ResourceInventoryTest, FixtureTextAndFingerprint) {
  const ResourceInventory fixture = portableInventoryFixture();
  EXPECT_EQ(canonicalInventoryText(fixture), kFixtureText);
  EXPECT_EQ(kFixtureText.size(), 321u);
  // FNV-1a (basis 0x14650fb0739d0383) of the 321 bytes, computed separately in python.
  EXPECT_EQ(hardwareFingerprint(fixture), 6160856276842443816ULL);

  // What the resolver reads of the fixture but the text leaves out.
  ASSERT_EQ(fixture.devices.size(), 2u);
  // These figures never appear in `kFixtureText`; the change table below shows they also leave the
  // fingerprint alone.
  EXPECT_EQ(fixture.devices[0].usableBytes, 402653184u);
  EXPECT_EQ(fixture.devices[1].usableBytes, 3221225472u);
  EXPECT_EQ(fixture.devices[1].cudaOrdinal, 0u);
  // Held as fp32 then bf16_candidate, while the text lists bf16_candidate first, so capabilities
  // are sorted in the output only.
  EXPECT_EQ(fixture.devices[1].capabilities, (std::vector<std::string>{"fp32", "bf16_candidate"}));
  EXPECT_EQ(fixture.hostUsable, 402653184u);
}

TEST(ResourceInventoryTest, SortsDeduplicatesAndLengthPrefixes) {
  ResourceInventory inventory = richInventory();
  const ResourceInventory before = inventory;
  EXPECT_EQ(canonicalInventoryText(inventory), kRichText);
  EXPECT_EQ(inventory, before);  // sorts copies only
  // Computed separately in python from the text above.
  EXPECT_EQ(hardwareFingerprint(inventory), 12175154265822498942ULL);

  ResourceInventory reordered = inventory;
  // Swapped devices and peers and a transport list without the duplicate still give `kRichText`.
  std::swap(reordered.devices[0], reordered.devices[2]);
  std::swap(reordered.peers[0], reordered.peers[1]);
  reordered.transports = {TransportKind::InProcess, TransportKind::CudaPeer};
  EXPECT_EQ(canonicalInventoryText(reordered), kRichText);

  ResourceInventory empty;
  // Even an empty inventory writes every key: os as "0:", an absent driver as "-", and zero
  // counts.
  EXPECT_EQ(canonicalInventoryText(empty),
            "NIVORA-RESOURCE-INVENTORY/1\nos=0:\nlogical_processors=0\nnuma_nodes=0\n"
            "host_total=0\ncuda_driver=-\ndevices=0\npeers=0\ntransports=0\n");
  EXPECT_EQ(hardwareFingerprint(empty), 1630009258922168232ULL);  // python, as above
}

TEST(ResourceInventoryTest, OnlyDescribedFactsChangeTheFingerprint) {
  const ResourceInventory fixture = portableInventoryFixture();
  const std::uint64_t base = hardwareFingerprint(fixture);

  struct Row {
    const char* name;
    void (*change)(ResourceInventory&);
    bool changes;
  };
  // Rows marked false touch only fields outside the text or orders the text sorts away; rows
  // marked true change a written value or add a line.
  const std::vector<Row> rows = {
      {"usable bytes", [](ResourceInventory& i) { i.devices[1].usableBytes = 1; }, false},
      {"no usable bytes", [](ResourceInventory& i) { i.devices[0].usableBytes.reset(); }, false},
      {"cuda ordinal", [](ResourceInventory& i) { i.devices[1].cudaOrdinal = 3; }, false},
      {"host usable", [](ResourceInventory& i) { i.hostUsable.reset(); }, false},
      {"notes", [](ResourceInventory& i) { i.notes = {"x"}; }, false},
      {"capability order",
       [](ResourceInventory& i) { i.devices[1].capabilities = {"bf16_candidate", "fp32"}; }, false},
      {"device order", [](ResourceInventory& i) { std::swap(i.devices[0], i.devices[1]); }, false},
      {"total bytes", [](ResourceInventory& i) { i.devices[0].totalBytes += 1; }, true},
      {"name", [](ResourceInventory& i) { i.devices[1].name = "Other GPU"; }, true},
      {"capability", [](ResourceInventory& i) { i.devices[0].capabilities.push_back("fp32"); }, true},
      {"compute minor", [](ResourceInventory& i) { i.devices[1].computeMinor.reset(); }, true},
      {"kind", [](ResourceInventory& i) { i.devices[0].kind = DeviceKind::Cuda; }, true},
      {"driver", [](ResourceInventory& i) { i.cudaDriver = 0; }, true},
      {"host total", [](ResourceInventory& i) { i.hostTotal = 1; }, true},
      {"transport", [](ResourceInventory& i) { i.transports.push_back(TransportKind::WindowsSharedMemory); }, true},
      {"peer", [](ResourceInventory& i) { i.peers.push_back({"a", "b", false}); }, true},
  };
  for (const Row& row : rows) {
    // Each row edits its own copy of the fixture, so changes never accumulate.
    ResourceInventory changed = fixture;
    row.change(changed);
    EXPECT_EQ(hardwareFingerprint(changed) != base, row.changes) << row.name;
  }
}

TEST(ResourceInventoryTest, TransportWords) {
  EXPECT_EQ(transportKindText(TransportKind::InProcess), "in_process");
  EXPECT_EQ(transportKindText(TransportKind::WindowsSharedMemory), "windows_shared_memory");
  EXPECT_EQ(transportKindText(TransportKind::CudaPeer), "cuda_peer");
  // A value outside the three named kinds gives empty text.
  EXPECT_EQ(transportKindText(static_cast<TransportKind>(3)), "");
}

}  // namespace
}  // namespace Pelorin::Core::Placement
