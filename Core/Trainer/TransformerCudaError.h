#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Core/Device/Device.h"
#include "Core/Device/Gemm.h"

namespace Pelorin::Core::Trainer {

// A failure of the device work of the CUDA trainer; the run ends with its
// message.
class TransformerCudaError : public std::runtime_error {
 public:
  static constexpr std::uint8_t kRuntimeCall = 0;        // step + ": " + runtime error text
  static constexpr std::uint8_t kCublasCall = 1;         // call + " failed with status " + n
  static constexpr std::uint8_t kAllocation = 2;         // "cudaMallocAsync: " + error text
  static constexpr std::uint8_t kIncompleteContext = 4;  // "incomplete CUDA training context"

  TransformerCudaError(std::uint8_t code, const std::string& message)
      : std::runtime_error(message), code_(code) {}

  std::uint8_t code() const { return code_; }

 private:
  std::uint8_t code_;
};

// Nothing on success; otherwise throws TransformerCudaError(0, step + ": " +
// the runtime's text for `status`).
void checkCuda(Device::Error status, const char* step);

// Nothing on success; otherwise throws TransformerCudaError(1, call +
// " failed with status " + the status as a decimal number).
void checkCublas(Device::gemm::Status status, const char* call);

}  // namespace Pelorin::Core::Trainer
