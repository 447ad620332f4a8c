/*
 * Implements the key-value cached step on a TransformerSession. decode validates the batch, runs
 * the cached forward pass over the stored cache, builds the extended token prefix and the cache
 * statistics, and calls the optional observer. Only then does it commit tokens, cache and position
 * through the session's three setters. Size products go through an overflow-checked multiply that
 * raises TransformerKvError SizeOverflow. Each setter validates its whole argument before
 * assigning, so a failing one leaves its member unchanged.
 */
#include "Core/Nivora/Transformer/TransformerSession.h"

#include <cmath>
#include <new>
#include <utility>

#include "Core/Nivora/Transformer/TransformerCachedForward.h"

namespace Pelorin::Core::Nivora {

namespace {

[[noreturn]] void kvError(KvErrorCode code, const char* message) {
  throw TransformerKvError(code, message);
}

[[noreturn]] void sizeOverflow() { kvError(KvErrorCode::SizeOverflow, "KV cache size overflows"); }

// A product that does not fit in 64 bits throws SizeOverflow instead of wrapping.
std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) sizeOverflow();
  return out;
}

// Example: 2 layers, 4 KV heads and head_dim 8 with 3 tokens give 2*2*4*8*3 = 384 elements. In
// fp16 that is 256 bytes per token and 768 cache bytes. Zero tokens give occupancy 0.
KvCacheStats cacheStats(const TransformerSpec& spec, std::uint64_t tokens) {
  KvCacheStats stats;
  stats.cachedTokens = tokens;
  stats.cacheElements =
      multiply(multiply(multiply(2, spec.layers), spec.kvHeads), multiply(spec.headDim, tokens));
  stats.cacheBytes = multiply(kvBytesPerToken(spec), tokens);
  stats.reservedCacheBytes = stats.cacheBytes;
  stats.cacheOccupancy = stats.cacheBytes != 0 ? 1.0 : 0.0;
  return stats;
}

}  // namespace

// The dtype switch runs before any multiply, so an unknown type reports BadInput even when the
// sizes would also overflow.
std::uint64_t kvBytesPerToken(const TransformerSpec& spec) {
  std::uint64_t elementSize = 0;
  switch (spec.precision.kvCache) {
    case TransformerDtype::fp32: elementSize = 4; break;
    case TransformerDtype::fp16:
    case TransformerDtype::bf16: elementSize = 2; break;
    default: kvError(KvErrorCode::BadInput, "unknown KV dtype");
  }
  return multiply(multiply(multiply(multiply(2, spec.layers), spec.kvHeads), spec.headDim),
                  elementSize);
}

TransformerSession::TransformerSession(std::shared_ptr<const TransformerModel> model,
                                       std::uint64_t sessionParameter)
    : model_(std::move(model)), sessionParameter_(sessionParameter == 0 ? 1 : sessionParameter) {
  // The check reads model_ because the argument has already been moved into it.
  if (!model_) throw std::invalid_argument("session requires a model");
}

void TransformerSession::setTokens(std::vector<std::uint32_t> prefix) {
  const TransformerSpec& spec = model_->spec();
  if (prefix.size() > spec.context) throw std::out_of_range("session input exceeds context");
  for (std::uint32_t token : prefix) {
    if (token >= spec.vocabulary) throw std::out_of_range("session token exceeds vocabulary");
  }
  tokens_ = std::move(prefix);
}

// Every value of every tensor is scanned before the move, so one NaN anywhere rejects the whole
// list and keeps the old cache.
void TransformerSession::setCache(std::vector<Tensor> tensors) {
  for (const Tensor& tensor : tensors) {
    for (double value : tensor.values) {
      if (!std::isfinite(value)) throw std::invalid_argument("session cache contains NaN/Inf");
    }
  }
  cache_ = std::move(tensors);
}

// Example: position 10 plus n = 5 in a context of 12 gives 15 and throws out_of_range, and the
// position stays 10.
void TransformerSession::advancePosition(std::uint64_t n) {
  std::uint64_t next = 0;
  if (__builtin_add_overflow(position_, n, &next)) {
    throw std::invalid_argument("artifact offset overflows");
  }
  if (next > model_->spec().context) throw std::out_of_range("session position exceeds context");
  position_ = next;
}

void validateDecodeInput(const TokenBatch& batch, const TransformerSession& session) {
  const TransformerSpec& spec = session.model()->spec();
  const std::uint64_t n = batch.width;
  // lengths may be empty or hold just n. A width that disagrees with the token count, or a batch
  // other than 1, is BadInput.
  if (batch.batch != 1 || n == 0 || batch.tokens.size() != n ||
      !(batch.lengths.empty() || (batch.lengths.size() == 1 && batch.lengths[0] == n))) {
    kvError(KvErrorCode::BadInput, "KV runtime requires one dense relation per session");
  }
  for (std::uint32_t token : batch.tokens) {
    if (token >= spec.vocabulary) kvError(KvErrorCode::BadInput, "token id exceeds vocabulary");
  }
  const std::uint64_t position = session.position();
  if (position != session.tokens().size()) {
    kvError(KvErrorCode::StateMismatch, "session position and token prefix differ");
  }
  // Every path bounds the position by the context; the first test keeps the subtraction
  // from wrapping regardless.
  if (position > spec.context || n > spec.context - position) {
    kvError(KvErrorCode::ContextExceeded, "decode exceeds model context");
  }
  const std::vector<Tensor>& cache = session.cache();
  // At position 0 nothing is cached yet. Afterwards, layer l's keys sit at index 2l and its values
  // at 2l + 1, which is why an even index names the key.
  const std::size_t expectedTensors = position == 0 ? 0 : std::size_t{2} * spec.layers;
  if (cache.size() != expectedTensors) {
    kvError(KvErrorCode::StateMismatch, "session KV layer count is invalid");
  }
  for (std::size_t i = 0; i < cache.size(); ++i) {
    if (!hasShape(cache[i], {1, position, spec.kvHeads, spec.headDim})) {
      kvError(KvErrorCode::StateMismatch, i % 2 == 0 ? "cached key shape does not match session"
                                                     : "cached value shape does not match session");
    }
  }
}

KvDecodeResult decode(const TokenBatch& batch, TransformerSession& session,
                      const KvDecodeOptions& options) {
  validateDecodeInput(batch, session);
  const TransformerModel& model = *session.model();
  const std::uint64_t n = batch.width;

  // The forward pass runs before anything changes, so its failures, NaN/Inf included, leave the
  // session intact.
  CachedForwardResult forward =
      cachedTransformerForward(model, batch.tokens, session.position(), session.cache(), options);

  // A bad_alloc while copying the prefix is reported as SizeOverflow, so the caller sees a
  // TransformerKvError.
  std::vector<std::uint32_t> prefix;
  try {
    prefix.reserve(session.tokens().size() + n);
    prefix.assign(session.tokens().begin(), session.tokens().end());
    prefix.insert(prefix.end(), batch.tokens.begin(), batch.tokens.end());
  } catch (const std::bad_alloc&) {
    kvError(KvErrorCode::SizeOverflow, "token prefix allocation failed");
  }

  KvDecodeResult result;
  // position + n cannot overflow, because validation bounded n by context - position. cacheStats
  // and the observer may still throw, both before the commit.
  result.stats = cacheStats(model.spec(), session.position() + n);
  if (options.observer) options.observer(result.stats);

  // The checks above already cover what these refuse (prefix within the context and the
  // vocabulary, finite cache, position within the context), so they cannot stop halfway.
  session.setTokens(std::move(prefix));
  session.setCache(std::move(forward.cache));
  session.advancePosition(n);
  result.logits = std::move(forward.logits);
  return result;
}

}  // namespace Pelorin::Core::Nivora
