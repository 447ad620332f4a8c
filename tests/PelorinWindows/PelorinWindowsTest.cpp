/*
 * Unit tests for the audio wave, text input and cortex preview windows, all built with kNoDisplay
 * so their output is checked through lastImage(), moved() and captured stdout instead of a screen.
 * Helpers build 16-bit PCM frames, sample patterns and a device-resident float field. The tests
 * then check three things: the meter arithmetic, pixel colours at fixed coordinates, and key
 * handling. They also check that a window is moved only on its first accepted draw and that
 * CortexPreview acts on every 15th field that has data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Core/Device/Device.h"
#include "Core/GPU/Cortex/NeuralInput.h"
#include "Core/Sensor/SensorFrame.h"
#include "apps/Pelorin/AudioWaveWindow.h"
#include "apps/Pelorin/CortexPreview.h"
#include "apps/Pelorin/KeyCodes.h"
#include "apps/Pelorin/TextInputWindow.h"

using namespace Pelorin;
using App::AudioWaveWindow;
using App::CortexPreview;
using App::TextInputWindow;

namespace {

// Every window in this file gets this value as its last constructor argument.
constexpr bool kNoDisplay = false;

// Samples are packed as signed 16-bit little-endian, two bytes each, so 1000 (0x03E8) becomes
// 0xE8, 0x03. Format 9 is the one AudioWaveWindow accepts; a test passes 0 to get a frame it
// rejects.
Core::Sensor::SensorFrame pcmFrame(const std::vector<int>& samples, int format = 9) {
  Core::Sensor::SensorFrame f;
  f.modality = 1;
  f.format = format;
  f.sampleRate = 16000;
  f.channels = 1;
  f.height = 1;
  f.width = static_cast<int>(samples.size());
  for (const int s : samples) {
    // Going through int16_t stores negatives in two's complement: -1 becomes 0xFFFF.
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
    f.data.push_back(static_cast<std::uint8_t>(u & 0xFF));
    f.data.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return f;
}

std::vector<int> constant(int n, int value) { return std::vector<int>(static_cast<std::size_t>(n), value); }

std::vector<int> square(int n, int amplitude) {
  std::vector<int> v(static_cast<std::size_t>(n));
  // Even indices get +amplitude and odd ones -amplitude, so any two neighbouring samples span the
  // full swing.
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i % 2 == 0 ? amplitude : -amplitude;
  return v;
}

// Mat::at takes (row, column); this helper takes x first to match the drawing coordinates used in
// the tests.
cv::Vec3b pixel(const cv::Mat& image, int x, int y) { return image.at<cv::Vec3b>(y, x); }

// A field on the (host) device, freed with the object.
class DeviceField {
 public:
  // Owns one device array sized to `values` and filled from it; the destructor frees it, so the
  // DeviceField must outlive every NeuralInput built from get().
  explicit DeviceField(const std::vector<float>& values) {
    (void)Core::Device::allocateArray(&ptr_, values.size());
    (void)Core::Device::copyToDevice(ptr_, values.data(), values.size());
  }
  ~DeviceField() { (void)Core::Device::deallocate(ptr_); }
  float* get() const { return ptr_; }

 private:
  float* ptr_ = nullptr;
};

}  // namespace

TEST(AudioWaveWindow, LevelAndPeak) {
  // level = min(100, round(rms / 32768 x 300)), peak = round(max |s| x 100 / 32768).
  const struct {
    const char* name;
    std::vector<int> samples;
    int level;
    int peak;
  } rows[] = {
      {"silence", constant(1024, 0), 0, 0},
      {"full scale -32768", constant(1024, -32768), 100, 100},
      {"square 16384: 0.5 x 300 capped", square(1024, 16384), 100, 50},
      // 1000 / 32768 x 300 = 9.155; 1000 x 100 / 32768 = 3.05.
      {"constant 1000", constant(1024, 1000), 9, 3},
      // 256 samples over 512 columns: each sample is counted twice, so the
      // level is sqrt(2) x 4096 / 32768 x 300 = 53.03; the peak 12.5 rounds
      // away from zero.
      {"256 samples of 4096", constant(256, 4096), 53, 13},
      {"one sample", {-16384}, 100, 50},
  };
  // measure is static and needs no window. For the "one sample" row, rms 16384 gives 16384 / 32768
  // x 300 = 150, capped to 100; the peak is 16384 x 100 / 32768 = 50.
  for (const auto& row : rows) {
    const AudioWaveWindow::Meter m = AudioWaveWindow::measure(pcmFrame(row.samples));
    EXPECT_EQ(m.level, row.level) << row.name;
    EXPECT_EQ(m.peak, row.peak) << row.name;
  }
}

// Two frames are rejected: one with a non-PCM format, and one holding a single byte, which is not
// a whole sample. Neither produces an image or moves the window. A single sample is enough to
// draw.
TEST(AudioWaveWindow, DrawsOnlyPcmFramesWithSamples) {
  AudioWaveWindow window("audio wave (mic)", 1300, 520, kNoDisplay);
  window.draw(pcmFrame(constant(1024, 5), 0));  // a camera frame's format
  auto oneByte = pcmFrame({});
  oneByte.data.push_back(1);
  window.draw(oneByte);
  EXPECT_TRUE(window.lastImage().empty());
  EXPECT_FALSE(window.moved());
  window.draw(pcmFrame({7}));
  EXPECT_FALSE(window.lastImage().empty());
  EXPECT_TRUE(window.moved());
}

TEST(AudioWaveWindow, RendersWaveMiddleLineAndMeter) {
  AudioWaveWindow window("audio wave (mic)", 1300, 520, kNoDisplay);
  window.draw(pcmFrame(constant(1024, 1000)));
  const cv::Mat& image = window.lastImage();
  // The wave image is 512 x 160 BGR. The meter runs from x 8 to x 503 (496 columns) near the
  // bottom.
  ASSERT_EQ(image.cols, 512);
  ASSERT_EQ(image.rows, 160);
  ASSERT_EQ(image.type(), CV_8UC3);
  const cv::Vec3b background(18, 16, 16);
  EXPECT_EQ(pixel(image, 300, 40), background);
  EXPECT_EQ(pixel(image, 300, 120), background);
  // Level 9: the meter is green for trunc(9 / 100 x 496) = 44 columns from x 8.
  EXPECT_EQ(pixel(image, 8, 150), cv::Vec3b(80, 200, 80));
  // x 51 is the last of the 44 green columns (8 + 43), so x 52 is already the grey remainder.
  EXPECT_EQ(pixel(image, 51, 153), cv::Vec3b(80, 200, 80));
  EXPECT_EQ(pixel(image, 52, 150), cv::Vec3b(50, 50, 50));
  EXPECT_EQ(pixel(image, 503, 148), cv::Vec3b(50, 50, 50));
  EXPECT_EQ(pixel(image, 504, 150), background);
  EXPECT_EQ(pixel(image, 7, 150), background);
  EXPECT_EQ(pixel(image, 300, 154), background);

  // A square wave of 16384 spans 80 - 36 to 80 + 36 in every column.
  window.draw(pcmFrame(square(1024, 16384)));
  const cv::Mat& wave = window.lastImage();
  // These are the first, a middle and the last column. With 1024 samples over 512 columns, each
  // column gets one +16384 and one -16384 sample.
  for (const int x : {0, 100, 511}) {
    const cv::Vec3b top = pixel(wave, x, 50);
    EXPECT_GT(top[1], 150) << "column " << x;     // green
    EXPECT_LT(top[2], top[1]) << "column " << x;  // not grey
    EXPECT_EQ(pixel(wave, x, 30), background) << "column " << x;
    EXPECT_EQ(pixel(wave, x, 125), background) << "column " << x;
  }
  // Level 100: the whole meter is green.
  EXPECT_EQ(pixel(wave, 503, 150), cv::Vec3b(80, 200, 80));
}

TEST(AudioWaveWindow, SilenceLeavesTheMeterGreyAndTheTextIsDrawn) {
  AudioWaveWindow window("audio wave (mic)", 1300, 520, kNoDisplay);
  window.draw(pcmFrame(constant(1024, 0)));
  const cv::Mat& image = window.lastImage();
  // A level of 0 fills no meter columns, so the meter's first column stays grey.
  EXPECT_EQ(pixel(image, 8, 150), cv::Vec3b(50, 50, 50));
  // The status text is light grey in the band above y 18.
  int light = 0;
  for (int y = 5; y < 22; ++y) {
    // Only the blue channel is tested, which is above 150 for light grey text and low for the
    // green wave.
    for (int x = 8; x < 300; ++x) light += pixel(image, x, y)[0] > 150 ? 1 : 0;
  }
  EXPECT_GT(light, 50);
}

TEST(TextInputWindow, EditingKeys) {
  TextInputWindow window("text input (mind)", 0, 720, kNoDisplay);
  std::string out = "untouched";
  const struct {
    const char* name;
    int key;
    bool submitted;
    const char* line;
  } steps[] = {
      {"backspace on empty", 8, false, ""},
      {"enter on empty", 13, false, ""},
      {"a", 'a', false, "a"},
      {"q is typed, not a command", 'q', false, "aq"},
      {"space", 32, false, "aq "},
      {"tilde", 126, false, "aq ~"},
      {"delete byte 127 removes", 127, false, "aq "},
      {"control byte 31 ignored", 31, false, "aq "},
      {"tab ignored", 9, false, "aq "},
      {"normalised arrow ignored", App::kKeyLeft, false, "aq "},
      // GTK's Right keysym 0xFF53 has the low byte 'S'; it is not typed.
      {"raw GTK right arrow ignored", 0xFF53, false, "aq "},
      {"raw GTK BackSpace", 0xFF08, false, "aq"},
      {"shifted letter", 'Z' | (1 << 16), false, "aqZ"},
      {"backspace", 8, false, "aq"},
  };
  // The steps run in order on one window, so each expected line is the result of all the steps
  // before it. For example, the raw BackSpace 0xFF08 removes the trailing space left by the
  // earlier steps.
  for (const auto& s : steps) {
    EXPECT_EQ(window.handleKey(s.key, out), s.submitted) << s.name;
    EXPECT_EQ(window.line(), s.line) << s.name;
  }
  // No step submits, so `out` keeps its value until a line is sent.
  EXPECT_EQ(out, "untouched");
  // Enter hands the line to `out` and clears it.
  EXPECT_TRUE(window.handleKey(13, out));
  EXPECT_EQ(out, "aq");
  EXPECT_EQ(window.line(), "");
  window.handleKey('x', out);
  // Line feed (10) also submits; the return value of the 'x' key above is not checked.
  EXPECT_TRUE(window.handleKey(10, out));
  EXPECT_EQ(out, "x");
  window.handleKey('y', out);
  EXPECT_TRUE(window.handleKey(0xFF0D, out));  // raw GTK Return
  EXPECT_EQ(out, "y");
}

TEST(TextInputWindow, ToggleAndRendering) {
  TextInputWindow window("text input (mind)", 0, 720, kNoDisplay);
  EXPECT_FALSE(window.isActive());
  window.draw();
  const cv::Mat idle = window.lastImage().clone();
  ASSERT_EQ(idle.cols, 480);
  ASSERT_EQ(idle.rows, 140);
  const cv::Vec3b background(30, 30, 30);
  const cv::Vec3b grey(150, 150, 150);
  const cv::Vec3b green(80, 220, 80);
  // The window image is 480 x 140. A one-pixel frame runs from (2, 2) to (477, 137): grey while
  // inactive, green while active.
  EXPECT_EQ(pixel(idle, 0, 0), background);
  EXPECT_EQ(pixel(idle, 2, 2), grey);        // frame corners: (2, 2) to (477, 137)
  EXPECT_EQ(pixel(idle, 477, 137), grey);
  EXPECT_EQ(pixel(idle, 240, 2), grey);
  EXPECT_EQ(pixel(idle, 478, 138), background);
  EXPECT_EQ(pixel(idle, 240, 120), background);

  window.toggle();
  EXPECT_TRUE(window.isActive());
  window.draw();
  const cv::Mat active = window.lastImage().clone();
  EXPECT_EQ(pixel(active, 2, 2), green);
  EXPECT_EQ(pixel(active, 477, 137), green);

  // The hint line is drawn (anti-aliased) in the accent colour: green, not grey.
  int greenish = 0;
  for (int y = 15; y < 32; ++y) {
    for (int x = 12; x < 400; ++x) {
      const cv::Vec3b p = pixel(active, x, y);
      greenish += p[1] > 120 && p[1] > p[2] + 50 ? 1 : 0;
    }
  }
  EXPECT_GT(greenish, 50);

  // The typed line and, in text mode, the cursor add light pixels on row band 70..90.
  auto lightInLine = [](const cv::Mat& image) {
    // Counts pixels whose blue channel exceeds 150 in rows 65 to 91 and columns 12 to 469.
    int n = 0;
    for (int y = 65; y < 92; ++y) {
      for (int x = 12; x < 470; ++x) n += pixel(image, x, y)[0] > 150 ? 1 : 0;
    }
    return n;
  };
  std::string out;
  window.handleKey('W', out);
  window.handleKey('W', out);
  window.draw();
  // Typing "WW" must add light pixels compared with the empty active image.
  EXPECT_GT(lightInLine(window.lastImage()), lightInLine(active));
  // Toggling out of text mode drops the cursor. Toggling back must raise the count above
  // withoutCursor again, which shows the cursor is what changed.
  window.toggle();
  window.draw();
  const int withoutCursor = lightInLine(window.lastImage());
  window.toggle();
  window.draw();
  EXPECT_GT(lightInLine(window.lastImage()), withoutCursor);
}

TEST(SmallWindow, NegativeXIsNeverMoved) {
  // An x of -1 keeps the window from ever being moved, however often it is drawn.
  TextInputWindow never("t", -1, 5, kNoDisplay);
  never.draw();
  never.draw();
  EXPECT_FALSE(never.moved());
  TextInputWindow once("t", 0, 720, kNoDisplay);
  // x 0 is a real position, but the move happens on the first draw, not at construction.
  EXPECT_FALSE(once.moved());
  once.draw();
  EXPECT_TRUE(once.moved());
}

TEST(CortexPreview, ShowsEvery15thFieldWithData) {
  CortexPreview preview("neuralInput (GPU)", 915, 0, kNoDisplay);
  const std::vector<float> values = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 0.0f, 0.25f, 0.25f};
  DeviceField field(values);
  // Width 4 and height 2 give an image of 2 rows and 4 columns, printed as "4x2".
  const Core::GPU::Cortex::NeuralInput input{field.get(), 4, 2};

  testing::internal::CaptureStdout();
  for (int i = 0; i < 14; ++i) {
    // Only calls with a pointer, positive width and positive height advance the counter. After 14
    // rounds it is 14, with nothing printed or stored.
    preview.show(input);
    // Fields without data do not count.
    preview.show({});
    preview.show({field.get(), 0, 2});
    preview.show({field.get(), 4, -1});
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(preview.counter(), 14u);
  EXPECT_TRUE(preview.lastImage().empty());
  EXPECT_FALSE(preview.moved());

  testing::internal::CaptureStdout();
  preview.show(input);
  // Mean (0 + .25 + .5 + .75 + 1 + 0 + .25 + .25) / 8 = 0.375.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[CortexPreview:neuralInput (GPU)] snimek 15 | 4x2 | prumer = 0.3750\n");
  const cv::Mat& image = preview.lastImage();
  ASSERT_EQ(image.type(), CV_32FC1);
  ASSERT_EQ(image.rows, 2);
  ASSERT_EQ(image.cols, 4);
  // The image is row-major: values[i] sits at row i / 4, column i % 4.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(image.at<float>(i / 4, i % 4), values[static_cast<std::size_t>(i)]);
  EXPECT_TRUE(preview.moved());

  testing::internal::CaptureStdout();
  // These calls take the counter from 15 to 30. Only the 30th prints, so calls 16 to 29 are
  // silent.
  for (int i = 0; i < 15; ++i) preview.show(input);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[CortexPreview:neuralInput (GPU)] snimek 30 | 4x2 | prumer = 0.3750\n");
}
