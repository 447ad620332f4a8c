/*
 * Records a transformer forward pass as a tape of scalar nodes, each holding its value and up to
 * two parent indices with the local partial derivatives. record first runs the plain forward pass
 * for its input checks. It then appends one leaf per weight value, copies token embeddings into
 * the hidden state, and through a Recorder appends each layer's RMS norm, projections, RoPE,
 * causal grouped-query attention, feed-forward activation and residual adds, ending with the
 * logits. countNodes predicts the node total so storage is reserved once. A TapeStorage can lend a
 * used node vector, which is handed back when the tape's data is released.
 */
#include "Core/Nivora/Transformer/TransformerTape.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Core/Common/CheckedMath.h"
#include "Core/Nivora/Transformer/RopeTable.h"

namespace Pelorin::Core::Nivora {

namespace {

using NodeList = std::vector<std::uint64_t>;

// Appends nodes with their partials; every value is checked before it is appended.
class Recorder {
 public:
  // Holds a reference to the node vector; returned ids are indices into it, so they stay valid
  // when the vector reallocates.
  explicit Recorder(std::vector<TapeNode>& nodes) : nodes_(nodes) {}

  double valueOf(std::uint64_t n) const { return nodes_[n].value; }

  // constant and leaf append identical parentless nodes; only the call sites tell weights from
  // fixed values.
  std::uint64_t constant(double c) { return append(c, kNone, 0.0, kNone, 0.0); }
  std::uint64_t leaf(double w) { return append(w, kNone, 0.0, kNone, 0.0); }
  // The partial of 1 passes the gradient to the source unchanged.
  std::uint64_t copy(std::uint64_t a) { return append(valueOf(a), id(a), 1.0, kNone, 0.0); }

  std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return append(valueOf(a) + valueOf(b), id(a), 1.0, id(b), 1.0);
  }
  std::uint64_t sub(std::uint64_t a, std::uint64_t b) {
    return append(valueOf(a) - valueOf(b), id(a), 1.0, id(b), -1.0);
  }
  // The partials of x*y are y for a and x for b. For example, 3 and 5 give value 15 with partials
  // 5 and 3.
  std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    const double x = valueOf(a);
    const double y = valueOf(b);
    return append(x * y, id(a), y, id(b), x);
  }
  // a * (1 / b), with the reciprocal formed first.
  std::uint64_t div(std::uint64_t a, std::uint64_t b) {
    const double x = valueOf(a);
    const double r = 1.0 / valueOf(b);
    return append(x * r, id(a), r, id(b), ((-x) * r) * r);
  }
  std::uint64_t exp(std::uint64_t a) {
    const double e = std::exp(valueOf(a));
    return append(e, id(a), e, kNone, 0.0);
  }
  // The derivative of erf(x) is 2/sqrt(pi) times exp(-x²), which is the constant used here.
  std::uint64_t erf(std::uint64_t a) {
    const double x = valueOf(a);
    constexpr double kTwoOverSqrtPi = 1.1283791670955126;
    return append(std::erf(x), id(a), std::exp((-x) * x) * kTwoOverSqrtPi, kNone, 0.0);
  }
  // The derivative of sqrt(a) is 1/(2*sqrt(a)).
  std::uint64_t sqrt(std::uint64_t a) {
    const double s = std::sqrt(valueOf(a));
    return append(s, id(a), 0.5 / s, kNone, 0.0);
  }

 private:
  // Marks an absent parent. Ids are signed so that -1 is free for this.
  static constexpr std::int64_t kNone = -1;
  static std::int64_t id(std::uint64_t n) { return static_cast<std::int64_t>(n); }

  // Throws std::domain_error when the value is NaN or infinite, which stops recording; the
  // partials are not checked. The new node's index is the last position in the vector.
  std::uint64_t append(double value, std::int64_t first, double firstPartial, std::int64_t second,
                       double secondPartial) {
    if (!std::isfinite(value)) throw std::domain_error("gradient forward produced NaN/Inf");
    nodes_.push_back(TapeNode{value, first, second, firstPartial, secondPartial});
    return nodes_.size() - 1;
  }

  std::vector<TapeNode>& nodes_;
};

// Appends one leaf per element of the shape, in value order, and returns their ids in the same
// order.
NodeList leaves(Recorder& rec, const Tensor& weight) {
  const std::uint64_t count = Tensor::elementCount(weight.shape);
  NodeList nodes;
  nodes.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // The fields are public, so the stored values may fall short of the shape.
    if (i >= weight.values.size()) throw std::out_of_range("tensor index out of bounds");
    nodes.push_back(rec.leaf(weight.values[i]));
  }
  return nodes;
}

// Sizes are held as u64 so index products such as position times width do not wrap at 32 bits.
struct Dims {
  std::uint64_t batch;
  std::uint64_t width;
  std::uint64_t positions;  // batch * width
  std::uint64_t modelDim;
  std::uint64_t ffnDim;
  std::uint64_t queryHeads;
  std::uint64_t kvHeads;
  std::uint64_t headDim;
  std::uint64_t vocabulary;
};

// An empty lengths list means every row uses its full width.
std::uint64_t usedLength(const TokenBatch& batch, std::uint64_t b) {
  return batch.lengths.empty() ? batch.width : batch.lengths[b];
}

// Sums of products of counts; empty from the first overflow on.
class Count {
 public:
  // Multiplies the factors and adds the product. Once any step overflows the total stays empty,
  // and further adds are ignored.
  void add(std::initializer_list<std::uint64_t> factors) {
    if (!total_) return;
    const std::optional<std::uint64_t> product = checkedProduct(factors);
    total_ = product ? checkedAdd(*total_, *product) : std::nullopt;
  }
  // One node per weight value.
  void addElements(const Tensor& weight) { add({weight.values.size()}); }
  std::optional<std::uint64_t> total() const { return total_; }

 private:
  std::optional<std::uint64_t> total_ = 0;
};

// The number of nodes record appends, counted step by step as the functions below append
// them, so that the node storage is sized once. Empty when the count overflows.
std::optional<std::uint64_t> countNodes(const TransformerSpec& spec,
                                        const TransformerWeights& weights, const TokenBatch& batch,
                                        const Dims& dims) {
  const std::uint64_t P = dims.positions;
  const std::uint64_t D = dims.modelDim;
  const std::uint64_t F = dims.ffnDim;
  const std::uint64_t d = dims.headDim;
  const std::uint64_t queryWidth = dims.queryHeads * d;
  const std::uint64_t kvWidth = dims.kvHeads * d;
  std::uint64_t used = 0;
  // Counts only filled positions. For example, width 4 with lengths {2, 4} gives 6.
  for (std::uint64_t b = 0; b < dims.batch; ++b) used += usedLength(batch, b);

  Count count;
  // One leaf per stored value, as leaves() appends them.
  count.addElements(weights.tokenEmbedding);
  count.addElements(weights.finalNorm);
  if (!spec.tiedEmbeddings) count.addElements(weights.outputEmbedding);
  for (const TransformerLayerWeights& layer : weights.layers) {
    for (const Tensor* w :
         {&layer.attentionNorm, &layer.query, &layer.key, &layer.value, &layer.attentionOutput,
          &layer.ffnNorm, &layer.ffnGate, &layer.ffnUp, &layer.ffnDown}) {
      count.addElements(*w);
    }
  }
  // This is the constant hidden state.
  count.add({P, D});     // the constant hidden state
  count.add({used, D});  // the embedding copies

  // Per position: a zero start, a mul and an add per element (2D), seven nodes for epsilon, n, the
  // mean, the sum, sqrt, one and the reciprocal, then two muls per output (2D): 4D + 8 in all.
  const auto norm = [&] { count.add({P, 4 * D + 8}); };
  // Per output: a zero start plus a mul and an add for each input, giving 1 + 2*in.
  const auto linear = [&](std::uint64_t in, std::uint64_t out) { count.add({P, out, 1 + 2 * in}); };
  for (std::size_t l = 0; l < weights.layers.size(); ++l) {
    norm();
    linear(D, queryWidth);
    linear(D, kvWidth);
    linear(D, kvWidth);
    // Per rotated pair: two table constants, four muls, a sub and an add, for 8 nodes.
    count.add({P, dims.queryHeads + dims.kvHeads, (d + 1) / 2, 8});  // rope
    count.add({P, queryWidth});                                      // attention outputs
    count.add({1});                                                  // its scale
    for (std::uint64_t b = 0; b < dims.batch; ++b) {
      for (std::uint64_t t = 0; t < usedLength(batch, b); ++t) {
        // Per key: a zero start, 2d for the dot product and one scale mul; then four for the max
        // constant, sub, exp and sum add; then the div and 2d for the value mix. That gives 4d+7
        // per key, plus one for the sum's zero. For example, d=2 and t=0 give 16.
        count.add({dims.queryHeads, (t + 1) * (4 * d + 7) + 1});
      }
    }
    linear(queryWidth, D);
    count.add({P, D});  // residual
    norm();
    linear(D, F);
    if (spec.feedForward == FeedForwardKind::swiglu) {
      linear(D, F);
      // swiglu appends 7 nodes per element (zero, sub, exp, one, add, div, mul); the other kind
      // appends 8 (constant, mul, erf, one, add, half, two muls).
      count.add({P, F, 7});
    } else {
      count.add({P, F, 8});
    }
    linear(F, D);
    count.add({P, D});  // residual
  }
  norm();
  // Every position, padded ones included, gets a zero start per logit. Only used positions add the
  // 2D dot-product nodes.
  count.add({P, dims.vocabulary});            // a constant per logit
  count.add({used, dims.vocabulary, 2 * D});  // and the products of used positions
  return count.total();
}

// Gives a released tape's nodes back to the storage it was recorded into, if that still
// exists.
struct ReleaseData {
  std::weak_ptr<TapeStorage> storage;

  // Runs as the tape data's deleter. If the storage is still alive it is offered the node vector;
  // the data is deleted either way.
  void operator()(TransformerForwardTape::Data* data) const noexcept {
    if (const std::shared_ptr<TapeStorage> kept = storage.lock()) kept->keep(data->nodes);
    delete data;
  }
};

// Computes y = x * gain / sqrt(mean(x²) + epsilon) over model_dim for every position, padded ones
// included. An all-zero position gives sqrt(epsilon) as the denominator.
NodeList rmsNorm(Recorder& rec, const NodeList& x, const NodeList& gain, const Dims& dims,
                 double epsilon) {
  const std::uint64_t dim = dims.modelDim;
  NodeList y(x.size());
  for (std::uint64_t p = 0; p < dims.positions; ++p) {
    const std::uint64_t base = p * dim;
    std::uint64_t s = rec.constant(0.0);
    for (std::uint64_t k = 0; k < dim; ++k) {
      s = rec.add(s, rec.mul(x[base + k], x[base + k]));
    }
    const std::uint64_t e = rec.constant(epsilon);
    const std::uint64_t n = rec.constant(static_cast<double>(dim));
    const std::uint64_t mean = rec.div(s, n);
    const std::uint64_t v = rec.add(mean, e);
    const std::uint64_t r = rec.sqrt(v);
    const std::uint64_t one = rec.constant(1.0);
    const std::uint64_t inv = rec.div(one, r);
    for (std::uint64_t k = 0; k < dim; ++k) {
      y[base + k] = rec.mul(rec.mul(x[base + k], inv), gain[k]);
    }
  }
  return y;
}

// x [positions, in] times w [out, in] transposed.
NodeList linear(Recorder& rec, const NodeList& x, const NodeList& w, std::uint64_t positions,
                std::uint64_t in, std::uint64_t out) {
  NodeList y(positions * out);
  for (std::uint64_t i = 0; i < positions; ++i) {
    for (std::uint64_t j = 0; j < out; ++j) {
      std::uint64_t z = rec.constant(0.0);
      for (std::uint64_t k = 0; k < in; ++k) {
        // Row j of w holds output j's weights at j*in + k. Each sum starts from its own zero
        // constant.
        z = rec.add(z, rec.mul(x[i * in + k], w[j * in + k]));
      }
      y[i * out + j] = z;
    }
  }
  return y;
}

// In place over every position, padding included.
void rope(Recorder& rec, NodeList& x, const RopeTable& table, const Dims& dims,
          std::uint64_t heads) {
  const std::uint64_t d = dims.headDim;
  const std::uint64_t rowWidth = heads * d;
  for (std::uint64_t b = 0; b < dims.batch; ++b) {
    for (std::uint64_t t = 0; t < dims.width; ++t) {
      const std::uint64_t row = (b * dims.width + t) * rowWidth;
      for (std::uint64_t h = 0; h < heads; ++h) {
        // Rotates the pair (x0, x1) by the angle for position t and pair i/2: r0 = x0*cos - x1*sin
        // and r1 = x0*sin + x1*cos. t restarts at 0 in each batch row.
        for (std::uint64_t i = 0; i < d; i += 2) {
          const std::uint64_t c = rec.constant(table.cosine(t, i / 2));
          const std::uint64_t s = rec.constant(table.sine(t, i / 2));
          const std::uint64_t x0 = x[row + h * d + i];
          const std::uint64_t x1 = x[row + h * d + i + 1];
          const std::uint64_t m1 = rec.mul(x1, s);
          const std::uint64_t m2 = rec.mul(x0, c);
          const std::uint64_t r0 = rec.sub(m2, m1);
          const std::uint64_t m3 = rec.mul(x1, c);
          const std::uint64_t m4 = rec.mul(x0, s);
          const std::uint64_t r1 = rec.add(m4, m3);
          x[row + h * d + i] = r0;
          x[row + h * d + i + 1] = r1;
        }
      }
    }
  }
}

// Causal grouped-query attention; query positions at or beyond a row's length keep
// their constant-0 outputs.
NodeList attention(Recorder& rec, const NodeList& q, const NodeList& k, const NodeList& v,
                   const Dims& dims, const TokenBatch& batch) {
  const std::uint64_t d = dims.headDim;
  const std::uint64_t queryWidth = dims.queryHeads * d;
  const std::uint64_t kvWidth = dims.kvHeads * d;
  // The number of query heads sharing one kv head. For example, 8 query heads and 2 kv heads give
  // 4, and heads 0 to 3 read kv head 0.
  const std::uint64_t group = dims.queryHeads / dims.kvHeads;
  NodeList out(dims.positions * queryWidth);
  for (std::uint64_t& n : out) n = rec.constant(0.0);
  const std::uint64_t scale = rec.constant(1.0 / std::sqrt(static_cast<double>(d)));

  NodeList scores;
  NodeList exps;
  for (std::uint64_t b = 0; b < dims.batch; ++b) {
    const std::uint64_t length = usedLength(batch, b);
    for (std::uint64_t h = 0; h < dims.queryHeads; ++h) {
      const std::uint64_t kv = h / group;
      for (std::uint64_t t = 0; t < length; ++t) {
        const std::uint64_t queryBase = (b * dims.width + t) * queryWidth + h * d;
        scores.clear();
        exps.clear();
        double maximum = -std::numeric_limits<double>::infinity();
        // Causal: query t sees only keys 0 to t of its own row.
        for (std::uint64_t i = 0; i <= t; ++i) {
          const std::uint64_t keyBase = (b * dims.width + i) * kvWidth + kv * d;
          std::uint64_t z = rec.constant(0.0);
          for (std::uint64_t c = 0; c < d; ++c) {
            z = rec.add(z, rec.mul(q[queryBase + c], k[keyBase + c]));
          }
          const std::uint64_t score = rec.mul(z, scale);
          scores.push_back(score);
          if (rec.valueOf(score) > maximum) maximum = rec.valueOf(score);
        }
        // The maximum enters as a constant: no gradient flows through it.
        std::uint64_t sum = rec.constant(0.0);
        for (std::uint64_t i = 0; i <= t; ++i) {
          // The maximum is appended once per key. Subtracting it keeps every exp at or below 1, so
          // the exponentials cannot overflow.
          const std::uint64_t mx = rec.constant(maximum);
          const std::uint64_t e = rec.exp(rec.sub(scores[i], mx));
          exps.push_back(e);
          sum = rec.add(sum, e);
        }
        for (std::uint64_t i = 0; i <= t; ++i) {
          // The softmax weight of key i; the output accumulates it times the value vector of key
          // i.
          const std::uint64_t p = rec.div(exps[i], sum);
          const std::uint64_t valueBase = (b * dims.width + i) * kvWidth + kv * d;
          for (std::uint64_t c = 0; c < d; ++c) {
            std::uint64_t& o = out[queryBase + c];
            o = rec.add(o, rec.mul(p, v[valueBase + c]));
          }
        }
      }
    }
  }
  return out;
}

NodeList feedForwardActivation(Recorder& rec, const NodeList& f, const NodeList& u,
                               const TransformerForwardTape::LayerNodes& layer,
                               FeedForwardKind kind, const Dims& dims) {
  NodeList out(u.size());
  // swiglu computes silu(g) * u, with g the gate projection of f and silu(g) = g/(1+exp(-g)). The
  // other branch computes GELU as 0.5*u*(1+erf(u/sqrt 2)) and ignores f; 0.7071067811865476 is
  // 1/sqrt 2.
  if (kind == FeedForwardKind::swiglu) {
    const NodeList g = linear(rec, f, layer.ffnGate, dims.positions, dims.modelDim, dims.ffnDim);
    for (std::size_t e = 0; e < u.size(); ++e) {
      const std::uint64_t zero = rec.constant(0.0);
      const std::uint64_t m = rec.sub(zero, g[e]);
      const std::uint64_t ex = rec.exp(m);
      const std::uint64_t one = rec.constant(1.0);
      const std::uint64_t den = rec.add(one, ex);
      const std::uint64_t silu = rec.div(g[e], den);
      out[e] = rec.mul(silu, u[e]);
    }
  } else {
    for (std::size_t e = 0; e < u.size(); ++e) {
      const std::uint64_t c = rec.constant(0.7071067811865476);
      const std::uint64_t x = rec.mul(u[e], c);
      const std::uint64_t r = rec.erf(x);
      const std::uint64_t one = rec.constant(1.0);
      const std::uint64_t s = rec.add(one, r);
      const std::uint64_t half = rec.constant(0.5);
      const std::uint64_t hu = rec.mul(half, u[e]);
      out[e] = rec.mul(hu, s);
    }
  }
  return out;
}

// Residual add; delta must have at least h's size.
void addInto(Recorder& rec, NodeList& h, const NodeList& delta) {
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = rec.add(h[i], delta[i]);
}

}  // namespace

// Hands out the held vector under the lock and leaves an empty one, so two concurrent records
// never share a vector.
std::vector<TapeNode> TapeStorage::take() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(nodes_, {});
}

// Keeps whichever vector has more capacity and swaps the other back to the caller, who frees it.
// Any exception is swallowed because this runs inside a noexcept deleter.
void TapeStorage::keep(std::vector<TapeNode>& nodes) noexcept {
  try {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (nodes.capacity() > nodes_.capacity()) std::swap(nodes_, nodes);
  } catch (...) {
    // Not kept: the caller frees it.
  }
}

TransformerForwardTape TransformerForwardTape::record(const TransformerSpec& spec,
                                                      const TransformerWeights& weights,
                                                      const TokenBatch& batch) {
  // Without storage, the nodes grow in a fresh vector.
  return record(spec, weights, batch, nullptr);
}

TransformerForwardTape TransformerForwardTape::record(const TransformerSpec& spec,
                                                      const TransformerWeights& weights,
                                                      const TokenBatch& batch,
                                                      const std::shared_ptr<TapeStorage>& storage) {
  // The plain pass applies every input check with its own messages.
  TransformerForwardOptions options;
  // The plain pass runs at f64 with logits, so invalid input throws before any node is recorded;
  // its result is discarded.
  options.precision = kPrecisionFloat64;
  options.computeLogits = true;
  (void)runTransformerForward(spec, weights, batch, options);

  // The deleter holds only a weak pointer, so a tape does not keep its storage alive.
  std::shared_ptr<Data> data(new Data, ReleaseData{storage});
  // The tape keeps its own spec, batch and weights alongside the nodes.
  data->spec = spec;
  data->batch = batch;
  data->weights = weights;

  const Dims dims{batch.batch,   batch.width,  batch.batch * batch.width,
                  spec.modelDim, spec.ffnDim,  spec.queryHeads,
                  spec.kvHeads,  spec.headDim, spec.vocabulary};
  if (storage) {
    data->nodes = storage->take();
    // Clearing keeps the borrowed vector's capacity for reuse.
    data->nodes.clear();
  }
  // Growing by doubling would copy the nodes and leave up to half the storage unused.
  if (const std::optional<std::uint64_t> count = countNodes(spec, weights, batch, dims)) {
    // If the count overflowed, nothing is reserved and the vector grows as needed.
    data->nodes.reserve(*count);
  }
  const std::uint64_t D = dims.modelDim;
  const std::uint64_t queryWidth = dims.queryHeads * dims.headDim;
  const std::uint64_t kvWidth = dims.kvHeads * dims.headDim;
  const double epsilon = spec.normalization.epsilon;

  // Leaves are appended in a fixed order: token embedding, final norm, the output embedding when
  // untied, then the nine tensors of each layer. countNodes counts them the same way.
  Recorder rec(data->nodes);
  data->tokenEmbeddingNodes = leaves(rec, weights.tokenEmbedding);
  data->finalNormNodes = leaves(rec, weights.finalNorm);
  if (!spec.tiedEmbeddings) data->outputEmbeddingNodes = leaves(rec, weights.outputEmbedding);
  data->layerNodes.reserve(weights.layers.size());
  for (const TransformerLayerWeights& layer : weights.layers) {
    LayerNodes nodes;
    nodes.attentionNorm = leaves(rec, layer.attentionNorm);
    nodes.query = leaves(rec, layer.query);
    nodes.key = leaves(rec, layer.key);
    nodes.value = leaves(rec, layer.value);
    nodes.attentionOutput = leaves(rec, layer.attentionOutput);
    nodes.ffnNorm = leaves(rec, layer.ffnNorm);
    // Gate leaves are recorded for every feed-forward kind, but only swiglu reads them.
    nodes.ffnGate = leaves(rec, layer.ffnGate);
    nodes.ffnUp = leaves(rec, layer.ffnUp);
    nodes.ffnDown = leaves(rec, layer.ffnDown);
    data->layerNodes.push_back(std::move(nodes));
  }

  // Padded positions keep a constant-zero hidden state, and their inputNodes entries stay kNoNode.
  NodeList h(dims.positions * D);
  for (std::uint64_t& n : h) n = rec.constant(0.0);
  data->inputNodes.assign(dims.positions * D, kNoNode);
  for (std::uint64_t b = 0; b < dims.batch; ++b) {
    const std::uint64_t length = usedLength(batch, b);
    for (std::uint64_t t = 0; t < length; ++t) {
      const std::uint64_t p = b * dims.width + t;
      const std::uint64_t token = batch.tokens[p];
      for (std::uint64_t k = 0; k < D; ++k) {
        // A copy node rather than the leaf itself, so every filled position has its own input node
        // even when a token repeats.
        h[p * D + k] = rec.copy(data->tokenEmbeddingNodes[token * D + k]);
        data->inputNodes[p * D + k] = h[p * D + k];
      }
    }
  }

  const RopeTable table(dims.width, dims.headDim, spec.position.ropeBase, 0);
  for (const LayerNodes& layer : data->layerNodes) {
    const NodeList a = rmsNorm(rec, h, layer.attentionNorm, dims, epsilon);
    NodeList q = linear(rec, a, layer.query, dims.positions, D, queryWidth);
    NodeList k = linear(rec, a, layer.key, dims.positions, D, kvWidth);
    const NodeList v = linear(rec, a, layer.value, dims.positions, D, kvWidth);
    // RoPE is applied to queries and keys only; values are not rotated.
    rope(rec, q, table, dims, dims.queryHeads);
    rope(rec, k, table, dims, dims.kvHeads);
    const NodeList o = attention(rec, q, k, v, dims, batch);
    const NodeList s = linear(rec, o, layer.attentionOutput, dims.positions, queryWidth, D);
    addInto(rec, h, s);

    const NodeList f = rmsNorm(rec, h, layer.ffnNorm, dims, epsilon);
    const NodeList u = linear(rec, f, layer.ffnUp, dims.positions, D, dims.ffnDim);
    const NodeList act = feedForwardActivation(rec, f, u, layer, spec.feedForward, dims);
    const NodeList m = linear(rec, act, layer.ffnDown, dims.positions, dims.ffnDim, D);
    addInto(rec, h, m);
  }

  const NodeList n = rmsNorm(rec, h, data->finalNormNodes, dims, epsilon);
  // With tied embeddings, the token embedding doubles as the output projection.
  const NodeList& projection =
      spec.tiedEmbeddings ? data->tokenEmbeddingNodes : data->outputEmbeddingNodes;
  const std::uint64_t V = dims.vocabulary;
  data->logits = Tensor({dims.batch, dims.width, V}, 0.0, kPrecisionFloat64);
  data->logitNodeIndices.resize(dims.positions * V);
  for (std::uint64_t b = 0; b < dims.batch; ++b) {
    const std::uint64_t length = usedLength(batch, b);
    // Every position gets a logit node. A padded one stays a constant zero with no path to any
    // weight.
    for (std::uint64_t t = 0; t < dims.width; ++t) {
      const std::uint64_t p = b * dims.width + t;
      for (std::uint64_t token = 0; token < V; ++token) {
        std::uint64_t z = rec.constant(0.0);
        if (t < length) {
          for (std::uint64_t l = 0; l < D; ++l) {
            z = rec.add(z, rec.mul(n[p * D + l], projection[token * D + l]));
          }
        }
        // logitNodeIndices maps each (row, position, token) to its node, and the logits tensor
        // holds the same values.
        data->logitNodeIndices[p * V + token] = z;
        data->logits.values[p * V + token] = rec.valueOf(z);
      }
    }
  }
  return TransformerForwardTape(std::move(data));
}

// Throws std::logic_error for a tape that holds no data.
const Tensor& TransformerForwardTape::logits() const {
  if (!data_) throw std::logic_error("empty transformer forward tape");
  return data_->logits;
}

}  // namespace Pelorin::Core::Nivora
