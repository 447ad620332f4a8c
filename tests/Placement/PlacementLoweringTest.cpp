/*
 * Checks that placement documents lowered against the three-engine system give the expected IR
 * fields, canonical text and hash, and that each rejected document reports its problems with path,
 * message and source position. Each case wraps a body with placementText, lowers it through
 * lowered or lowerText, then inspects the IR, the output of canonicalPlacementText and
 * placementHash, or the ordered issue list. Further cases pin down the word functions on
 * out-of-range enum values, and show that the canonical text sorts by name while the IR keeps its
 * own order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/Placement/PlacementLowering.h"
#include "tests/Placement/PlacementTestSupport.h"

namespace placement_test {
namespace {

// The expected texts and hashes below were built separately in python from the
// stated layout: the orchestration IR of threeEngineSystem() hashed to the
// system hash, the identity strings hashed with FNV-1a (basis
// 0x14650fb0739d0383), the lines assembled and hashed.

const std::string kDemoText =
    "NIVORA-PLACEMENT-IR/1\n"
    "placement=4:demo\n"
    "system=22:composite-three-engine\n"
    "system_hash=3eba0c9c72bcda4d\n"
    "policy=first_fit\n"
    "determinism=strict\n"
    "devices=2\n"
    "4:cpu0|cpu|-|67108864|1f94f293dfe29e93\n"
    "4:gpu0|cuda|0|1073741824|c2d53600ab874302\n"
    "engines=3\n"
    "21:intuition-transformer|transformer|4:gpu0|evictable|interactive|ba7ede5ed6557767|"
    "dfedbc0fc20bbace|-|1|67108864|-|model|9:model.ntm|2:g1|1|-|e7a64c5849d518e3|-|"
    "831ad40a58504634\n"
    "12:pelorin-sync|sync|-|persistent|realtime|d649b323ce546243|d8f4f9ddec33516a|-|0|-|-|"
    "no-model\n"
    "13:temporal-dpsh|dpsh|-|persistent|realtime|afe6c372ba8a7a02|491edef6fd77c64f|-|0|-|-|"
    "no-model\n";

// The repository's demo file must reproduce kDemoText byte for byte, so any change to field order,
// separators or identity strings fails here first.
TEST(PlacementLoweringTest, ExamplePlacementLowersToItsCanonicalText) {
  const std::string source = demoPlacementText();
  // Stops before the field checks if the example file read back empty, so the failure points at
  // the file rather than at every field below.
  ASSERT_FALSE(source.empty());
  const PlacementIR ir = lowered(source);

  EXPECT_EQ(ir.name, "demo");
  EXPECT_EQ(ir.systemId, "composite-three-engine");
  EXPECT_EQ(ir.systemHash, 0x3eba0c9c72bcda4dULL);
  EXPECT_EQ(ir.policy, PlacementPolicy::FirstFit);
  ASSERT_EQ(ir.devices.size(), 2u);
  // A CPU device has no CUDA index, so the optional stays empty and the text prints "-" in that
  // column.
  EXPECT_EQ(ir.devices[0], (LoweredDevice{"cpu0", DeviceKind::Cpu, std::nullopt, 67108864,
                                          "1f94f293dfe29e93"}));
  EXPECT_EQ(ir.devices[1],
            (LoweredDevice{"gpu0", DeviceKind::Cuda, 0, 1073741824, "c2d53600ab874302"}));
  // The system's engine order, not the text's.
  ASSERT_EQ(ir.engines.size(), 3u);
  // The canonical text lists the same engines alphabetically instead, with intuition-transformer
  // before pelorin-sync.
  EXPECT_EQ(ir.engines[0].id, "pelorin-sync");
  EXPECT_EQ(ir.engines[1].id, "intuition-transformer");
  EXPECT_EQ(ir.engines[2].id, "temporal-dpsh");
  const LoweredEngine& transformer = ir.engines[1];
  EXPECT_EQ(transformer.kind, EngineClass::Transformer);
  EXPECT_EQ(transformer.device, "gpu0");
  EXPECT_EQ(transformer.residency, Residency::Evictable);
  EXPECT_EQ(transformer.priority, Priority::Interactive);
  // In the text line, weightsAuto is the 1 after the session id, followed by kvCacheMax 67108864;
  // the absent explicit weights and workspace limit print as "-".
  EXPECT_TRUE(transformer.weightsAuto);
  EXPECT_EQ(transformer.kvCacheMax, 67108864u);
  ASSERT_TRUE(transformer.model.has_value());
  EXPECT_EQ(*transformer.model, (ModelRequest{"model.ntm", "g1", true, std::nullopt,
                                              "e7a64c5849d518e3", std::nullopt,
                                              "831ad40a58504634"}));
  EXPECT_EQ(transformer.engineId, "ba7ede5ed6557767");
  EXPECT_EQ(transformer.sessionId, "dfedbc0fc20bbace");
  // temporal-dpsh has no engine entry in the demo, so it gets no device and its text line shows
  // "-" there.
  EXPECT_EQ(ir.engines[2].device, std::nullopt);

  // Names in the text carry a length prefix, for example 9:model.ntm and 4:gpu0, so a "|" or
  // newline inside a value cannot shift the columns.
  EXPECT_EQ(canonicalPlacementText(ir), kDemoText);
  EXPECT_EQ(placementHash(ir), 10094521936395948058ULL);
}

// Covers values taken from unstated defaults and from defaults blocks, unit conversion, and
// optional fields that appear only when given.
TEST(PlacementLoweringTest, DefaultsSortingAndOptionalFields) {
  const std::string source = placementText(
      "  determinism: portable;\n"
      "  device zeta { kind: cpu; }\n"
      "  device alpha { kind: cuda; selector: { index: 1; }; reserve: 512 KiB; }\n"
      "  defaults transformer { residency: on_demand; }\n"
      "  defaults sync { priority: batch; residency: session_pinned; }\n"
      "  engine intuition-transformer {\n"
      "    memory { weights: 1 MiB; workspace_max: 2 KiB; }\n"
      "    model { artifact: \"t.ntm\"; adapter: \"lora.bin\"; }\n"
      "  }\n"
      "  engine pelorin-sync { device: zeta; priority: interactive; }\n",
      "variety");
  const PlacementIR ir = lowered(source);
  // The IR keeps the document's device order; the text sorts by name.
  ASSERT_EQ(ir.devices.size(), 2u);
  EXPECT_EQ(ir.devices[0].name, "zeta");
  // Units are expanded to bytes: 512 KiB becomes 524288, 1 MiB becomes 1048576 and 2 KiB becomes
  // 2048. No policy is given, so it reads validate_only. pelorin-sync keeps its own interactive
  // priority over the sync defaults' batch but takes session_pinned from them. The adapter prints
  // as 8:lora.bin, and the missing sharing group prints as an empty 0:.
  EXPECT_EQ(canonicalPlacementText(ir),
            "NIVORA-PLACEMENT-IR/1\n"
            "placement=7:variety\n"
            "system=22:composite-three-engine\n"
            "system_hash=3eba0c9c72bcda4d\n"
            "policy=validate_only\n"
            "determinism=portable\n"
            "devices=2\n"
            "5:alpha|cuda|1|524288|5156694741cbf4b7\n"
            "4:zeta|cpu|-|0|2561fd648d920b8d\n"
            "engines=3\n"
            "21:intuition-transformer|transformer|-|on_demand|interactive|ba7ede5ed6557767|"
            "dfedbc0fc20bbace|1048576|0|-|2048|model|5:t.ntm|0:|0|8:lora.bin|7c5cd7dd4f384750|"
            "1887c8ad26850914|235d14944c9fd5d7\n"
            "12:pelorin-sync|sync|4:zeta|session_pinned|interactive|d649b323ce546243|"
            "d8f4f9ddec33516a|-|0|-|-|no-model\n"
            "13:temporal-dpsh|dpsh|-|persistent|realtime|afe6c372ba8a7a02|491edef6fd77c64f|-|0|-|"
            "-|no-model\n");
  EXPECT_EQ(placementHash(ir), 15964547653908251698ULL);

  // Without devices the count line is followed directly by the engines.
  const std::string bare = canonicalPlacementText(lowered(placementText("")));
  // placementText("") declares no devices, so devices=0 is followed directly by the engines line.
  EXPECT_NE(bare.find("\ndevices=0\nengines=3\n"), std::string::npos) << bare;
}

// Two transformer engines using the same model show that a shared_read_only sharing group
// collapses them into one allocation, while plain models keep one allocation per engine.
TEST(PlacementLoweringTest, SharedReadOnlyGroupsShareOneAllocation) {
  SystemSpec system;
  system.id = "composite-three-engine";
  system.engines = {
      engineSpec("t1", EngineClass::Transformer, "transformer-v1", "in", "out"),
      engineSpec("t2", EngineClass::Transformer, "transformer-v1", "in", "out"),
  };
  // Gives both engines the same model body and returns their two model requests in system order.
  auto models = [&system](const std::string& model) {
    const PlacementIR ir = lowered(placementText("  engine t1 { model { " + model +
                                                 " } }\n  engine t2 { model { " + model + " } }\n"),
                                   system);
    EXPECT_EQ(ir.engines.size(), 2u);
    // value() throws if lowering left either engine without a model, so the checks below never
    // read an empty optional.
    return std::vector<ModelRequest>{ir.engines.at(0).model.value(), ir.engines.at(1).model.value()};
  };
  const auto shared =
      models("artifact: \"m.ntm\"; weights: shared_read_only; sharing_group: \"g\";");
  // With a shared group, both the request id and the allocation id are identical across the two
  // engines.
  EXPECT_EQ(shared[0].modelRequestId, "27ab5591de91655a");
  EXPECT_EQ(shared[1].modelRequestId, "27ab5591de91655a");
  EXPECT_EQ(shared[0].allocationId, "e15f5ef082eecce5");
  EXPECT_EQ(shared[1].allocationId, "e15f5ef082eecce5");

  const auto own = models("artifact: \"m.ntm\";");
  // Without sharing, the request id still matches, because the model is the same, while the
  // allocation ids below differ per engine.
  EXPECT_EQ(own[0].modelRequestId, "9b42d9367a551459");
  EXPECT_EQ(own[1].modelRequestId, "9b42d9367a551459");
  EXPECT_EQ(own[0].allocationId, "55ac085e4df38f0f");  // scope t1
  EXPECT_EQ(own[1].allocationId, "55ac095e4df390c2");  // scope t2
}

// Each row must fail to lower and must list its issues in exactly the given order, each at its
// line and column in "t.nplace".
TEST(PlacementLoweringTest, EveryProblemIsReportedWithItsPlace) {
  struct Expected {
    std::string path;
    std::string message;
    std::uint32_t line;
    std::uint32_t column;
  };
  struct Row {
    const char* name;
    std::string text;
    std::vector<Expected> issues;
  };
  const std::vector<Row> rows = {
      {"other system, and the rest is still checked",
       "placement p for system x {\n  format: 1;\n  engine zz { }\n  engine aa { }\n"
       "  device g { kind: cuda; }\n}\n",
       {{"placement.system", "placement targets system 'x' but graph is 'composite-three-engine'",
         1, 1},
        {"device.g", "CUDA device requires selector.index", 5, 3},
        {"engine.aa", "placement references an engine absent from SystemSpec", 4, 3},
        {"engine.zz", "placement references an engine absent from SystemSpec", 3, 3}}},
      {"device selectors",
       placementText("  device c { kind: cpu; selector: { index: 0; }; }\n"
                     "  device g { kind: cuda; }\n"),
       {{"device.c", "CPU device must not declare CUDA index", 3, 3},
        {"device.g", "CUDA device requires selector.index", 4, 3}}},
      {"duplicate defaults",
       placementText("  defaults dpsh { priority: batch; }\n"
                     "  defaults sync { }\n"
                     "  defaults dpsh { priority: realtime; }\n"),
       {{"defaults", "duplicate defaults for one engine class", 5, 3}}},
      {"explicit",
       placementText("  policy: explicit;\n"
                     "  device c { kind: cpu; }\n"
                     "  engine pelorin-sync { device: c; }\n"
                     "  engine temporal-dpsh { priority: batch; }\n"),
       {{"engine.intuition-transformer",
         "explicit placement requires an entry for every system engine", 1, 1},
        {"engine.temporal-dpsh", "explicit placement requires device", 6, 3}}},
      {"unknown device",
       placementText("  device c { kind: cpu; }\n  engine temporal-dpsh { device: d; }\n"),
       {{"engine.temporal-dpsh", "references unknown device 'd'", 4, 3}}},
      {"weights twice",
       placementText("  engine pelorin-sync { memory { weights: auto; weights: 1 B; } }\n"),
       {{"engine.pelorin-sync.memory", "weights cannot be both auto and explicit", 3, 3}}},
      {"model rules",
       placementText("  engine pelorin-sync { model { artifact: \"a\"; weights: shared_read_only; } }\n"
                     "  engine intuition-transformer { model { artifact: \"a\"; sharing_group: \"g\"; } }\n"),
       {{"engine.pelorin-sync.model", "model block is only valid for transformer engines", 3, 3},
        {"engine.pelorin-sync.model", "shared_read_only weights require sharing_group", 3, 3},
        {"engine.intuition-transformer.model", "sharing_group requires shared_read_only weights",
         4, 3}}},
  };
  for (const Row& row : rows) {
    const PlacementLowering lowering = lowerText(row.text);
    // Any issue at all must suppress the IR, including in the first row, where everything else is
    // still checked after the system mismatch.
    EXPECT_FALSE(lowering.ir.has_value()) << row.name;
    ASSERT_EQ(lowering.issues.size(), row.issues.size()) << row.name;
    for (std::size_t i = 0; i < row.issues.size(); ++i) {
      const ValidationIssue& issue = lowering.issues[i];
      const Expected& expected = row.issues[i];
      EXPECT_EQ(issue.path, expected.path) << row.name << " #" << i;
      EXPECT_EQ(issue.message, expected.message) << row.name << " #" << i;
      // The file name comes from lowerText, which always parses under "t.nplace".
      EXPECT_EQ(issue.location, (SourceLocation{"t.nplace", expected.line, expected.column}))
          << row.name << " #" << i;
    }
  }

  // An invalid system is reported once, whatever its own problems are.
  SystemSpec invalid = threeEngineSystem();
  // Two separate faults are injected into the system, an API version of 0 and an engine without
  // ports, yet only one issue is expected.
  invalid.engines[0].semanticApiVersion = 0;
  invalid.engines[1].ports.clear();
  const PlacementLowering lowering = lowerText(placementText(""), invalid);
  ASSERT_EQ(lowering.issues.size(), 1u);
  EXPECT_EQ(lowering.issues[0].path, "system");
  EXPECT_EQ(lowering.issues[0].message,
            "cannot lower placement for an invalid orchestration graph");
  EXPECT_FALSE(lowering.ir.has_value());
}

// The engines come out in system order: pelorin-sync (sync), intuition-transformer (transformer),
// then temporal-dpsh (dpsh). A sensory defaults block touches none of them.
TEST(PlacementLoweringTest, ClassDefaultsApplyOnlyToTheirEngineKinds) {
  const PlacementIR ir = lowered(placementText(
      "  defaults transformer { residency: on_demand; }\n"
      "  defaults dpsh { priority: batch; }\n"
      "  defaults sensory { residency: evictable; priority: batch; }\n"
      "  engine intuition-transformer { priority: realtime; }\n"));
  EXPECT_EQ(ir.engines[0].residency, Residency::Persistent);  // sync: no sync defaults
  EXPECT_EQ(ir.engines[0].priority, Priority::Realtime);
  EXPECT_EQ(ir.engines[1].residency, Residency::OnDemand);
  EXPECT_EQ(ir.engines[1].priority, Priority::Realtime);  // the block wins
  EXPECT_EQ(ir.engines[2].residency, Residency::Persistent);
  EXPECT_EQ(ir.engines[2].priority, Priority::Batch);

  // Engine kinds beyond the three take the sync defaults, never their own.
  SystemSpec system = threeEngineSystem();
  // Turning the first engine into a sensory engine shows that it picks up the sync defaults
  // (batch) and ignores the sensory block (interactive).
  system.engines[0].kind = EngineClass::Sensory;
  const PlacementIR other = lowered(placementText("  defaults sync { priority: batch; }\n"
                                                  "  defaults sensory { priority: interactive; }\n"),
                                    system);
  EXPECT_EQ(other.engines[0].priority, Priority::Batch);
  EXPECT_EQ(other.engines[0].residency, Residency::Persistent);
  // Sensory has no kind word, so its text line has an empty kind column, which gives the "||" in
  // the search string below.
  EXPECT_EQ(engineKindWord(EngineClass::Sensory), "");
  EXPECT_NE(canonicalPlacementText(other).find("\n12:pelorin-sync||-|persistent|batch|"),
            std::string::npos);
}

// toHex16 zero-pads to sixteen lower-case hex digits, so 255 becomes 00000000000000ff.
TEST(PlacementLoweringTest, WordsAndIdentities) {
  EXPECT_EQ(toHex16(0x14650fb0739d0383ULL), "14650fb0739d0383");
  EXPECT_EQ(toHex16(255), "00000000000000ff");
  // With no input bytes, hashIdentity returns the FNV-1a starting value unchanged.
  EXPECT_EQ(hashIdentity(""), "14650fb0739d0383");
  // A device identity is the hash of a "placement-device-v1;" string built from its id, kind,
  // index and reserve, and the lowered gpu0 device carries exactly that id.
  EXPECT_EQ(hashIdentity("placement-device-v1;id=gpu0;kind=cuda;index=0;reserve=0"),
            "d3ac04c2b143d4ff");
  EXPECT_EQ(lowered(placementText("  device gpu0 { kind: cuda; selector: { index: 0; }; }\n"))
                .devices.at(0)
                .deviceId,
            "d3ac04c2b143d4ff");

  // The word functions differ outside their enums: policy, residency and priority give an empty
  // word, while determinism gives portable and device kind gives cuda.
  EXPECT_EQ(policyWord(static_cast<PlacementPolicy>(3)), "");
  EXPECT_EQ(determinismWord(static_cast<Determinism>(7)), "portable");
  EXPECT_EQ(deviceKindWord(static_cast<DeviceKind>(9)), "cuda");
  EXPECT_EQ(residencyWord(Residency::SessionPinned), "session_pinned");
  EXPECT_EQ(residencyWord(static_cast<Residency>(4)), "");
  EXPECT_EQ(priorityWord(Priority::Batch), "batch");
  EXPECT_EQ(priorityWord(static_cast<Priority>(3)), "");
}

// Duplicates that differ only in reserve, or in device, must still sort to one fixed text, so the
// ordering cannot rest on the name alone.
TEST(PlacementLoweringTest, TextIgnoresIrOrderEvenForRepeatedNames) {
  // A hand-built IR may repeat a name; the text must still not depend on order.
  PlacementIR ir = lowered(placementText("  device d { kind: cpu; }\n"));
  LoweredDevice twin = ir.devices[0];
  twin.reserve = 5;
  ir.devices.push_back(twin);
  LoweredEngine copy = ir.engines[0];
  copy.device = "d";
  ir.engines.push_back(copy);

  PlacementIR reversed = ir;
  std::reverse(reversed.devices.begin(), reversed.devices.end());
  std::reverse(reversed.engines.begin(), reversed.engines.end());
  EXPECT_EQ(canonicalPlacementText(reversed), canonicalPlacementText(ir));
  // After the reversal, the twin with reserve 5 sits first in the IR even though the text is
  // unchanged.
  EXPECT_EQ(reversed.devices[0].reserve, 5u);  // the IR itself keeps its order
}

}  // namespace
}  // namespace placement_test
