/*
 * Renders blocks of two-byte samples as a min/max wave, one vertical stroke per pixel column, and
 * derives a level and peak meter in the same pass. walkColumns does the sampling for both measure
 * and draw, so the meter measure returns matches the one draw prints. Both functions reject frames
 * that are not in the drawable format or hold no full sample.
 */
#include "apps/Pelorin/AudioWaveWindow.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace Pelorin::App {

namespace {

constexpr int kWidth = 512;
constexpr int kHeight = 160;
constexpr int kMiddle = 80;
constexpr float kHalfHeight = 72.0f;
constexpr int kFormatPcm16 = 9;

// Byte 2i is the low half and byte 2i + 1 the high half; e.g. bytes 0x00, 0x80 give -32768.
std::int16_t sampleAt(const Core::Sensor::SensorFrame& frame, std::size_t i) {
  const auto lo = static_cast<std::uint16_t>(frame.data[2 * i]);
  const auto hi = static_cast<std::uint16_t>(frame.data[2 * i + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

// The samples of column i: [s, e) with e at least s + 1, capped at n.
std::pair<std::size_t, std::size_t> columnSpan(std::size_t i, std::size_t n) {
  const std::size_t s = i * n / kWidth;
  // Keeps every column non-empty: with n = 256, columns 0 and 1 both get sample 0, while n = 1024
  // gives two samples per column.
  const std::size_t e = std::min(std::max((i + 1) * n / kWidth, s + 1), n);
  return {s, e};
}

int heightOf(int sample) {
  // Maps full scale onto 72 pixels either side of row 80: 32767 gives row 9 and -32768 gives row
  // 152.
  return kMiddle - static_cast<int>(static_cast<float>(sample) * kHalfHeight / 32768.0f);
}

// Walks the columns as drawn; calls column(i, min, max) for each and returns
// the meter of the samples visited.
template <typename Column>
AudioWaveWindow::Meter walkColumns(const Core::Sensor::SensorFrame& frame, Column&& column) {
  const std::size_t n = frame.data.size() / 2;
  double sumSquares = 0.0;
  int peak = 0;
  for (std::size_t i = 0; i < kWidth; ++i) {
    const auto [s, e] = columnSpan(i, n);
    int lo = 32767;
    int hi = -32768;
    for (std::size_t j = s; j < e; ++j) {
      const int v = sampleAt(frame, j);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sumSquares += static_cast<double>(v) * static_cast<double>(v);
      peak = std::max(peak, v < 0 ? -v : v);
    }
    // For n >= 1 every column has s < e; the check only matters when there are no samples.
    if (s < e) column(static_cast<int>(i), lo, hi);
  }
  AudioWaveWindow::Meter meter;
  const double rms = std::sqrt(sumSquares / static_cast<double>(std::max<std::size_t>(n, 1)));
  // Level scales the RMS so that a third of full scale already reads 100. Peak is the largest
  // magnitude, e.g. 16384 reads 50.
  meter.level = static_cast<int>(std::min(100.0, std::round(rms / 32768.0 * 300.0)));
  meter.peak = static_cast<int>(std::round(static_cast<double>(peak) * 100.0 / 32768.0));
  return meter;
}

bool drawable(const Core::Sensor::SensorFrame& frame) {
  return frame.format == kFormatPcm16 && frame.data.size() >= 2;
}

}  // namespace

AudioWaveWindow::AudioWaveWindow(std::string title, int x, int y, bool display)
    : SmallWindow(std::move(title), x, y, display) {}

AudioWaveWindow::Meter AudioWaveWindow::measure(const Core::Sensor::SensorFrame& frame) {
  if (!drawable(frame)) return {};
  return walkColumns(frame, [](int, int, int) {});
}

void AudioWaveWindow::draw(const Core::Sensor::SensorFrame& frame) {
  if (!drawable(frame)) return;
  const int n = static_cast<int>(frame.data.size() / 2);
  cv::Mat image(kHeight, kWidth, CV_8UC3, cv::Scalar(18, 16, 16));
  cv::line(image, {0, kMiddle}, {kWidth - 1, kMiddle}, cv::Scalar(60, 60, 60));
  const Meter meter = walkColumns(frame, [&](int i, int lo, int hi) {
    cv::line(image, {i, heightOf(lo)}, {i, heightOf(hi)}, cv::Scalar(120, 220, 120), 1,
             cv::LINE_AA);
  });

  char text[128];
  std::snprintf(text, sizeof text, "level %d%%  peak %d%%  %d Hz  %d vzorku", meter.level,
                meter.peak, frame.sampleRate, n);
  cv::putText(image, text, {8, 18}, cv::FONT_HERSHEY_SIMPLEX, 0.42, cv::Scalar(200, 200, 200), 1,
              cv::LINE_AA);
  cv::rectangle(image, cv::Rect(8, 148, 496, 6), cv::Scalar(50, 50, 50), cv::FILLED);
  // The bar fill is the level's share of the 496-pixel track, e.g. level 50 fills 248 pixels.
  const int filled = static_cast<int>(static_cast<double>(meter.level) / 100.0 * 496.0);
  cv::rectangle(image, cv::Rect(8, 148, filled, 6), cv::Scalar(80, 200, 80), cv::FILLED);
  present(image);
}

}  // namespace Pelorin::App
