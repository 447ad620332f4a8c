/*
 * Computes gradients by running the adjoints of a recorded forward tape backward, and computes a
 * next-token cross-entropy loss together with its logits gradient. backward seeds each logit
 * node's adjoint from the logits gradient. It then sweeps the nodes in reverse, and each node
 * pushes its adjoint times a stored partial into at most two parents. Finally it gathers the
 * weight and input gradients through the tape's per-tensor node index lists. crossEntropyLoss
 * checks every shape before it reads any value, then applies a max-shifted softmax at each active
 * position.
 */
#include "Core/Nivora/Transformer/TransformerBackward.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Core/Nivora/Transformer/TransformerTape.h"

namespace Pelorin::Core::Nivora {

namespace {

// A weight's gradient: the weight's shape, element i the adjoint of its leaf i.
Tensor gather(const Tensor& weight, const std::vector<std::uint64_t>& leaves,
              const std::vector<double>& adjoint) {
  // A weight with no recorded leaves gets a default tensor, not a zero tensor of the weight's
  // shape.
  if (leaves.empty()) return Tensor();
  Tensor gradient(weight.shape, 0.0, kPrecisionFloat64);
  // Element i of the gradient is copied from the adjoint of leaf i, so the leaf list is read in
  // the weight's row-major element order.
  for (std::size_t i = 0; i < leaves.size(); ++i) gradient.values[i] = adjoint[leaves[i]];
  return gradient;
}

bool sameShape(const Tensor& a, const Tensor& b) {
  return a.shape == b.shape && a.values.size() == b.values.size();
}

}  // namespace

TransformerGradients TransformerForwardTape::backward(const Tensor& logitsGradient,
                                                      const TransformerTrace& observer) const {
  if (!data_) throw std::invalid_argument("backward requires a non-empty tape");
  const Data& data = *data_;
  // Also compares the stored values, which the public fields could leave short.
  if (!sameShape(logitsGradient, data.logits)) {
    throw std::invalid_argument("logits gradient shape mismatch");
  }

  std::vector<double> adjoint(data.nodes.size(), 0.0);
  for (std::size_t i = 0; i < data.logitNodeIndices.size(); ++i) {
    double& a = adjoint[data.logitNodeIndices[i]];
    // The seed is added rather than assigned, so a node listed more than once receives every
    // matching gradient entry.
    a = logitsGradient.values[i] + a;
  }
  // The walk runs from the last node to the first, so each node's adjoint is complete before it is
  // propagated. This needs every parent index to be lower than its child's. The `n-- > 0` form
  // stops cleanly when there are no nodes.
  for (std::size_t n = data.nodes.size(); n-- > 0;) {
    const TapeNode& node = data.nodes[n];
    // A negative parent index means the node has no such parent. Leaves therefore only collect
    // adjoint and pass nothing on.
    if (node.firstParent >= 0) {
      double& a = adjoint[static_cast<std::size_t>(node.firstParent)];
      a = adjoint[n] * node.firstPartial + a;
    }
    if (node.secondParent >= 0) {
      double& b = adjoint[static_cast<std::size_t>(node.secondParent)];
      b = adjoint[n] * node.secondPartial + b;
    }
  }

  TransformerGradients result;
  const TransformerWeights& weights = data.weights;
  result.weights.tokenEmbedding = gather(weights.tokenEmbedding, data.tokenEmbeddingNodes, adjoint);
  result.weights.layers.reserve(data.layerNodes.size());
  for (std::size_t i = 0; i < data.layerNodes.size(); ++i) {
    const TransformerLayerWeights& w = weights.layers[i];
    const LayerNodes& nodes = data.layerNodes[i];
    TransformerLayerWeights g;
    g.attentionNorm = gather(w.attentionNorm, nodes.attentionNorm, adjoint);
    g.query = gather(w.query, nodes.query, adjoint);
    g.key = gather(w.key, nodes.key, adjoint);
    g.value = gather(w.value, nodes.value, adjoint);
    g.attentionOutput = gather(w.attentionOutput, nodes.attentionOutput, adjoint);
    g.ffnNorm = gather(w.ffnNorm, nodes.ffnNorm, adjoint);
    g.ffnGate = gather(w.ffnGate, nodes.ffnGate, adjoint);
    g.ffnUp = gather(w.ffnUp, nodes.ffnUp, adjoint);
    g.ffnDown = gather(w.ffnDown, nodes.ffnDown, adjoint);
    result.weights.layers.push_back(std::move(g));
  }
  result.weights.finalNorm = gather(weights.finalNorm, data.finalNormNodes, adjoint);
  result.weights.outputEmbedding =
      gather(weights.outputEmbedding, data.outputEmbeddingNodes, adjoint);

  result.inputEmbeddings =
      Tensor({data.batch.batch, data.batch.width, data.spec.modelDim}, 0.0, kPrecisionFloat64);
  for (std::size_t i = 0; i < data.inputNodes.size(); ++i) {
    // Positions marked kNoNode keep the zero they were created with. These are the padding
    // positions the result promises as 0.
    if (data.inputNodes[i] != kNoNode) {
      result.inputEmbeddings.values[i] = adjoint[data.inputNodes[i]];
    }
  }

  // The observer receives only these two gradients, after all gathering is done.
  if (observer) {
    observer("token_embedding", result.weights.tokenEmbedding);
    observer("input_embeddings", result.inputEmbeddings);
  }
  return result;
}

CrossEntropyResult crossEntropyLoss(const Tensor& logits, const TokenBatch& batch,
                                    const std::vector<std::uint32_t>& targets) {
  std::uint64_t positions = 0;
  // The product is checked for overflow before it is compared with the target count, so an
  // oversized batch fails the fit test instead of wrapping.
  bool fits = !__builtin_mul_overflow(batch.batch, batch.width, &positions) &&
              logits.shape.size() == 3 && logits.shape[0] == batch.batch &&
              logits.shape[1] == batch.width && targets.size() == positions &&
              (batch.lossMask.empty() || batch.lossMask.size() == positions);
  std::uint64_t vocabulary = 0;
  if (fits) {
    vocabulary = logits.shape[2];
    std::uint64_t elements = 0;
    fits = !__builtin_mul_overflow(positions, vocabulary, &elements) &&
           logits.values.size() == elements;
  }
  // Row lengths are read as loop bounds; a length beyond the width would read other rows
  // or past the end.
  if (fits && !batch.lengths.empty()) {
    // Row lengths must give exactly one entry per row.
    fits = batch.lengths.size() == batch.batch;
    for (std::size_t b = 0; fits && b < batch.lengths.size(); ++b) {
      fits = batch.lengths[b] <= batch.width;
    }
  }
  if (!fits) throw std::invalid_argument("cross-entropy shape mismatch");

  CrossEntropyResult result;
  result.loss = 0.0;
  result.logitsGradient = Tensor(logits.shape, 0.0, kPrecisionFloat64);
  const std::vector<double>& l = logits.values;
  std::vector<double>& grad = result.logitsGradient.values;
  for (std::uint64_t b = 0; b < batch.batch; ++b) {
    const std::uint64_t length = batch.lengths.empty() ? batch.width : batch.lengths[b];
    for (std::uint64_t t = 0; t < length; ++t) {
      const std::uint64_t p = b * batch.width + t;
      // Masked positions are skipped entirely, so their target is never read and their gradient
      // stays 0.
      if (!batch.lossMask.empty() && batch.lossMask[p] == 0) continue;
      const std::uint64_t target = targets[p];
      if (target >= vocabulary) {
        throw std::out_of_range("cross-entropy target exceeds vocabulary");
      }
      const std::uint64_t base = p * vocabulary;
      double maximum = -std::numeric_limits<double>::infinity();
      for (std::uint64_t k = 0; k < vocabulary; ++k) {
        // Subtracting the row maximum keeps exp from overflowing. For example, logits {1000, 1001}
        // give the terms exp(-1) and exp(0), so sum ≈ 1.368. For target 0 the loss is log(1.368) +
        // 1001 - 1000 ≈ 1.313.
        if (l[base + k] > maximum) maximum = l[base + k];
      }
      double sum = 0.0;
      for (std::uint64_t k = 0; k < vocabulary; ++k) sum = sum + std::exp(l[base + k] - maximum);
      result.loss = result.loss + ((std::log(sum) + maximum) - l[base + target]);
      for (std::uint64_t k = 0; k < vocabulary; ++k) {
        // The gradient is the softmax minus the one-hot target. In the example above the
        // probabilities are 0.269 and 0.731, so target 0 gets -0.731 and the other entry gets
        // 0.731.
        double g = std::exp(l[base + k] - maximum) / sum;
        if (k == target) g = g - 1.0;
        grad[base + k] = g;
      }
    }
  }
  return result;
}

}  // namespace Pelorin::Core::Nivora
