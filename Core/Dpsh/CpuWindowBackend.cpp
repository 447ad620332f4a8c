/*
 * Runs a window's neuron work on the CPU: each item is integrated over its slice of inputs, given
 * by firstInput and inputCount, and its result goes to the same index; the neuron and hazard
 * parameters are not used.
 */
#include "Core/Dpsh/WindowBackend.h"

namespace Pelorin::Core::Dpsh {

void CpuWindowBackend::runWindow(std::span<const NeuronWorkItem> items,
                                 std::span<const KernelInput> inputs, ModelTime windowEnd,
                                 ModelTime horizon, const NeuronParameters&,
                                 const HazardParameters&, std::span<NeuronWindowResult> results) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const NeuronWorkItem& item = items[i];
    results[i] = integrateNeuronWindow(item, inputs.subspan(item.firstInput, item.inputCount),
                                       windowEnd, horizon);
  }
}

}  // namespace Pelorin::Core::Dpsh
