// composite_example: runs the four-engine example system (sync reference,
// explicit memory, tiny transformer, two-neuron spiking network) through the
// serial scheduler to model time 9 and prints what each engine did. Takes no
// arguments, reads no files; the exit code says whether the run was complete.

#include <exception>
#include <iostream>

#include "Core/Platform/StandardOutput.h"
#include "apps/composite_example/ExampleSystem.h"

int main() {
  using namespace Pelorin::Apps::CompositeExample;
  constexpr const char* kPrefix = "composite example: ";
  try {
    const RunSummary summary = runCompositeExample();
    printSummary(std::cout, summary);
    return Pelorin::Core::Platform::exitCodeAfterStandardOutput(runWasComplete(summary) ? 0 : 1,
                                                                kPrefix);
  } catch (const std::exception& error) {
    std::cerr << kPrefix << error.what() << "\n";
    return 1;
  }
}
