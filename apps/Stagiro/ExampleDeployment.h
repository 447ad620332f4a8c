#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Orchestration/SystemSpec.h"
#include "Core/Placement/ResourceEstimate.h"

// The built-in system that Stagiro plans for, and its engines' workloads.
namespace Pelorin::Stagiro {

// An input (direction 0) or output (1) port of schema "Vector/1", shape [2],
// Float32, clock 1, with no embedding space.
Core::Orchestration::PortSpec makeTensorPort(std::string name, std::uint8_t direction);

// "composite-three-engine": a sync reference engine, a transformer engine and
// a spiking engine, each with one input and one output port; no adapters and
// no connections. It passes validation.
Core::Orchestration::SystemSpec exampleSystemSpec();

// One workload per engine of exampleSystemSpec(), in its engine order.
std::vector<Core::Placement::WorkloadBudget> exampleWorkloads();

}  // namespace Pelorin::Stagiro
