#pragma once

namespace Pelorin::Core::GPU::Cortex {

// A cortex's field of activations on the device: height rows of width floats.
// The field belongs to the cortex and stays valid until its next process call
// or its destruction. A null field always comes with width and height 0.
struct NeuralInput {
  float* field = nullptr;
  int width = 0;
  int height = 0;
};

}  // namespace Pelorin::Core::GPU::Cortex
