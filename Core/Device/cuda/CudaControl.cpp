// Device selection over the CUDA runtime.

#include <cuda_runtime.h>

#include "Core/Device/DeviceControl.h"

namespace Pelorin::Core::Device {

// The index goes straight to the runtime, which rejects indexes it has no device for.
Error setDevice(int index) { return static_cast<Error>(cudaSetDevice(index)); }

Error streamCreateNonBlocking(Stream* stream) {
  cudaStream_t s = nullptr;
  // A non-blocking stream does not synchronise implicitly with the legacy default stream. The
  // handle is written only when the out-pointer is non-null.
  const cudaError_t e = cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
  if (stream != nullptr) *stream = reinterpret_cast<Stream>(s);
  return static_cast<Error>(e);
}

namespace faults {

// Control faults cannot be injected in the CUDA backend.
void injectControlFault(ControlOp, int, Error) {}
void clearControlFaults() {}

}  // namespace faults
}  // namespace Pelorin::Core::Device
