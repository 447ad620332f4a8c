#pragma once

#include <string>

#include "Core/Output/IOutput.h"

namespace Pelorin::Core::Output {

// An ON/OFF detector on the mean absolute activation with hysteresis: OFF goes
// ON above the ON level, ON goes OFF below the OFF level. Prints
// "[Signal:<name>] ON|OFF (uroven <level>)" on the first update and on every
// change.
class SignalOutput final : public IOutput {
 public:
  SignalOutput(std::string name, float onLevel, float offLevel);

  std::string name() const override { return name_; }
  int kind() const override { return 0; }
  void update(const float* values, int count) override;

  bool isOn() const { return state_; }

 private:
  const std::string name_;
  const float onLevel_;
  const float offLevel_;
  bool state_ = false;
  bool firstReport_ = true;
};

}  // namespace Pelorin::Core::Output
