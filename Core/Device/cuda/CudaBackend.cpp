// The CUDA backend: the device interface over the CUDA runtime. Error codes
// share the runtime's numbering, so they pass through unchanged.

#include <cuda_runtime.h>

#include <cstdlib>

#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Device/HostLaunchModes.h"
#include "Core/Device/HostPool.h"
#include "Core/Device/Kernel.h"

namespace Pelorin::Core::Device {
namespace {

// Only a cast; no error is recorded here, the runtime keeps its own sticky last error.
Error wrap(cudaError_t e) { return static_cast<Error>(e); }

// An error that was pending when a launch began; launch moves it here so that
// it returns only its own error. Reported by the last-error calls after the
// runtime's own, newer one.
thread_local Error tStashedError = Error::Success;

// A null Stream becomes a null cudaStream_t, the runtime's default stream.
cudaStream_t native(Stream s) { return reinterpret_cast<cudaStream_t>(s); }

cudaMemcpyKind native(CopyKind kind) {
  switch (kind) {
    case CopyKind::HostToDevice: return cudaMemcpyHostToDevice;
    case CopyKind::DeviceToHost: return cudaMemcpyDeviceToHost;
    case CopyKind::DeviceToDevice: return cudaMemcpyDeviceToDevice;
  }
  // Reached only for a value outside the three kinds; cudaMemcpyDefault lets the runtime infer the
  // direction from the pointers.
  return cudaMemcpyDefault;
}

}  // namespace

const char* backendName() { return "cuda"; }

// The runtime's message; with shared numbering every Error maps to its CUDA text.
const char* errorString(Error error) { return cudaGetErrorString(static_cast<cudaError_t>(error)); }

// The runtime's newer error wins; the stash is reported only when the runtime has none. Both are
// cleared: with the runtime clean and LaunchFailure stashed, the first call returns LaunchFailure
// and the next returns Success.
Error getLastError() {
  Error e = wrap(cudaGetLastError());
  if (e == Error::Success) e = tStashedError;
  tStashedError = Error::Success;
  return e;
}

// Same precedence as getLastError, but neither the runtime's error nor the stash is cleared.
Error peekAtLastError() {
  const Error e = wrap(cudaPeekAtLastError());
  return e != Error::Success ? e : tStashedError;
}

Error allocate(void** ptr, std::size_t bytes) {
  // Zero bytes succeed with a null pointer and never reach cudaMalloc; a null ptr is tolerated in
  // this case only.
  if (bytes == 0) {
    if (ptr != nullptr) *ptr = nullptr;
    return Error::Success;
  }
  return wrap(cudaMalloc(ptr, bytes));
}

Error deallocate(void* ptr) { return wrap(cudaFree(ptr)); }

Error allocateAsync(void** ptr, std::size_t bytes, Stream stream) {
  // The same zero-byte rule as allocate, so no stream work is queued for an empty request.
  if (bytes == 0) {
    if (ptr != nullptr) *ptr = nullptr;
    return Error::Success;
  }
  return wrap(cudaMallocAsync(ptr, bytes, native(stream)));
}

Error deallocateAsync(void* ptr, Stream stream) {
  // Freeing null succeeds without enqueuing anything on the stream.
  if (ptr == nullptr) return Error::Success;
  return wrap(cudaFreeAsync(ptr, native(stream)));
}

Error copy(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
  return wrap(cudaMemcpy(dst, src, bytes, native(kind)));
}

Error copyAsync(void* dst, const void* src, std::size_t bytes, CopyKind kind, Stream stream) {
  return wrap(cudaMemcpyAsync(dst, src, bytes, native(kind), native(stream)));
}

// cudaMemset writes the low byte of value into every byte.
Error fill(void* ptr, int value, std::size_t bytes) { return wrap(cudaMemset(ptr, value, bytes)); }

Error fillAsync(void* ptr, int value, std::size_t bytes, Stream stream) {
  return wrap(cudaMemsetAsync(ptr, value, bytes, native(stream)));
}

Error streamCreate(Stream* stream) {
  cudaStream_t s = nullptr;
  const cudaError_t e = cudaStreamCreate(&s);
  // The handle is stored only when the out-pointer is non-null; the runtime's error is returned
  // either way.
  if (stream != nullptr) *stream = reinterpret_cast<Stream>(s);
  return wrap(e);
}

Error streamDestroy(Stream stream) { return wrap(cudaStreamDestroy(native(stream))); }
Error streamSynchronize(Stream stream) { return wrap(cudaStreamSynchronize(native(stream))); }
Error deviceSynchronize() { return wrap(cudaDeviceSynchronize()); }

namespace detail {

// Host launches never happen in this backend; kept so both backends offer
// the same symbols.
Error beginHostLaunch(const LaunchConfig&) { return Error::LaunchFailure; }
// The remaining host-launch hooks return fixed values, do nothing, or fail, since launches here go
// through the runtime.
HostLaunchPath hostLaunchPath(const LaunchConfig&) { return HostLaunchPath::Inline; }
void runModalHostLaunch(const LaunchConfig&, void (*)(void*), void*) {}
Error runPooledHostLaunch(const LaunchConfig&, HostBlockRun, void*) { return Error::LaunchFailure; }
void growPooledBucket(PooledBucket&) {}
// Calling this under the CUDA backend ends the program.
void pooledAtomicValueRead() { std::abort(); }

void stashPendingError(Error error) {
  // Only failures are stashed, so a later Success never erases an earlier error; a second failure
  // replaces the first.
  if (error != Error::Success) tStashedError = error;
}

}  // namespace detail

HostLaunchModes hostLaunchModes() { return HostLaunchModes{}; }
// The argument is ignored; every mode and pool query answers with default-constructed values.
HostLaunchModes setHostLaunchModes(const HostLaunchModes&) { return HostLaunchModes{}; }
HostLaunchModes hostLaunchModesFromEnvironment() { return HostLaunchModes{}; }

HostPoolSettings hostPoolSettings() { return HostPoolSettings{}; }
HostPoolSettings setHostPoolSettings(const HostPoolSettings&) { return HostPoolSettings{}; }
HostPoolSettings hostPoolSettingsFromEnvironment() { return HostPoolSettings{}; }
std::size_t hostPoolKeptBytes() { return 0; }
void releaseHostPoolMemory() {}

namespace faults {

// Fault injection and call counting are no-ops here: counts stay default-constructed and
// bytesInUse reports 0.
void injectFault(Op, int, Error) {}
void clearFaults() {}
CallCounts callCounts() { return CallCounts{}; }
void resetCallCounts() {}
std::size_t bytesInUse() { return 0; }

}  // namespace faults
}  // namespace Pelorin::Core::Device
