/*
 * Runs the transformer forward pass incrementally for a decode session. New tokens are processed
 * against per-layer key and value tensors cached from earlier positions, and the extended cache is
 * returned with the logits of the new tokens. cachedTransformerForward bounds the cache's byte
 * size before it allocates anything, then embeds the tokens. In each layer it normalizes,
 * projects, applies rotary encoding, appends to that layer's cache, attends causally and adds both
 * residuals. A final norm and a projection onto the output or tied embedding give the logits.
 * Every produced value passes through checkCachedValue at the chosen precision.
 */
#include "Core/Nivora/Transformer/TransformerCachedForward.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "Core/Nivora/Transformer/TransformerOperators.h"

namespace Pelorin::Core::Nivora {

namespace {

// Every shape failure is reported as a StateMismatch, with the operand named in the message.
[[noreturn]] void shapeMismatch(const char* what) {
  throw TransformerKvError(KvErrorCode::StateMismatch,
                           std::string(what) + " shape does not match session");
}

// hidden = hidden + delta, element by element, each sum checked.
void addResidual(Tensor& hidden, const Tensor& delta, std::uint8_t precision) {
  // delta must hold at least as many values as hidden, since only hidden's size bounds the loop.
  for (std::size_t e = 0; e < hidden.values.size(); ++e) {
    hidden.values[e] = checkCachedValue(hidden.values[e] + delta.values[e], precision);
  }
}

}  // namespace

bool hasShape(const Tensor& t, std::initializer_list<std::uint64_t> shape) {
  // Returns true only when t's extents equal shape exactly and its value count equals their
  // product. A product that overflows 64 bits counts as a mismatch. For example, shape {2, 3}
  // needs exactly 6 values.
  if (!std::equal(t.shape.begin(), t.shape.end(), shape.begin(), shape.end())) return false;
  std::uint64_t count = 1;
  for (std::uint64_t extent : shape) {
    if (__builtin_mul_overflow(count, extent, &count)) return false;
  }
  return t.values.size() == count;
}

double checkCachedValue(double x, std::uint8_t precision) {
  return checkOperatorValue(x, precision, ValueCheckSite::Cached);
}

Tensor cachedLinear(const Tensor& in, const Tensor& weight, std::uint64_t rows, std::uint64_t inDim,
                    std::uint64_t outDim, std::uint8_t precision) {
  if (!hasShape(in, {rows, inDim})) shapeMismatch("linear input");
  if (!hasShape(weight, {outDim, inDim})) shapeMismatch("linear weight");
  Tensor out({rows, outDim}, 0.0, precision);
  // Each output is the dot product of input row i with weight row j, so weight is stored [outDim,
  // inDim]. For example, input {1, 2} with the weight row {3, 4} gives 11.
  for (std::uint64_t i = 0; i < rows; ++i) {
    const double* x = in.values.data() + i * inDim;
    for (std::uint64_t j = 0; j < outDim; ++j) {
      const double* w = weight.values.data() + j * inDim;
      double s = 0.0;
      for (std::uint64_t k = 0; k < inDim; ++k) s = s + x[k] * w[k];
      out.values[i * outDim + j] = checkCachedValue(s, precision);
    }
  }
  return out;
}

Tensor appendKvRows(const Tensor* old, const Tensor& projection, std::uint64_t n,
                    std::uint64_t kvHeads, std::uint64_t headDim) {
  // The second extent of the old tensor is its cached sequence length. The new tensor keeps the
  // old rows first and then appends the first n rows of the projection after them.
  const std::uint64_t previous = old == nullptr ? 0 : old->shape.at(1);
  const std::uint64_t rowWidth = kvHeads * headDim;
  Tensor out({1, previous + n, kvHeads, headDim}, 0.0, kPrecisionFloat64);
  if (old != nullptr) std::copy(old->values.begin(), old->values.end(), out.values.begin());
  std::copy(projection.values.begin(), projection.values.begin() + n * rowWidth,
            out.values.begin() + previous * rowWidth);
  return out;
}

Tensor cachedAttention(const Tensor& query, const Tensor& keys, const Tensor& values,
                       std::uint64_t previous, std::uint64_t n, std::uint64_t queryHeads,
                       std::uint64_t kvHeads, std::uint64_t headDim, std::uint8_t precision) {
  const std::uint64_t queryWidth = queryHeads * headDim;
  const std::uint64_t kvWidth = kvHeads * headDim;
  // This is the number of query heads sharing one key/value head. For example, 8 query heads over
  // 2 kv heads gives a group of 4: heads 0–3 read kv head 0 and heads 4–7 read kv head 1.
  const std::uint64_t group = queryHeads / kvHeads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(headDim));
  Tensor out({n, queryWidth}, 0.0, precision);
  std::vector<double> scores(previous + n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // This is causal masking. New token i sees every cached row plus the new rows up to itself, so
    // with 5 cached rows token 0 sees 6 keys.
    const std::uint64_t visible = previous + i + 1;
    for (std::uint64_t h = 0; h < queryHeads; ++h) {
      const std::uint64_t kvh = h / group;
      const double* q = query.values.data() + i * queryWidth + h * headDim;
      double m = -std::numeric_limits<double>::infinity();
      for (std::uint64_t j = 0; j < visible; ++j) {
        const double* k = keys.values.data() + j * kvWidth + kvh * headDim;
        double dot = 0.0;
        for (std::uint64_t d = 0; d < headDim; ++d) dot = dot + q[d] * k[d];
        scores[j] = checkCachedValue(scale * dot, precision);
        m = std::max(scores[j], m);
      }
      double z = 0.0;
      for (std::uint64_t j = 0; j < visible; ++j) z = z + std::exp(scores[j] - m);
      double* o = out.values.data() + i * queryWidth + h * headDim;
      for (std::uint64_t j = 0; j < visible; ++j) {
        // Softmax weights are checked one at a time and then accumulated into the output head
        // slice. That slice is checked again once the sum is complete.
        const double w = checkCachedValue(std::exp(scores[j] - m) / z, precision);
        const double* v = values.values.data() + j * kvWidth + kvh * headDim;
        for (std::uint64_t d = 0; d < headDim; ++d) o[d] = o[d] + v[d] * w;
      }
      for (std::uint64_t d = 0; d < headDim; ++d) o[d] = checkCachedValue(o[d], precision);
    }
  }
  return out;
}

CachedForwardResult cachedTransformerForward(const TransformerModel& model,
                                             std::span<const std::uint32_t> tokens,
                                             std::uint64_t position,
                                             const std::vector<Tensor>& cache,
                                             const KvDecodeOptions& options) {
  const TransformerSpec& spec = model.spec();
  const TransformerWeights& weights = model.weights();
  const std::uint64_t n = tokens.size();

  std::uint64_t total = 0;
  std::uint64_t cacheBytes = 0;
  // The cache size is bounded before any tensor is allocated. The bound is kvBytesPerToken times
  // the total position count after this call, and overflow in either step is reported as
  // SizeOverflow.
  if (__builtin_add_overflow(position, n, &total) ||
      __builtin_mul_overflow(kvBytesPerToken(spec), total, &cacheBytes)) {
    throw TransformerKvError(KvErrorCode::SizeOverflow, "KV cache size overflows");
  }
  if (cacheBytes > options.maximumCacheBytes) {
    throw TransformerKvError(KvErrorCode::SizeOverflow, "KV cache exceeds configured byte limit");
  }

  try {
    // Any nonzero flag selects float64 activations; zero selects float32 checking.
    const std::uint8_t f = options.float64Activations != 0 ? kPrecisionFloat64 : kPrecisionFloat32;
    const std::uint64_t modelDim = spec.modelDim;
    const std::uint64_t kvHeads = spec.kvHeads;
    const std::uint64_t headDim = spec.headDim;
    const std::uint64_t queryWidth = std::uint64_t{spec.queryHeads} * headDim;
    const std::uint64_t kvWidth = kvHeads * headDim;
    const double epsilon = spec.normalization.epsilon;

    Tensor x({n, modelDim}, 0.0, f);
    for (std::uint64_t i = 0; i < n; ++i) {
      const double* row = weights.tokenEmbedding.values.data() + tokens[i] * modelDim;
      for (std::uint64_t j = 0; j < modelDim; ++j) {
        x.values[i * modelDim + j] = checkCachedValue(row[j], f);
      }
    }

    CachedForwardResult result;
    result.cache.reserve(std::size_t{2} * spec.layers);
    for (std::uint32_t l = 0; l < spec.layers; ++l) {
      const TransformerLayerWeights& layer = weights.layers[l];
      const Tensor a = rmsNorm(x, layer.attentionNorm, n, modelDim, epsilon, f);
      Tensor q = cachedLinear(a, layer.query, n, modelDim, queryWidth, f);
      Tensor k = cachedLinear(a, layer.key, n, modelDim, kvWidth, f);
      const Tensor v = cachedLinear(a, layer.value, n, modelDim, kvWidth, f);
      applyRope(q, k, 1, n, spec.queryHeads, kvHeads, headDim, spec.position.ropeBase, position, f,
                false);
      // At position 0 the passed cache is ignored and a fresh one is started. Otherwise layer l
      // reads its keys at index 2l and its values at 2l + 1.
      const Tensor* oldKeys = position == 0 ? nullptr : &cache[2 * std::size_t{l}];
      const Tensor* oldValues = position == 0 ? nullptr : &cache[2 * std::size_t{l} + 1];
      Tensor keys = appendKvRows(oldKeys, k, n, kvHeads, headDim);
      Tensor values = appendKvRows(oldValues, v, n, kvHeads, headDim);
      const Tensor att =
          cachedAttention(q, keys, values, position, n, spec.queryHeads, kvHeads, headDim, f);
      addResidual(x, cachedLinear(att, layer.attentionOutput, n, queryWidth, modelDim, f), f);
      const Tensor a2 = rmsNorm(x, layer.ffnNorm, n, modelDim, epsilon, f);
      addResidual(x,
                  feedForward(a2, layer.ffnGate, layer.ffnUp, layer.ffnDown, n, modelDim,
                              spec.ffnDim, spec.feedForward, f),
                  f);
      // The returned cache uses the same keys-then-values layout per layer, so it can be passed
      // back in the next call with position advanced by n.
      result.cache.push_back(std::move(keys));
      result.cache.push_back(std::move(values));
    }

    const Tensor c = rmsNorm(x, weights.finalNorm, n, modelDim, epsilon, f);
    // With tied embeddings the token embedding matrix doubles as the output projection, one row
    // per vocabulary entry.
    const Tensor& projection =
        spec.tiedEmbeddings ? weights.tokenEmbedding : weights.outputEmbedding;
    const std::uint64_t vocabulary = spec.vocabulary;
    result.logits = Tensor({1, n, vocabulary}, 0.0, f);
    for (std::uint64_t j = 0; j < n; ++j) {
      const double* hidden = c.values.data() + j * modelDim;
      for (std::uint64_t t = 0; t < vocabulary; ++t) {
        const double* w = projection.values.data() + t * modelDim;
        double s = 0.0;
        for (std::uint64_t m = 0; m < modelDim; ++m) s = s + w[m] * hidden[m];
        result.logits.values[j * vocabulary + t] = checkCachedValue(s, f);
      }
    }
    return result;
  } catch (const std::bad_alloc&) {
    throw TransformerKvError(KvErrorCode::SizeOverflow, "KV cache allocation failed");
  }
}

}  // namespace Pelorin::Core::Nivora
