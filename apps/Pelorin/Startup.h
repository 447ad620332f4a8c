#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "Core/GPU/Cortex/ICortex.h"
#include "Core/Output/IOutput.h"
#include "Core/Output/OutputBinding.h"

namespace Pelorin::Core::Mind {
class Mind;
}

namespace Pelorin::App {

// The cortexes of the run, by the modality whose frames they take.
using CortexRegistry = std::unordered_map<int, std::unique_ptr<Core::GPU::Cortex::ICortex>>;

// Stores `cortex` under its modality; a cortex already there is destroyed.
void registerCortex(CortexRegistry& registry, std::unique_ptr<Core::GPU::Cortex::ICortex> cortex);

// Appends one binding of `output` to the range of `count` neurons from `first`.
void addOutputBinding(std::vector<Core::Output::OutputBinding>& bindings,
                      std::unique_ptr<Core::Output::IOutput> output, int first, int count);

// The outputs of the Mind's output descriptors in model order: "signal" a
// SignalOutput (0.3 / 0.15), "text" and "classification" a LiteralOutput
// (minimum confidence 0.05); any other type prints its skip line. When none
// is bound, one "awareness" signal over the workspace range.
void buildOutputs(const Core::Mind::Mind& mind, std::vector<Core::Output::OutputBinding>& bindings);

}  // namespace Pelorin::App
