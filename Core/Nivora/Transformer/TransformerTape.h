#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "Core/Nivora/Transformer/Tensor.h"
#include "Core/Nivora/Transformer/TokenBatch.h"
#include "Core/Nivora/Transformer/TransformerBackward.h"
#include "Core/Nivora/Transformer/TransformerForward.h"
#include "Core/Nivora/Transformer/TransformerSpec.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"

namespace Pelorin::Core::Nivora {

// One scalar of a recorded computation. Parents always have smaller indices.
struct TapeNode {
  double value = 0.0;
  std::int64_t firstParent = -1;  // -1: none
  std::int64_t secondParent = -1;
  double firstPartial = 0.0;  // d value / d first operand, at recording time
  double secondPartial = 0.0;
};

// Keeps the node buffer of released tapes for the next recording into it, so that a caller
// recording a tape per training window writes into pages it already has instead of
// faulting in fresh ones each time. Holds one buffer, the larger of any two. Tapes hold it
// weakly: a tape released after its storage frees its nodes. Tapes may be released on any
// thread.
class TapeStorage {
 public:
  TapeStorage() = default;
  TapeStorage(const TapeStorage&) = delete;
  TapeStorage& operator=(const TapeStorage&) = delete;

  // The kept buffer (empty when none); the storage then keeps nothing.
  std::vector<TapeNode> take();
  // Swaps the buffer in when it is larger than the kept one; the caller frees what it is
  // left with, outside the lock.
  void keep(std::vector<TapeNode>& nodes) noexcept;

 private:
  std::mutex mutex_;
  std::vector<TapeNode> nodes_;
};

// Scalar reverse-mode record of one forward pass of the transformer. Copies share the
// recorded data, which never changes; a moved-from tape is empty.
class TransformerForwardTape {
 public:
  // Marks an input embedding element that has no node (a padding position).
  static constexpr std::uint64_t kNoNode = std::numeric_limits<std::uint64_t>::max();

  // Leaf nodes of one layer's nine weight tensors, each row-major.
  struct LayerNodes {
    std::vector<std::uint64_t> attentionNorm;
    std::vector<std::uint64_t> query;
    std::vector<std::uint64_t> key;
    std::vector<std::uint64_t> value;
    std::vector<std::uint64_t> attentionOutput;
    std::vector<std::uint64_t> ffnNorm;
    std::vector<std::uint64_t> ffnGate;
    std::vector<std::uint64_t> ffnUp;
    std::vector<std::uint64_t> ffnDown;
  };

  struct Data {
    std::vector<TapeNode> nodes;                  // in the order they were appended
    Tensor logits;                                // [batch, width, vocabulary]
    std::vector<std::uint64_t> logitNodeIndices;  // one node per logits element
    TransformerSpec spec;
    TokenBatch batch;
    TransformerWeights weights;
    std::vector<std::uint64_t> tokenEmbeddingNodes;
    std::vector<LayerNodes> layerNodes;
    std::vector<std::uint64_t> finalNormNodes;
    std::vector<std::uint64_t> outputEmbeddingNodes;  // empty when tied
    // batch * width * model_dim: the embedding copy node of each used position's
    // component, kNoNode at padding positions.
    std::vector<std::uint64_t> inputNodes;
  };

  TransformerForwardTape() = default;

  // Runs the plain forward pass first (its checks and messages apply unchanged), then
  // records the same computation node by node in f64. Throws
  // std::domain_error("gradient forward produced NaN/Inf") for a non-finite weight,
  // embedding copy or intermediate value; nothing is returned on failure.
  static TransformerForwardTape record(const TransformerSpec& spec,
                                       const TransformerWeights& weights, const TokenBatch& batch);
  // The same recording, with its nodes written into the storage's kept buffer if it has
  // one; when the last copy of the tape goes, its nodes go back to the storage if the
  // storage still exists. A null storage records as above.
  static TransformerForwardTape record(const TransformerSpec& spec,
                                       const TransformerWeights& weights, const TokenBatch& batch,
                                       const std::shared_ptr<TapeStorage>& storage);

  // The recorded logits [batch, width, vocabulary] (0 at padding positions). Throws
  // std::logic_error("empty transformer forward tape") on an empty tape.
  const Tensor& logits() const;

  // Gradients of every weight tensor and of the input embeddings for the given gradient
  // of the logits. The observer, when set, is called with "token_embedding" and then
  // "input_embeddings" once everything is computed. Throws std::invalid_argument
  // ("backward requires a non-empty tape", then "logits gradient shape mismatch").
  TransformerGradients backward(const Tensor& logitsGradient,
                                const TransformerTrace& observer = {}) const;

  // Empty for an empty tape.
  const std::shared_ptr<const Data>& data() const { return data_; }

 private:
  explicit TransformerForwardTape(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

  std::shared_ptr<const Data> data_;
};

}  // namespace Pelorin::Core::Nivora
