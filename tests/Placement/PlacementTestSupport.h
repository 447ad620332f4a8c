/*
 * Hand-built fixtures for the placement tests: a three-engine SystemSpec made from uniform vector
 * ports, workload budgets built from resource estimates, the repository's demo placement, and
 * helpers that wrap a body into a full placement document. lowerText parses under the name
 * "t.nplace" and lowers against a system, which defaults to threeEngineSystem; lowered does the
 * same but expects no issues. On failure lowered returns an empty PlacementIR, so a test can keep
 * running after reporting the first issue.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Core/Orchestration/SystemSpec.h"
#include "Core/Placement/PlacementLowering.h"
#include "Core/Placement/PlacementParser.h"
#include "Core/Placement/ResourceEstimate.h"
#include "tests/Support/RunProgram.h"

// A three-engine system shaped like the planner's example, and its workloads,
// written out here so the tests do not lean on the program's own builders.
namespace placement_test {

using namespace Pelorin::Core::Placement;
using Pelorin::Core::Orchestration::EngineClass;
using Pelorin::Core::Orchestration::EngineSpec;
using Pelorin::Core::Orchestration::PortSpec;

// Every port shares schema Vector/1, shape {2} and clock 1; only the id and direction vary, and
// engineSpec passes 0 for the input and 1 for the output.
inline PortSpec vectorPort(const std::string& id, std::uint8_t direction) {
  PortSpec port;
  port.id = id;
  port.direction = direction;
  port.schema = "Vector/1";
  port.shape = {2};
  port.clock = 1;
  return port;
}

inline EngineSpec engineSpec(const std::string& id, EngineClass kind,
                             const std::string& implementation, const std::string& input,
                             const std::string& output) {
  EngineSpec engine;
  engine.id = id;
  engine.kind = kind;
  engine.implementation = implementation;
  engine.ports = {vectorPort(input, 0), vectorPort(output, 1)};
  // A version of 1 keeps the engine valid; the lowering test sets it to 0 to make the whole system
  // invalid.
  engine.semanticApiVersion = 1;
  return engine;
}

// Its system hash is 0x3eba0c9c72bcda4d (the orchestration IR encoded and
// hashed separately in python).
inline SystemSpec threeEngineSystem() {
  SystemSpec system;
  system.id = "composite-three-engine";
  system.engines = {
      engineSpec("pelorin-sync", EngineClass::Sync, "sync-reference-v1", "feedback", "perception"),
      engineSpec("intuition-transformer", EngineClass::Transformer, "transformer-v1", "context",
                 "intent"),
      engineSpec("temporal-dpsh", EngineClass::Dpsh, "dpsh-v1", "top_down", "salience"),
  };
  return system;
}

inline constexpr std::uint64_t kTransformerPeak = 269485048;
inline constexpr std::uint64_t kSyncPeak = 71303360;
inline constexpr std::uint64_t kDpshPeak = 67113344;

inline WorkloadBudget workload(const std::string& engine, const WorkloadProfile& profile,
                               std::uint32_t sessions) {
  // The estimate comes from requireEstimate on the profile; the last two fields are fixed at 1 and
  // false for every workload.
  return WorkloadBudget{engine, requireEstimate(profile), sessions, 1, false};
}

// Peaks 71303360 (sync), 269485048 (transformer) and 67113344 (spiking).
inline std::vector<WorkloadBudget> threeWorkloads() {
  TransformerProfile transformer;
  transformer.vocabulary = 8;
  transformer.layers = 1;
  transformer.modelDim = 2;
  transformer.ffnDim = 4;
  transformer.queryHeads = 1;
  transformer.kvHeads = 1;
  transformer.headDim = 2;
  transformer.context = 16;
  transformer.dtypeBytes = 4;
  transformer.kvDtypeBytes = 4;
  transformer.tiedEmbeddings = true;
  // Only the transformer workload gets a session (1); the sync and dpsh workloads get 0.
  return {workload("pelorin-sync", SyncProfile{2, 2}, 0),
          workload("intuition-transformer", transformer, 1),
          workload("temporal-dpsh", DpshProfile{2, 2, 64}, 0)};
}

// The example placement of the repository (Nivora/examples/placement/demo.nplace).
inline std::string demoPlacementText() {
  // PELORIN_SOURCE_DIR must be defined by the build, so the file is found no matter which
  // directory the test runs from.
  return test_support::readWholeFile(std::filesystem::path(PELORIN_SOURCE_DIR) /
                                     "Nivora/examples/placement/demo.nplace");
}

// "placement <name> for system composite-three-engine { format: 1; <body> }".
inline std::string placementText(const std::string& body, const std::string& name = "p") {
  return "placement " + name + " for system composite-three-engine {\n  format: 1;\n" + body +
         "}\n";
}

inline PlacementLowering lowerText(const std::string& text,
                                   const SystemSpec& system = threeEngineSystem()) {
  return lowerPlacement(parsePlacement(text, "t.nplace"), system);
}

// The IR of a placement that must lower cleanly.
inline PlacementIR lowered(const std::string& text,
                           const SystemSpec& system = threeEngineSystem()) {
  PlacementLowering lowering = lowerText(text, system);
  // The streamed front() is evaluated only when the expectation fails, that is, when at least one
  // issue exists.
  EXPECT_TRUE(lowering.issues.empty())
      << lowering.issues.front().path << ": " << lowering.issues.front().message;
  // value_or lets a failed lowering return an empty IR instead of throwing, so the calling test
  // goes on to report its own mismatches.
  return lowering.ir.value_or(PlacementIR{});
}

}  // namespace placement_test
