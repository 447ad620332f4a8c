#include "Core/Trainer/TransformerCudaContext.h"

#include <algorithm>

#include "Core/Device/DeviceControl.h"
#include "Core/Trainer/TransformerCudaError.h"

namespace Pelorin::Core::Trainer {

// Bytes are counted only after a successful allocation, and the peak is updated then. A failure
// throws with the device error text and leaves both counters unchanged.
void* TransformerCudaAllocator::allocate(std::uint64_t bytes, Device::Stream stream) {
  void* pointer = nullptr;
  const Device::Error status = Device::allocateAsync(&pointer, bytes, stream);
  if (status != Device::Error::Success) {
    throw TransformerCudaError(TransformerCudaError::kAllocation,
                               std::string("cudaMallocAsync: ") + Device::errorString(status));
  }
  bytesInUse_ += bytes;
  peakBytes_ = std::max(peakBytes_, bytesInUse_);
  return pointer;
}

// A null pointer is ignored and the free's status is dropped. The counter is clamped at 0 so a
// byte count larger than what is in use cannot wrap it.
void TransformerCudaAllocator::deallocate(void* pointer, std::uint64_t bytes,
                                          Device::Stream stream) {
  if (pointer == nullptr) return;
  (void)Device::deallocateAsync(pointer, stream);
  bytesInUse_ = bytes > bytesInUse_ ? 0 : bytesInUse_ - bytes;
}

// Uses the caller's allocator when one is given, otherwise the context's own. The device is
// selected before the stream is created so the stream belongs to it.
TransformerCudaContext::TransformerCudaContext(std::int32_t deviceIndex,
                                               ITransformerDeviceAllocator* allocator) {
  handles_.deviceIndex = deviceIndex;
  handles_.allocator = allocator != nullptr ? allocator : &allocator_;
  checkCuda(Device::setDevice(deviceIndex), "cudaSetDevice");
  checkCuda(Device::streamCreateNonBlocking(&handles_.stream), "cudaStreamCreate");
  // A throwing constructor gets no destructor call, so a failed cuBLAS step releases the stream
  // (and any handle made) here before rethrowing.
  try {
    checkCublas(Device::gemm::create(&handles_.cublas), "cublasCreate");
    // Binds the handle to the context's stream so its work is queued in order with everything else
    // issued there.
    checkCublas(Device::gemm::setStream(handles_.cublas, handles_.stream), "cublasSetStream");
    checkCublas(Device::gemm::setMathMode(handles_.cublas, Device::gemm::MathMode::Pedantic),
                "cublasSetMathMode");
  } catch (...) {
    release();
    throw;
  }
}

TransformerCudaContext::~TransformerCudaContext() { release(); }

// Each handle is nulled after it is destroyed, so a second call does nothing. The handle goes
// before the stream it is bound to.
void TransformerCudaContext::release() {
  if (handles_.cublas != nullptr) {
    (void)Device::gemm::destroy(handles_.cublas);
    handles_.cublas = nullptr;
  }
  if (handles_.stream != nullptr) {
    (void)Device::streamDestroy(handles_.stream);
    handles_.stream = nullptr;
  }
}

}  // namespace Pelorin::Core::Trainer
