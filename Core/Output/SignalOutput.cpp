/*
 * Turns the mean absolute activation of a neuron range into an ON/OFF state that is kept between
 * update calls.
 */
#include "Core/Output/SignalOutput.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace Pelorin::Core::Output {

SignalOutput::SignalOutput(std::string name, float onLevel, float offLevel)
    : name_(std::move(name)), onLevel_(onLevel), offLevel_(offLevel) {}

void SignalOutput::update(const float* values, int count) {
  float level = 0.0f;
  if (count >= 1 && values != nullptr) {
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) sum += std::fabs(values[i]);
    level = sum / static_cast<float>(count);
  }
  // Between the two levels the state holds: with ON 0.5 and OFF 0.2, a level of 0.3 keeps OFF off
  // and ON on. A null range or a count below 1 gives level 0.
  bool next = state_;
  if (!state_ && level > onLevel_) next = true;
  if (state_ && level < offLevel_) next = false;
  if (firstReport_ || next != state_) {
    std::printf("[Signal:%s] %s (uroven %.3f)\n", name_.c_str(), next ? "ON" : "OFF",
                static_cast<double>(level));
    std::fflush(stdout);
  }
  state_ = next;
  firstReport_ = false;
}

}  // namespace Pelorin::Core::Output
