#pragma once

// The runtime dpsh_checkpoint loads checkpoints into: the small ring with
// every optional component of the spiking tests, over a short horizon.

#include <memory>

#include "Core/Dpsh/WindowBackend.h"
#include "tests/Dpsh/SpikingRuntimes.h"

namespace Pelorin::Fuzz::DpshCheckpoint {

inline constexpr Core::Dpsh::ModelTime kHorizon = 20000;

inline std::unique_ptr<Core::Dpsh::DpshRuntime> runtime(Core::Dpsh::IWindowBackend* backend) {
  dpsh_test::RuntimeOptions options = dpsh_test::fullOptions();
  options.horizon = kHorizon;
  options.label = "fuzz";
  options.instanceTag = 3;
  return dpsh_test::makeRuntime(options, backend);
}

}  // namespace Pelorin::Fuzz::DpshCheckpoint
