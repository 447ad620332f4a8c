/*
 * Exercises resolveDeployment. It takes lowered placement IR, the portable inventory fixture and
 * per-engine workload budgets. It returns the filled-in placement, any issues, per-device budgets,
 * per-engine allocations, a placement hash and a hardware fingerprint. The first_fit path orders
 * engines with placementOrder and puts each on the first allowed device, by name, that still has
 * headroom. The explicit and validate_only paths run the out-of-memory preflight that
 * preflightExplicitPlacement also exposes directly. Tests compare whole result vectors, so each
 * budget figure below is traced by hand from usable memory, reserve and the workload peaks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Placement/DeploymentResolver.h"
#include "tests/Placement/PlacementTestSupport.h"

namespace placement_test {
namespace {

// Figures: the fixture's CPU has 402653184 usable bytes, its GPU 3221225472;
// the three workloads peak at 71303360 (sync), 269485048 (transformer) and
// 67113344 (spiking), as the estimator tests derive.
constexpr std::uint64_t kCpuUsable = 402653184;
constexpr std::uint64_t kGpuUsable = 3221225472;

using Issues = std::vector<DeploymentIssue>;

// Lowers the body through placementText and resolves it against the fixture inventory. The
// workloads default to the three standard budgets, so most cases pass only the document body.
DeploymentResolution resolve(const std::string& body,
                             const std::vector<WorkloadBudget>& workloads = threeWorkloads()) {
  return resolveDeployment(lowered(placementText(body)), portableInventoryFixture(), workloads);
}

// The names sort a-cpu before b-gpu, so first_fit tries the CPU first. No engine is pinned, which
// leaves every device choice to the resolver.
const char* const kCpuThenGpu =
    "  policy: first_fit;\n"
    "  device a-cpu { kind: cpu; }\n"
    "  device b-gpu { kind: cuda; selector: { index: 0; }; }\n";

// Reads the device the filled-in IR gives an engine. "(none)" marks an engine left without a
// device, and "(missing)" an id that is not in the IR. value() throws std::bad_optional_access
// when resolution produced no placement, so call this only after asserting one exists.
std::string deviceOf(const DeploymentResolution& r, const std::string& engine) {
  for (const LoweredEngine& e : r.placement.value().engines) {
    if (e.id == engine) return e.device.value_or("(none)");
  }
  return "(missing)";
}

TEST(DeploymentResolverTest, FirstFitFillsCandidatesInNameOrder) {
  const PlacementIR input = lowered(placementText(kCpuThenGpu));
  const DeploymentResolution r =
      resolveDeployment(input, portableInventoryFixture(), threeWorkloads());
  // The streamed message, which reads front(), is only evaluated when the assertion fails, that is
  // when issues is not empty.
  ASSERT_TRUE(r.issues.empty()) << r.issues.front().path << ": " << r.issues.front().message;
  ASSERT_TRUE(r.placement.has_value());
  // Largest peak first: the transformer and the sync engine fill the CPU
  // (61864776 bytes left), the spiking engine no longer fits there.
  EXPECT_EQ(deviceOf(r, "intuition-transformer"), "a-cpu");
  EXPECT_EQ(deviceOf(r, "pelorin-sync"), "a-cpu");
  EXPECT_EQ(deviceOf(r, "temporal-dpsh"), "b-gpu");
  EXPECT_EQ(r.placement->policy, PlacementPolicy::FirstFit);
  // The GPU gets only the spiking engine: requested 67113344, so headroom is 3221225472 − 67113344
  // = 3154112128. The sixth member is usable memory after the reserve, and the last two are
  // requested bytes and headroom.
  EXPECT_EQ(r.budgets,
            (std::vector<DeviceBudget>{
                {"a-cpu", "example-cpu", 4294967296, 402653184, 0, kCpuUsable, 340788408, 61864776},
                {"b-gpu", "example-gpu-0", 4294967296, 3221225472, 0, kGpuUsable, 67113344,
                 3154112128}}));
  // Allocations come out in engine id order. Each names the alias, the inventory device id and the
  // engine's peak.
  EXPECT_EQ(r.allocations,
            (std::vector<EngineAllocation>{
                {"intuition-transformer", "a-cpu", "example-cpu", kTransformerPeak},
                {"pelorin-sync", "a-cpu", "example-cpu", kSyncPeak},
                {"temporal-dpsh", "b-gpu", "example-gpu-0", kDpshPeak}}));
  // The hash is that of the filled-in IR, still first_fit.
  EXPECT_EQ(r.placement_hash, placementHash(*r.placement));
  // first_fit writes its device choices into the IR, so the hashed text differs from the input's.
  // The failing cases below keep the input's hash instead.
  EXPECT_NE(r.placement_hash, placementHash(input));
  // The same fingerprint is expected in FirstFitProblems, where resolution stops early, so it is
  // produced even when placement fails.
  EXPECT_EQ(r.hardware_fingerprint, 6160856276842443816ULL);

  // With the GPU's name first, everything lands there: candidates are tried
  // by name, not by free memory.
  const DeploymentResolution gpuFirst =
      resolve("  policy: first_fit;\n"
              "  device a-gpu { kind: cuda; selector: { index: 0; }; }\n"
              "  device b-cpu { kind: cpu; }\n");
  ASSERT_TRUE(gpuFirst.placement.has_value());
  for (const char* engine : {"pelorin-sync", "intuition-transformer", "temporal-dpsh"}) {
    EXPECT_EQ(deviceOf(gpuFirst, engine), "a-gpu") << engine;
  }
  // All three peaks land on the GPU: 71303360 + 269485048 + 67113344 = 407901752, leaving
  // 3221225472 − 407901752 = 2813323720. The untouched CPU keeps requested 0 and its whole usable
  // memory as headroom.
  EXPECT_EQ(gpuFirst.budgets,
            (std::vector<DeviceBudget>{
                {"a-gpu", "example-gpu-0", 4294967296, 3221225472, 0, kGpuUsable, 407901752,
                 2813323720},
                {"b-cpu", "example-cpu", 4294967296, 402653184, 0, kCpuUsable, 0, kCpuUsable}}));
}

TEST(DeploymentResolverTest, ExamplePlacementResolvesToItsPublishedHash) {
  const DeploymentResolution r =
      resolveDeployment(lowered(demoPlacementText()), portableInventoryFixture(), threeWorkloads());
  ASSERT_TRUE(r.placement.has_value());
  // The pinned transformer stays on gpu0; the others fill cpu0 (64 MiB reserve).
  EXPECT_EQ(deviceOf(r, "intuition-transformer"), "gpu0");
  EXPECT_EQ(deviceOf(r, "pelorin-sync"), "cpu0");
  EXPECT_EQ(deviceOf(r, "temporal-dpsh"), "cpu0");
  // The filled-in IR's text hashed separately in python (see PlacementLoweringTest).
  EXPECT_EQ(r.placement_hash, 16716556640513430228ULL);
  // cpu0: 402653184 − 67108864 reserve = 335544320 usable; sync plus spiking is 71303360 +
  // 67113344 = 138416704, so headroom is 197127616. gpu0: 3221225472 − 1073741824 = 2147483648
  // usable, minus the transformer's 269485048, leaves 1877998600.
  EXPECT_EQ(r.budgets, (std::vector<DeviceBudget>{
                           {"cpu0", "example-cpu", 4294967296, 402653184, 67108864, 335544320,
                            138416704, 197127616},
                           {"gpu0", "example-gpu-0", 4294967296, 3221225472, 1073741824,
                            2147483648, 269485048, 1877998600}}));
}

TEST(DeploymentResolverTest, ExplicitPreflightReportsOutOfMemory) {
  // All three peaks, 407901752 bytes together, go to one CPU offering 402653184, so the preflight
  // is 5248568 bytes short.
  const std::string allOnCpu =
      "  device c { kind: cpu; }\n"
      "  engine pelorin-sync { device: c; }\n"
      "  engine intuition-transformer { device: c; }\n"
      "  engine temporal-dpsh { device: c; }\n";
  // validate_only runs through the same preflight as explicit, so both policies must give
  // identical issues, budgets, allocations and hash.
  for (const char* policy : {"  policy: explicit;\n", "  policy: validate_only;\n"}) {
    const PlacementIR ir = lowered(placementText(policy + allOnCpu));
    const DeploymentResolution r = resolveDeployment(ir, portableInventoryFixture(), threeWorkloads());
    EXPECT_FALSE(r.placement.has_value()) << policy;
    EXPECT_EQ(r.issues, (Issues{{"device.c",
                                 "OOM preflight: requested 407901752 bytes, usable 402653184 "
                                 "bytes after reserve 0"}}))
        << policy;
    // Budgets and allocations are still there to report.
    EXPECT_EQ(r.budgets, (std::vector<DeviceBudget>{{"c", "example-cpu", 4294967296, 402653184, 0,
                                                     kCpuUsable, 407901752, 0}}))
        << policy;
    // Every engine still gets an allocation although the device overflowed. The budget above shows
    // headroom held at 0 instead of wrapping below zero.
    EXPECT_EQ(r.allocations.size(), 3u) << policy;
    // No device choice was written back, so the result carries the hash of the IR exactly as
    // given.
    EXPECT_EQ(r.placement_hash, placementHash(ir)) << policy;
  }

  // Room enough after moving the transformer: a clean explicit placement.
  const DeploymentResolution fits = resolve(
      "  policy: explicit;\n"
      "  device c { kind: cpu; reserve: 64 MiB; }\n"
      "  device g { kind: cuda; selector: { index: 0; }; }\n"
      "  engine pelorin-sync { device: c; }\n"
      "  engine intuition-transformer { device: g; }\n"
      "  engine temporal-dpsh { device: c; }\n");
  // With the transformer on the GPU and 64 MiB reserved on the CPU, 138416704 requested bytes meet
  // 335544320 usable ones. That matches the demo placement's CPU budget.
  ASSERT_TRUE(fits.placement.has_value());
  EXPECT_EQ(fits.placement->policy, PlacementPolicy::Explicit);
  EXPECT_EQ(fits.budgets[0],
            (DeviceBudget{"c", "example-cpu", 4294967296, 402653184, 67108864, 335544320,
                          138416704, 197127616}));
}

TEST(DeploymentResolverTest, DeviceBindingRules) {
  struct Row {
    const char* name;
    std::string body;
    Issues issues;
  };
  // In these rows issues come out ordered by path and then by message. Row one: an unresolved
  // device fails the engine pinned to it, and each unpinned engine is reported on its own. Row
  // two: both cpu aliases bind the one inventory CPU, so c2 is rejected and only its engine fails.
  // Row three: a reserve one byte above usable memory leaves usable 0, giving both the OOM line
  // and the reserve line for the same device.
  const std::vector<Row> rows = {
      {"cuda index absent from the inventory",
       "  device g { kind: cuda; selector: { index: 1; }; }\n"
       "  engine pelorin-sync { device: g; }\n",
       {{"device.g", "declared device is absent from resource inventory"},
        {"engine.intuition-transformer", "explicit engine has no device assignment"},
        {"engine.pelorin-sync", "assigned device is unresolved"},
        {"engine.temporal-dpsh", "explicit engine has no device assignment"}}},
      {"two aliases of the CPU",
       "  device c1 { kind: cpu; }\n  device c2 { kind: cpu; }\n"
       "  engine pelorin-sync { device: c2; }\n"
       "  engine intuition-transformer { device: c1; }\n"
       "  engine temporal-dpsh { device: c1; }\n",
       {{"device.c2", "multiple aliases bind the same physical device"},
        {"engine.pelorin-sync", "assigned device is unresolved"}}},
      {"reserve beyond usable memory",
       "  device c { kind: cpu; reserve: 402653185 B; }\n"
       "  engine pelorin-sync { device: c; }\n"
       "  engine intuition-transformer { device: c; }\n"
       "  engine temporal-dpsh { device: c; }\n",
       {{"device.c", "OOM preflight: requested 407901752 bytes, usable 0 bytes after reserve "
                     "402653185"},
        {"device.c", "external reserve exceeds currently usable memory"}}},
  };
  for (const Row& row : rows) {
    const DeploymentResolution r = resolve(row.body);
    EXPECT_FALSE(r.placement.has_value()) << row.name;
    EXPECT_EQ(r.issues, row.issues) << row.name;
  }

  // A reserve equal to the usable memory is accepted and leaves nothing.
  const DeploymentResolution exact = resolve("  device c { kind: cpu; reserve: 402653184 B; }\n");
  ASSERT_EQ(exact.budgets.size(), 1u);
  EXPECT_EQ(exact.budgets[0].usable, 0u);
  // The reserve-failed device still has a budget, with nothing usable.
  const DeploymentResolution over = resolve("  device c { kind: cpu; reserve: 402653185 B; }\n");
  ASSERT_EQ(over.budgets.size(), 1u);
  EXPECT_EQ(over.budgets[0].usable, 0u);
  EXPECT_EQ(over.budgets[0].reserve, 402653185u);
  const DeploymentResolution reserved = resolve("  device c { kind: cpu; reserve: 64 MiB; }\n");
  // 402653184 − 67108864 (64 MiB) = 335544320.
  EXPECT_EQ(reserved.budgets.at(0).usable, 335544320u);
}

TEST(DeploymentResolverTest, FirstFitProblems) {
  struct Row {
    const char* name;
    std::string body;
    Issues issues;
  };
  // A working GPU is added in several rows, so the failure can only come from pinning.
  const std::string gpu = "  device g { kind: cuda; selector: { index: 0; }; }\n";
  // A 1 GiB reserve exceeds the CPU's 402653184 bytes, so the CPU drops out of the candidates and
  // an engine pinned there fails even with a GPU present. In the last row 402653184 − 302653184 =
  // 100000000 bytes are usable. Sync's 71303360 fits, and adding temporal-dpsh's 67113344 would
  // make 138416704.
  const std::vector<Row> rows = {
      {"no usable device",
       "  device c { kind: cpu; reserve: 402653185 B; }\n",
       {{"device.c", "external reserve exceeds currently usable memory"},
        {"engine.intuition-transformer",
         "first_fit cannot place peak 269485048 bytes on any allowed device"},
        {"engine.pelorin-sync", "first_fit cannot place peak 71303360 bytes on any allowed device"},
        {"engine.temporal-dpsh", "first_fit cannot place peak 67113344 bytes on any allowed device"},
        {"placement.devices", "first_fit has no usable allowed device"}}},
      {"pinned to a device whose reserve failed",
       "  device c { kind: cpu; reserve: 1 GiB; }\n" + gpu +
           "  engine pelorin-sync { device: c; }\n",
       {{"device.c", "external reserve exceeds currently usable memory"},
        {"engine.pelorin-sync", "pinned device is not a usable allowed device"}}},
      {"pinned to a device absent from the inventory",
       "  device x { kind: cuda; selector: { index: 4; }; }\n" + gpu +
           "  engine temporal-dpsh { device: x; }\n",
       {{"device.x", "declared device is absent from resource inventory"},
        {"engine.temporal-dpsh", "pinned device is not a usable allowed device"}}},
      // 100000000 usable bytes: the sync engine (smaller id) is counted first.
      {"two pinned engines overflow their device",
       "  device c { kind: cpu; reserve: 302653184 B; }\n" + gpu +
           "  engine temporal-dpsh { device: c; }\n  engine pelorin-sync { device: c; }\n",
       {{"engine.temporal-dpsh", "pinned peak 67113344 bytes exceeds device headroom"}}},
  };
  for (const Row& row : rows) {
    // The policy prefix makes every row take the first_fit path.
    const PlacementIR ir = lowered(placementText("  policy: first_fit;\n" + row.body));
    const DeploymentResolution r = resolveDeployment(ir, portableInventoryFixture(), threeWorkloads());
    EXPECT_FALSE(r.placement.has_value()) << row.name;
    EXPECT_EQ(r.issues, row.issues) << row.name;
    // Stopped before the preflight: the input's hash, nothing else.
    EXPECT_EQ(r.placement_hash, placementHash(ir)) << row.name;
    EXPECT_EQ(r.hardware_fingerprint, 6160856276842443816ULL) << row.name;
    // When the explicit preflight fails it still reports budgets; first_fit failures return
    // neither budgets nor allocations.
    EXPECT_TRUE(r.budgets.empty()) << row.name;
    EXPECT_TRUE(r.allocations.empty()) << row.name;
  }
}

TEST(DeploymentResolverTest, EqualPeaksArePlacedByPriorityThenId) {
  // Every engine gets the sync workload, so all peaks are 71303360; the one
  // device has room for two (142606720 usable bytes).
  std::vector<WorkloadBudget> same = threeWorkloads();
  // The comma operator runs both assignments for each workload: every one copies the sync estimate
  // and gets zero sessions. That way all peaks match, and only priority and id can order the
  // engines.
  for (WorkloadBudget& w : same) w.estimate = same[0].estimate, w.sessions = 0;
  // 402653184 − 260046464 = 142606720, exactly two peaks of 71303360 and no room for a third.
  const std::string device =
      "  policy: first_fit;\n  device c { kind: cpu; reserve: 260046464 B; }\n";

  // Realtime, interactive and batch: the batch engine ranks last, so it is the one left unplaced.
  const DeploymentResolution byPriority =
      resolve(device +
                  "  engine pelorin-sync { priority: batch; }\n"
                  "  engine intuition-transformer { priority: realtime; }\n"
                  "  engine temporal-dpsh { priority: interactive; }\n",
              same);
  EXPECT_EQ(byPriority.issues,
            (Issues{{"engine.pelorin-sync",
                     "first_fit cannot place peak 71303360 bytes on any allowed device"}}));

  // With only the transformer given a priority through class defaults, the remaining order falls
  // to engine ids, and temporal-dpsh is the one left out.
  const DeploymentResolution byId =
      resolve(device + "  defaults transformer { priority: realtime; }\n", same);
  EXPECT_EQ(byId.issues,
            (Issues{{"engine.temporal-dpsh",
                     "first_fit cannot place peak 71303360 bytes on any allowed device"}}));

  // Engine 0 is set to batch and engine 1 is pinned, so placementOrder can be probed with
  // arbitrary indices and peaks.
  PlacementIR ir = lowered(placementText(""));
  ir.engines[0].priority = Priority::Batch;
  ir.engines[1].priority = Priority::Realtime;
  ir.engines[1].device = "pinned";
  auto before = [&ir](std::size_t a, std::uint64_t pa, std::size_t b, std::uint64_t pb) {
    return placementOrder(ir, EnginePeak{a, pa}, EnginePeak{b, pb});
  };
  EXPECT_TRUE(before(1, 1, 0, 100));   // pinned first, whatever the peak
  EXPECT_FALSE(before(0, 100, 1, 1));
  EXPECT_TRUE(before(0, 100, 2, 99));  // larger peak first
  EXPECT_TRUE(before(2, 7, 0, 7));     // realtime before batch
  EXPECT_FALSE(before(2, 7, 2, 7));    // strict
  EXPECT_EQ(priorityRank(Priority::Realtime), 0u);
  EXPECT_EQ(priorityRank(Priority::Interactive), 1u);
  EXPECT_EQ(priorityRank(Priority::Batch), 2u);
  // A Priority value outside the enumerators ranks 3, after batch.
  EXPECT_EQ(priorityRank(static_cast<Priority>(9)), 3u);
}

TEST(DeploymentResolverTest, WorkloadProblemsInBothPaths) {
  // Six budgets: the three standard ones, a second copy of the sync budget, and two for ids the IR
  // does not contain.
  std::vector<WorkloadBudget> workloads = threeWorkloads();
  workloads.push_back(workloads[0]);                      // a second pelorin-sync
  workloads.push_back({"zz-stray", workloads[0].estimate, 0, 1, false});
  workloads.push_back({"aa-stray", workloads[0].estimate, 0, 1, false});
  workloads[1].estimate.weights = MemoryRange::unknown();  // transformer peak unknown
  // Removing index 2, the spiking engine's budget, leaves that engine with no requirements while
  // the other problems remain.
  std::vector<WorkloadBudget> withoutDpsh = workloads;
  withoutDpsh.erase(withoutDpsh.begin() + 2);

  // zz-stray was pushed before aa-stray, yet the list is in path order. Both resolution paths must
  // report exactly this list.
  const Issues expected = {
      {"engine.aa-stray", "workload does not belong to placement IR"},
      {"engine.intuition-transformer", "peak memory is unknown or overflowed"},
      {"engine.pelorin-sync", "duplicate workload budget"},
      {"engine.temporal-dpsh", "resource requirements are missing"},
      {"engine.zz-stray", "workload does not belong to placement IR"},
  };
  const DeploymentResolution firstFit = resolve(kCpuThenGpu, withoutDpsh);
  EXPECT_EQ(firstFit.issues, expected);
  const DeploymentResolution explicitPath =
      resolve("  policy: explicit;\n  device c { kind: cpu; }\n"
              "  engine pelorin-sync { device: c; }\n"
              "  engine intuition-transformer { device: c; }\n"
              "  engine temporal-dpsh { device: c; }\n",
              withoutDpsh);
  EXPECT_EQ(explicitPath.issues, expected);
  // Only the sync engine was counted.
  EXPECT_EQ(explicitPath.allocations,
            (std::vector<EngineAllocation>{{"pelorin-sync", "c", "example-cpu", kSyncPeak}}));
  // Only sync's peak reaches the device, so headroom is 402653184 − 71303360 = 331349824.
  EXPECT_EQ(explicitPath.budgets.at(0).requested, kSyncPeak);
  EXPECT_EQ(explicitPath.budgets.at(0).headroom, kCpuUsable - kSyncPeak);
}

TEST(DeploymentResolverTest, PreflightOnHandBuiltPlacements) {
  // A first_fit IR handed straight to the preflight is refused but still checked.
  PlacementIR ir = lowered(placementText("  policy: first_fit;\n  device c { kind: cpu; }\n"));
  ir.engines[0].device = "c";
  ir.engines[1].device = "nowhere";
  // The preflight refuses first_fit but still checks every engine. The policy issue follows the
  // per-engine ones, and engine 0's peak still reaches the budget.
  const PreflightResult r = preflightExplicitPlacement(ir, portableInventoryFixture(),
                                                       threeWorkloads());
  EXPECT_EQ(r.issues,
            (Issues{{"engine.intuition-transformer", "assigned device is unresolved"},
                    {"engine.temporal-dpsh", "explicit engine has no device assignment"},
                    {"placement.policy",
                     "P-05 preflight requires explicit assignments; first_fit belongs to P-06"}}));
  EXPECT_EQ(r.placement_hash, placementHash(ir));
  EXPECT_EQ(r.budgets.at(0).requested, kSyncPeak);

  // Two peaks of more than 2^63 bytes on one device cannot be summed.
  PlacementIR big = lowered(placementText("  device c { kind: cpu; }\n"
                                          "  engine pelorin-sync { device: c; }\n"
                                          "  engine intuition-transformer { device: c; }\n"
                                          "  engine temporal-dpsh { device: c; }\n"));
  std::vector<WorkloadBudget> huge = threeWorkloads();
  // Two weights of 2^63 bytes each cannot be summed within 64 bits.
  huge[0].estimate.weights = MemoryRange::exact(1ULL << 63);
  huge[1].estimate.weights = MemoryRange::exact(1ULL << 63);
  const PreflightResult overflow =
      preflightExplicitPlacement(big, portableInventoryFixture(), huge);
  const std::uint64_t first = (1ULL << 63) - 64 + kSyncPeak;  // the sync engine, counted first
  // The reported total holds only the sync and spiking peaks: adding the transformer would wrap
  // past 2^64 − 1. Its overflow is reported as a separate issue on the same device.
  EXPECT_EQ(overflow.issues,
            (Issues{{"device.c", "OOM preflight: requested " + std::to_string(first + kDpshPeak) +
                                     " bytes, usable 402653184 bytes after reserve 0"},
                    {"device.c", "aggregate requested memory overflowed"}}));
  EXPECT_EQ(overflow.allocations.size(), 3u);
}

TEST(DeploymentResolverTest, InventoryMatching) {
  ResourceInventory inventory;
  // gpu-2 is the only entry carrying an index (2); the others leave it unset.
  inventory.devices = {
      {DeviceKind::Cuda, "gpu-any", "", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
      {DeviceKind::Cpu, "cpu-a", "", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
      {DeviceKind::Cuda, "gpu-2", "", 1, std::nullopt, 2, std::nullopt, std::nullopt, {}},
      {DeviceKind::Cpu, "cpu-b", "", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
  };
  // Looks up a throwaway device of the given kind and index and returns the matched inventory id,
  // or "none".
  auto match = [&inventory](DeviceKind kind, std::optional<std::uint32_t> index) {
    const InventoryDevice* found =
        findInventoryDevice(LoweredDevice{"d", kind, index, 0, ""}, inventory);
    return found == nullptr ? std::string("none") : found->id;
  };
  // Without an index, the first entry of that kind in inventory order wins, so cpu-a beats cpu-b
  // and gpu-any is chosen although gpu-2 exists. With an index, only an entry carrying that exact
  // index matches. Kind value 2 matches nothing.
  EXPECT_EQ(match(DeviceKind::Cpu, std::nullopt), "cpu-a");
  EXPECT_EQ(match(DeviceKind::Cuda, std::nullopt), "gpu-any");
  EXPECT_EQ(match(DeviceKind::Cuda, 2), "gpu-2");
  EXPECT_EQ(match(DeviceKind::Cuda, 0), "none");
  EXPECT_EQ(match(static_cast<DeviceKind>(2), std::nullopt), "none");
  // Usable memory never exceeds the installed memory.
  inventory.devices[1].totalBytes = 1000;
  inventory.devices[1].usableBytes = 5000;
  PlacementIR ir = lowered(placementText("  device c { kind: cpu; }\n"));
  // An empty workload list still yields one budget per declared device.
  const PreflightResult r = preflightExplicitPlacement(ir, inventory, {});
  // The budget's usable figure is held at the 1000 installed bytes, while usableBytes keeps the
  // inventory's 5000.
  EXPECT_EQ(r.budgets.at(0).usable, 1000u);
  EXPECT_EQ(r.budgets.at(0).usableBytes, 5000u);
}

}  // namespace
}  // namespace placement_test
