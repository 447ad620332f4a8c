#pragma once

// The ".ntok" target's input: part 1 the artifact, part 2 a text, then a
// flag byte, then token ids (u32 each). See FuzzSupport.h for parts.

#include <memory>
#include <string_view>

#include "Core/Nivora/Tokenizer/BpeTrainer.h"
#include "Core/Nivora/Tokenizer/SubwordTokenizer.h"

namespace Pelorin::Fuzz {

// A tokenizer the Tokara trainer learns from a small mixed corpus; the
// target uses it when the input's artifact does not load.
inline const Core::Nivora::SubwordTokenizer& trainedTokenizer() {
  static const Core::Nivora::SubwordTokenizer tokenizer = [] {
    constexpr std::string_view corpus =
        "the cat sat on the mat; the cat ate the rat.\n\tzlutoucky kun upel "
        "\xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd k\xc5\xaf\xc5\x88 \xe2\x82\xac\xe2\x82\xac "
        "<|user|> hi <|end|>   the the the";
    Core::Nivora::BpeTrainingLimits limits;
    limits.vocabulary = 300;
    limits.minimumPairCount = 2;
    limits.maximumPieceBytes = 16;
    limits.maximumCorpusBytes = 1 << 20;
    return Core::Nivora::trainBpe(
        std::span(reinterpret_cast<const std::uint8_t*>(corpus.data()), corpus.size()), limits);
  }();
  return tokenizer;
}

inline constexpr std::uint64_t kArtifactLimit = 1 << 20;

}  // namespace Pelorin::Fuzz
