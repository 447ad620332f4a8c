/*
 * Validates the inputs of a batched transformer pass and runs it. Each token is embedded. Each
 * layer then applies RMSNorm, the query, key and value projections, RoPE, causal grouped-query
 * attention, the output projection and a residual add, followed by a second RMSNorm, the
 * feed-forward block and another residual add. A final RMSNorm and the vocabulary projection close
 * the pass. The hidden state is one {batch * width, modelDim} tensor that the residual adds update
 * in place, and every produced value goes through check.
 */
#include "Core/Nivora/Transformer/TransformerForward.h"

#include <stdexcept>
#include <string>

#include "Core/Nivora/Transformer/TransformerOperators.h"

namespace Pelorin::Core::Nivora {

namespace {

// Tags every failure with the Forward site, so a NaN here reads "transformer forward produced
// NaN/Inf".
double check(double x, std::uint8_t precision) {
  return checkOperatorValue(x, precision, ValueCheckSite::Forward);
}

// An empty lengths vector means every row uses the full width. validateForwardInputs checks that a
// non-empty vector has one entry per batch row before any call here reads lengths[b].
std::uint64_t rowLength(const TokenBatch& batch, std::uint64_t b) {
  return batch.lengths.empty() ? batch.width : batch.lengths[b];
}

// Called for each layer just before that layer runs, so a bad shape in layer 3 throws only after
// layers 0 to 2 have been computed.
void requireLayerShapes(const TransformerSpec& spec, const TransformerLayerWeights& layer) {
  const std::uint64_t modelDim = spec.modelDim;
  const std::uint64_t ffnDim = spec.ffnDim;
  const std::uint64_t queryWidth = std::uint64_t{spec.queryHeads} * spec.headDim;
  const std::uint64_t kvWidth = std::uint64_t{spec.kvHeads} * spec.headDim;
  layer.attentionNorm.requireShape({modelDim}, "attention norm");
  layer.query.requireShape({queryWidth, modelDim}, "query weight");
  layer.key.requireShape({kvWidth, modelDim}, "key weight");
  layer.value.requireShape({kvWidth, modelDim}, "value weight");
  layer.attentionOutput.requireShape({modelDim, queryWidth}, "attention output weight");
  layer.ffnNorm.requireShape({modelDim}, "feed-forward norm");
  layer.ffnGate.requireShape({ffnDim, modelDim}, "feed-forward gate weight");
  layer.ffnUp.requireShape({ffnDim, modelDim}, "feed-forward up weight");
  layer.ffnDown.requireShape({modelDim, ffnDim}, "feed-forward down weight");
}

// Updates hidden in place, checking each sum. at() throws std::out_of_range if delta holds fewer
// values than hidden.
void addResidual(Tensor& hidden, const Tensor& delta, std::uint8_t precision) {
  for (std::size_t e = 0; e < hidden.values.size(); ++e) {
    hidden.values[e] = check(hidden.values[e] + delta.values.at(e), precision);
  }
}

}  // namespace

void validateForwardInputs(const TransformerSpec& spec, const TransformerWeights& weights,
                           const TokenBatch& batch) {
  if (!validateTransformerSpec(spec).empty()) {
    throw std::invalid_argument("transformer forward received invalid spec");
  }
  if (batch.batch == 0 || batch.width == 0 || batch.width > spec.context) {
    throw std::invalid_argument("token batch dimensions are invalid");
  }
  std::uint64_t tokenCount = 0;
  // The product is computed with overflow detection, so a huge batch times width cannot wrap
  // around to a value that happens to equal tokens.size().
  if (__builtin_mul_overflow(batch.batch, batch.width, &tokenCount) ||
      batch.tokens.size() != tokenCount) {
    throw std::invalid_argument("token batch storage does not match shape");
  }
  if (!batch.lengths.empty() && batch.lengths.size() != batch.batch) {
    throw std::invalid_argument("token batch lengths do not match batch size");
  }
  for (std::uint64_t b = 0; b < batch.batch; ++b) {
    const std::uint64_t length = rowLength(batch, b);
    if (length > batch.width) throw std::invalid_argument("sequence length exceeds batch width");
    // Only positions below the row's length are checked; padding slots may hold any id because
    // nothing reads them.
    for (std::uint64_t t = 0; t < length; ++t) {
      if (batch.tokens[b * batch.width + t] >= spec.vocabulary) {
        throw std::out_of_range("token id exceeds vocabulary");
      }
    }
  }
  const std::uint64_t vocabulary = spec.vocabulary;
  const std::uint64_t modelDim = spec.modelDim;
  weights.tokenEmbedding.requireShape({vocabulary, modelDim}, "token embedding");
  weights.finalNorm.requireShape({modelDim}, "final norm");
  // Per-layer shapes are not checked here; requireLayerShapes checks them during the pass.
  if (weights.layers.size() != spec.layers) {
    throw std::invalid_argument("weight layer count mismatch");
  }
  if (!spec.tiedEmbeddings) {
    weights.outputEmbedding.requireShape({vocabulary, modelDim}, "output embedding");
  }
}

Tensor runTransformerForward(const TransformerSpec& spec, const TransformerWeights& weights,
                             const TokenBatch& batch, const TransformerForwardOptions& options) {
  validateForwardInputs(spec, weights, batch);

  const std::uint8_t f = options.precision;
  const std::uint64_t batchSize = batch.batch;
  const std::uint64_t width = batch.width;
  const std::uint64_t rows = batchSize * width;
  const std::uint64_t modelDim = spec.modelDim;
  const std::uint64_t queryWidth = std::uint64_t{spec.queryHeads} * spec.headDim;
  const std::uint64_t kvWidth = std::uint64_t{spec.kvHeads} * spec.headDim;
  const double epsilon = spec.normalization.epsilon;
  auto trace = [&options](std::string_view name, const Tensor& tensor) {
    if (options.trace) options.trace(name, tensor);
  };

  // Rows past a sequence's length are left at 0.0 and stay zero through every layer, since each
  // operator below maps a zero row to zero.
  Tensor hidden({rows, modelDim}, 0.0, f);
  for (std::uint64_t b = 0; b < batchSize; ++b) {
    const std::uint64_t length = rowLength(batch, b);
    for (std::uint64_t t = 0; t < length; ++t) {
      const std::uint64_t row = b * width + t;
      const std::uint64_t token = batch.tokens[row];
      for (std::uint64_t k = 0; k < modelDim; ++k) {
        // In float32 mode, embedding values are rounded here on entry.
        hidden.at({row, k}) = check(weights.tokenEmbedding.value({token, k}), f);
      }
    }
  }
  trace("embedding", hidden);

  for (std::uint32_t i = 0; i < spec.layers; ++i) {
    const TransformerLayerWeights& layer = weights.layers[i];
    // Trace names carry a per-layer prefix, e.g. "layer.0.q" for the first layer's rotated
    // queries.
    const std::string prefix = "layer." + std::to_string(i);
    requireLayerShapes(spec, layer);

    const Tensor a = rmsNorm(hidden, layer.attentionNorm, rows, modelDim, epsilon, f);
    Tensor q = linear(a, layer.query, rows, modelDim, queryWidth, f, ValueCheckSite::Forward);
    Tensor k = linear(a, layer.key, rows, modelDim, kvWidth, f, ValueCheckSite::Forward);
    const Tensor v = linear(a, layer.value, rows, modelDim, kvWidth, f, ValueCheckSite::Forward);
    // Position offset 0 and inverse false: positions count from the start of each row.
    applyRope(q, k, batchSize, width, spec.queryHeads, spec.kvHeads, spec.headDim,
              spec.position.ropeBase, 0, f, false);
    trace(prefix + ".q", q);
    trace(prefix + ".k", k);
    trace(prefix + ".v", v);

    const AttentionResult att = groupedQueryAttention(q, k, v, batchSize, width, spec.queryHeads,
                                                      spec.kvHeads, spec.headDim, batch.lengths, f);
    trace(prefix + ".scores", att.scores);
    trace(prefix + ".probabilities", att.probabilities);
    trace(prefix + ".attention", att.output);

    const Tensor proj = linear(att.output, layer.attentionOutput, rows, queryWidth, modelDim, f,
                               ValueCheckSite::Forward);
    addResidual(hidden, proj, f);

    const Tensor a2 = rmsNorm(hidden, layer.ffnNorm, rows, modelDim, epsilon, f);
    const Tensor mlp = feedForward(a2, layer.ffnGate, layer.ffnUp, layer.ffnDown, rows, modelDim,
                                   spec.ffnDim, spec.feedForward, f);
    trace(prefix + ".mlp", mlp);
    addResidual(hidden, mlp, f);
  }

  // The final norm is computed and traced even when logits are skipped, so a run made only for
  // tracing still sees it.
  const Tensor finalHidden = rmsNorm(hidden, weights.finalNorm, rows, modelDim, epsilon, f);
  trace("final_norm", finalHidden);
  if (!options.computeLogits) return Tensor();

  // With tied embeddings, the token embedding serves as the output projection, and outputEmbedding
  // is neither read nor shape-checked.
  const Tensor& projection = spec.tiedEmbeddings ? weights.tokenEmbedding : weights.outputEmbedding;
  const std::uint64_t vocabulary = spec.vocabulary;
  Tensor logits({batchSize, width, vocabulary}, 0.0, f);
  for (std::uint64_t b = 0; b < batchSize; ++b) {
    const std::uint64_t length = rowLength(batch, b);
    for (std::uint64_t t = 0; t < length; ++t) {
      const std::uint64_t row = b * width + t;
      for (std::uint64_t v = 0; v < vocabulary; ++v) {
        double s = 0.0;
        // l runs in increasing order and only the finished sum is checked, which is the order
        // linear uses.
        for (std::uint64_t l = 0; l < modelDim; ++l) {
          s = s + projection.value({v, l}) * finalHidden.value({row, l});
        }
        logits.at({b, t, v}) = check(s, f);
      }
    }
  }
  trace("logits", logits);
  return logits;
}

}  // namespace Pelorin::Core::Nivora
