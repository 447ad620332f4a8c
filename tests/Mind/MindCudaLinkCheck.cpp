// Links the CUDA variant of the Mind runtime; built, never run (no GPU here).
#include "Core/Mind/GlobalWorkspace.h"
#include "Core/Mind/GpuUploadManager.h"
#include "Core/Mind/RandomContext.h"

using namespace Pelorin::Core;

int main() {
  Mind::GlobalWorkspace ws(2, 0.25f, 0.4f);
  Mind::DeviceBuffer<float> act(2);
  Mind::DeviceBuffer<int> moduleOf(2);
  const Mind::WorkspaceResult r = ws.compete(act.data(), moduleOf.data(), 0, 2);
  ws.suppressModule(act.data(), moduleOf.data(), 0, 2, 0, 0.85f);
  Mind::GpuFrame frame = Mind::GpuUploadManager::upload(Sensor::SensorFrame{});
  Mind::GpuUploadManager::release(frame);
  Mind::RandomContext random(0);
  return static_cast<int>(random.serialize().size()) + r.winner;
}
