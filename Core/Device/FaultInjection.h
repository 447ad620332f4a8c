#pragma once

#include "Core/Device/Device.h"

// Test hooks of the host backend: make a chosen device call fail so that the
// callers' failure paths and messages can be tested. The CUDA backend accepts
// the calls and ignores them.
namespace Pelorin::Core::Device::faults {

// PoolGrowth: a host pool thread's room for the atomic adds it keeps
// growing (see HostPool.h).
enum class Op { Allocate, Copy, Fill, Launch, Synchronize, PoolGrowth };

// The nth call of `op` from now on (1 = the next one) fails with `error`,
// changes nothing and sets the calling thread's last error. Several faults may
// be pending at once. A failed pool growth fails the pooled launch it happens
// in, which returns `error` and sets the launching thread's last error (see
// HostPool.h).
void injectFault(Op op, int nth, Error error);

// Drops every pending fault.
void clearFaults();

// Counts of calls per kind since the last resetCallCounts (host backend).
struct CallCounts {
  long long allocations = 0;
  long long deallocations = 0;
  long long copies = 0;
  long long fills = 0;
  long long launches = 0;
  // Stream synchronisations: the host's waits for the device.
  long long synchronizations = 0;
  // Bytes copied host to device and device to host.
  unsigned long long bytesToDevice = 0;
  unsigned long long bytesToHost = 0;
};
CallCounts callCounts();
void resetCallCounts();

// Bytes currently allocated on the device (host backend); 0 on CUDA.
std::size_t bytesInUse();

}  // namespace Pelorin::Core::Device::faults
