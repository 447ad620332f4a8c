/*
 * Exercises DeviceBuffer and GpuUploadManager against the fault-injecting device layer, so
 * allocation and copy failures can be forced on a chosen call. Each test starts with faults
 * cleared, the pending error read, call counts zeroed and the bytes in use recorded. TearDown
 * checks that the byte count is back at that baseline. The tests cover empty buffers, ownership
 * through moves, the grow-only rule of ensure, reset and release, allocation failures that print
 * one line and leave the buffer empty, byte-size overflow, and uploading sensor frames, including
 * a failed allocation or copy.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Mind/DeviceBuffer.h"
#include "Core/Mind/GpuUploadManager.h"

using namespace Pelorin::Core;
using Mind::DeviceBuffer;
using Mind::GpuFrame;
using Mind::GpuUploadManager;

namespace {

class DeviceBufferTest : public ::testing::Test {
 protected:
  // The result of getLastError is discarded; it runs before the counts are zeroed, so no call made
  // during setup is counted.
  void SetUp() override {
    Device::faults::clearFaults();
    Device::getLastError();
    Device::faults::resetCallCounts();
    // Expectations on memory are relative to this value, so memory held before the test does not
    // affect them.
    baseline_ = Device::faults::bytesInUse();
  }
  void TearDown() override {
    Device::faults::clearFaults();
    EXPECT_EQ(Device::faults::bytesInUse(), baseline_) << "device memory leaked";
  }

  // Copies every element back to the host; an empty buffer gives an empty vector.
  static std::vector<int> readBack(const DeviceBuffer<int>& b) {
    std::vector<int> out(b.size(), 0);
    EXPECT_EQ(Device::copyToHost(out.data(), b.data(), out.size()), Device::Error::Success);
    return out;
  }

  std::size_t baseline_ = 0;
};

// The exact stdout line expected whenever a DeviceBuffer allocation fails, whether the fault is
// injected or the byte size overflows.
const std::string kAllocFailure = "[DeviceBuffer] CUDA chyba (cudaMalloc): out of memory\n";

}  // namespace

TEST_F(DeviceBufferTest, EmptyBuffersAllocateNothing) {
  DeviceBuffer<float> a;
  DeviceBuffer<float> b(0);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  // Neither a default nor a zero-size buffer reaches the allocator.
  EXPECT_EQ(Device::faults::callCounts().allocations, 0);
}

TEST_F(DeviceBufferTest, OwnsItsAllocation) {
  {
    DeviceBuffer<std::uint32_t> b(10);
    ASSERT_NE(b.data(), nullptr);
    EXPECT_EQ(b.size(), 10u);
    // 10 four-byte elements add 40 bytes.
    EXPECT_EQ(Device::faults::bytesInUse(), baseline_ + 40);

    // Moving leaves the source empty and hands over the pointer without a new allocation.
    DeviceBuffer<std::uint32_t> moved(std::move(b));
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(moved.size(), 10u);

    DeviceBuffer<std::uint32_t> other(3);
    // Move assignment frees the 3 elements other held, so the total stays at baseline plus 40
    // rather than 52.
    other = std::move(moved);
    EXPECT_EQ(other.size(), 10u);
    EXPECT_EQ(Device::faults::bytesInUse(), baseline_ + 40);
  }
  // Leaving the scope frees the 40 bytes exactly once; the moved-from buffers free nothing.
  EXPECT_EQ(Device::faults::bytesInUse(), baseline_);
}

// ensure returns true only when it allocates anew; a request up to the current size keeps the
// buffer, and an empty buffer reports true even for a request of 0.
TEST_F(DeviceBufferTest, EnsureOnlyGrows) {
  struct Row {
    const char* name;
    std::uint64_t initial;
    std::uint64_t request;
    bool reallocates;
    std::uint64_t sizeAfter;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"smaller request keeps", 8, 4, false, 8},
      {"equal request keeps", 8, 8, false, 8},
      {"larger request grows", 8, 16, true, 16},
      {"zero on empty", 0, 0, true, 0},
      {"grow from empty", 0, 5, true, 5},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DeviceBuffer<int> b(r.initial);
    // Fills 1, 4, 7, 10 and so on, so a kept buffer can be checked for unchanged contents.
    const std::vector<int> pattern = [&] {
      std::vector<int> v(r.initial);
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(i * 3 + 1);
      return v;
    }();
    if (r.initial > 0) {
      ASSERT_EQ(Device::copyToDevice(b.data(), pattern.data(), pattern.size()),
                Device::Error::Success);
    }
    int* const before = b.data();
    EXPECT_EQ(b.ensure(r.request), r.reallocates);
    EXPECT_EQ(b.size(), r.sizeAfter);
    // The pointer is null exactly when the size is zero.
    EXPECT_EQ(b.data() == nullptr, r.sizeAfter == 0);
    // Contents are checked only when nothing was reallocated; a grown buffer makes no promise
    // about them.
    if (!r.reallocates) {
      EXPECT_EQ(b.data(), before);
      EXPECT_EQ(readBack(b), pattern);
    }
  }
}

TEST_F(DeviceBufferTest, ResetAndReleaseEmptyTheBuffer) {
  DeviceBuffer<float> b(6);
  // reset(0) frees the 6 floats and allocates nothing.
  b.reset(0);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(Device::faults::bytesInUse(), baseline_);

  b.reset(3);
  EXPECT_EQ(b.size(), 3u);
  // 3 floats add 12 bytes.
  EXPECT_EQ(Device::faults::bytesInUse(), baseline_ + 12);
  b.release();
  // Counting from SetUp: reset(0) freed once and the first release freed once; reset(3) on an
  // empty buffer and the second release free nothing, giving 2.
  b.release();
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(Device::faults::callCounts().deallocations, 2);
}

TEST_F(DeviceBufferTest, FailedAllocationIsPrintedAndLeavesTheBufferEmpty) {
  // Each path allocates 8 floats after the fault is set; in the constructor path the failed
  // temporary is moved into b, replacing its 2 elements.
  const std::vector<std::pair<const char*, void (*)(DeviceBuffer<float>&)>> paths = {
      {"constructor", [](DeviceBuffer<float>& b) { b = DeviceBuffer<float>(8); }},
      {"reset", [](DeviceBuffer<float>& b) { b.reset(8); }},
      {"ensure", [](DeviceBuffer<float>& b) { EXPECT_TRUE(b.ensure(8)); }},
  };
  for (const auto& [name, call] : paths) {
    SCOPED_TRACE(name);
    DeviceBuffer<float> b(2);
    // The count 1 means the next allocation after injection fails; the 2-element buffer above was
    // allocated before it.
    Device::faults::injectFault(Device::faults::Op::Allocate, 1, Device::Error::MemoryAllocation);
    testing::internal::CaptureStdout();
    call(b);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kAllocFailure);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);

    // After a failure the next ensure allocates again, whatever was asked before.
    testing::internal::CaptureStdout();
    // After a failure the size is 0, so even a request of 1, smaller than the 8 asked for,
    // allocates and returns true.
    EXPECT_TRUE(b.ensure(1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(b.size(), 1u);
    EXPECT_NE(b.data(), nullptr);
  }
}

TEST_F(DeviceBufferTest, ByteSizeOverflowIsAnAllocationFailure) {
  testing::internal::CaptureStdout();
  // Half the largest 64-bit count times 4 bytes overflows, and the buffer fails before calling the
  // allocator, as the zero allocation count shows.
  DeviceBuffer<float> b(std::numeric_limits<std::uint64_t>::max() / 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kAllocFailure);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(Device::faults::callCounts().allocations, 0);
}

namespace {

// Six bytes of data for a 3 by 2 frame with one channel.
Sensor::SensorFrame sampleFrame() {
  Sensor::SensorFrame f;
  f.modality = 1;
  f.format = 42;
  f.source = "mikrofon";
  f.data = {1, 2, 3, 250, 0, 7};
  f.width = 3;
  f.height = 2;
  f.channels = 1;
  f.sampleRate = 16000;
  f.timestamp = 12.5;
  return f;
}

// Compares only these header fields; format and sampleRate are not checked.
void expectHeader(const GpuFrame& g, const Sensor::SensorFrame& f) {
  EXPECT_EQ(g.modality, f.modality);
  EXPECT_EQ(g.source, f.source);
  EXPECT_EQ(g.width, f.width);
  EXPECT_EQ(g.height, f.height);
  EXPECT_EQ(g.channels, f.channels);
  EXPECT_EQ(g.timestamp, f.timestamp);
}

}  // namespace

TEST_F(DeviceBufferTest, UploadCopiesHeaderAndBytesAndReleaseFreesOnce) {
  const Sensor::SensorFrame f = sampleFrame();
  GpuFrame g = GpuUploadManager::upload(f);
  expectHeader(g, f);
  ASSERT_NE(g.data, nullptr);
  ASSERT_EQ(g.bytes, f.data.size());
  std::vector<std::uint8_t> back(g.bytes, 0);
  ASSERT_EQ(Device::copyToHost(back.data(), g.data, back.size()), Device::Error::Success);
  EXPECT_EQ(back, f.data);

  GpuUploadManager::release(g);
  EXPECT_EQ(g.data, nullptr);
  EXPECT_EQ(g.bytes, 0u);
  // The first release nulls the pointer, so a second one frees nothing and the count stays at 1.
  GpuUploadManager::release(g);
  EXPECT_EQ(Device::faults::callCounts().deallocations, 1);
}

// Without data no allocation, copy or free happens, yet the header is still copied.
TEST_F(DeviceBufferTest, EmptyFrameMakesNoDeviceCall) {
  Sensor::SensorFrame f = sampleFrame();
  f.data.clear();
  GpuFrame g = GpuUploadManager::upload(f);
  expectHeader(g, f);
  EXPECT_EQ(g.data, nullptr);
  EXPECT_EQ(g.bytes, 0u);
  const auto c = Device::faults::callCounts();
  EXPECT_EQ(c.allocations + c.copies + c.deallocations, 0);
  GpuUploadManager::release(g);
  EXPECT_EQ(Device::faults::callCounts().deallocations, 0);

  const GpuFrame unset = GpuUploadManager::upload(Sensor::SensorFrame{});
  // A default frame is expected to come through with modality 10.
  EXPECT_EQ(unset.modality, 10);
}

// One row per failing step; each names the step in its message and must leave the header filled,
// no device pointer and no bytes held.
TEST_F(DeviceBufferTest, FailedUploadKeepsTheHeaderAndNoDeviceBytes) {
  struct Row {
    Device::faults::Op op;
    Device::Error error;
    std::string message;
  };
  const std::vector<Row> rows = {
      {Device::faults::Op::Allocate, Device::Error::MemoryAllocation,
       "[GpuUploadManager] CUDA chyba (cudaMalloc upload): out of memory\n"},
      {Device::faults::Op::Copy, Device::Error::InvalidValue,
       "[GpuUploadManager] CUDA chyba (cudaMemcpy upload): invalid argument\n"},
  };
  const Sensor::SensorFrame f = sampleFrame();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    // The fault hits the first call of that operation in this upload.
    Device::faults::injectFault(r.op, 1, r.error);
    testing::internal::CaptureStdout();
    GpuFrame g = GpuUploadManager::upload(f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.message);
    expectHeader(g, f);
    EXPECT_EQ(g.data, nullptr);
    EXPECT_EQ(g.bytes, 0u);
    // A failed copy gives its allocation back.
    EXPECT_EQ(Device::faults::bytesInUse(), baseline_);
  }
}
