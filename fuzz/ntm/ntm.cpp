// Transformer model artifacts (".ntm"), read for the small test model with
// and without a tokenizer binding; each input is tried as it is and with its
// checksum recomputed. Problems are std::invalid_argument.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "Core/Nivora/Transformer/TransformerArtifact.h"
#include "Core/Nivora/Transformer/TransformerModel.h"
#include "fuzz/common/FuzzSupport.h"
#include "fuzz/common/TransformerFixture.h"

using namespace Pelorin::Core::Nivora;

namespace {

void load(std::span<const std::uint8_t> image, const std::optional<std::string>& binding) {
  static const TransformerSpec spec = testing::untiedSpec();
  ArtifactLimits limits = trainerArtifactLimits();
  limits.maxFileBytes = 1 << 20;
  try {
    const auto model = loadTransformerModel(image, spec, binding, limits);
    Pelorin::Fuzz::require(
        std::equal(model->artifact().begin(), model->artifact().end(), image.begin(), image.end()),
        "a loaded model reports its image");
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  const Pelorin::Core::Bytes sealed = Pelorin::Fuzz::resealed(
      image, kArtifactChecksumOffset,
      [](std::span<const std::uint8_t> bytes) { return artifactChecksum(bytes); });
  for (const std::optional<std::string>& binding :
       {std::optional<std::string>{}, std::optional<std::string>{"tok"}}) {
    load(image, binding);
    load(sealed, binding);
  }
  return 0;
}
