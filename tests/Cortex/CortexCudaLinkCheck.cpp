// Links the CUDA variant of the cortexes; built, never run (no GPU here).
#include "Core/GPU/Cortex/GpuAudioCortex.h"
#include "Core/GPU/Cortex/GpuTextCortex.h"
#include "Core/GPU/Cortex/GpuVisualCortex.h"

using namespace Pelorin::Core;

int main() {
  GPU::Cortex::GpuVisualCortex visual;
  GPU::Cortex::GpuAudioCortex audio;
  GPU::Cortex::GpuTextCortex text;
  const Mind::GpuFrame frame;
  return visual.process(frame).width + audio.process(frame).width + text.process(frame).width;
}
