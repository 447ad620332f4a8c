#pragma once

#include <span>
#include <string>

#include "Core/Dpsh/NeuronKernel.h"

namespace Pelorin::Core::Dpsh {

class WindowEngine;

// Integrates the work items of one window. Items are self-contained, so a
// backend may run them in any order or in parallel.
class IWindowBackend {
 public:
  virtual ~IWindowBackend() = default;
  virtual std::string name() const = 0;
  // Writes results[i] for items[i]; each item's inputs are
  // inputs[firstInput, firstInput + inputCount).
  virtual void runWindow(std::span<const NeuronWorkItem> items, std::span<const KernelInput> inputs,
                         ModelTime windowEnd, ModelTime horizon,
                         const NeuronParameters& referenceNeuron,
                         const HazardParameters& referenceHazard,
                         std::span<NeuronWindowResult> results) = 0;
  // May advance the whole engine to its horizon at once; true when it did
  // (every state, candidate and stream exactly as window processing would).
  virtual bool tryFastForward(WindowEngine& engine) = 0;
};

// Runs the neuron kernel item after item on the calling thread.
class CpuWindowBackend final : public IWindowBackend {
 public:
  std::string name() const override { return "cpu"; }
  void runWindow(std::span<const NeuronWorkItem> items, std::span<const KernelInput> inputs,
                 ModelTime windowEnd, ModelTime horizon, const NeuronParameters& referenceNeuron,
                 const HazardParameters& referenceHazard,
                 std::span<NeuronWindowResult> results) override;
  bool tryFastForward(WindowEngine&) override { return false; }
};

}  // namespace Pelorin::Core::Dpsh
