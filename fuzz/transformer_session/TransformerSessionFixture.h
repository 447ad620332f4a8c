#pragma once

// The small model the transformer_session target loads snapshots for (the
// gelu model of the session tests), and the session limits it reads under.

#include <memory>

#include "Core/Nivora/Transformer/TransformerRuntimeAdapter.h"
#include "Core/Nivora/Transformer/TransformerSession.h"
#include "tests/Nivora/KvModelFixture.h"

namespace Pelorin::Fuzz::TransformerSessionTarget {

inline const std::shared_ptr<const Core::Nivora::TransformerModel>& model() {
  static const auto m = Core::Nivora::testing::makeModel(Core::Nivora::testing::geluSpec(), 3);
  return m;
}

inline Core::Nivora::TransformerSessionLimits limits() {
  Core::Nivora::TransformerSessionLimits l;
  l.maximumFileBytes = 1 << 20;
  l.maximumManifestBytes = 1 << 16;
  l.maximumTensorBytes = 1 << 16;
  l.maximumTensorCount = 64;
  l.maximumTensorRank = 8;
  l.maximumTokens = 64;
  l.maximumTokenizerStateBytes = 1024;
  l.maximumCacheBytes = 1 << 16;
  return l;
}

inline constexpr std::uint8_t kSession = 0;
inline constexpr std::uint8_t kAdapter = 1;

}  // namespace Pelorin::Fuzz::TransformerSessionTarget
