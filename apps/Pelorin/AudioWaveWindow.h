#pragma once

#include <string>

#include "Core/Sensor/SensorFrame.h"
#include "apps/Pelorin/SmallWindow.h"

namespace Pelorin::App {

// Draws a microphone block as a 512 x 160 wave with its level and peak.
class AudioWaveWindow final : public SmallWindow {
 public:
  AudioWaveWindow(std::string title, int x, int y, bool display = true);

  // Draws frames of format 9 with at least one sample; ignores the rest.
  void draw(const Core::Sensor::SensorFrame& frame);

  // Level and peak in percent of a frame's samples as drawn.
  struct Meter {
    int level = 0;
    int peak = 0;
  };
  static Meter measure(const Core::Sensor::SensorFrame& frame);
};

}  // namespace Pelorin::App
