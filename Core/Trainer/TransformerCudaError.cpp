/*
 * Turns a failed device-runtime or GEMM status into a TransformerCudaError with code 0 or 1 and
 * returns quietly on success. The message joins the caller's step name with the runtime's error
 * text, or with the status as a number.
 */
#include "Core/Trainer/TransformerCudaError.h"

namespace Pelorin::Core::Trainer {

void checkCuda(Device::Error status, const char* step) {
  if (status == Device::Error::Success) return;
  throw TransformerCudaError(TransformerCudaError::kRuntimeCall,
                             std::string(step) + ": " + Device::errorString(status));
}

void checkCublas(Device::gemm::Status status, const char* call) {
  if (status == Device::gemm::Status::Success) return;
  throw TransformerCudaError(TransformerCudaError::kCublasCall,
                             std::string(call) + " failed with status " +
                                 std::to_string(static_cast<int>(status)));
}

}  // namespace Pelorin::Core::Trainer
