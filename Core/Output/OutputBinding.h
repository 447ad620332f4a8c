#pragma once

#include <memory>

#include "Core/Output/IOutput.h"

namespace Pelorin::Core::Output {

// An output with the neuron range it reads: `count` neurons from `first`.
struct OutputBinding {
  std::unique_ptr<IOutput> output;
  int first = 0;
  int count = 0;
};

}  // namespace Pelorin::Core::Output
