// "DPSHV1\r\n" checkpoints through DpshRuntime::loadCheckpoint into a small
// runtime with every component. A rejected checkpoint (false, or
// IncompatibleCheckpoint) changes nothing; a loaded one saves to a checkpoint
// that loads into a fresh runtime and saves to the same bytes, and the
// runtime runs on (its documented errors end the run).

#include <cstdint>
#include <span>
#include <stdexcept>

#include "Core/Dpsh/Errors.h"
#include "fuzz/common/FuzzSupport.h"
#include "fuzz/dpsh_checkpoint/DpshCheckpointFixture.h"

using namespace Pelorin::Core::Dpsh;
using Pelorin::Fuzz::require;
using Pelorin::Fuzz::DpshCheckpoint::kHorizon;
using Pelorin::Fuzz::DpshCheckpoint::runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CpuWindowBackend backend;
  auto r = runtime(&backend);
  const Pelorin::Core::Bytes before = r->saveCheckpoint();
  bool loaded = false;
  try {
    loaded = r->loadCheckpoint(std::span(data, size));
  } catch (const IncompatibleCheckpoint&) {
  }
  if (!loaded) {
    require(r->saveCheckpoint() == before, "a rejected checkpoint changes nothing");
    return 0;
  }
  const Pelorin::Core::Bytes saved = r->saveCheckpoint();
  auto fresh = runtime(&backend);
  require(fresh->loadCheckpoint(saved), "a saved checkpoint loads into a fresh runtime");
  require(fresh->saveCheckpoint() == saved, "saveCheckpoint is a fixed point");
  try {
    const ModelTime t = r->committedTime();
    if (t < kHorizon) r->runUntil(t + 3000 < kHorizon ? t + 3000 : kHorizon);
  } catch (const std::exception&) {
  }
  return 0;
}
