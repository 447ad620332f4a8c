#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/Device/BFloat16.h"
#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Device/HostLaunchModes.h"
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
  // The default mode, whatever the environment asks for.
  const ScopedHostLaunchModes modes(HostLaunchModes{});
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
  const ScopedHostLaunchModes modes(HostLaunchModes{});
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
  const ScopedHostLaunchModes modes(HostLaunchModes{});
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
    const ScopedHostLaunchModes fixed(HostLaunchModes{});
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
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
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
    for (int i = 0; i < 4; ++i) {
      if (values[i] != nullptr) {
        setenv(names[i], values[i], 1);
      } else {
        unsetenv(names[i]);
      }
    }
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
  for (int i = 0; i < 4; ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}
