#pragma once

#include <cstdint>

#include "Core/Device/ScopedSetting.h"

// Host launch modes: ways for the host backend to run a launch's threads that
// expose kernels which are only correct in the default fixed order. On a GPU
// threads run in no fixed order and at once; a kernel must give the same
// result whatever the order, apart from the last bits of float atomic sums.
//
// The modes are read from the environment at the first launch:
//
//   PELORIN_DEVICE_ORDER=fixed|shuffled   thread order of each launch
//   PELORIN_DEVICE_SEED=<integer>         seed of the shuffled orders (1)
//   PELORIN_DEVICE_ATOMICS=immediate|deferred
//                                         float atomic adds applied at once,
//                                         or at the launch's end in fixed
//                                         thread order
//   PELORIN_DEVICE_WORKERS=<K>            K threads run a launch's threads at
//                                         once (0 or 1: the calling thread)
//
// Unset variables keep the default: fixed order, immediate atomics, the
// calling thread. An unknown value throws std::invalid_argument from the
// first launch. While a mode other than the default is on, no launch goes to
// the host pool (HostPool.h). The CUDA backend accepts the calls and ignores
// them.
namespace Pelorin::Core::Device {

struct HostLaunchModes {
  // The threads of each launch run in a random order drawn from the seed and
  // the launch's number; blocks and the threads inside them are interleaved.
  bool shuffled = false;
  std::uint64_t seed = 1;
  // Float and double atomic adds are collected during the launch and applied
  // at its end in the fixed thread order, so their sums come out as in the
  // default order and only real order dependence remains. Such an add
  // returns the value the address held before the launch's deferred adds.
  bool deferredAtomics = false;
  // Worker threads that run the launch's threads at once; made for
  // ThreadSanitizer, which then reports any two threads of a launch that
  // touch one location without an atomic.
  unsigned workers = 0;

  bool isDefault() const { return !shuffled && !deferredAtomics && workers <= 1; }
};

// The modes in force (from the environment until setHostLaunchModes).
HostLaunchModes hostLaunchModes();

// Replaces the modes and returns the previous ones. For tests; call it
// between launches, not during one.
HostLaunchModes setHostLaunchModes(const HostLaunchModes& modes);

// The modes named by the PELORIN_DEVICE_* variables; throws
// std::invalid_argument naming the variable whose value it cannot read.
HostLaunchModes hostLaunchModesFromEnvironment();

// Sets modes for a scope and restores the previous ones at its end.
using ScopedHostLaunchModes = ScopedSetting<HostLaunchModes, setHostLaunchModes>;

}  // namespace Pelorin::Core::Device
