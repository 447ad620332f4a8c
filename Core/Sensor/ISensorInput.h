#pragma once

#include <string>

#include "Core/Sensor/SensorFrame.h"

namespace Pelorin::Core::Sensor {

// A sensor that the main loop polls from its one thread. A sensor is created
// closed; read never waits.
class ISensorInput {
 public:
  virtual ~ISensorInput() = default;

  // The producer's name, also written into the frames' source.
  virtual std::string name() const = 0;
  // 0 vision, 1 audio.
  virtual int modality() const = 0;
  // Starts capture; true when it started. A sensor that failed to open stays
  // usable: read then returns false every time.
  virtual bool open() = 0;
  // Fills `frame` and returns true when a new reading is there; returns false
  // without waiting otherwise. Fields the sensor does not know are left as
  // they were.
  virtual bool read(SensorFrame& frame) = 0;
  // Stops capture; safe when not open and when called twice.
  virtual void close() = 0;
};

}  // namespace Pelorin::Core::Sensor
