/*
 * Tests GpuTextCortex, which turns each of a text frame's first 64 bytes into one column of a 64 x
 * 16 field. Rows 0 to 7 hold the byte's bits, most significant first, and rows 8 to 15 hold the
 * byte / 255; every other cell is written as 0. A width of 0 uses the byte count, and frames with
 * fewer bytes than needed give no field silently. The field is allocated once, and a failed launch
 * prints one line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Core/GPU/Cortex/GpuTextCortex.h"
#include "tests/Cortex/CortexTestSupport.h"

using namespace Pelorin::Core;
using GPU::Cortex::GpuTextCortex;
using GPU::Cortex::NeuralInput;

namespace {

// Text frames use modality 2, with the width set to the string's length.
Sensor::SensorFrame textFrame(const std::string& line) {
  return makeFrame(2, std::vector<std::uint8_t>(line.begin(), line.end()),
                   static_cast<int>(line.size()), 1, 1);
}

// Row-major indexing with 64 columns.
float at(const std::vector<float>& field, int x, int y) {
  return field[static_cast<std::size_t>(y * 64 + x)];
}

}  // namespace

using GpuTextCortexTest = CortexTest;

TEST_F(GpuTextCortexTest, EachByteIsAColumnOfBitsAndValue) {
  GpuTextCortex cortex;
  EXPECT_EQ(cortex.modality(), 2);
  UploadedFrame frame(textFrame("hi"));
  const NeuralInput in = cortex.process(frame.gpu());
  ASSERT_NE(in.field, nullptr);
  ASSERT_EQ(in.width, 64);
  ASSERT_EQ(in.height, 16);
  const std::vector<float> field = download(in);
  // 'h' = 0x68 = 0110 1000, 'i' = 0x69 = 0110 1001 (most significant bit in row 0).
  const int bitsH[8] = {0, 1, 1, 0, 1, 0, 0, 0};
  const int bitsI[8] = {0, 1, 1, 0, 1, 0, 0, 1};
  for (int y = 0; y < 8; ++y) {
    EXPECT_EQ(at(field, 0, y), static_cast<float>(bitsH[y])) << "row " << y;
    EXPECT_EQ(at(field, 1, y), static_cast<float>(bitsI[y])) << "row " << y;
  }
  for (int y = 8; y < 16; ++y) {
    // 'h' is 104 and 'i' is 105, scaled into [0, 1].
    EXPECT_NEAR(at(field, 0, y), 104.0f / 255.0f, 1e-6);
    EXPECT_NEAR(at(field, 1, y), 105.0f / 255.0f, 1e-6);
  }
  // Every other cell is written as 0 (fresh host-device memory reads as NaN).
  for (int y = 0; y < 16; ++y) {
    for (int x = 2; x < 64; ++x) ASSERT_EQ(at(field, x, y), 0.0f) << x << "," << y;
  }
}

TEST_F(GpuTextCortexTest, OnlyTheFirst64BytesCount) {
  GpuTextCortex cortex;
  std::string longLine;
  // 100 printable bytes; i % 90 keeps each byte between '!' and '!' + 89.
  for (int i = 0; i < 100; ++i) longLine.push_back(static_cast<char>('!' + i % 90));
  UploadedFrame full(textFrame(longLine));
  UploadedFrame first64(textFrame(longLine.substr(0, 64)));
  const std::vector<float> a = download(cortex.process(full.gpu()));
  const std::vector<float> b = download(cortex.process(first64.gpu()));
  ASSERT_EQ(a.size(), 1024u);
  // Bytes past the 64th leave no trace in the field.
  EXPECT_EQ(a, b);
}

TEST_F(GpuTextCortexTest, OneByteGivesAFullField) {
  GpuTextCortex cortex;
  UploadedFrame frame(textFrame("x"));
  const NeuralInput in = cortex.process(frame.gpu());
  // 64 x 16 = 1024 cells, even when only one column comes from data.
  ASSERT_EQ(in.width * in.height, 1024);
  // The 63 columns with no byte must still hold finite values rather than fresh device memory.
  for (const float v : download(in)) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(GpuTextCortexTest, WidthZeroTakesTheByteCountAndShortFramesGiveNoField) {
  GpuTextCortex cortex;
  UploadedFrame byBytes(makeFrame(2, {'h', 'i'}, 0, 1, 1));
  UploadedFrame byWidth(textFrame("hi"));
  // Two bytes with width 0 must match the field from the same two bytes with width 2.
  EXPECT_EQ(download(cortex.process(byBytes.gpu())), download(cortex.process(byWidth.gpu())));

  // A header that promises more bytes than the frame holds, within the 64
  // read, is not read past the end; beyond 64 only 64 are needed.
  UploadedFrame shortFrame(makeFrame(2, {'a', 'b', 'c'}, 10, 1, 1));
  testing::internal::CaptureStdout();
  // Width 10 with only 3 bytes: no field and no message.
  const NeuralInput none = cortex.process(shortFrame.gpu());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(none.field, nullptr);
  EXPECT_EQ(none.width, 0);
  EXPECT_EQ(none.height, 0);
  // Width 100 with exactly 64 bytes is accepted, since no more than 64 are read.
  UploadedFrame enough(makeFrame(2, std::vector<std::uint8_t>(64, 'z'), 100, 1, 1));
  EXPECT_NE(cortex.process(enough.gpu()).field, nullptr);

  // Width 0 with no bytes leaves nothing to read, so no field.
  UploadedFrame empty(makeFrame(2, {}, 0, 1, 1));
  EXPECT_EQ(cortex.process(empty.gpu()).field, nullptr);
}

TEST_F(GpuTextCortexTest, FieldIsAllocatedOnceAndLaunchFailureIsPrinted) {
  GpuTextCortex cortex;
  UploadedFrame frame(textFrame("abc"));
  Device::faults::resetCallCounts();
  const NeuralInput first = cortex.process(frame.gpu());
  // Processing the same frame again returns the same field pointer, with a single allocation
  // counted since the reset.
  EXPECT_EQ(cortex.process(frame.gpu()).field, first.field);
  EXPECT_EQ(Device::faults::callCounts().allocations, 1);

  // An armed launch fault makes process return a null field and print the cortex's launch message.
  Device::faults::injectFault(Device::faults::Op::Launch, 1, Device::Error::LaunchFailure);
  testing::internal::CaptureStdout();
  EXPECT_EQ(cortex.process(frame.gpu()).field, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("GpuTextCortex kernel launch failed: ") +
                Device::errorString(Device::Error::LaunchFailure) + "\n");
}
