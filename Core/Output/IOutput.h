#pragma once

#include <string>

namespace Pelorin::Core::Output {

// Reports what a range of output neurons does; prints a console line when its
// reading changes.
class IOutput {
 public:
  virtual ~IOutput() = default;
  virtual std::string name() const = 0;
  // 0 SignalOutput, 1 LiteralOutput.
  virtual int kind() const = 0;
  // One reading of the range: `count` activations at `values` (may be null
  // when count < 1).
  virtual void update(const float* values, int count) = 0;
};

}  // namespace Pelorin::Core::Output
