/*
 * Checks TransformerCudaContext. On construction it selects a device, creates a stream and a gemm
 * handle bound to that stream, and exposes them with an allocator through handles(). Every test
 * starts and ends with all injected device, control and gemm faults cleared and the last device
 * error read away, so a fault armed in one test cannot fire in another. Failures are expected as
 * TransformerCudaError: code 0 for device and control calls, 1 for a gemm status and 2 for
 * allocation. The text is the failing call's name followed by the error string or the status
 * number.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Core/Device/DeviceControl.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Device/Gemm.h"
#include "Core/Trainer/TrainingKernels.h"
#include "Core/Trainer/TransformerCudaContext.h"
#include "Core/Trainer/TransformerCudaError.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Trainer;
namespace gemm = Device::gemm;

namespace {

class TransformerCudaContextTest : public ::testing::Test {
 protected:
  void SetUp() override { clearAll(); }
  void TearDown() override { clearAll(); }
  // Reading getLastError here discards an error left behind by a skipped launch, which would
  // otherwise surface in a later checkCuda(getLastError()).
  static void clearAll() {
    Device::faults::clearFaults();
    Device::faults::clearControlFaults();
    gemm::faults::clearFaults();
    Device::getLastError();
  }
};

// Passes only if call throws TransformerCudaError with exactly this code and text. A call that
// returns is recorded as a failure, and any other exception type escapes and fails the test.
void expectCudaError(const std::function<void()>& call, int code, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const TransformerCudaError& e) {
    EXPECT_EQ(e.code(), code) << message;
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST_F(TransformerCudaContextTest, CreatesStreamAndGemmHandleWithTheBuiltInAllocator) {
  // No allocator is passed, so the context must fall back to its built-in one, as the allocator
  // check below confirms.
  TransformerCudaContext context(0);
  const TransformerCudaHandles& h = context.handles();
  EXPECT_EQ(h.deviceIndex, 0);
  EXPECT_NE(h.stream, nullptr);
  EXPECT_NE(h.cublas, nullptr);
  EXPECT_EQ(h.allocator, &context.builtInAllocator());
  // The stream is a live one: work can be ordered on it.
  EXPECT_EQ(Device::streamSynchronize(h.stream), Device::Error::Success);
  // release nulls the stream and the handle in handles(), and the second call shows it may run
  // again.
  context.release();
  EXPECT_EQ(context.handles().stream, nullptr);
  EXPECT_EQ(context.handles().cublas, nullptr);
  context.release();  // twice is harmless; the destructor runs it again
}

// Every failure of construction, in the order the steps run.
TEST_F(TransformerCudaContextTest, ConstructionFailuresCarryTheirCodeAndText) {
  // Only device 0 exists here, so index 1 and the negative index both fail at the set-device step
  // with NoDevice under code 0.
  const std::string noDevice = Device::errorString(Device::Error::NoDevice);
  expectCudaError([] { TransformerCudaContext context(1); }, 0, "cudaSetDevice: " + noDevice);
  expectCudaError([] { TransformerCudaContext context(-1); }, 0, "cudaSetDevice: " + noDevice);

  // Each case arms one fault for the first call of a single construction step, with the code and
  // exact text that step's failure must carry.
  struct Case {
    const char* name;
    std::function<void()> inject;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"set device",
       [] {
         // The count 1 makes the fault fire on the first SetDevice call after it is armed.
         Device::faults::injectControlFault(Device::faults::ControlOp::SetDevice, 1,
                                            Device::Error::InitializationError);
       },
       0, std::string("cudaSetDevice: ") + Device::errorString(Device::Error::InitializationError)},
      {"stream",
       [] {
         Device::faults::injectControlFault(Device::faults::ControlOp::StreamCreate, 1,
                                            Device::Error::MemoryAllocation);
       },
       0, std::string("cudaStreamCreate: ") + Device::errorString(Device::Error::MemoryAllocation)},
      {"create",
       [] { gemm::faults::injectStatus(gemm::faults::Call::Create, 1, gemm::Status::AllocFailed); },
       1, "cublasCreate failed with status 3"},
      {"set stream",
       [] {
         // Gemm failures report the status as a number, through the same "failed with status" text
         // for each call name.
         gemm::faults::injectStatus(gemm::faults::Call::SetStream, 1, gemm::Status::InvalidValue);
       },
       1, "cublasSetStream failed with status 7"},
      {"math mode",
       [] {
         gemm::faults::injectStatus(gemm::faults::Call::SetMathMode, 1,
                                    gemm::Status::NotSupported);
       },
       1, "cublasSetMathMode failed with status 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is armed inside the loop after SCOPED_TRACE, so a failure report names the step
    // whose fault was active.
    c.inject();
    expectCudaError([] { TransformerCudaContext context(0); }, c.code, c.message);
    // The fault was used up and nothing was left behind: the next context works.
    TransformerCudaContext context(0);
    EXPECT_NE(context.handles().cublas, nullptr);
  }
}

TEST_F(TransformerCudaContextTest, AllocatorCountsBytesInUseAndPeak) {
  TransformerCudaContext context(0);
  // With no supplied allocator this reference is the built-in one, reached the same way callers
  // would reach it.
  ITransformerDeviceAllocator& a = *context.handles().allocator;
  const Device::Stream s = context.handles().stream;
  void* first = a.allocate(100, s);
  void* second = a.allocate(50, s);
  // bytesInUse sums the sizes passed in: 100 + 50 = 150, which also becomes the peak.
  EXPECT_EQ(a.bytesInUse(), 150u);
  a.deallocate(first, 100, s);
  EXPECT_EQ(a.bytesInUse(), 50u);
  // Freeing the 100-byte block leaves 50 in use, while peakBytes keeps the high-water mark of 150.
  EXPECT_EQ(a.peakBytes(), 150u);

  a.deallocate(nullptr, 30, s);  // a null release changes nothing
  EXPECT_EQ(a.bytesInUse(), 50u);

  a.deallocate(second, 80, s);  // more than in use: down to 0, not wrapped
  EXPECT_EQ(a.bytesInUse(), 0u);
  EXPECT_EQ(a.peakBytes(), 150u);
  // The device layer's own count is zero, so both blocks were really freed despite the oversized
  // size given for the second.
  EXPECT_EQ(Device::faults::bytesInUse(), 0u);
}

TEST_F(TransformerCudaContextTest, FailedAllocationIsCodeTwoAndLeavesCountersAlone) {
  TransformerCudaContext context(0);
  ITransformerDeviceAllocator& a = *context.handles().allocator;
  // One live 64-byte block first, so the failed request can be seen not to disturb existing
  // counts.
  void* kept = a.allocate(64, context.handles().stream);
  Device::faults::injectFault(Device::faults::Op::Allocate, 1, Device::Error::MemoryAllocation);
  expectCudaError([&] { a.allocate(1000, context.handles().stream); }, 2,
                  std::string("cudaMallocAsync: ") +
                      Device::errorString(Device::Error::MemoryAllocation));
  // The refused 1000 bytes reach neither counter: in use and peak both stay at 64.
  EXPECT_EQ(a.bytesInUse(), 64u);
  EXPECT_EQ(a.peakBytes(), 64u);
  a.deallocate(kept, 64, context.handles().stream);
}

// Supplied allocator that counts allocate calls and allocates synchronously through
// Device::allocate, ignoring the stream. Its counters report zero because only the call count
// matters here.
class CountingAllocator final : public ITransformerDeviceAllocator {
 public:
  void* allocate(std::uint64_t bytes, Device::Stream) override {
    ++calls;
    void* p = nullptr;
    Device::allocate(&p, bytes);
    return p;
  }
  void deallocate(void* p, std::uint64_t, Device::Stream) override { Device::deallocate(p); }
  std::uint64_t bytesInUse() const override { return 0; }
  std::uint64_t peakBytes() const override { return 0; }
  int calls = 0;
};

TEST_F(TransformerCudaContextTest, SuppliedAllocatorIsHandedOnAndTheBuiltInOneStaysIdle) {
  CountingAllocator mine;
  {
    // Passing an allocator makes handles() expose it in place of the built-in one.
    TransformerCudaContext context(0, &mine);
    ASSERT_EQ(context.handles().allocator, &mine);
    void* p = context.handles().allocator->allocate(32, context.handles().stream);
    context.handles().allocator->deallocate(p, 32, context.handles().stream);
    EXPECT_EQ(mine.calls, 1);
    // The built-in peak staying at 0 shows the 32-byte block went only through the supplied
    // allocator.
    EXPECT_EQ(context.builtInAllocator().peakBytes(), 0u);
  }
  // Not owned: still usable after the context is gone.
  void* p = mine.allocate(8, nullptr);
  mine.deallocate(p, 8, nullptr);
}

// The checks the passes wrap around copies, launches and products.
TEST_F(TransformerCudaContextTest, ChecksTurnCopyLaunchAndGemmFailuresIntoErrors) {
  TransformerCudaContext context(0);
  const Device::Stream s = context.handles().stream;
  // Four doubles, 32 bytes, serve as copy target and as every gemm operand below.
  double* buffer = static_cast<double*>(context.handles().allocator->allocate(4 * 8, s));
  const double host[4] = {1, 2, 3, 4};

  // Fails the next copy; checkCuda puts its label before the error string and throws with code 0.
  Device::faults::injectFault(Device::faults::Op::Copy, 1, Device::Error::InvalidValue);
  expectCudaError(
      [&] {
        checkCuda(Device::copyAsync(buffer, host, sizeof(host), Device::CopyKind::HostToDevice, s),
                  "upload resident tokens");
      },
      0, std::string("upload resident tokens: ") + Device::errorString(Device::Error::InvalidValue));

  // A skipped launch raises nothing at the launch site; the pass sees it when
  // it asks for the last error.
  Device::faults::injectFault(Device::faults::Op::Launch, 1, Device::Error::LaunchFailure);
  // kernels::scale returns the injected error instead of throwing.
  EXPECT_EQ(kernels::scale(s, buffer, 4, 2.0), Device::Error::LaunchFailure);
  expectCudaError([] { checkCuda(Device::getLastError(), "update resident parameter 3"); }, 0,
                  std::string("update resident parameter 3: ") +
                      Device::errorString(Device::Error::LaunchFailure));
  // The failed read consumed the error, so reading again reports success.
  EXPECT_NO_THROW(checkCuda(Device::getLastError(), "read again"));

  // checkCublas turns a non-success status into code 1, with the status number in its text.
  gemm::faults::injectStatus(gemm::faults::Call::Dgemm, 1, gemm::Status::ExecutionFailed);
  const double one = 1.0;
  const double zero = 0.0;
  expectCudaError(
      [&] {
        checkCublas(gemm::dgemm(context.handles().cublas, gemm::Operation::Transpose,
                                gemm::Operation::NoTranspose, 2, 2, 1, &one, buffer, 1, buffer, 1,
                                &zero, buffer, 2),
                    "cublasDgemm");
      },
      1, "cublasDgemm failed with status 13");
  // The mixed-precision product fails through its own fault slot, which is separate from Dgemm's.
  gemm::faults::injectStatus(gemm::faults::Call::GemmEx, 1, gemm::Status::ArchMismatch);
  const float onef = 1.0f;
  const float zerof = 0.0f;
  expectCudaError(
      [&] {
        checkCublas(gemm::gemmEx(context.handles().cublas, gemm::Operation::Transpose,
                                 gemm::Operation::NoTranspose, 1, 1, 1, &onef, buffer,
                                 gemm::DataType::BFloat16, 1, buffer, gemm::DataType::BFloat16, 1,
                                 &zerof, buffer, gemm::DataType::Float32, 1,
                                 gemm::ComputeType::Float32FastBFloat16,
                                 gemm::kDefaultTensorOpAlgorithm),
                    "cublasGemmEx");
      },
      1, "cublasGemmEx failed with status 8");
  // Freed with the same size it was allocated with, so the allocator's counts end balanced.
  context.handles().allocator->deallocate(buffer, 4 * 8, s);
}

}  // namespace
