/*
 * Tests GpuAudioCortex on 16-bit PCM frames. A pure sine must appear as a single bar at its
 * frequency bin in a 256 x 128 field. A width of 0 falls back to half the byte count as the sample
 * count. Empty or short frames give no field and print nothing. The cortex's two buffers are
 * allocated once and reused across frames, while failed launches or allocations print one line and
 * give no field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Core/GPU/Cortex/GpuAudioCortex.h"
#include "tests/Cortex/CortexTestSupport.h"

using namespace Pelorin::Core;
using GPU::Cortex::GpuAudioCortex;
using GPU::Cortex::NeuralInput;

namespace {

// Writes each sample as little-endian two's complement, low byte first: -1 becomes 0xFF 0xFF, and
// 300 (0x012C) becomes 0x2C 0x01.
std::vector<std::uint8_t> pcm(const std::vector<int>& samples) {
  std::vector<std::uint8_t> bytes;
  for (const int s : samples) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

// A sine of `amplitude` that makes `cycles` periods per 512 samples.
std::vector<int> sine(int count, int cycles, double amplitude) {
  // The period is 512 / cycles samples, so 32 cycles gives a 16-sample period; lround rounds each
  // value to the nearest integer.
  std::vector<int> v(static_cast<std::size_t>(count));
  for (int t = 0; t < count; ++t) {
    v[static_cast<std::size_t>(t)] =
        static_cast<int>(std::lround(amplitude * std::sin(2.0 * M_PI * cycles * t / 512.0)));
  }
  return v;
}

// An unusable frame must give a null field with both sizes 0.
void expectNoField(const NeuralInput& in) {
  EXPECT_EQ(in.field, nullptr);
  EXPECT_EQ(in.width, 0);
  EXPECT_EQ(in.height, 0);
}

}  // namespace

using GpuAudioCortexTest = CortexTest;

TEST_F(GpuAudioCortexTest, SineShowsAsOneBarAtItsBin) {
  // Bin k is k x 16000 / 512 Hz; 32 cycles per 512 samples is bin 32 (1000 Hz).
  // Magnitude 2|X| / (n x 32768) = amplitude / 32768 = 0.5, shown as its square
  // root 0.7071; the bar covers the rows whose distance from the bottom is
  // below 0.7071 x 128 = 90.5, i.e. the bottom 91 rows.
  GpuAudioCortex cortex;
  EXPECT_EQ(cortex.modality(), 1);
  // 1024 samples at amplitude 16384, half of 32768.
  UploadedFrame frame(makeFrame(1, pcm(sine(1024, 32, 16384.0)), 1024, 1, 1));
  const NeuralInput in = cortex.process(frame.gpu());
  ASSERT_NE(in.field, nullptr);
  ASSERT_EQ(in.width, 256);
  ASSERT_EQ(in.height, 128);
  const std::vector<float> field = download(in);
  int lit = 0;
  for (int y = 0; y < 128; ++y) {
    // The field is row-major with 256 columns, so this reads column 32 of row y.
    const float v = field[static_cast<std::size_t>(y * 256 + 32)];
    if (v > 0.0f) {
      ++lit;
      EXPECT_NEAR(v, 0.70711f, 2e-3) << "row " << y;
      // The bar grows up from the bottom, so lit rows must satisfy y >= 37.
      EXPECT_GE(y, 128 - 91) << "lit above the bar";
    }
  }
  EXPECT_EQ(lit, 91);
  // Every other column must stay under 0.05, leaving no strong leakage from the sine into
  // neighbouring bins.
  for (int x = 0; x < 256; ++x) {
    if (x == 32) continue;
    for (int y = 0; y < 128; ++y) {
      ASSERT_LT(field[static_cast<std::size_t>(y * 256 + x)], 0.05f) << "x " << x << " y " << y;
    }
  }
}

TEST_F(GpuAudioCortexTest, WidthZeroTakesHalfTheByteCount) {
  GpuAudioCortex cortex;
  // Width 0 with 2048 bytes: 1024 samples, the same field as with width 1024.
  UploadedFrame byBytes(makeFrame(1, pcm(sine(1024, 8, 8000.0)), 0, 1, 1));
  UploadedFrame byWidth(makeFrame(1, pcm(sine(1024, 8, 8000.0)), 1024, 1, 1));
  const std::vector<float> a = download(cortex.process(byBytes.gpu()));
  const std::vector<float> b = download(cortex.process(byWidth.gpu()));
  // 256 x 128 = 32768 cells, whatever the input width.
  ASSERT_EQ(a.size(), 256u * 128u);
  EXPECT_EQ(a, b);
  for (const float v : a) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(GpuAudioCortexTest, UnusableFramesGiveNoField) {
  GpuAudioCortex cortex;
  const struct {
    const char* name;
    Sensor::SensorFrame frame;
  } rows[] = {
      {"no bytes", makeFrame(1, {}, 1024, 1, 1)},
      {"one byte, width 0", makeFrame(1, {7}, 0, 1, 1)},
      // More samples announced than bytes hold: not read past the end.
      {"short frame", makeFrame(1, pcm(sine(100, 1, 100.0)), 1024, 1, 1)},
      {"one byte short", makeFrame(1, std::vector<std::uint8_t>(2047, 0), 1024, 1, 1)},
  };
  for (const auto& row : rows) {
    UploadedFrame frame(row.frame);
    // Stdout is captured to show that unusable frames are rejected silently, unlike the launch and
    // allocation failures below.
    testing::internal::CaptureStdout();
    expectNoField(cortex.process(frame.gpu()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << row.name;
  }
}

TEST_F(GpuAudioCortexTest, BuffersAreAllocatedOnceAndTheFieldIsTheCortexsOwn) {
  GpuAudioCortex cortex;
  UploadedFrame a(makeFrame(1, pcm(sine(1024, 3, 1000.0)), 1024, 1, 1));
  UploadedFrame b(makeFrame(1, pcm(sine(17, 3, 1000.0)), 17, 1, 1));
  // Counts are reset after both uploads, so only the cortex's own allocations are counted.
  Device::faults::resetCallCounts();
  const NeuralInput first = cortex.process(a.gpu());
  EXPECT_EQ(Device::faults::callCounts().allocations, 2);
  // A frame of only 17 samples reuses the same buffers: same field pointer, still 2 allocations.
  const NeuralInput second = cortex.process(b.gpu());
  EXPECT_EQ(second.field, first.field);
  EXPECT_EQ(Device::faults::callCounts().allocations, 2);
}

TEST_F(GpuAudioCortexTest, LaunchFailuresPrintOneLine) {
  // A fresh cortex for each case; failing either the first or the second launch inside process
  // must print the same single line.
  for (const int nth : {1, 2}) {
    GpuAudioCortex cortex;
    UploadedFrame frame(makeFrame(1, pcm(sine(64, 1, 1000.0)), 64, 1, 1));
    Device::faults::injectFault(Device::faults::Op::Launch, nth, Device::Error::LaunchFailure);
    testing::internal::CaptureStdout();
    expectNoField(cortex.process(frame.gpu()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("GpuAudioCortex kernel launch failed: ") +
                  Device::errorString(Device::Error::LaunchFailure) + "\n")
        << "failing launch " << nth;
  }
}

TEST_F(GpuAudioCortexTest, FailedAllocationGivesNoField) {
  GpuAudioCortex cortex;
  UploadedFrame frame(makeFrame(1, pcm(sine(64, 1, 1000.0)), 64, 1, 1));
  // Failing the second allocation makes the message come from DeviceBuffer rather than from the
  // cortex, and process still returns no field.
  Device::faults::injectFault(Device::faults::Op::Allocate, 2, Device::Error::MemoryAllocation);
  testing::internal::CaptureStdout();
  expectNoField(cortex.process(frame.gpu()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("[DeviceBuffer] CUDA chyba (cudaMalloc): ") +
                Device::errorString(Device::Error::MemoryAllocation) + "\n");
}
