#pragma once

#include <cstdint>

#include "Core/Device/Device.h"
#include "Core/Device/Gemm.h"

namespace Pelorin::Core::Trainer {

// Where the CUDA trainer gets every device buffer from.
class ITransformerDeviceAllocator {
 public:
  virtual ~ITransformerDeviceAllocator() = default;
  // Stream-ordered allocation of `bytes` bytes on `stream`. Throws
  // TransformerCudaError code 2 on failure, with the counters unchanged.
  virtual void* allocate(std::uint64_t bytes, Device::Stream stream) = 0;
  // Returns the memory in stream order; null does nothing.
  virtual void deallocate(void* pointer, std::uint64_t bytes, Device::Stream stream) = 0;
  virtual std::uint64_t bytesInUse() const = 0;
  // The highest value bytesInUse has reached.
  virtual std::uint64_t peakBytes() const = 0;
};

// The built-in allocator over the runtime's stream-ordered allocator. The
// counters are plain integers for the one thread that uses the context.
class TransformerCudaAllocator final : public ITransformerDeviceAllocator {
 public:
  void* allocate(std::uint64_t bytes, Device::Stream stream) override;
  // Lowers bytes in use by `bytes`, to 0 when that would go below 0; the
  // release's own result is ignored.
  void deallocate(void* pointer, std::uint64_t bytes, Device::Stream stream) override;
  std::uint64_t bytesInUse() const override { return bytesInUse_; }
  std::uint64_t peakBytes() const override { return peakBytes_; }

 private:
  std::uint64_t bytesInUse_ = 0;
  std::uint64_t peakBytes_ = 0;
};

// What the CUDA trainer holds a pointer to. Nothing here is owned.
struct TransformerCudaHandles {
  std::int32_t deviceIndex = 0;
  Device::Stream stream = nullptr;
  Device::gemm::Handle cublas = nullptr;
  ITransformerDeviceAllocator* allocator = nullptr;
};

// One run's device, stream and GEMM handle. Selects the device, creates a
// non-blocking stream and a GEMM handle bound to it in pedantic math mode;
// throws TransformerCudaError (code 0 for the runtime, 1 for the GEMM
// library) and leaves nothing behind when a step fails. A supplied allocator
// is used instead of the built-in one, is not owned and must outlive the
// context. The trainer that uses the handles must not outlive the context.
class TransformerCudaContext {
 public:
  explicit TransformerCudaContext(std::int32_t deviceIndex,
                                  ITransformerDeviceAllocator* allocator = nullptr);
  ~TransformerCudaContext();
  TransformerCudaContext(const TransformerCudaContext&) = delete;
  TransformerCudaContext& operator=(const TransformerCudaContext&) = delete;

  TransformerCudaHandles& handles() { return handles_; }
  const TransformerCudaHandles& handles() const { return handles_; }
  const TransformerCudaAllocator& builtInAllocator() const { return allocator_; }

  // Destroys the GEMM handle, then the stream, ignoring their results.
  void release();

 private:
  TransformerCudaAllocator allocator_;
  TransformerCudaHandles handles_;
};

}  // namespace Pelorin::Core::Trainer
