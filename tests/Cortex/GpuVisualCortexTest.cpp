/*
 * Tests GpuVisualCortex, which turns 3- or 4-channel BGR(A) frames into a width x height luminance
 * field laid out row-major. Frames with fewer than 3 channels, a non-positive size or too few
 * bytes give no field and print nothing. The field buffer is reused for smaller frames and regrown
 * only for larger ones. A failed allocation or launch prints one line, and the next frame succeeds
 * again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Core/GPU/Cortex/GpuVisualCortex.h"
#include "tests/Cortex/CortexTestSupport.h"

using namespace Pelorin::Core;
using GPU::Cortex::GpuVisualCortex;
using GPU::Cortex::NeuralInput;

namespace {

// width x height pixels of `channels` bytes, every pixel `pixel` (padded with
// 77 beyond the given bytes).
std::vector<std::uint8_t> image(int width, int height, int channels,
                                std::vector<std::uint8_t> pixel) {
  // Pads the pixel with 77 up to the channel count, or cuts it down: image(4, 4, 3, {9}) repeats
  // {9, 77, 77}.
  pixel.resize(static_cast<std::size_t>(channels), 77);
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < width * height; ++i) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
  return bytes;
}

void expectNoField(const NeuralInput& in) {
  EXPECT_EQ(in.field, nullptr);
  EXPECT_EQ(in.width, 0);
  EXPECT_EQ(in.height, 0);
}

}  // namespace

using GpuVisualCortexTest = CortexTest;

TEST_F(GpuVisualCortexTest, FieldHasTheFrameSizeAndLuminanceOfBgrPixels) {
  GpuVisualCortex cortex;
  EXPECT_EQ(cortex.modality(), 0);
  // Luminance weights 0.114 B + 0.587 G + 0.299 R over 255, per colour.
  const struct {
    const char* name;
    std::vector<std::uint8_t> pixel;
    int channels;
    float expected;
  } rows[] = {
      {"white", {255, 255, 255}, 3, 1.0f}, {"black", {0, 0, 0}, 3, 0.0f},
      {"blue", {255, 0, 0}, 3, 0.114f},    {"green", {0, 255, 0}, 3, 0.587f},
      {"red", {0, 0, 255}, 3, 0.299f},     {"red, alpha ignored", {0, 0, 255, 200}, 4, 0.299f},
  };
  for (const auto& row : rows) {
    UploadedFrame frame(makeFrame(0, image(5, 3, row.channels, row.pixel), 5, 3, row.channels));
    const NeuralInput in = cortex.process(frame.gpu());
    ASSERT_NE(in.field, nullptr) << row.name;
    EXPECT_EQ(in.width, 5) << row.name;
    EXPECT_EQ(in.height, 3) << row.name;
    // All 15 cells of the 5 x 3 field must hold the same luminance.
    for (const float v : download(in)) EXPECT_NEAR(v, row.expected, 1e-5) << row.name;
  }
}

TEST_F(GpuVisualCortexTest, PixelsLandRowMajor) {
  // 3 x 2 image: only pixel (x=2, y=1) is white.
  std::vector<std::uint8_t> bytes(3 * 2 * 3, 0);
  // The byte offset is (y x width + x) x channels = (1 x 3 + 2) x 3 = 15, so bytes 15 to 17.
  for (int c = 0; c < 3; ++c) bytes[(1 * 3 + 2) * 3 + c] = 255;
  UploadedFrame frame(makeFrame(0, bytes, 3, 2, 3));
  GpuVisualCortex cortex;
  const std::vector<float> field = download(cortex.process(frame.gpu()));
  ASSERT_EQ(field.size(), 6u);
  // The field index is y x width + x = 1 x 3 + 2 = 5, so only cell 5 reads 1.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(field[i], i == 5 ? 1.0f : 0.0f, 1e-5) << i;
}

TEST_F(GpuVisualCortexTest, UnusableFramesGiveNoFieldAndNoMessage) {
  GpuVisualCortex cortex;
  const struct {
    const char* name;
    Sensor::SensorFrame frame;
  } rows[] = {
      {"one channel", makeFrame(0, image(4, 4, 1, {9}), 4, 4, 1)},
      {"two channels", makeFrame(0, image(4, 4, 2, {9, 9}), 4, 4, 2)},
      {"no bytes", makeFrame(0, {}, 4, 4, 3)},
      {"zero width", makeFrame(0, image(4, 4, 3, {9}), 0, 4, 3)},
      {"negative height", makeFrame(0, image(4, 4, 3, {9}), 4, -4, 3)},
      // Fewer bytes than width x height x channels: not read past the end.
      {"short frame", makeFrame(0, std::vector<std::uint8_t>(4 * 4 * 3 - 1, 9), 4, 4, 3)},
      {"header larger than bytes", makeFrame(0, image(4, 4, 3, {9}), 640, 480, 3)},
  };
  // Stdout is captured for each row to show that no rejection prints anything.
  for (const auto& row : rows) {
    UploadedFrame frame(row.frame);
    testing::internal::CaptureStdout();
    expectNoField(cortex.process(frame.gpu()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << row.name;
  }
}

TEST_F(GpuVisualCortexTest, FieldGrowsOnlyForLargerFrames) {
  GpuVisualCortex cortex;
  UploadedFrame large(makeFrame(0, image(1280, 720, 3, {0, 0, 0}), 1280, 720, 3));
  UploadedFrame small(makeFrame(0, image(640, 480, 3, {255, 255, 255}), 640, 480, 3));
  UploadedFrame larger(makeFrame(0, image(1281, 720, 3, {0, 0, 0}), 1281, 720, 3));

  const NeuralInput first = cortex.process(large.gpu());
  ASSERT_NE(first.field, nullptr);
  // Counting starts after the 1280 x 720 field exists, so reuse shows as 0 allocations.
  Device::faults::resetCallCounts();
  const NeuralInput second = cortex.process(small.gpu());
  EXPECT_EQ(second.field, first.field);
  EXPECT_EQ(second.width, 640);
  EXPECT_EQ(second.height, 480);
  EXPECT_EQ(Device::faults::callCounts().allocations, 0);
  // The last cell of the smaller region already shows the new white frame, not the earlier black
  // one.
  EXPECT_NEAR(download(second)[640 * 480 - 1], 1.0f, 1e-5);

  const NeuralInput third = cortex.process(larger.gpu());
  ASSERT_NE(third.field, nullptr);
  // A frame just one column wider than any before needs exactly one new allocation.
  EXPECT_EQ(Device::faults::callCounts().allocations, 1);
  EXPECT_EQ(third.width, 1281);
}

TEST_F(GpuVisualCortexTest, FailedAllocationAndLaunchArePrinted) {
  GpuVisualCortex cortex;
  UploadedFrame frame(makeFrame(0, image(8, 8, 3, {1, 2, 3}), 8, 8, 3));

  // The first allocation fails, so process returns no field and DeviceBuffer prints its message.
  Device::faults::injectFault(Device::faults::Op::Allocate, 1, Device::Error::MemoryAllocation);
  testing::internal::CaptureStdout();
  expectNoField(cortex.process(frame.gpu()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("[DeviceBuffer] CUDA chyba (cudaMalloc): ") +
                Device::errorString(Device::Error::MemoryAllocation) + "\n");

  // The failed allocation's error is not taken for a failed launch later.
  testing::internal::CaptureStdout();
  // The next call allocates and launches normally, and prints nothing.
  EXPECT_NE(cortex.process(frame.gpu()).field, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  Device::faults::injectFault(Device::faults::Op::Launch, 1, Device::Error::LaunchFailure);
  testing::internal::CaptureStdout();
  expectNoField(cortex.process(frame.gpu()));
  // A failed launch is reported under the kernel's own name.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("cameraToNeuralInputKernel launch failed: ") +
                Device::errorString(Device::Error::LaunchFailure) + "\n");

  // The next frame works again.
  EXPECT_NE(cortex.process(frame.gpu()).field, nullptr);
}
