/*
 * Turns the Mind's output descriptors into output bindings and files cortexes by their modality.
 * buildOutputs walks the descriptors in model order and builds each binding through
 * addOutputBinding. Unknown types are only reported. When the vector is still empty afterwards, it
 * adds one signal over the top layer.
 */
#include "apps/Pelorin/Startup.h"

#include <cstdio>
#include <utility>

#include "Core/Mind/Mind.h"
#include "Core/Output/LiteralOutput.h"
#include "Core/Output/SignalOutput.h"

namespace Pelorin::App {

using Core::Output::LiteralOutput;
using Core::Output::SignalOutput;

void registerCortex(CortexRegistry& registry, std::unique_ptr<Core::GPU::Cortex::ICortex> cortex) {
  // Read before the move, so the key never comes from a moved-from pointer.
  const int modality = cortex->modality();
  registry[modality] = std::move(cortex);
}

void addOutputBinding(std::vector<Core::Output::OutputBinding>& bindings,
                      std::unique_ptr<Core::Output::IOutput> output, int first, int count) {
  Core::Output::OutputBinding binding;
  binding.output = std::move(output);
  binding.first = first;
  binding.count = count;
  bindings.push_back(std::move(binding));
}

void buildOutputs(const Core::Mind::Mind& mind, std::vector<Core::Output::OutputBinding>& bindings) {
  for (const Core::Nivora::SubstrateOutput& descriptor : mind.outputs()) {
    // Type strings must match exactly; a descriptor of any other type adds no binding.
    if (descriptor.type == "signal") {
      addOutputBinding(bindings, std::make_unique<SignalOutput>(descriptor.name, 0.3f, 0.15f),
                       descriptor.first, descriptor.count);
    } else if (descriptor.type == "text" || descriptor.type == "classification") {
      addOutputBinding(bindings,
                       std::make_unique<LiteralOutput>(descriptor.name, descriptor.vocabulary, 0.05f),
                       descriptor.first, descriptor.count);
    } else {
      std::printf("[main] neznamy typ vystupu '%s' (vystup '%s') - preskoceno\n",
                  descriptor.type.c_str(), descriptor.name.c_str());
    }
  }
  // This checks the whole vector, so bindings the caller passed in also suppress the fallback.
  if (bindings.empty()) {
    addOutputBinding(bindings, std::make_unique<SignalOutput>("awareness", 0.3f, 0.15f),
                     mind.topLayerBegin(), mind.topLayerCount());
  }
}

}  // namespace Pelorin::App
