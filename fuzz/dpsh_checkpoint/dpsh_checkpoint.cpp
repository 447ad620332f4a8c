// "DPSHV1\r\n" checkpoints through DpshRuntime::loadCheckpoint into a small
// runtime with every component. A rejected checkpoint (false, or
// IncompatibleCheckpoint) changes nothing; a loaded one saves back to the
// input itself (an older one without the "ETATSCER" part: with that part and
// its empty lists appended), which loads into a fresh runtime that saves the
// same bytes, and the runtime runs on (its documented errors end the run).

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
  Pelorin::Core::Bytes expected(data, data + size);
  if (saved != expected) {
    // An older checkpoint: the marker, the sample count and four empty
    // lists per sample follow what was read.
    const std::uint64_t samples = r->recorder() != nullptr ? r->recorder()->samples().size() : 0;
    Pelorin::Core::appendText(expected, "ETATSCER");
    Pelorin::Core::appendU64(expected, samples);
    expected.resize(expected.size() + 4 * 8 * samples, 0);
  }
  require(saved == expected, "a loaded checkpoint saves byte for byte");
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
