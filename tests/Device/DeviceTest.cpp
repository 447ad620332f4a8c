#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "Core/Device/BFloat16.h"
#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Device/Kernel.h"
#include "Core/Device/Sample.h"

using namespace Pelorin::Core::Device;

namespace {

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faults::clearFaults();
    getLastError();
  }
  void TearDown() override { faults::clearFaults(); }
};

// Records every (block, thread) visit in launch order.
struct Visit {
  unsigned bx, by, tx, ty;
};
std::vector<Visit> gVisits;

PELORIN_KERNEL recordKernel(int tag) {
  (void)tag;
  gVisits.push_back(
      Visit{PELORIN_BLOCK_IDX.x, PELORIN_BLOCK_IDX.y, PELORIN_THREAD_IDX.x, PELORIN_THREAD_IDX.y});
}

}  // namespace

TEST_F(DeviceTest, CopiesAndMemsetRoundTrip) {
  const std::vector<float> host = {1.0f, 2.0f, 3.0f, 4.0f};
  float* a = nullptr;
  float* b = nullptr;
  ASSERT_EQ(allocateArray(&a, 4), Error::Success);
  ASSERT_EQ(allocateArray(&b, 4), Error::Success);
  ASSERT_EQ(copyToDevice(a, host.data(), 4), Error::Success);
  ASSERT_EQ(copy(b, a, 4 * sizeof(float), CopyKind::DeviceToDevice), Error::Success);
  std::vector<float> back(4, 0.0f);
  ASSERT_EQ(copyToHost(back.data(), b, 4), Error::Success);
  EXPECT_EQ(back, host);

  ASSERT_EQ(fill(b + 1, 0, 2 * sizeof(float)), Error::Success);
  ASSERT_EQ(copyToHost(back.data(), b, 4), Error::Success);
  EXPECT_EQ(back, (std::vector<float>{1.0f, 0.0f, 0.0f, 4.0f}));

  Stream s = nullptr;
  ASSERT_EQ(streamCreate(&s), Error::Success);
  ASSERT_EQ(fillAsync(a, 0, 4 * sizeof(float), s), Error::Success);
  ASSERT_EQ(copyAsync(back.data(), a, 4 * sizeof(float), CopyKind::DeviceToHost, s),
            Error::Success);
  ASSERT_EQ(streamSynchronize(s), Error::Success);
  EXPECT_EQ(back, (std::vector<float>(4, 0.0f)));
  EXPECT_EQ(streamDestroy(s), Error::Success);
  EXPECT_EQ(streamDestroy(s), Error::InvalidResourceHandle);
  EXPECT_EQ(getLastError(), Error::InvalidResourceHandle);

  EXPECT_EQ(deallocate(a), Error::Success);
  EXPECT_EQ(deallocate(b), Error::Success);
  EXPECT_EQ(deallocate(nullptr), Error::Success);
}

TEST_F(DeviceTest, OutOfBoundsCopiesFailWithoutWriting) {
  int* d = nullptr;
  ASSERT_EQ(allocateArray(&d, 4), Error::Success);
  std::vector<int> host(8, 7);
  EXPECT_EQ(copyToDevice(d, host.data(), 8), Error::InvalidValue);
  EXPECT_EQ(copyToHost(host.data(), d + 2, 3), Error::InvalidValue);
  EXPECT_EQ(host, std::vector<int>(8, 7));
  EXPECT_EQ(fill(d + 3, 0, 2 * sizeof(int)), Error::InvalidValue);
  int stack = 0;
  EXPECT_EQ(copyToDevice(&stack, host.data(), 1), Error::InvalidValue);
  EXPECT_EQ(deallocate(&stack), Error::InvalidValue);
  deallocate(d);
}

TEST_F(DeviceTest, LinearLaunchWithPartialLastBlock) {
  const int n = 1000;  // 4 blocks of 256, the last one partial
  std::vector<float> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<float>(i);
    y[i] = 1.0f;
  }
  float *dx = nullptr, *dy = nullptr;
  ASSERT_EQ(allocateArray(&dx, n), Error::Success);
  ASSERT_EQ(allocateArray(&dy, n), Error::Success);
  copyToDevice(dx, x.data(), n);
  copyToDevice(dy, y.data(), n);
  ASSERT_EQ(Sample::saxpy(2.0f, dx, dy, n), Error::Success);
  copyToHost(y.data(), dy, n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(y[i], 2.0f * static_cast<float>(i) + 1.0f) << i;
  const LaunchConfig c = linearLaunch(1000);
  EXPECT_EQ(c.grid.x, 4u);
  EXPECT_EQ(c.block.x, 256u);
  deallocate(dx);
  deallocate(dy);
}

TEST_F(DeviceTest, TwoDimensionalLaunchCoversTheFieldOnce) {
  struct Row {
    int width, height;
    unsigned bx, by;
  };
  const Row rows[] = {{1, 1, 16, 16}, {17, 5, 16, 16}, {33, 31, 8, 4}, {64, 2, 32, 1}};
  for (const Row& row : rows) {
    const std::size_t cells = static_cast<std::size_t>(row.width) * row.height;
    int* d = nullptr;
    ASSERT_EQ(allocateArray(&d, cells), Error::Success);
    ASSERT_EQ(fill(d, 0xFF, cells * sizeof(int)), Error::Success);
    ASSERT_EQ(Sample::fillCoordinates(d, row.width, row.height, row.bx, row.by), Error::Success);
    std::vector<int> out(cells);
    copyToHost(out.data(), d, cells);
    for (int yy = 0; yy < row.height; ++yy) {
      for (int xx = 0; xx < row.width; ++xx) {
        ASSERT_EQ(out[static_cast<std::size_t>(yy) * row.width + xx], yy * 1000 + xx)
            << row.width << "x" << row.height;
      }
    }
    deallocate(d);
  }
}

TEST_F(DeviceTest, HostLaunchOrderIsFixed) {
  gVisits.clear();
  ASSERT_EQ(launch(recordKernel, LaunchConfig{Dim3{2, 2, 1}, Dim3{2, 1, 1}}, 0), Error::Success);
  // Blocks by y then x, threads by x within a block.
  const std::vector<std::array<unsigned, 4>> expected = {{0, 0, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, 0},
                                                         {1, 0, 1, 0}, {0, 1, 0, 0}, {0, 1, 1, 0},
                                                         {1, 1, 0, 0}, {1, 1, 1, 0}};
  ASSERT_EQ(gVisits.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(gVisits[i].bx, expected[i][0]) << i;
    EXPECT_EQ(gVisits[i].by, expected[i][1]) << i;
    EXPECT_EQ(gVisits[i].tx, expected[i][2]) << i;
  }
}

TEST_F(DeviceTest, BadLaunchConfigurationIsSkippedAndSticks) {
  const LaunchConfig bad[] = {
      {Dim3{0, 1, 1}, Dim3{256, 1, 1}},
      {Dim3{1, 1, 1}, Dim3{1025, 1, 1}},
      {Dim3{1, 1, 1}, Dim3{32, 32, 2}},
      {Dim3{1, 70000, 1}, Dim3{1, 1, 1}},
  };
  for (const LaunchConfig& c : bad) {
    gVisits.clear();
    EXPECT_EQ(launch(recordKernel, c, 0), Error::InvalidConfiguration);
    EXPECT_TRUE(gVisits.empty());
    EXPECT_EQ(peekAtLastError(), Error::InvalidConfiguration);
    EXPECT_EQ(peekAtLastError(), Error::InvalidConfiguration);
    EXPECT_EQ(getLastError(), Error::InvalidConfiguration);
    EXPECT_EQ(getLastError(), Error::Success);
  }
}

TEST_F(DeviceTest, LastErrorIsPerThread) {
  void* p = nullptr;
  faults::injectFault(faults::Op::Allocate, 1, Error::MemoryAllocation);
  EXPECT_EQ(allocate(&p, 16), Error::MemoryAllocation);
  Error seenByOther = Error::LaunchFailure;
  std::thread other([&] { seenByOther = peekAtLastError(); });
  other.join();
  EXPECT_EQ(seenByOther, Error::Success);
  EXPECT_EQ(getLastError(), Error::MemoryAllocation);
}

TEST_F(DeviceTest, InjectedFaultsFailTheNthCallOnly) {
  struct Row {
    faults::Op op;
    Error error;
  };
  const Row rows[] = {{faults::Op::Allocate, Error::MemoryAllocation},
                      {faults::Op::Copy, Error::IllegalAddress},
                      {faults::Op::Fill, Error::InvalidValue},
                      {faults::Op::Launch, Error::LaunchFailure}};
  for (const Row& row : rows) {
    float* d = nullptr;
    ASSERT_EQ(allocateArray(&d, 4), Error::Success);
    const float host[4] = {1, 2, 3, 4};
    ASSERT_EQ(copyToDevice(d, host, 4), Error::Success);
    auto call = [&]() -> Error {
      void* p = nullptr;
      Error e = Error::Success;
      switch (row.op) {
        case faults::Op::Allocate:
          e = allocate(&p, 8);
          deallocate(p);
          return e;
        case faults::Op::Copy: return copyToDevice(d, host, 4);
        case faults::Op::Fill: return fill(d, 0, 4);
        case faults::Op::Launch: return Sample::saxpy(1.0f, d, d, 4);
      }
      return e;
    };
    faults::injectFault(row.op, 2, row.error);
    EXPECT_EQ(call(), Error::Success);
    EXPECT_EQ(call(), row.error);
    EXPECT_EQ(getLastError(), row.error);
    EXPECT_EQ(call(), Error::Success);
    EXPECT_EQ(getLastError(), Error::Success);
    deallocate(d);
  }
}

TEST_F(DeviceTest, FailedLaunchLeavesMemoryUntouched) {
  float* d = nullptr;
  ASSERT_EQ(allocateArray(&d, 2), Error::Success);
  const float host[2] = {1.0f, 2.0f};
  copyToDevice(d, host, 2);
  faults::injectFault(faults::Op::Launch, 1, Error::LaunchFailure);
  EXPECT_EQ(Sample::saxpy(3.0f, d, d, 2), Error::LaunchFailure);
  float back[2] = {};
  copyToHost(back, d, 2);
  EXPECT_EQ(back[0], 1.0f);
  EXPECT_EQ(back[1], 2.0f);
  deallocate(d);
}

TEST_F(DeviceTest, AtomicAddReturnsOld) {
  float f = 1.5f;
  EXPECT_EQ(deviceAtomicAdd(&f, 2.0f), 1.5f);
  EXPECT_EQ(f, 3.5f);
  int i = 4;
  EXPECT_EQ(deviceAtomicAdd(&i, -5), 4);
  EXPECT_EQ(i, -1);
}

TEST_F(DeviceTest, ErrorStrings) {
  EXPECT_STREQ(errorString(Error::Success), "no error");
  EXPECT_STREQ(errorString(Error::MemoryAllocation), "out of memory");
  EXPECT_STREQ(errorString(static_cast<Error>(12345)), "unrecognized error code");
  EXPECT_STREQ(backendName(), "host");
}

TEST(BFloat16, RoundsToNearestEven) {
  auto fromBits = [](std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  };
  struct Row {
    const char* name;
    std::uint32_t input;
    std::uint16_t expected;
  };
  const Row rows[] = {
      {"one", 0x3F800000u, 0x3F80},
      {"below half", 0x3F807FFFu, 0x3F80},
      {"tie to even (down)", 0x3F808000u, 0x3F80},
      {"tie to even (up)", 0x3F818000u, 0x3F82},
      {"above half", 0x3F808001u, 0x3F81},
      {"negative", 0xBF808001u, 0xBF81},
      {"rounds to infinity", 0x7F7FFFFFu, 0x7F80},
      {"infinity", 0x7F800000u, 0x7F80},
      {"signalling NaN stays NaN", 0x7F800001u, 0x7FC0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(toBFloat16(fromBits(row.input)).bits, row.expected) << row.name;
  }
  EXPECT_EQ(toFloat(BFloat16{0x3F80}), 1.0f);
  EXPECT_EQ(toFloat(BFloat16{0xC040}), -3.0f);
}
