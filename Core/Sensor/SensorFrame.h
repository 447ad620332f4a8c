#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Pelorin::Core::Sensor {

// One reading of a sensor as the main loop passes it on. The caller owns it;
// the GPU upload only reads it.
struct SensorFrame {
  // 0 vision, 1 audio, 2 text; 10 until a sensor fills it in.
  std::int32_t modality = 10;
  // The sensor's own format code (not carried to the GPU).
  std::int32_t format = 0;
  // The sensor's name.
  std::string source;
  std::vector<std::uint8_t> data;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  // Samples per second for audio (not carried to the GPU).
  std::int32_t sampleRate = 0;
  // Seconds.
  double timestamp = 0.0;
};

}  // namespace Pelorin::Core::Sensor
