// composite_example: runs the four-engine example system (sync reference,
// explicit memory, tiny transformer, two-neuron spiking network) through the
// serial scheduler to model time 9 and prints what each engine did. Takes no
// arguments, reads no files; the exit code says whether the run was complete.

#include <exception>
#include <iostream>
#include <stdexcept>

#include "apps/composite_example/ExampleSystem.h"

int main() {
  using namespace Pelorin::Apps::CompositeExample;
  try {
    const RunSummary summary = runCompositeExample();
    printSummary(std::cout, summary);
    std::cout.flush();
    if (!std::cout) throw std::runtime_error("cannot write the summary");
    return runWasComplete(summary) ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "composite example: " << error.what() << "\n";
    return 1;
  }
}
