#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/GPU/Cortex/NeuralInput.h"
#include "apps/Pelorin/SmallWindow.h"

namespace Pelorin::App {

// Shows a cortex's field as a grey image (0 black, 1 white). Only every 15th
// field with data is copied back from the device, printed and shown.
class CortexPreview final : public SmallWindow {
 public:
  CortexPreview(std::string title, int x, int y, bool display = true);

  void show(const Core::GPU::Cortex::NeuralInput& input);

  // Fields with data seen so far.
  std::uint64_t counter() const { return counter_; }

 private:
  std::uint64_t counter_ = 0;
  std::vector<float> host_;
};

}  // namespace Pelorin::App
