#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/Device/BFloat16.h"
#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Device/HostLaunchModes.h"
#include "Core/Device/HostPool.h"
#include "Core/Device/Kernel.h"
#include "Core/Device/Sample.h"
#include "tests/Support/ScopedEnvironment.h"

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

// The fixed order on the calling thread, whatever the environment asks for.
struct CallingThreadOnly {
  ScopedHostLaunchModes modes{HostLaunchModes{}};
  ScopedHostPoolSettings pool{HostPoolSettings{1, kDefaultMinimumLaunch}};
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
  const CallingThreadOnly fixedOrder;
  struct Row {
    LaunchConfig config;
    // (block x, block y, thread x, thread y) of each visit, in order: blocks
    // by y then x, threads by y then x within a block.
    std::vector<std::array<unsigned, 4>> expected;
  };
  const std::vector<Row> rows = {
      {LaunchConfig{Dim3{2, 2, 1}, Dim3{2, 1, 1}},
       {{0, 0, 0, 0},
        {0, 0, 1, 0},
        {1, 0, 0, 0},
        {1, 0, 1, 0},
        {0, 1, 0, 0},
        {0, 1, 1, 0},
        {1, 1, 0, 0},
        {1, 1, 1, 0}}},
      // One-dimensional launches take a loop of their own.
      {LaunchConfig{Dim3{3, 1, 1}, Dim3{2, 1, 1}},
       {{0, 0, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, 0}, {1, 0, 1, 0}, {2, 0, 0, 0}, {2, 0, 1, 0}}},
      {LaunchConfig{Dim3{1, 1, 1}, Dim3{2, 2, 1}},
       {{0, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 0, 1, 1}}},
  };
  for (const Row& row : rows) {
    gVisits.clear();
    ASSERT_EQ(launch(recordKernel, row.config, 0), Error::Success);
    ASSERT_EQ(gVisits.size(), row.expected.size());
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
      EXPECT_EQ(gVisits[i].bx, row.expected[i][0]) << i;
      EXPECT_EQ(gVisits[i].by, row.expected[i][1]) << i;
      EXPECT_EQ(gVisits[i].tx, row.expected[i][2]) << i;
      EXPECT_EQ(gVisits[i].ty, row.expected[i][3]) << i;
    }
  }
}

TEST_F(DeviceTest, OneDimensionalLaunchOfDefaultBlocksVisitsEveryThreadInOrder) {
  const CallingThreadOnly fixedOrder;
  gVisits.clear();
  ASSERT_EQ(launch(recordKernel, linearLaunch(600), 0), Error::Success);
  // Three blocks of 256: thread k is thread k % 256 of block k / 256.
  ASSERT_EQ(gVisits.size(), 768u);
  for (unsigned k = 0; k < 768; ++k) {
    ASSERT_EQ(gVisits[k].bx, k / 256) << k;
    ASSERT_EQ(gVisits[k].tx, k % 256) << k;
    ASSERT_EQ(gVisits[k].by, 0u) << k;
    ASSERT_EQ(gVisits[k].ty, 0u) << k;
  }
}

// The host's clamp (min and max instructions) against its definition, bit for
// bit, also for NaN, infinities and signed zeros.
TEST_F(DeviceTest, ClampToKeepsTheBranchDefinition) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float xs[] = {nan,   -nan, inf,   -inf, 0.0f,  -0.0f,      tiny,     -tiny, 0.5f,
                      -0.5f, 1.0f, -1.0f, 2.0f, -2.0f, 1.0000001f, -3.0e38f, 7.0f};
  const std::pair<float, float> bounds[] = {{-1.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 2.0f},
                                            {-0.0f, 0.0f}, {0.5f, 0.5f}, {-inf, inf}};
  auto bits = [](float v) {
    std::uint32_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  for (const auto& [lo, hi] : bounds) {
    for (float x : xs) {
      const float expected = x < lo ? lo : (x > hi ? hi : x);
      EXPECT_EQ(bits(clampTo(x, lo, hi)), bits(expected))
          << x << " in [" << lo << ", " << hi << "]";
    }
  }
}

TEST_F(DeviceTest, BadLaunchConfigurationIsSkippedAndSticks) {
  const LaunchConfig bad[] = {
      {Dim3{0, 1, 1}, Dim3{256, 1, 1}},
      {Dim3{1, 1, 1}, Dim3{1025, 1, 1}},
      {Dim3{1, 1, 1}, Dim3{32, 32, 2}},
      {Dim3{1, 70000, 1}, Dim3{1, 1, 1}},
  };
  const CallingThreadOnly fixedOrder;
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
                      {faults::Op::Launch, Error::LaunchFailure},
                      {faults::Op::Synchronize, Error::IllegalAddress}};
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
        case faults::Op::Synchronize: return streamSynchronize(nullptr);
        case faults::Op::PoolGrowth: break;  // see the host pool's tests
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

// The counters that let callers check how much crosses between host and
// device and how often the host waits.
TEST_F(DeviceTest, CountsBytesByDirectionAndWaits) {
  double* d = nullptr;
  ASSERT_EQ(allocateArray(&d, 4), Error::Success);
  const double host[4] = {1, 2, 3, 4};
  double back[4] = {};
  faults::resetCallCounts();
  ASSERT_EQ(copyToDevice(d, host, 4), Error::Success);
  ASSERT_EQ(copy(d + 1, d, 2 * sizeof(double), CopyKind::DeviceToDevice), Error::Success);
  ASSERT_EQ(copyToHost(back, d, 3), Error::Success);
  ASSERT_EQ(streamSynchronize(nullptr), Error::Success);
  faults::injectFault(faults::Op::Copy, 1, Error::IllegalAddress);
  EXPECT_EQ(copyToHost(back, d, 4), Error::IllegalAddress);  // counted, moves nothing
  const faults::CallCounts counts = faults::callCounts();
  EXPECT_EQ(counts.copies, 4);
  EXPECT_EQ(counts.bytesToDevice, 4 * sizeof(double));
  EXPECT_EQ(counts.bytesToHost, 3 * sizeof(double));
  EXPECT_EQ(counts.synchronizations, 1);
  getLastError();
  deallocate(d);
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

// --- Launch errors ----------------------------------------------------------

TEST_F(DeviceTest, LaunchReportsOnlyItsOwnError) {
  // An allocation failure leaves its error pending.
  faults::injectFault(faults::Op::Allocate, 1, Error::MemoryAllocation);
  void* p = nullptr;
  ASSERT_EQ(allocate(&p, 16), Error::MemoryAllocation);
  float* d = nullptr;
  ASSERT_EQ(allocateArray(&d, 4), Error::Success);
  const float host[4] = {1, 2, 3, 4};
  ASSERT_EQ(copyToDevice(d, host, 4), Error::Success);

  // A good launch is a success and leaves the older error to be read.
  EXPECT_EQ(Sample::saxpy(1.0f, d, d, 4), Error::Success);
  EXPECT_EQ(peekAtLastError(), Error::MemoryAllocation);
  // A bad one reports its own error, which becomes the last one.
  EXPECT_EQ(launch(recordKernel, LaunchConfig{Dim3{0, 1, 1}, Dim3{1, 1, 1}}, 0),
            Error::InvalidConfiguration);
  EXPECT_EQ(getLastError(), Error::InvalidConfiguration);
  EXPECT_EQ(getLastError(), Error::Success);
  deallocate(d);
}

// --- Host launch modes ------------------------------------------------------

namespace {

PELORIN_KERNEL lastWriterKernel(int* out, int n) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i < static_cast<unsigned>(n)) out[0] = static_cast<int>(i);
}

// Sums values of very different sizes: the float result depends on the order
// of the additions.
PELORIN_KERNEL floatSumKernel(const float* values, float* sum, int n) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i < static_cast<unsigned>(n)) deviceAtomicAdd(sum, values[i]);
}

// One thread adds every value.
PELORIN_KERNEL floatSumOneThreadKernel(const float* values, float* sum, int n) {
  if (PELORIN_GLOBAL_X != 0) return;
  for (int i = 0; i < n; ++i) deviceAtomicAdd(sum, values[i]);
}

PELORIN_KERNEL countKernel(int* count, int n) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i < static_cast<unsigned>(n)) deviceAtomicAdd(count, 1);
}

PELORIN_KERNEL coordinatesKernel(int* out, int width, int height) {
  const unsigned x = PELORIN_GLOBAL_X;
  const unsigned y = PELORIN_GLOBAL_Y;
  if (x < static_cast<unsigned>(width) && y < static_cast<unsigned>(height)) {
    out[y * static_cast<unsigned>(width) + x] += static_cast<int>(y * 1000 + x) + 1;
  }
}

// Device copies of a host array, freed at the end of the scope.
template <typename T>
struct DeviceArray {
  T* data = nullptr;
  std::size_t count = 0;
  explicit DeviceArray(const std::vector<T>& host) : count(host.size()) {
    EXPECT_EQ(allocateArray(&data, count), Error::Success);
    EXPECT_EQ(copyToDevice(data, host.data(), count), Error::Success);
  }
  ~DeviceArray() { deallocate(data); }
  std::vector<T> read() const {
    std::vector<T> out(count);
    EXPECT_EQ(copyToHost(out.data(), data, count), Error::Success);
    return out;
  }
};

// 1e8 and 1 alternate in sign and size: in float, 1e8 + 1 == 1e8, so every
// regrouping of the additions can change the sum.
std::vector<float> orderSensitiveValues(int n) {
  std::vector<float> values(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float big = (i / 2) % 2 == 0 ? 1.0e8f : -1.0e8f;
    values[static_cast<std::size_t>(i)] = i % 2 == 0 ? big : 1.0f;
  }
  return values;
}

float sumUnder(const HostLaunchModes& modes, const std::vector<float>& values) {
  const ScopedHostLaunchModes scope(modes);
  DeviceArray<float> d(values);
  DeviceArray<float> sum(std::vector<float>{0.0f});
  const int n = static_cast<int>(values.size());
  EXPECT_EQ(launch(floatSumKernel, linearLaunch(values.size(), 64), d.data, sum.data, n),
            Error::Success);
  return sum.read()[0];
}

HostLaunchModes shuffled(std::uint64_t seed, bool deferred, unsigned workers = 0) {
  HostLaunchModes modes;
  modes.shuffled = true;
  modes.seed = seed;
  modes.deferredAtomics = deferred;
  modes.workers = workers;
  return modes;
}

}  // namespace

TEST_F(DeviceTest, EveryModeRunsEveryThreadExactlyOnce) {
  struct Row {
    const char* name;
    HostLaunchModes modes;
  };
  const Row rows[] = {{"fixed", HostLaunchModes{}},
                      {"shuffled", shuffled(7, false)},
                      {"shuffled, deferred", shuffled(8, true)},
                      {"4 workers",
                       [] {
                         HostLaunchModes m;
                         m.workers = 4;
                         return m;
                       }()},
                      {"4 workers, shuffled, deferred", shuffled(9, true, 4)}};
  const int width = 37;
  const int height = 19;
  for (const Row& row : rows) {
    const ScopedHostLaunchModes scope(row.modes);
    DeviceArray<int> d(std::vector<int>(width * height, 0));
    ASSERT_EQ(launch(coordinatesKernel, gridLaunch(width, height, 8, 4), d.data, width, height),
              Error::Success);
    const std::vector<int> out = d.read();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(out[static_cast<std::size_t>(y * width + x)], y * 1000 + x + 1)
            << row.name << " at " << x << "," << y;
      }
    }
    DeviceArray<int> count(std::vector<int>{0});
    ASSERT_EQ(launch(countKernel, linearLaunch(100000), count.data, 100000), Error::Success);
    EXPECT_EQ(count.read()[0], 100000) << row.name;
  }
}

TEST_F(DeviceTest, ShuffledOrderCatchesAKernelThatDependsOnThreadOrder) {
  const int n = 1000;
  {
    const CallingThreadOnly fixedOrder;
    DeviceArray<int> out(std::vector<int>{-1});
    ASSERT_EQ(launch(lastWriterKernel, linearLaunch(n), out.data, n), Error::Success);
    ASSERT_EQ(out.read()[0], n - 1);
  }
  // The last writer is thread n - 1 only in the fixed order. Each launch
  // draws its own order, so three launches all ending on n - 1 would mean the
  // order is not shuffled (odds 1e-9).
  const ScopedHostLaunchModes modes(shuffled(11, true));
  int differing = 0;
  for (int launchNo = 0; launchNo < 3; ++launchNo) {
    DeviceArray<int> out(std::vector<int>{-1});
    ASSERT_EQ(launch(lastWriterKernel, linearLaunch(n), out.data, n), Error::Success);
    if (out.read()[0] != n - 1) ++differing;
  }
  EXPECT_GT(differing, 0) << "the shuffled mode did not change the last writer";
}

TEST_F(DeviceTest, DeferredAtomicsLeaveOnlyRealOrderDependence) {
  const std::vector<float> values = orderSensitiveValues(512);
  const float fixed = sumUnder(HostLaunchModes{}, values);
  // The fixed order, added up on the host: pairs (+1e8, 1) and (-1e8, 1)
  // alternate, so the running sum goes 1e8, 1e8 (1 is lost), 0, 1, 1e8 + 1
  // rounded to 1e8, ... and ends at 1 after every fourth value.
  float expected = 0.0f;
  for (float v : values) expected += v;
  ASSERT_EQ(fixed, expected);

  // Immediate float atomics in shuffled order change the sum ...
  int differing = 0;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    if (sumUnder(shuffled(seed, false), values) != fixed) ++differing;
  }
  EXPECT_GT(differing, 0) << "shuffled float sums all equal the fixed order's";
  // ... deferred ones are applied in the fixed order, with workers too.
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    EXPECT_EQ(sumUnder(shuffled(seed, true), values), fixed) << seed;
    EXPECT_EQ(sumUnder(shuffled(seed, true, 4), values), fixed) << seed;
  }
}

TEST_F(DeviceTest, DeferredAddsBeyondAThreadsRoomAreAppliedAtOnce) {
  // One thread adding 1000 times: the room of one thread is smaller, so the
  // rest is added at once; the sum of equal values is the same either way.
  const ScopedHostLaunchModes modes(shuffled(3, true));
  DeviceArray<float> values(std::vector<float>(1000, 0.5f));
  DeviceArray<float> sum(std::vector<float>{0.0f});
  testing::internal::CaptureStderr();
  ASSERT_EQ(launch(floatSumOneThreadKernel, linearLaunch(1), values.data, sum.data, 1000),
            Error::Success);
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("applied at once"), std::string::npos) << warning;
  EXPECT_EQ(sum.read()[0], 500.0f);
}

TEST(HostLaunchModesTest, ReadFromTheEnvironment) {
  const char* names[] = {"PELORIN_DEVICE_ORDER", "PELORIN_DEVICE_SEED", "PELORIN_DEVICE_ATOMICS",
                         "PELORIN_DEVICE_WORKERS"};
  const ScopedEnvironment environment({std::begin(names), std::end(names)});
  struct Row {
    const char* name;
    const char* order;
    const char* seed;
    const char* atomics;
    const char* workers;
    bool valid;
    bool shuffled;
    std::uint64_t seedValue;
    bool deferred;
    unsigned workerCount;
  };
  const Row rows[] = {
      {"unset", nullptr, nullptr, nullptr, nullptr, true, false, 1, false, 0},
      {"all set", "shuffled", "42", "deferred", "4", true, true, 42, true, 4},
      {"defaults spelt out", "fixed", "", "immediate", "0", true, false, 1, false, 0},
      {"largest seed", "fixed", "18446744073709551615", nullptr, nullptr, true, false,
       18446744073709551615ULL, false, 0},
      {"unknown order", "random", nullptr, nullptr, nullptr, false, false, 0, false, 0},
      {"unknown atomics", nullptr, nullptr, "later", nullptr, false, false, 0, false, 0},
      {"negative seed", nullptr, "-1", nullptr, nullptr, false, false, 0, false, 0},
      {"seed with text", nullptr, "12abc", nullptr, nullptr, false, false, 0, false, 0},
      {"too many workers", nullptr, nullptr, nullptr, "100000", false, false, 0, false, 0},
  };
  for (const Row& row : rows) {
    const char* values[] = {row.order, row.seed, row.atomics, row.workers};
    for (int i = 0; i < 4; ++i) ScopedEnvironment::set(names[i], values[i]);
    if (!row.valid) {
      EXPECT_THROW(hostLaunchModesFromEnvironment(), std::invalid_argument) << row.name;
      continue;
    }
    const HostLaunchModes modes = hostLaunchModesFromEnvironment();
    EXPECT_EQ(modes.shuffled, row.shuffled) << row.name;
    EXPECT_EQ(modes.seed, row.seedValue) << row.name;
    EXPECT_EQ(modes.deferredAtomics, row.deferred) << row.name;
    EXPECT_EQ(modes.workers, row.workerCount) << row.name;
  }
}

// --- Host pool ---------------------------------------------------------------

namespace {

// A pool of `threads` threads that takes and shares every launch, however
// small.
HostPoolSettings everyLaunchOn(unsigned threads) { return HostPoolSettings{threads, 0, true}; }

constexpr unsigned kPoolSizes[] = {2, 3, 8};

// Synapse-like adds: thread i adds into the slots of target targets[i], in
// float, double, int and 64-bit int.
struct ScatterSums {
  std::vector<float> sums;
  std::vector<double> wide;
  std::vector<int> counts;
  std::vector<long long> wideCounts;
};

PELORIN_KERNEL scatterAddKernel(const float* values, const int* targets, float* sums, double* wide,
                                int* counts, long long* wideCounts, int n) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(n)) return;
  const int t = targets[i];
  deviceAtomicAdd(&sums[t], values[i]);
  deviceAtomicAdd(&wide[t], static_cast<double>(values[i]) * 3.0);
  deviceAtomicAdd(&counts[t], 1);
  deviceAtomicAdd(&wideCounts[t], static_cast<long long>(i) << 33);
}

// Values whose float sums depend on their order (see orderSensitiveValues)
// aimed at `targets` slots by a fixed pseudo-random walk.
struct ScatterInput {
  std::vector<float> values;
  std::vector<int> targets;
  int slots = 0;
};

ScatterInput scatterInput(int n, int slots) {
  ScatterInput in{orderSensitiveValues(n), std::vector<int>(static_cast<std::size_t>(n)), slots};
  std::uint32_t state = 12345;
  for (int& t : in.targets) {
    state = state * 1664525u + 1013904223u;
    t = static_cast<int>((state >> 8) % static_cast<std::uint32_t>(slots));
  }
  return in;
}

// The sums as the fixed order makes them: thread 0's adds first.
ScatterSums sequentialSums(const ScatterInput& in) {
  const auto slots = static_cast<std::size_t>(in.slots);
  ScatterSums out{std::vector<float>(slots, 0.0f), std::vector<double>(slots, 0.0),
                  std::vector<int>(slots, 0), std::vector<long long>(slots, 0)};
  for (std::size_t i = 0; i < in.values.size(); ++i) {
    const auto t = static_cast<std::size_t>(in.targets[i]);
    out.sums[t] = out.sums[t] + in.values[i];
    out.wide[t] = out.wide[t] + static_cast<double>(in.values[i]) * 3.0;
    out.counts[t] += 1;
    out.wideCounts[t] += static_cast<long long>(i) << 33;
  }
  return out;
}

// Launches scatterAddKernel over `in` with `config` through the launch form
// that names the kernel as a template argument or, with `pointer`, through
// the one that takes its address; the sums are read into `out` when given.
Error runScatter(const ScatterInput& in, const LaunchConfig& config, bool pointer,
                 ScatterSums* out) {
  const auto slots = static_cast<std::size_t>(in.slots);
  DeviceArray<float> values(in.values);
  DeviceArray<int> targets(in.targets);
  DeviceArray<float> sums(std::vector<float>(slots, 0.0f));
  DeviceArray<double> wide(std::vector<double>(slots, 0.0));
  DeviceArray<int> counts(std::vector<int>(slots, 0));
  DeviceArray<long long> wideCounts(std::vector<long long>(slots, 0));
  const int n = static_cast<int>(in.values.size());
  const Error e = pointer ? launch(scatterAddKernel, config, values.data, targets.data, sums.data,
                                   wide.data, counts.data, wideCounts.data, n)
                          : launch<scatterAddKernel>(config, values.data, targets.data, sums.data,
                                                     wide.data, counts.data, wideCounts.data, n);
  if (out != nullptr) *out = ScatterSums{sums.read(), wide.read(), counts.read(), wideCounts.read()};
  return e;
}

ScatterSums launchScatter(const ScatterInput& in, const LaunchConfig& config, bool pointer) {
  ScatterSums out;
  EXPECT_EQ(runScatter(in, config, pointer, &out), Error::Success);
  return out;
}

void expectSameSums(const ScatterSums& expected, const ScatterSums& actual,
                    const std::string& what) {
  ASSERT_EQ(expected.sums.size(), actual.sums.size()) << what;
  for (std::size_t t = 0; t < expected.sums.size(); ++t) {
    // Bit for bit: EXPECT_EQ on floats compares values, and -0 == +0.
    EXPECT_EQ(std::memcmp(&expected.sums[t], &actual.sums[t], sizeof(float)), 0)
        << what << ": float sum " << t << " is " << actual.sums[t] << ", not " << expected.sums[t];
    EXPECT_EQ(std::memcmp(&expected.wide[t], &actual.wide[t], sizeof(double)), 0)
        << what << ": double sum " << t;
    EXPECT_EQ(expected.counts[t], actual.counts[t]) << what << ": count " << t;
    EXPECT_EQ(expected.wideCounts[t], actual.wideCounts[t]) << what << ": 64-bit sum " << t;
  }
}

// A static array lies with the program's data, far (more than 2 GiB on a
// 64-bit system) from a large allocation, which is mapped on its own.
float gNearSums[64];

PELORIN_KERNEL farApartKernel(float* near, float* far, int farCount, int n) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(n)) return;
  deviceAtomicAdd(&near[i % 64], i % 2 == 0 ? 1.0e8f : 1.0f);
  deviceAtomicAdd(&far[(i * 7919u) % static_cast<unsigned>(farCount)], i % 3 == 0 ? -1.0e8f : 1.0f);
  deviceAtomicAdd(&near[(i + 5) % 64], i % 5 == 0 ? -1.0e8f : 2.0f);
}

PELORIN_KERNEL readsOldValueKernel(float* sum, float* olds, int n) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i < static_cast<unsigned>(n)) olds[i] = deviceAtomicAdd(sum, 1.0f);
}

// Kernel threads [first, first + count) add 1 to `adds` sums each, the
// others add nothing: the window decides which runs, and so which of the
// pool's threads, keep the launch's adds.
PELORIN_KERNEL windowScatterKernel(const int* targets, float* sums, unsigned first, unsigned count,
                                   unsigned adds, int n) {
  const unsigned i = PELORIN_GLOBAL_X;
  if (i >= static_cast<unsigned>(n) || i - first >= count) return;
  for (unsigned a = 0; a < adds; ++a) {
    deviceAtomicAdd(&sums[targets[(i + a * 7919u) % static_cast<unsigned>(n)]], 1.0f);
  }
}

// The parts a pool of `threads` threads splits the address space into: four
// per thread, rounded up to a power of two.
std::size_t poolParts(unsigned threads) {
  std::size_t parts = 2;
  while (parts < 4u * threads) parts *= 2;
  return parts;
}

}  // namespace

TEST_F(DeviceTest, PooledAtomicAddsLandInTheFixedOrder) {
  const ScatterInput in = scatterInput(20000, 37);
  const ScatterSums expected = sequentialSums(in);
  // The values are order sensitive: summed backwards, some float sum differs.
  std::vector<float> backwards(expected.sums.size(), 0.0f);
  for (std::size_t i = in.values.size(); i-- > 0;) {
    const auto t = static_cast<std::size_t>(in.targets[i]);
    backwards[t] = backwards[t] + in.values[i];
  }
  ASSERT_NE(backwards, expected.sums);

  struct Shape {
    const char* name;
    LaunchConfig config;
  };
  const Shape shapes[] = {{"blocks of 256", linearLaunch(in.values.size())},
                          {"blocks of 64", linearLaunch(in.values.size(), 64)},
                          {"blocks of 1000", linearLaunch(in.values.size(), 1000)}};
  const CallingThreadOnly fixedOrder;
  for (const Shape& shape : shapes) {
    expectSameSums(expected, launchScatter(in, shape.config, false),
                   std::string("calling thread, ") + shape.name);
    for (unsigned threads : kPoolSizes) {
      const ScopedHostPoolSettings pool(everyLaunchOn(threads));
      for (bool pointer : {false, true}) {
        expectSameSums(expected, launchScatter(in, shape.config, pointer),
                       std::to_string(threads) + " threads, " + shape.name +
                           (pointer ? ", kernel by address" : ""));
      }
    }
  }
}

TEST_F(DeviceTest, APooledLaunchSharedPartWayThroughLandsInTheFixedOrder) {
  // Without waiting, the calling thread runs the first runs itself with plain
  // adds and shares the rest once pool threads join, wherever that happens.
  const ScatterInput in = scatterInput(1 << 20, 1009);
  const ScatterSums expected = sequentialSums(in);
  const CallingThreadOnly fixedOrder;
  const ScopedHostPoolSettings pool(HostPoolSettings{3, 0, false});
  for (int round = 0; round < 4; ++round) {
    expectSameSums(expected, launchScatter(in, linearLaunch(in.values.size()), false),
                   "round " + std::to_string(round));
  }
}

TEST_F(DeviceTest, PooledLaunchRunsEveryThreadOnce) {
  const int width = 70;
  const int height = 45;
  const CallingThreadOnly fixedOrder;
  for (unsigned threads : kPoolSizes) {
    const ScopedHostPoolSettings pool(everyLaunchOn(threads));
    DeviceArray<int> d(std::vector<int>(width * height, 0));
    ASSERT_EQ(launch<coordinatesKernel>(gridLaunch(width, height, 8, 4), d.data, width, height),
              Error::Success);
    const std::vector<int> out = d.read();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(out[static_cast<std::size_t>(y * width + x)], y * 1000 + x + 1)
            << threads << " threads at " << x << "," << y;
      }
    }
    // An int flag raised by many threads counts every raise.
    DeviceArray<int> count(std::vector<int>{0});
    ASSERT_EQ(launch<countKernel>(linearLaunch(100000), count.data, 100000), Error::Success);
    EXPECT_EQ(count.read()[0], 100000) << threads << " threads";
  }
}

TEST_F(DeviceTest, PooledAddsReachAddressesFarApart) {
  const int n = 5000;
  const int farCount = 16 << 20;  // 64 MiB: always mapped on its own
  std::vector<float> near(64, 0.0f);
  std::vector<float> far(static_cast<std::size_t>(farCount), 0.0f);
  std::vector<unsigned> touched;
  for (int i = 0; i < n; ++i) {
    const auto u = static_cast<unsigned>(i);
    near[u % 64] = near[u % 64] + (i % 2 == 0 ? 1.0e8f : 1.0f);
    const unsigned f = (u * 7919u) % static_cast<unsigned>(farCount);
    far[f] = far[f] + (i % 3 == 0 ? -1.0e8f : 1.0f);
    touched.push_back(f);
    near[(u + 5) % 64] = near[(u + 5) % 64] + (i % 5 == 0 ? -1.0e8f : 2.0f);
  }
  float* dFar = nullptr;
  ASSERT_EQ(allocateArray(&dFar, far.size()), Error::Success);
  const auto a = reinterpret_cast<std::uintptr_t>(dFar);
  const auto b = reinterpret_cast<std::uintptr_t>(static_cast<float*>(gNearSums));
  EXPECT_GT(a > b ? a - b : b - a, std::uintptr_t{1} << 32) << "the arrays are not far apart";
  const CallingThreadOnly fixedOrder;
  for (unsigned threads : kPoolSizes) {
    const ScopedHostPoolSettings pool(everyLaunchOn(threads));
    std::fill(std::begin(gNearSums), std::end(gNearSums), 0.0f);
    ASSERT_EQ(fill(dFar, 0, far.size() * sizeof(float)), Error::Success);
    ASSERT_EQ(launch<farApartKernel>(linearLaunch(n), gNearSums, dFar, farCount, n),
              Error::Success);
    EXPECT_EQ(std::memcmp(gNearSums, near.data(), sizeof gNearSums), 0) << threads << " threads";
    for (unsigned f : touched) {
      ASSERT_EQ(dFar[f], far[f]) << threads << " threads, element " << f;
    }
  }
  deallocate(dFar);
}

TEST_F(DeviceTest, LaunchesFromTwoHostThreadsAtOnceKeepTheirResults) {
  const ScatterInput in = scatterInput(40000, 101);
  const ScatterSums expected = sequentialSums(in);
  const CallingThreadOnly fixedOrder;
  const ScopedHostPoolSettings pool(everyLaunchOn(3));
  // One host thread finds the pool busy now and then and runs its launch
  // itself; either way the sums are the fixed order's.
  std::vector<ScatterSums> results[2];
  auto launches = [&](int host) {
    for (int r = 0; r < 12; ++r) {
      results[host].push_back(launchScatter(in, linearLaunch(in.values.size()), false));
    }
  };
  std::thread other(launches, 1);
  launches(0);
  other.join();
  for (int host = 0; host < 2; ++host) {
    for (const ScatterSums& sums : results[host]) {
      expectSameSums(expected, sums, "host thread " + std::to_string(host));
    }
  }
}

TEST_F(DeviceTest, AnAtomicAddsOldValueIsThereOnTheCallingThreadOnly) {
  const int n = 600;
  const CallingThreadOnly fixedOrder;
  DeviceArray<float> sum(std::vector<float>{0.0f});
  DeviceArray<float> olds(std::vector<float>(n, -1.0f));
  ASSERT_EQ(launch<readsOldValueKernel>(linearLaunch(n), sum.data, olds.data, n), Error::Success);
  const std::vector<float> got = olds.read();
  for (int i = 0; i < n; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], static_cast<float>(i));

  // A pooled launch applies its adds after its threads ran: a kernel that
  // reads the old value could not come out as in the fixed order.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const ScopedHostPoolSettings pool(everyLaunchOn(2));
        (void)launch<readsOldValueKernel>(linearLaunch(n), sum.data, olds.data, n);
      },
      "read the value of an atomic add");
}

// What the pool keeps for atomic adds stays under twice the bytes the adds
// of the largest launch since the last trim take (8 each) plus 8 KiB per
// thread and part, however the adds fall among its threads from launch to
// launch, and comes down after a launch that needs less.
TEST_F(DeviceTest, PooledKeptAddsStayUnderACeilingTheLaunchesSet) {
  constexpr unsigned kThreads = 1u << 20;
  // Kernel threads of a run of a launch this large, whatever the pool's size.
  constexpr unsigned kRun = 16384;
  // The adds of every launch of the series.
  constexpr std::uint64_t kAdds = 4 * kRun;
  const ScatterInput in = scatterInput(static_cast<int>(kThreads), 4099);
  DeviceArray<int> targets(in.targets);
  DeviceArray<int> oneTarget(std::vector<int>(kThreads, 0));
  DeviceArray<float> sums(std::vector<float>(4099, 0.0f));
  const auto n = static_cast<int>(kThreads);
  const CallingThreadOnly fixedOrder;
  for (unsigned threads : {3u, 8u}) {
    const ScopedHostPoolSettings pool(everyLaunchOn(threads));
    releaseHostPoolMemory();
    EXPECT_EQ(hostPoolKeptBytes(), 0u);
    auto ceiling = [&](std::uint64_t adds) {
      return 2 * 8 * adds + threads * poolParts(threads) * 8192;
    };
    std::uint32_t state = 7;
    auto next = [&state](std::uint32_t below) {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) % below;
    };
    for (int k = 0; k < 100; ++k) {
      // The same adds from one, two or four runs, anywhere: one thread keeps
      // them all, or several share them.
      const unsigned runs = 1u << next(3);
      const unsigned count = runs * kRun;
      const unsigned first = k % 2 == 0 ? next(kThreads / kRun) * kRun : next(kThreads - count);
      ASSERT_EQ(launch<windowScatterKernel>(linearLaunch(kThreads), targets.data, sums.data, first,
                                            count, 4 / runs, n),
                Error::Success);
      ASSERT_LE(hostPoolKeptBytes(), ceiling(kAdds))
          << threads << " threads, launch " << k << " of " << runs << " runs from " << first;
    }
    // Few adds, all to one address.
    ASSERT_EQ(launch<windowScatterKernel>(linearLaunch(kThreads), oneTarget.data, sums.data, 0u,
                                          1000u, 1u, n),
              Error::Success);
    EXPECT_LE(hostPoolKeptBytes(), ceiling(1000)) << threads << " threads, after a small launch";
    releaseHostPoolMemory();
    EXPECT_EQ(hostPoolKeptBytes(), 0u) << threads << " threads";
  }
}

// A pool thread whose room for adds cannot grow fails the launch, and its
// caller sees the error as that of any failed launch; the process goes on,
// and the next launch comes out in the fixed order again.
TEST_F(DeviceTest, APooledLaunchWhoseRoomCannotGrowFailsAtItsCaller) {
  const ScatterInput in = scatterInput(40000, 101);
  const ScatterSums expected = sequentialSums(in);
  const CallingThreadOnly fixedOrder;
  const ScopedHostPoolSettings pool(everyLaunchOn(3));
  for (int nth : {1, 5}) {
    // Empty rooms, so that the launch's first adds make them grow.
    releaseHostPoolMemory();
    faults::injectFault(faults::Op::PoolGrowth, nth, Error::MemoryAllocation);
    EXPECT_EQ(runScatter(in, linearLaunch(in.values.size()), false, nullptr),
              Error::MemoryAllocation)
        << "growth " << nth;
    EXPECT_EQ(getLastError(), Error::MemoryAllocation) << "growth " << nth;
    faults::clearFaults();
    expectSameSums(expected, launchScatter(in, linearLaunch(in.values.size()), false),
                   "after growth " + std::to_string(nth) + " failed");
  }
}

TEST(HostPoolTest, SettingsAreClampedAndRestored) {
  const HostPoolSettings before = hostPoolSettings();
  {
    const ScopedHostPoolSettings many(HostPoolSettings{100000, 7});
    EXPECT_EQ(hostPoolSettings().threads, kMaxPoolThreads);
    EXPECT_EQ(hostPoolSettings().minimumLaunch, 7u);
    const ScopedHostPoolSettings none(HostPoolSettings{0, 9});
    EXPECT_EQ(hostPoolSettings().threads, 1u);
  }
  EXPECT_EQ(hostPoolSettings().threads, before.threads);
  EXPECT_EQ(hostPoolSettings().minimumLaunch, before.minimumLaunch);
}

TEST(HostPoolTest, ReadFromTheEnvironment) {
  const char* names[] = {"PELORIN_DEVICE_POOL", "PELORIN_DEVICE_POOL_MIN",
                         "PELORIN_DEVICE_POOL_WAIT"};
  const ScopedEnvironment environment({std::begin(names), std::end(names)});
  // Unset, one thread per processor the process may run on.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const unsigned processors = std::min(static_cast<unsigned>(CPU_COUNT(&allowed)), 256u);
  struct Row {
    const char* name;
    const char* threads;
    const char* minimum;
    const char* wait;
    bool valid;
    unsigned threadCount;
    std::uint64_t minimumLaunch;
    bool waitForThreads;
  };
  const Row rows[] = {
      {"unset", nullptr, nullptr, nullptr, true, processors, kDefaultMinimumLaunch, false},
      {"all set", "3", "1000", "1", true, 3, 1000, true},
      {"one thread", "1", "0", "0", true, 1, 0, false},
      {"0 is one per processor", "0", "", "", true, processors, kDefaultMinimumLaunch, false},
      {"most threads", "256", "18446744073709551615", nullptr, true, 256, UINT64_MAX, false},
      {"too many threads", "257", nullptr, nullptr, false, 0, 0, false},
      {"negative", "-2", nullptr, nullptr, false, 0, 0, false},
      {"text", nullptr, "many", nullptr, false, 0, 0, false},
      {"wait is 0 or 1", nullptr, nullptr, "2", false, 0, 0, false},
  };
  for (const Row& row : rows) {
    const char* values[] = {row.threads, row.minimum, row.wait};
    for (int i = 0; i < 3; ++i) ScopedEnvironment::set(names[i], values[i]);
    if (!row.valid) {
      EXPECT_THROW(hostPoolSettingsFromEnvironment(), std::invalid_argument) << row.name;
      continue;
    }
    const HostPoolSettings settings = hostPoolSettingsFromEnvironment();
    EXPECT_EQ(settings.threads, row.threadCount) << row.name;
    EXPECT_EQ(settings.minimumLaunch, row.minimumLaunch) << row.name;
    EXPECT_EQ(settings.waitForThreads, row.waitForThreads) << row.name;
  }
  // A process pinned to one processor (taskset -c N) gets one thread.
  for (const char* name : names) ScopedEnvironment::set(name, nullptr);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = hostPoolSettingsFromEnvironment().threads;
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(pinned, 1u);
}
