#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Core/Common/Binary.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"

namespace Pelorin::Core::Nivora {

class TransformerModel;
struct ArtifactLimits;

std::shared_ptr<const TransformerModel> loadTransformerModel(
    std::span<const std::uint8_t> image, const TransformerSpec& expectedSpec,
    const std::optional<std::string>& expectedBinding, const ArtifactLimits& limits);

// A finished, checked transformer: spec, weights, the optional identity of the tokenizer
// it was trained with, its own artifact image and the model hash (the artifact's
// checksum). Never changes after construction; share it as a pointer to const.
class TransformerModel {
 public:
  // Only the artifact loader can make one; it hands over the image it read.
  class LoadedImage {
   private:
    explicit LoadedImage(Bytes image) : image_(std::move(image)) {}
    Bytes image_;
    friend class TransformerModel;
    friend std::shared_ptr<const TransformerModel> loadTransformerModel(
        std::span<const std::uint8_t>, const TransformerSpec&, const std::optional<std::string>&,
        const ArtifactLimits&);
  };

  // Consumes the three arguments. Runs the forward pass once over token 0 (which
  // validates the spec, the weight shapes and the values it reaches), then builds the
  // artifact and its hash. Throws the forward pass's exceptions, or
  // std::invalid_argument from the serializer; no model exists then.
  TransformerModel(TransformerSpec spec, TransformerWeights weights,
                   std::optional<std::string> tokenizerBinding);

  // As above after the same smoke test, but the artifact is the given image, which
  // the loader has checked against these weights, and the hash is its checksum.
  TransformerModel(TransformerSpec spec, TransformerWeights weights,
                   std::optional<std::string> tokenizerBinding, LoadedImage image);

  const TransformerSpec& spec() const { return spec_; }
  const TransformerWeights& weights() const { return weights_; }
  // Empty when the model is bound to no tokenizer (an empty text is a binding).
  const std::optional<std::string>& tokenizerBinding() const { return tokenizerBinding_; }
  std::uint64_t modelHash() const { return modelHash_; }
  // The complete artifact image, written unchanged to a model file.
  const Bytes& artifact() const { return artifact_; }

 private:
  void smokeTest() const;

  TransformerSpec spec_;
  TransformerWeights weights_;
  std::optional<std::string> tokenizerBinding_;
  std::uint64_t modelHash_ = 0;
  Bytes artifact_;
};

}  // namespace Pelorin::Core::Nivora
