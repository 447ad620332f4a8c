#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Nivora/Transformer/TransformerModel.h"
#include "Core/Nivora/Transformer/TransformerSession.h"
#include "Core/Runtime/IRuntime.h"

// A transformer as one orchestrated runtime. Token ids arriving on the channel "tokens"
// run through the session's key-value cache; a vector on "embedding" is read out against
// the token embedding without touching the session. The regions "logits" and
// "embedding" hold the result of the last input.
namespace Pelorin::Core::Nivora {

inline constexpr std::string_view kTransformerRuntimeSnapshotMagic = "NTRTV1\r\n";
inline constexpr std::size_t kTransformerRuntimeHeaderBytes = 48;
// Bound on the cache of every token input.
inline constexpr std::uint64_t kTransformerRuntimeCacheBytes = 536870912;
// Bits 7, 8, 14, 15, 16, 17 of the language's capability list: low_rank_adapter,
// softmax_readout, token_sequence, embedding_io, autoregressive, kv_cache.
inline constexpr std::uint64_t kTransformerRuntimeCapabilities = 0x3C180;

// The limits under which restore reads a session snapshot.
TransformerSessionLimits transformerRuntimeSessionLimits();

class TransformerRuntimeAdapter final : public Runtime::IRuntime {
 public:
  // Builds the session first, so a null model throws its std::invalid_argument("session
  // requires a model").
  TransformerRuntimeAdapter(std::shared_ptr<const TransformerModel> model,
                            std::uint64_t sessionParameter);

  // t must not be negative, nor above the session position once tokens were processed.
  // The time becomes t before the first token and the position after; the session never
  // moves by time alone. Throws std::invalid_argument.
  void advance(std::int64_t time) override;
  // "embedding" (model_dim values) sets the regions to the vector and its logits against
  // the token embedding; "tokens" (ids at the time equal to the session position) runs
  // one step and sets the regions to the last position's logits and the mean token
  // embedding. Every failure leaves the adapter as it was.
  void inject(const std::string& channel, std::span<const float> values,
              std::int64_t time) override;
  // Copies "logits" or "embedding" into `values`, which must have the region's length.
  void read(const std::string& region, std::span<float> values) override;
  // "NTRTV1\r\n", the session snapshot's length, the region sizes, the configuration code
  // and hash, then the session's "NIVONTS1" snapshot and both regions as float32.
  Bytes snapshot() override;
  // Replaces session and regions from a snapshot of an adapter with the same
  // configuration; the time becomes the session position, the advance count stays.
  // Throws std::invalid_argument (or the session reader's errors) and then changes
  // nothing.
  void restore(std::span<const std::uint8_t> bytes) override;
  std::uint64_t capabilities() const override { return kTransformerRuntimeCapabilities; }
  Runtime::RuntimeProgress progress() const override { return progress_; }

  const TransformerSession& session() const { return session_; }
  // The decimal hash64 of "<model hash>:<configuration code>:<configuration text>".
  std::string configurationKey() const;
  // hash64 of the configuration key's text; stored in snapshots.
  std::uint64_t configurationHash() const;

 private:
  void injectEmbedding(std::span<const float> values, std::int64_t time);
  void injectTokens(std::span<const float> values, std::int64_t time);

  TransformerSession session_;
  std::uint8_t configurationCode_ = 0;
  std::string configurationText_;
  std::vector<float> logits_;
  std::vector<float> embedding_;
  Runtime::RuntimeProgress progress_;
};

}  // namespace Pelorin::Core::Nivora
