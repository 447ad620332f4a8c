#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Nivora/Transformer/TokenBatch.h"
#include "Core/Nivora/Transformer/TransformerArtifact.h"
#include "Core/Nivora/Transformer/TransformerModel.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"

// Incremental inference over one growing token sequence: the session keeps the
// processed tokens and, per layer, the keys and values of every position, so a step
// computes only its new tokens and attends over the cache.
namespace Pelorin::Core::Nivora {

inline constexpr std::string_view kSessionSnapshotMagic = "NIVONTS1";

enum class KvErrorCode : std::uint8_t {
  BadInput = 0,         // malformed batch, token beyond the vocabulary, unknown KV dtype
  StateMismatch = 1,    // position, prefix and cache disagree
  ContextExceeded = 2,  // the step would pass the model's context
  SizeOverflow = 3,     // size arithmetic, byte limit, allocation
};

// The failure of a key-value-cached step, with its code.
class TransformerKvError : public std::runtime_error {
 public:
  TransformerKvError(KvErrorCode code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  KvErrorCode code() const noexcept { return code_; }

 private:
  KvErrorCode code_;
};

struct KvCacheStats {
  std::uint64_t cachedTokens = 0;        // position after the step
  std::uint64_t cacheElements = 0;       // 2 * layers * kv_heads * head_dim * cachedTokens
  std::uint64_t cacheBytes = 0;          // kvBytesPerToken * cachedTokens
  std::uint64_t reservedCacheBytes = 0;  // equal to cacheBytes
  double cacheOccupancy = 0.0;           // 1 when cacheBytes is non-zero

  bool operator==(const KvCacheStats&) const = default;
};

struct KvDecodeOptions {
  // 1 keeps computed values in float64, 0 rounds each of them through float32.
  std::uint8_t float64Activations = 1;
  // Bound on the cache after the step, counted in the model's declared KV element size.
  std::uint64_t maximumCacheBytes = 536870912;
  // Called with the step's statistics before the session changes; may throw, which
  // leaves the session as it was.
  std::function<void(const KvCacheStats&)> observer;
};

struct KvDecodeResult {
  Tensor logits;  // {1, n, vocabulary} for the n new tokens
  KvCacheStats stats;
};

// Bounds of the snapshot reader: the artifact container's limits, then the session's own.
struct TransformerSessionLimits {
  std::uint64_t maximumFileBytes = 0;
  std::uint64_t maximumManifestBytes = 0;
  std::uint64_t maximumTensorBytes = 0;
  std::uint32_t maximumTensorCount = 0;
  std::uint32_t maximumTensorRank = 0;
  std::uint64_t maximumTokens = 0;
  std::uint64_t maximumTokenizerStateBytes = 0;
  std::uint64_t maximumCacheBytes = 0;

  ArtifactLimits artifactLimits() const {
    return ArtifactLimits{maximumFileBytes, maximumManifestBytes, maximumTensorBytes,
                          maximumTensorCount, maximumTensorRank};
  }
};

// Cache bytes one token takes: 2 * layers * kv_heads * head_dim * the declared KV element
// size (fp32 4, fp16 and bf16 2). Throws TransformerKvError BadInput "unknown KV dtype"
// for another type, SizeOverflow "KV cache size overflows" when the product overflows.
std::uint64_t kvBytesPerToken(const TransformerSpec& spec);

// Invariants between steps: tokens().size() == position() <= context; every token below
// the vocabulary; the cache is empty at position 0 and otherwise holds 2 * layers tensors
// (layer l's keys at 2l, its values at 2l + 1) of shape {1, position, kv_heads, head_dim}
// with finite values. A loaded snapshot is held to them by the next step's checks.
class TransformerSession {
 public:
  // Throws std::invalid_argument("session requires a model") for a null model. A
  // sessionParameter of 0 is stored as 1; nothing reads it, snapshots carry it.
  TransformerSession(std::shared_ptr<const TransformerModel> model, std::uint64_t sessionParameter);

  TransformerSession(TransformerSession&&) noexcept = default;
  TransformerSession& operator=(TransformerSession&&) noexcept = default;
  TransformerSession(const TransformerSession&) = delete;
  TransformerSession& operator=(const TransformerSession&) = delete;

  const std::shared_ptr<const TransformerModel>& model() const { return model_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t sessionParameter() const { return sessionParameter_; }
  std::uint64_t reservedCounter() const { return reservedCounter_; }
  const std::vector<std::uint32_t>& tokens() const { return tokens_; }
  const std::vector<std::uint8_t>& tokenizerState() const { return tokenizerState_; }
  const std::vector<Tensor>& cache() const { return cache_; }

  // The parts of a step's commit. Each checks first and leaves the session unchanged on
  // failure: more tokens than the context (std::out_of_range "session input exceeds
  // context"), a token not below the vocabulary ("session token exceeds vocabulary"), a
  // non-finite cached value (std::invalid_argument "session cache contains NaN/Inf"), a
  // position sum that overflows (std::invalid_argument "artifact offset overflows") or
  // passes the context (std::out_of_range "session position exceeds context").
  void setTokens(std::vector<std::uint32_t> prefix);
  void setCache(std::vector<Tensor> tensors);
  void advancePosition(std::uint64_t n);

  // The "NIVONTS1" snapshot: an artifact container holding the tokens, the tokenizer
  // state and the cache tensors, with the session's numbers after the tensor directory.
  Bytes save() const;

  // Replaces the whole state by the snapshot's, which must come from a session on this
  // same model. Every count is bounded by `limits` and the bytes present before anything
  // is allocated. Throws std::invalid_argument with the failing check's message; the
  // session is then unchanged. The tensors must lie in the payload as save() lays them
  // out (in directory order, back to back, filling it): what loads saves back byte for
  // byte, except that a session parameter of 0 is read as 1 and saved so.
  void load(std::span<const std::uint8_t> bytes, const TransformerSessionLimits& limits);

 private:
  std::shared_ptr<const TransformerModel> model_;
  std::uint64_t position_ = 0;
  std::uint64_t sessionParameter_ = 1;
  std::uint64_t reservedCounter_ = 0;
  std::vector<std::uint32_t> tokens_;
  std::vector<std::uint8_t> tokenizerState_;
  std::vector<Tensor> cache_;
};

// Checks a step's batch against the session, in order: one dense sequence of n >= 1 ids
// (BadInput), ids below the vocabulary (BadInput), position equal to the prefix length
// (StateMismatch), n within the remaining context (ContextExceeded), the number of cache
// tensors and their shapes (StateMismatch). Throws TransformerKvError.
void validateDecodeInput(const TokenBatch& batch, const TransformerSession& session);

// One step: runs the batch's n new tokens at positions position .. position + n - 1 over
// the cache and returns their logits and the cache statistics. The session changes only
// after everything else (the observer included) has succeeded; any failure leaves it as
// it was. Throws TransformerKvError, std::domain_error for a NaN/Inf result, or the
// commit's errors.
KvDecodeResult decode(const TokenBatch& batch, TransformerSession& session,
                      const KvDecodeOptions& options);

}  // namespace Pelorin::Core::Nivora
