// Training checkpoints (".ntt") restored into the small test model's
// training state, as they are and with the trailing checksum recomputed. A
// rejected image changes nothing; a restored one writes back byte for byte.
// Loaded from a file, which is read in one pass keeping no more than the
// model's own checkpoint, the same bytes give the same text and state.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Trainer/Checkpoint.h"
#include "fuzz/common/FuzzSupport.h"
#include "fuzz/common/TransformerFixture.h"

using namespace Pelorin::Core;

namespace {

Trainer::TransformerTrainingState freshState(const Nivora::TransformerSpec& spec) {
  Trainer::TransformerTrainingState state;
  state.weights = Nivora::testing::fixtureWeights(spec);
  state.firstMoments = Nivora::allocateTransformerWeights(spec);
  state.secondMoments = Nivora::allocateTransformerWeights(spec);
  state.gradientAccumulator = Nivora::allocateTransformerWeights(spec);
  return state;
}

// What restoring gave: the failure's text, or none, and the state afterwards.
struct Outcome {
  std::string failure;
  Bytes state;
};

template <class Restore>
Outcome outcomeOf(const Nivora::TransformerSpec& spec, std::uint64_t specHash, Restore&& restore) {
  Trainer::TransformerTrainingState state = freshState(spec);
  Outcome outcome;
  try {
    restore(state);
  } catch (const std::invalid_argument& e) {
    outcome.failure = e.what();
  }
  outcome.state =
      Trainer::serializeCheckpoint(state, specHash, Pelorin::Fuzz::kCheckpointConfigHash);
  return outcome;
}

void restore(std::span<const std::uint8_t> image) {
  static const Nivora::TransformerSpec spec = Nivora::testing::untiedSpec();
  static const std::uint64_t specHash = Nivora::transformerSpecHash(spec);
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("fuzz-ntt-" + std::to_string(::getpid()) + ".ntt");
  const Bytes before = Trainer::serializeCheckpoint(freshState(spec), specHash,
                                                    Pelorin::Fuzz::kCheckpointConfigHash);
  const Outcome restored = outcomeOf(spec, specHash, [&](Trainer::TransformerTrainingState& s) {
    Trainer::restoreCheckpoint(image, specHash, Pelorin::Fuzz::kCheckpointConfigHash, s);
  });
  if (restored.failure.empty()) {
    Pelorin::Fuzz::require(
        std::equal(restored.state.begin(), restored.state.end(), image.begin(), image.end()),
        "a restored checkpoint writes back byte for byte");
  } else {
    Pelorin::Fuzz::require(restored.state == before, "a rejected checkpoint changes nothing");
  }

  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  const Outcome loaded = outcomeOf(spec, specHash, [&](Trainer::TransformerTrainingState& s) {
    Trainer::loadCheckpointFile(file, specHash, Pelorin::Fuzz::kCheckpointConfigHash, s,
                                Trainer::cpuCheckpointMessages());
  });
  std::filesystem::remove(file);
  Pelorin::Fuzz::require(loaded.failure == restored.failure && loaded.state == restored.state,
                         "a checkpoint file loads as its bytes restore");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  restore(image);
  if (size >= 8) {
    // The checksum is the last eight bytes: a hash64 of all before them.
    const Bytes sealed = Pelorin::Fuzz::resealed(
        image, size - 8,
        [](std::span<const std::uint8_t> b) { return hash64(b.first(b.size() - 8)); });
    restore(sealed);
  }
  return 0;
}
