/*
 * Builds the fixed example system that Stagiro plans for, and one memory workload per engine.
 * exampleSystemSpec assembles three engines through the local engine helper, and each engine gets
 * one input port and one output port from makeTensorPort. exampleWorkloads pairs the same engine
 * ids, in the same order, with estimates taken from placement profiles. The two lists are tied
 * together only by the id strings, so an engine renamed in one list must be renamed in the other.
 */
#include "apps/Stagiro/ExampleDeployment.h"

#include <utility>

namespace Pelorin::Stagiro {

using Core::Orchestration::EngineClass;
using Core::Orchestration::EngineSpec;
using Core::Orchestration::PortSpec;
using Core::Orchestration::SystemSpec;
using namespace Core::Placement;

// Every port in the example shares this schema, shape, dtype and clock, so ports differ only in id
// and direction.
PortSpec makeTensorPort(std::string name, std::uint8_t direction) {
  PortSpec port;
  port.id = std::move(name);
  port.direction = direction;
  port.schema = "Vector/1";
  port.shape = {2};
  port.dtype = Core::Orchestration::DType::Float32;
  port.clock = 1;
  return port;
}

namespace {

// Ports are pushed input first (direction 0), then output (direction 1).
EngineSpec engine(std::string id, EngineClass kind, std::string implementation, std::string input,
                  std::string output) {
  EngineSpec spec;
  spec.id = std::move(id);
  spec.kind = kind;
  spec.implementation = std::move(implementation);
  spec.ports.push_back(makeTensorPort(std::move(input), 0));
  spec.ports.push_back(makeTensorPort(std::move(output), 1));
  spec.semanticApiVersion = 1;
  return spec;
}

// The estimate comes from requireEstimate on the given profile. Each workload is one instance
// without optimizer memory, and only the session count varies.
WorkloadBudget budget(std::string engine, const WorkloadProfile& profile, std::uint32_t sessions) {
  WorkloadBudget workload;
  workload.engine = std::move(engine);
  workload.estimate = requireEstimate(profile);
  workload.sessions = sessions;
  workload.instances = 1;
  workload.includeOptimizer = false;
  return workload;
}

}  // namespace

SystemSpec exampleSystemSpec() {
  SystemSpec system;
  system.id = "composite-three-engine";
  system.engines.push_back(
      engine("pelorin-sync", EngineClass::Sync, "sync-reference-v1", "feedback", "perception"));
  system.engines.push_back(engine("intuition-transformer", EngineClass::Transformer,
                                  "transformer-v1", "context", "intent"));
  system.engines.push_back(
      engine("temporal-dpsh", EngineClass::Dpsh, "dpsh-v1", "top_down", "salience"));
  return system;
}

std::vector<WorkloadBudget> exampleWorkloads() {
  // A tiny transformer: an 8-token vocabulary, one layer, width 2 to match the two-element ports,
  // tied embeddings and training off.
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
  transformer.training = false;
  transformer.adapterParameters = 0;

  std::vector<WorkloadBudget> workloads;
  // Only the transformer gets a session (1); the sync and spiking engines get 0.
  workloads.push_back(budget("pelorin-sync", SyncProfile{2, 2}, 0));
  workloads.push_back(budget("intuition-transformer", transformer, 1));
  workloads.push_back(budget("temporal-dpsh", DpshProfile{2, 2, 64}, 0));
  return workloads;
}

}  // namespace Pelorin::Stagiro
