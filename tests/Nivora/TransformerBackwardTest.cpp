/*
 * Tests the recorded forward tape of a small transformer, its backward pass and the cross-entropy
 * loss that links them. Each case builds a spec, deterministic sine-based weights and a two-row
 * token batch that may have padding and a loss mask. It then records a tape, turns its logits into
 * a loss and logits gradient with crossEntropyLoss, and passes that gradient to tape.backward.
 * Results are checked in several ways: against a flat re-implementation of the tape's arithmetic,
 * the plain runTransformerForward pass, central finite differences of the plain loss, node counts
 * derived from the recording steps, and the exact error messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/Nivora/Transformer/TransformerBackward.h"
#include "Core/Nivora/Transformer/TransformerForward.h"
#include "Core/Nivora/Transformer/TransformerTape.h"
#include "tests/Support/ExpectThrow.h"

namespace Pelorin::Core::Nivora {
namespace {

using test_support::expectThrow;

using Flat = std::vector<double>;

// vocabulary 5, two layers, model_dim 4, two query heads sharing one key/value head of
// width 2, ffn_dim 3. wide: model_dim 8 with four query heads over two key/value heads.
TransformerSpec makeSpec(FeedForwardKind kind, bool tied, bool wide = false) {
  TransformerSpec spec;
  spec.vocabulary = 5;
  spec.context = 4;
  spec.layers = 2;
  spec.modelDim = 4;
  spec.ffnDim = 3;
  spec.queryHeads = 2;
  spec.kvHeads = 1;
  spec.headDim = 2;
  // A small rope base keeps the rotation angles large enough to matter at four positions.
  spec.position.ropeBase = 50.0;
  spec.normalization.epsilon = 1e-5;
  if (wide) {
    spec.modelDim = 8;
    spec.queryHeads = 4;
    // Both shapes keep two query heads per key/value head (2/1 and 4/2), but the wide one has two
    // key/value groups for the head-to-group mapping to choose between.
    spec.kvHeads = 2;
  }
  spec.feedForward = kind;
  spec.tiedEmbeddings = tied;
  // One token-id input and one logits output whose width 5 matches the vocabulary.
  spec.ports = {{"ids", PortDirection::input, PortKind::token_ids, 1, ""},
                {"logits", PortDirection::output, PortKind::logits, 5, ""}};
  return spec;
}

void fill(Tensor& t, double seed, double scale, double offset = 0.0) {
  // Each value is offset + scale·sin(seed + 1.37·i), so it is deterministic and varies from
  // element to element; for i = 0 it is offset + scale·sin(seed).
  for (std::size_t i = 0; i < t.values.size(); ++i) {
    t.values[i] = offset + scale * std::sin(seed + 1.37 * static_cast<double>(i));
  }
}

// Every weight tensor of a record in the stored order; the tied output embedding is
// left out.
std::vector<std::pair<std::string, Tensor*>> tensorsOf(TransformerWeights& w, bool tied) {
  // The order matters: makeWeights seeds each tensor by its place in this list, and the gradient
  // test pairs weights with gradients by index.
  std::vector<std::pair<std::string, Tensor*>> list{{"token_embedding", &w.tokenEmbedding}};
  for (std::size_t i = 0; i < w.layers.size(); ++i) {
    TransformerLayerWeights& l = w.layers[i];
    const std::string n = "layer" + std::to_string(i) + ".";
    list.insert(list.end(), {{n + "attention_norm", &l.attentionNorm},
                             {n + "query", &l.query},
                             {n + "key", &l.key},
                             {n + "value", &l.value},
                             {n + "attention_output", &l.attentionOutput},
                             {n + "ffn_norm", &l.ffnNorm},
                             {n + "ffn_gate", &l.ffnGate},
                             {n + "ffn_up", &l.ffnUp},
                             {n + "ffn_down", &l.ffnDown}});
  }
  list.emplace_back("final_norm", &w.finalNorm);
  // When tied, the output embedding is neither filled nor compared, so the weight list and the
  // gradient list stay the same length.
  if (!tied) list.emplace_back("output_embedding", &w.outputEmbedding);
  return list;
}

TransformerWeights makeWeights(const TransformerSpec& spec) {
  TransformerWeights w = allocateTransformerWeights(spec);
  double seed = 0.3;
  for (auto& [name, t] : tensorsOf(w, spec.tiedEmbeddings)) {
    // Norm gains get 1.0 ± 0.3, which keeps them in [0.7, 1.3] and away from zero; other tensors
    // get values in [−0.7, 0.7]. The seed moves by 0.91 per tensor so that no two tensors share a
    // pattern.
    const bool norm = name.find("norm") != std::string::npos;
    fill(*t, seed, norm ? 0.3 : 0.7, norm ? 1.0 : 0.0);
    seed += 0.91;
  }
  return w;
}

// Two rows of width 3. With lengths the second row uses two positions, its padding id lies
// outside the vocabulary, and every used position has its own token; without, token 0
// appears twice.
TokenBatch makeBatch(bool withLengths, bool withMask) {
  TokenBatch b;
  b.batch = 2;
  b.width = 3;
  // Used tokens with lengths are 1, 4, 0 and 3, 2, all distinct; without lengths, position 5
  // repeats token 0, which the embedding-gradient test relies on.
  b.tokens = {1, 4, 0, 3, 2, withLengths ? 99u : 0u};
  if (withLengths) b.lengths = {3, 2};
  // Only position 1 (row 0, step 1) is masked out.
  if (withMask) b.lossMask = {1, 0, 1, 1, 1, 1};
  return b;
}

// Next-token ids; a masked position and a padding position get ids no check may reach.
std::vector<std::uint32_t> targetsFor(const TokenBatch& b) {
  // Position 1 gets 200 when masked and position 5 gets 77 when padded, both outside the
  // vocabulary of 5, so reading either would raise the vocabulary error that CrossEntropy.Errors
  // checks.
  return {4, b.lossMask.empty() ? 3u : 200u, 2, 2, 1, b.lengths.empty() ? 0u : 77u};
}

std::size_t rowLength(const TokenBatch& b, std::size_t row) {
  // No lengths means every row uses the full width.
  return b.lengths.empty() ? b.width : b.lengths[row];
}

// Straightforward cross-entropy of the used, unmasked positions.
double referenceLoss(const Tensor& logits, const TokenBatch& batch,
                     const std::vector<std::uint32_t>& targets) {
  const std::size_t V = logits.shape[2];
  double loss = 0.0;
  for (std::size_t b = 0; b < batch.batch; ++b) {
    for (std::size_t t = 0; t < rowLength(batch, b); ++t) {
      const std::size_t p = b * batch.width + t;
      if (!batch.lossMask.empty() && batch.lossMask[p] == 0) continue;
      double z = 0.0;
      // There is no max shift here; the logits of these small models stay small enough for exp.
      for (std::size_t k = 0; k < V; ++k) z += std::exp(logits.values[p * V + k]);
      // log Σexp − logit[target] is the negative log-softmax of the target.
      loss += std::log(z) - logits.values[p * V + targets[p]];
    }
  }
  return loss;
}

double plainLoss(const TransformerSpec& spec, const TransformerWeights& w, const TokenBatch& b) {
  // Independent of the tape, so the finite differences below measure the plain pass.
  return referenceLoss(runTransformerForward(spec, w, b, {}), b, targetsFor(b));
}

// The tape's arithmetic written out on flat arrays: the plain pass's loop and summation
// orders with every division formed as a times the reciprocal of b.
Flat tapeArithmeticLogits(const TransformerSpec& s, const TransformerWeights& w,
                          const TokenBatch& batch) {
  // Written so that every operation and every summation order matches the tape, which lets the
  // first test compare logits for exact equality.
  const std::size_t B = batch.batch, T = batch.width, P = B * T, D = s.modelDim, F = s.ffnDim;
  const std::size_t H = s.queryHeads, K = s.kvHeads, d = s.headDim, V = s.vocabulary;
  // RMS norm: mean of squares over D, times 1/sqrt(mean + ε), then times the gain. At padding rows
  // x is zero, so y is zero too.
  auto norm = [&](const Flat& x, const Flat& g) {
    Flat y(x.size());
    for (std::size_t p = 0; p < P; ++p) {
      double sum = 0.0;
      for (std::size_t k = 0; k < D; ++k) sum = sum + x[p * D + k] * x[p * D + k];
      const double mean = sum * (1.0 / static_cast<double>(D));
      // The leading 1.0 * keeps the a·(1/b) form the tape uses for divisions, which can round
      // differently from a plain reciprocal.
      const double inv = 1.0 * (1.0 / std::sqrt(mean + s.normalization.epsilon));
      for (std::size_t k = 0; k < D; ++k) y[p * D + k] = (x[p * D + k] * inv) * g[k];
    }
    return y;
  };
  // Matrices are stored as out rows of in values, so y[p, j] = Σ_k x[p, k]·m[j, k], summed from 0
  // in k order.
  auto lin = [&](const Flat& x, const Flat& m, std::size_t in, std::size_t out) {
    Flat y(P * out);
    for (std::size_t p = 0; p < P; ++p) {
      for (std::size_t j = 0; j < out; ++j) {
        double z = 0.0;
        for (std::size_t k = 0; k < in; ++k) z = z + x[p * in + k] * m[j * in + k];
        y[p * out + j] = z;
      }
    }
    return y;
  };
  auto rope = [&](Flat& x, std::size_t heads) {
    for (std::size_t p = 0; p < P; ++p) {
      // The position restarts in each row, because p % T is the step within the row.
      const double t = static_cast<double>(p % T);
      for (std::size_t h = 0; h < heads; ++h) {
        for (std::size_t i = 0; i < d; i += 2) {
          // Each pair (i, i+1) is rotated by t / base^(i/d). With d = 2 only i = 0 exists, so the
          // angle is just t; at t = 2 the pair turns by 2 radians.
          const double angle = t / std::pow(s.position.ropeBase, static_cast<double>(i) / d);
          const double c = std::cos(angle), sn = std::sin(angle);
          double& x0 = x[p * heads * d + h * d + i];
          double& x1 = x[p * heads * d + h * d + i + 1];
          const double a = x0, b = x1;
          x0 = a * c - b * sn;
          x1 = a * sn + b * c;
        }
      }
    }
  };

  // Padding positions stay zero, and their token ids, such as 99, are never used as indices.
  Flat h(P * D, 0.0);
  for (std::size_t b = 0; b < B; ++b) {
    for (std::size_t t = 0; t < rowLength(batch, b); ++t) {
      for (std::size_t k = 0; k < D; ++k) {
        h[(b * T + t) * D + k] = w.tokenEmbedding.values[batch.tokens[b * T + t] * D + k];
      }
    }
  }
  for (const TransformerLayerWeights& L : w.layers) {
    const Flat a = norm(h, L.attentionNorm.values);
    Flat q = lin(a, L.query.values, D, H * d);
    Flat k = lin(a, L.key.values, D, K * d);
    const Flat v = lin(a, L.value.values, D, K * d);
    rope(q, H);
    rope(k, K);
    Flat o(P * H * d, 0.0);
    const double scale = 1.0 / std::sqrt(static_cast<double>(d));
    for (std::size_t b = 0; b < B; ++b) {
      for (std::size_t hq = 0; hq < H; ++hq) {
        // Consecutive query heads share a key/value head. With H = 2, K = 1 both map to 0; with H
        // = 4, K = 2 heads 0 and 1 map to 0 and heads 2 and 3 map to 1.
        const std::size_t kv = hq / (H / K);
        // Attention runs only at used positions and is causal (i ≤ t); outputs at padding stay
        // zero.
        for (std::size_t t = 0; t < rowLength(batch, b); ++t) {
          Flat score(t + 1), e(t + 1);
          // The running maximum is subtracted before exp so the softmax cannot overflow.
          double m = -std::numeric_limits<double>::infinity();
          for (std::size_t i = 0; i <= t; ++i) {
            double z = 0.0;
            for (std::size_t c = 0; c < d; ++c) {
              z = z + q[(b * T + t) * H * d + hq * d + c] * k[(b * T + i) * K * d + kv * d + c];
            }
            score[i] = z * scale;
            m = std::max(m, score[i]);
          }
          double sum = 0.0;
          for (std::size_t i = 0; i <= t; ++i) {
            e[i] = std::exp(score[i] - m);
            sum = sum + e[i];
          }
          for (std::size_t i = 0; i <= t; ++i) {
            // Probability as e·(1/sum), the tape's form of division, not e/sum.
            const double pr = e[i] * (1.0 / sum);
            for (std::size_t c = 0; c < d; ++c) {
              double& out = o[(b * T + t) * H * d + hq * d + c];
              out = out + pr * v[(b * T + i) * K * d + kv * d + c];
            }
          }
        }
      }
    }
    const Flat proj = lin(o, L.attentionOutput.values, H * d, D);
    // Residual connection; the same happens after the feed-forward block.
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = h[i] + proj[i];
    const Flat f = norm(h, L.ffnNorm.values);
    const Flat u = lin(f, L.ffnUp.values, D, F);
    Flat act(u.size());
    if (s.feedForward == FeedForwardKind::swiglu) {
      const Flat g = lin(f, L.ffnGate.values, D, F);
      for (std::size_t i = 0; i < u.size(); ++i) {
        // SiLU of the gate times the up projection, with the sigmoid written as 1/(1 + exp(0 −
        // g)).
        act[i] = (g[i] * (1.0 / (1.0 + std::exp(0.0 - g[i])))) * u[i];
      }
    } else {
      for (std::size_t i = 0; i < u.size(); ++i) {
        // Exact GELU, 0.5·u·(1 + erf(u/√2)), where the constant is 1/√2.
        act[i] = (0.5 * u[i]) * (1.0 + std::erf(u[i] * 0.7071067811865476));
      }
    }
    const Flat mlp = lin(act, L.ffnDown.values, F, D);
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = h[i] + mlp[i];
  }
  const Flat n = norm(h, w.finalNorm.values);
  // Tied models project back through the token embedding.
  const Flat& E = s.tiedEmbeddings ? w.tokenEmbedding.values : w.outputEmbedding.values;
  Flat logits(P * V, 0.0);
  // Logits are formed only at used positions; padding logits stay 0, as the first test checks.
  for (std::size_t b = 0; b < B; ++b) {
    for (std::size_t t = 0; t < rowLength(batch, b); ++t) {
      const std::size_t p = b * T + t;
      for (std::size_t v = 0; v < V; ++v) {
        double z = 0.0;
        for (std::size_t l = 0; l < D; ++l) z = z + n[p * D + l] * E[v * D + l];
        logits[p * V + v] = z;
      }
    }
  }
  return logits;
}

// One test configuration; each flag picks a spec or batch variant, and wide defaults to the narrow
// shape.
struct ModelCase {
  const char* name;
  FeedForwardKind kind;
  bool tied;
  bool lengths;
  bool mask;
  bool wide = false;
};

const ModelCase kCases[] = {
    {"swiglu untied, padding, mask", FeedForwardKind::swiglu, false, true, true},
    {"gelu tied, padding", FeedForwardKind::gelu, true, true, false},
    {"swiglu tied, full rows, mask", FeedForwardKind::swiglu, true, false, true},
    {"gelu untied, full rows", FeedForwardKind::gelu, false, false, false},
};

// Adds grouped heads with more than one key/value head.
const ModelCase kWideCases[] = {
    {"wide swiglu untied, padding, mask", FeedForwardKind::swiglu, false, true, true, true},
    {"wide gelu tied, padding", FeedForwardKind::gelu, true, true, false, true},
};

std::vector<ModelCase> allCases() {
  std::vector<ModelCase> all(std::begin(kCases), std::end(kCases));
  all.insert(all.end(), std::begin(kWideCases), std::end(kWideCases));
  return all;
}

TEST(TransformerTape, LogitsFollowTheTapeArithmeticAndMatchThePlainPass) {
  // Exact equality with the flat re-implementation, which shares the tape's operation order, and a
  // 1e-12 bound against the plain pass, which may round differently.
  for (const ModelCase& c : allCases()) {
    SCOPED_TRACE(c.name);
    const TransformerSpec spec = makeSpec(c.kind, c.tied, c.wide);
    const TransformerWeights w = makeWeights(spec);
    const TokenBatch batch = makeBatch(c.lengths, c.mask);
    const TransformerForwardTape tape = TransformerForwardTape::record(spec, w, batch);
    const Tensor& logits = tape.logits();
    // Shape is {batch, width, vocabulary}.
    ASSERT_EQ(logits.shape, (std::vector<std::uint64_t>{2, 3, 5}));
    EXPECT_EQ(logits.precision, kPrecisionFloat64);

    const Flat expected = tapeArithmeticLogits(spec, w, batch);
    const Tensor plain = runTransformerForward(spec, w, batch, {});
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(logits.values[i], expected[i]) << "logit " << i;
      EXPECT_NEAR(logits.values[i], plain.values[i], 1e-12) << "logit " << i;
    }
    if (c.lengths) {
      // Position 5, logits 25 to 29, is the padding position of row 1.
      for (std::size_t v = 0; v < 5; ++v) EXPECT_EQ(logits.values[5 * 5 + v], 0.0);
    }
  }
}

TEST(TransformerTape, RecordedDataIsConsistent) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::swiglu, false);
  const TransformerWeights w = makeWeights(spec);
  const TokenBatch batch = makeBatch(true, true);
  const TransformerForwardTape tape = TransformerForwardTape::record(spec, w, batch);
  const auto& data = *tape.data();

  for (std::size_t n = 0; n < data.nodes.size(); ++n) {
    const TapeNode& node = data.nodes[n];
    // Parents always come earlier in the list, so a reverse sweep reaches each node before its
    // parents; a negative index means no parent.
    ASSERT_LT(node.firstParent, static_cast<std::int64_t>(n));
    ASSERT_LT(node.secondParent, static_cast<std::int64_t>(n));
    // A missing parent must carry a zero partial so it adds nothing during backward.
    if (node.firstParent < 0) {
      ASSERT_EQ(node.firstPartial, 0.0);
    }
    if (node.secondParent < 0) {
      ASSERT_EQ(node.secondPartial, 0.0);
    }
  }
  // Leaves come first: token embedding, final norm, output embedding, then the layers.
  ASSERT_EQ(data.tokenEmbeddingNodes.size(), 20u);
  // Token embedding 5×4 gives nodes 0–19, final norm nodes 20–23 and output embedding nodes 24–43.
  // Each layer then holds 92 leaves: 4 + 16 + 8 + 8 + 16 + 4 + 12 + 12 + 12. So the last
  // down-projection leaf of layer 1 is 44 + 184 − 1 = 227.
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(data.tokenEmbeddingNodes[i], i);
    EXPECT_EQ(data.nodes[i].value, w.tokenEmbedding.values[i]);
  }
  EXPECT_EQ(data.finalNormNodes.front(), 20u);
  EXPECT_EQ(data.outputEmbeddingNodes.front(), 24u);
  EXPECT_EQ(data.layerNodes.at(0).attentionNorm.front(), 44u);
  EXPECT_EQ(data.layerNodes.at(1).ffnDown.back(), 44u + 2 * 92 - 1);

  // One input node per position and model dimension, 6 × 4.
  ASSERT_EQ(data.inputNodes.size(), 6u * 4u);
  for (std::size_t p = 0; p < 6; ++p) {
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint64_t node = data.inputNodes[p * 4 + k];
      // Position 5 is padding and records no input node.
      if (p == 5) {
        EXPECT_EQ(node, TransformerForwardTape::kNoNode);
        continue;
      }
      ASSERT_NE(node, TransformerForwardTape::kNoNode);
      // Each used input node copies its embedding leaf with partial 1.0, so the input gradient
      // flows unchanged into the token row.
      EXPECT_EQ(data.nodes[node].firstParent,
                static_cast<std::int64_t>(data.tokenEmbeddingNodes[batch.tokens[p] * 4 + k]));
      EXPECT_EQ(data.nodes[node].firstPartial, 1.0);
    }
  }
  // One logit node per position and vocabulary entry, 6 × 5.
  ASSERT_EQ(data.logitNodeIndices.size(), 30u);
  for (std::size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(data.nodes[data.logitNodeIndices[i]].value, data.logits.values[i]);
  }
  // A padding logit is a bare constant 0.
  const TapeNode& padding = data.nodes[data.logitNodeIndices[25]];
  // With no parent, any gradient given to this logit goes nowhere; PaddingLogitsSendNoGradient
  // depends on this.
  EXPECT_EQ(padding.firstParent, -1);
  EXPECT_EQ(padding.value, 0.0);
  // The weights are first read in the order of the steps: per layer the attention norm,
  // query, key, value, output projection, feed-forward norm, up, gate, down; then the
  // final norm and the output embedding.
  std::vector<std::uint64_t> firstChild(data.nodes.size(), data.nodes.size());
  // Walking from the end means the last write for each parent is its smallest child index, which
  // is its first reader.
  for (std::size_t n = data.nodes.size(); n-- > 0;) {
    for (std::int64_t parent : {data.nodes[n].firstParent, data.nodes[n].secondParent}) {
      if (parent >= 0) firstChild[static_cast<std::size_t>(parent)] = n;
    }
  }
  // Earliest reader among a tensor's leaves, or nodes.size() when none is read.
  auto firstUse = [&firstChild](const std::vector<std::uint64_t>& leaves) {
    std::uint64_t first = firstChild.size();
    for (std::uint64_t leaf : leaves) first = std::min(first, firstChild[leaf]);
    return first;
  };
  std::vector<std::pair<std::string, std::uint64_t>> uses;
  for (std::size_t i = 0; i < data.layerNodes.size(); ++i) {
    const auto& l = data.layerNodes[i];
    const std::string n = "layer" + std::to_string(i) + ".";
    // Up comes before gate here, although the stored order in tensorsOf puts gate first.
    for (const auto& [name, leaves] : {std::pair{"attention_norm", &l.attentionNorm},
                                       {"query", &l.query},
                                       {"key", &l.key},
                                       {"value", &l.value},
                                       {"attention_output", &l.attentionOutput},
                                       {"ffn_norm", &l.ffnNorm},
                                       {"ffn_up", &l.ffnUp},
                                       {"ffn_gate", &l.ffnGate},
                                       {"ffn_down", &l.ffnDown}}) {
      uses.emplace_back(n + name, firstUse(*leaves));
    }
  }
  uses.emplace_back("final_norm", firstUse(data.finalNormNodes));
  uses.emplace_back("output_embedding", firstUse(data.outputEmbeddingNodes));
  // Strictly increasing first uses prove the steps read the weights in this order.
  for (std::size_t i = 1; i < uses.size(); ++i) {
    EXPECT_LT(uses[i - 1].second, uses[i].second) << uses[i - 1].first << " / " << uses[i].first;
  }
  // The untied output embedding is actually read.
  EXPECT_LT(uses.back().second, data.nodes.size());
  // The tape data keeps the batch, weights and spec it was recorded from.
  EXPECT_EQ(data.batch.tokens, batch.tokens);
  EXPECT_EQ(data.weights.finalNorm.values, w.finalNorm.values);
  EXPECT_EQ(canonicalSpecText(data.spec), canonicalSpecText(spec));
}

// The node list has exactly the nodes the recording steps append, counted here from the
// steps themselves; attention and logits work is skipped at padding positions only.
TEST(TransformerTape, NodeCountFollowsTheRecordingSteps) {
  for (const ModelCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const TransformerSpec spec = makeSpec(c.kind, c.tied);
    const TokenBatch batch = makeBatch(c.lengths, c.mask);
    const TransformerForwardTape tape =
        TransformerForwardTape::record(spec, makeWeights(spec), batch);
    // Dimensions of the narrow spec: positions, model, ffn, query heads, key/value heads, head
    // width and vocabulary.
    const std::uint64_t P = 6, D = 4, F = 3, H = 2, K = 1, d = 2, V = 5;
    // With lengths, position 5 is padding.
    const std::uint64_t used = c.lengths ? 5 : 6;
    // Each output element needs one zero start plus a multiply and an add per input, so query
    // (4→4) costs 6·4·9 = 216 nodes.
    auto linearNodes = [&](std::uint64_t in, std::uint64_t out) { return P * out * (1 + 2 * in); };
    // A norm costs 4D per-element nodes plus 8 more per position: 6·24 = 144 for D = 4.
    const std::uint64_t norm = P * (4 * D + 8);
    // P·H·d zero output starts and one extra node. Each head at used step t then adds (t+1)·(4d+7)
    // + 1; at t = 0 that is 2·(15 + 1) = 32 for both heads.
    std::uint64_t attention = P * H * d + 1;
    for (std::size_t b = 0; b < 2; ++b) {
      for (std::uint64_t t = 0; t < rowLength(batch, b); ++t)
        attention += H * ((t + 1) * (4 * d + 7) + 1);
    }
    const std::uint64_t activation =
        c.kind == FeedForwardKind::swiglu ? linearNodes(D, F) + P * F * 7 : P * F * 8;
    // Rope costs 8 nodes per rotated pair over the H + K heads, 6·3·1·8 = 144, and each residual
    // adds P·D.
    const std::uint64_t layer = norm + linearNodes(D, H * d) + 2 * linearNodes(D, K * d) +
                                P * (H + K) * (d / 2) * 8 + attention + linearNodes(H * d, D) +
                                P * D + norm + linearNodes(D, F) + activation + linearNodes(F, D) +
                                P * D;
    // Leaves: token embedding 20, output embedding 20 unless tied, final norm 4 and two layers of
    // 92.
    const std::uint64_t leaves = (c.tied ? 20 : 40) + 4 + 2 * 92;
    const std::uint64_t expected =
        leaves + P * D + used * D + 2 * layer + norm + P * V + used * V * D * 2;
    EXPECT_EQ(tape.data()->nodes.size(), expected);

    // After the leaves: the constant hidden state, then the embedding copies.
    const auto& nodes = tape.data()->nodes;
    EXPECT_EQ(nodes[leaves].firstParent, -1);
    // The first copy reads the leaf of row tokens[0] = 1, column 0, that is node 4.
    EXPECT_EQ(nodes[leaves + P * D].firstParent, static_cast<std::int64_t>(batch.tokens[0] * D));
    // The first norm squares each element as one node times itself.
    const TapeNode& square = nodes[leaves + P * D + used * D + 1];
    // Squaring is recorded as x·x, so both parents and both partials coincide.
    EXPECT_EQ(square.firstParent, square.secondParent);
    EXPECT_EQ(square.firstPartial, square.secondPartial);
  }
}

void expectSameNodes(const std::vector<TapeNode>& actual, const std::vector<TapeNode>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // The trace names the index of the first differing node.
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].value, expected[i].value);
    EXPECT_EQ(actual[i].firstParent, expected[i].firstParent);
    EXPECT_EQ(actual[i].secondParent, expected[i].secondParent);
    EXPECT_EQ(actual[i].firstPartial, expected[i].firstPartial);
    EXPECT_EQ(actual[i].secondPartial, expected[i].secondPartial);
  }
}

// A recording allocates its node storage once, for exactly its nodes. A released tape's
// nodes serve the next recording into the same storage and no other, and a tape released
// after its storage frees its nodes.
TEST(TransformerTape, NodeStorageIsSizedOnceAndReused) {
  for (const ModelCase& c : allCases()) {
    SCOPED_TRACE(c.name);
    const TransformerSpec spec = makeSpec(c.kind, c.tied, c.wide);
    const TransformerWeights w = makeWeights(spec);
    const TokenBatch batch = makeBatch(c.lengths, c.mask);
    TokenBatch shorter = batch;
    // Lengths of 1 give fewer nodes than the full batch, so the reused buffer never has to grow.
    shorter.lengths = {1, 1};
    const TransformerForwardTape fresh = TransformerForwardTape::record(spec, w, shorter);
    const std::vector<TapeNode>& freshNodes = fresh.data()->nodes;
    // Capacity equal to size shows the nodes were reserved exactly once.
    EXPECT_EQ(freshNodes.capacity(), freshNodes.size());

    auto storage = std::make_shared<TapeStorage>();
    auto tape = std::make_unique<TransformerForwardTape>(
        TransformerForwardTape::record(spec, w, batch, storage));
    const std::vector<TapeNode>& nodes = tape->data()->nodes;
    EXPECT_EQ(nodes.capacity(), nodes.size());
    // Keep the buffer address and capacity, then release the tape so its nodes go back to the
    // storage.
    const TapeNode* const kept = nodes.data();
    const std::size_t capacity = nodes.capacity();
    tape.reset();

    // Without a storage the recording starts afresh and leaves the kept buffer alone.
    const TransformerForwardTape unshared = TransformerForwardTape::record(spec, w, shorter);
    EXPECT_NE(unshared.data()->nodes.data(), kept);
    // A fresh recording reserves exactly its own node count.
    EXPECT_EQ(unshared.data()->nodes.capacity(), freshNodes.size());

    auto next = std::make_unique<TransformerForwardTape>(
        TransformerForwardTape::record(spec, w, shorter, storage));
    // Same buffer and the larger capacity from the first recording, yet the same nodes as a fresh
    // recording.
    EXPECT_EQ(next->data()->nodes.data(), kept);
    EXPECT_EQ(next->data()->nodes.capacity(), capacity);
    expectSameNodes(next->data()->nodes, freshNodes);

    // The tape does not keep its storage alive; released afterwards, it frees its nodes.
    const std::weak_ptr<TapeStorage> gone = storage;
    storage.reset();
    EXPECT_TRUE(gone.expired());
    // The tape is released after its storage is gone, which must still free the nodes.
    next.reset();
  }
}

// Central differences of the loss of the plain pass against the tape's gradients, for
// every element of every weight tensor.
TEST(TransformerBackward, GradientsMatchFiniteDifferences) {
  for (const ModelCase& c : allCases()) {
    SCOPED_TRACE(c.name);
    const TransformerSpec spec = makeSpec(c.kind, c.tied, c.wide);
    TransformerWeights w = makeWeights(spec);
    const TokenBatch batch = makeBatch(c.lengths, c.mask);
    const TransformerForwardTape tape = TransformerForwardTape::record(spec, w, batch);
    const CrossEntropyResult ce = crossEntropyLoss(tape.logits(), batch, targetsFor(batch));
    // The tape's loss agrees with the plain pass before any gradient is checked.
    EXPECT_NEAR(ce.loss, plainLoss(spec, w, batch), 1e-12);
    // The tape holds its own weights, so changing w below does not affect the gradients already
    // taken.
    TransformerGradients g = tape.backward(ce.logitsGradient);

    auto weights = tensorsOf(w, c.tied);
    auto grads = tensorsOf(g.weights, c.tied);
    ASSERT_EQ(weights.size(), grads.size());
    // Central differences have error of order step², far below the tolerance.
    const double step = 1e-5;
    for (std::size_t t = 0; t < weights.size(); ++t) {
      Tensor& weight = *weights[t].second;
      const Tensor& grad = *grads[t].second;
      ASSERT_EQ(grad.shape, weight.shape) << weights[t].first;
      EXPECT_EQ(grad.precision, kPrecisionFloat64);
      for (std::size_t i = 0; i < weight.values.size(); ++i) {
        const double original = weight.values[i];
        weight.values[i] = original + step;
        const double up = plainLoss(spec, w, batch);
        weight.values[i] = original - step;
        const double down = plainLoss(spec, w, batch);
        weight.values[i] = original;
        const double numeric = (up - down) / (2.0 * step);
        // Tolerance is 1e-7 absolute plus 1e-6 relative; a numeric 0.2 allows 3e-7.
        EXPECT_NEAR(grad.values[i], numeric, 1e-7 + 1e-6 * std::fabs(numeric))
            << weights[t].first << "[" << i << "]";
      }
    }
    if (c.tied) {
      // Tied models put the whole output-projection gradient into the token embedding and leave
      // this tensor empty.
      EXPECT_TRUE(g.weights.outputEmbedding.shape.empty());
      EXPECT_TRUE(g.weights.outputEmbedding.values.empty());
    }
    if (c.kind == FeedForwardKind::gelu) {
      for (const TransformerLayerWeights& layer : g.weights.layers) {
        // GELU never reads the gate, yet its gradient keeps the {3, modelDim} shape, filled with
        // zeros.
        EXPECT_EQ(layer.ffnGate.shape, (std::vector<std::uint64_t>{3, spec.modelDim}));
        for (double v : layer.ffnGate.values) EXPECT_EQ(v, 0.0);
      }
    }
  }
}

// The token embedding's gradient is the sum of the input-embedding gradients of the
// positions that use each row, plus, when tied, the row's share in the logits projection,
// formed here from the final hidden rows of the plain pass.
TEST(TransformerBackward, InputEmbeddingGradients) {
  for (const ModelCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const TransformerSpec spec = makeSpec(c.kind, c.tied);
    const TransformerWeights w = makeWeights(spec);
    const TokenBatch batch = makeBatch(c.lengths, c.mask);
    const TransformerForwardTape tape = TransformerForwardTape::record(spec, w, batch);
    const CrossEntropyResult ce = crossEntropyLoss(tape.logits(), batch, targetsFor(batch));
    const TransformerGradients g = tape.backward(ce.logitsGradient);
    const Tensor& input = g.inputEmbeddings;
    ASSERT_EQ(input.shape, (std::vector<std::uint64_t>{2, 3, 4}));
    EXPECT_EQ(input.precision, kPrecisionFloat64);

    Tensor finalHidden;
    TransformerForwardOptions options;
    // Captures the final normalized hidden rows of the plain pass to rebuild the tied share.
    options.trace = [&finalHidden](std::string_view name, const Tensor& t) {
      if (name == "final_norm") finalHidden = t;
    };
    runTransformerForward(spec, w, batch, options);

    Flat expected(5 * 4, 0.0);
    std::vector<int> uses(5, 0);
    for (std::size_t p = 0; p < 6; ++p) {
      // Row p/3 uses step p%3 only below its length.
      const bool used = p % 3 < rowLength(batch, p / 3);
      if (!used) {
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(input.values[p * 4 + k], 0.0) << p;
        continue;
      }
      ++uses[batch.tokens[p]];
      for (std::size_t k = 0; k < 4; ++k) {
        expected[batch.tokens[p] * 4 + k] += input.values[p * 4 + k];
      }
    }
    if (c.tied) {
      for (std::size_t v = 0; v < 5; ++v) {
        for (std::size_t k = 0; k < 4; ++k) {
          for (std::size_t q = 0; q < 6; ++q) {
            // The tied share of row v is Σ_q dlogit[q, v]·n[q, k]; padding rows add nothing
            // because their logit gradient is zero.
            expected[v * 4 + k] +=
                ce.logitsGradient.values[q * 5 + v] * finalHidden.values[q * 4 + k];
          }
        }
      }
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const double actual = g.weights.tokenEmbedding.values[i];
      // An untied row used at most once gets a single adjoint copied unchanged, so it must match
      // exactly; sums may round, so they get 1e-12.
      if (!c.tied && uses[i / 4] <= 1) {
        EXPECT_EQ(actual, expected[i]) << i;  // a single copy passes its adjoint unchanged
      } else {
        EXPECT_NEAR(actual, expected[i], 1e-12) << i;
      }
    }
  }
}

TEST(TransformerBackward, PaddingLogitsSendNoGradient) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::swiglu, false);
  const TokenBatch batch = makeBatch(true, false);
  const TransformerForwardTape tape =
      TransformerForwardTape::record(spec, makeWeights(spec), batch);
  Tensor gradient = crossEntropyLoss(tape.logits(), batch, targetsFor(batch)).logitsGradient;
  const TransformerGradients clean = tape.backward(gradient);
  // Fills the padding position's gradient, entries 25 to 29, with nonzero values that must have no
  // effect.
  for (std::size_t v = 0; v < 5; ++v) gradient.values[25 + v] = 3.5 + static_cast<double>(v);
  const TransformerGradients noisy = tape.backward(gradient);

  // Copies, because tensorsOf takes non-const weights.
  TransformerWeights a = clean.weights;
  TransformerWeights b = noisy.weights;
  auto left = tensorsOf(a, false);
  auto right = tensorsOf(b, false);
  for (std::size_t t = 0; t < left.size(); ++t) {
    EXPECT_EQ(left[t].second->values, right[t].second->values) << left[t].first;
  }
  EXPECT_EQ(clean.inputEmbeddings.values, noisy.inputEmbeddings.values);
}

TEST(TransformerBackward, ObserverSeesTokenEmbeddingThenInputEmbeddings) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::gelu, true);
  const TokenBatch batch = makeBatch(true, false);
  const TransformerForwardTape tape =
      TransformerForwardTape::record(spec, makeWeights(spec), batch);
  const Tensor gradient = crossEntropyLoss(tape.logits(), batch, targetsFor(batch)).logitsGradient;

  std::vector<std::pair<std::string, Tensor>> seen;
  const TransformerGradients g = tape.backward(
      gradient,
      [&seen](std::string_view name, const Tensor& t) { seen.emplace_back(std::string(name), t); });
  // The observer is called exactly twice, in this order.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "token_embedding");
  EXPECT_EQ(seen[0].second.values, g.weights.tokenEmbedding.values);
  EXPECT_EQ(seen[1].first, "input_embeddings");
  EXPECT_EQ(seen[1].second.values, g.inputEmbeddings.values);

  // A tape may be read again and copies share it; the result does not change.
  const TransformerForwardTape copy = tape;
  const TransformerGradients again = copy.backward(gradient, TransformerTrace());
  EXPECT_EQ(again.weights.tokenEmbedding.values, g.weights.tokenEmbedding.values);
  EXPECT_EQ(again.weights.layers[1].query.values, g.weights.layers[1].query.values);
}

TEST(TransformerTape, EmptyAndMisshapenUse) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::swiglu, false);
  const TokenBatch batch = makeBatch(true, false);
  TransformerForwardTape tape = TransformerForwardTape::record(spec, makeWeights(spec), batch);
  const Tensor right = tape.logits();

  // Same 30 elements but rank 2, which is still a shape mismatch.
  Tensor flat({6, 5}, 0.0);
  expectThrow<std::invalid_argument>([&] { tape.backward(flat); },
                                     "logits gradient shape mismatch");
  Tensor shortValues = right;
  // Right shape with 29 values.
  shortValues.values.pop_back();
  expectThrow<std::invalid_argument>([&] { tape.backward(shortValues); },
                                     "logits gradient shape mismatch");

  TransformerForwardTape moved = std::move(tape);
  EXPECT_NO_THROW(moved.logits());
  // A moved-from tape is empty: logits throws logic_error and backward throws invalid_argument.
  expectThrow<std::logic_error>([&] { tape.logits(); }, "empty transformer forward tape");
  expectThrow<std::invalid_argument>([&] { tape.backward(flat); },
                                     "backward requires a non-empty tape");
  // A default-constructed tape behaves the same way.
  const TransformerForwardTape none;
  expectThrow<std::logic_error>([&] { none.logits(); }, "empty transformer forward tape");
  expectThrow<std::invalid_argument>([&] { none.backward(right); },
                                     "backward requires a non-empty tape");
}

TEST(TransformerTape, RecordFailures) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::gelu, false);
  const TokenBatch batch = makeBatch(true, false);
  const double inf = std::numeric_limits<double>::infinity();

  // The plain pass's checks come first, with their own messages.
  TransformerSpec badSpec = spec;
  badSpec.context = 0;
  expectThrow<std::invalid_argument>(
      [&] { TransformerForwardTape::record(badSpec, makeWeights(spec), batch); },
      "transformer forward received invalid spec");
  TokenBatch badToken = batch;
  // Id 5 equals the vocabulary size, and position 4 is used (row 1, step 1).
  badToken.tokens[4] = 5;
  expectThrow<std::out_of_range>(
      [&] { TransformerForwardTape::record(spec, makeWeights(spec), badToken); },
      "token id exceeds vocabulary");
  TransformerWeights badShape = makeWeights(spec);
  // Transposed shape; up must be {3, 4}.
  badShape.layers[1].ffnUp = Tensor({4, 3}, 0.0);
  expectThrow<std::invalid_argument>([&] { TransformerForwardTape::record(spec, badShape, batch); },
                                     "feed-forward up weight has an invalid shape");
  TransformerWeights forwardInf = makeWeights(spec);
  // Inf already breaks the plain pass, so its own message appears.
  forwardInf.layers[0].query.values[3] = inf;
  expectThrow<std::domain_error>([&] { TransformerForwardTape::record(spec, forwardInf, batch); },
                                 "transformer forward produced NaN/Inf");

  // Values the plain pass never reads are still leaves of the tape.
  TransformerWeights gateInf = makeWeights(spec);
  // GELU ignores the gate in the plain pass, but the tape checks every leaf.
  gateInf.layers[1].ffnGate.values[7] = inf;
  EXPECT_NO_THROW(runTransformerForward(spec, gateInf, batch, {}));
  expectThrow<std::domain_error>([&] { TransformerForwardTape::record(spec, gateInf, batch); },
                                 "gradient forward produced NaN/Inf");
  TransformerWeights unusedRowNan = makeWeights(spec);
  // Untied, and no used position holds token 4.
  TokenBatch fewTokens = batch;
  // Used positions become 0, 1 and 3 with tokens 1, 0 and 3, so embedding row 4 is never read;
  // element 4·4+2 of it gets NaN.
  fewTokens.lengths = {2, 1};
  fewTokens.tokens[1] = 0;
  unusedRowNan.tokenEmbedding.values[4 * 4 + 2] = std::nan("");
  EXPECT_NO_THROW(runTransformerForward(spec, unusedRowNan, fewTokens, {}));
  expectThrow<std::domain_error>(
      [&] { TransformerForwardTape::record(spec, unusedRowNan, fewTokens); },
      "gradient forward produced NaN/Inf");

  // Stored values short of a shape the pass does not read.
  TransformerWeights shortGate = makeWeights(spec);
  // 5 of the 12 gate values; the tape reads all of them as leaves.
  shortGate.layers[0].ffnGate.values.resize(5);
  expectThrow<std::out_of_range>([&] { TransformerForwardTape::record(spec, shortGate, batch); },
                                 "tensor index out of bounds");
}

Tensor logitsOf(std::vector<std::uint64_t> shape, Flat values) {
  // Shape is set first, then the values are replaced wholesale.
  Tensor t(std::move(shape), 0.0);
  t.values = std::move(values);
  return t;
}

TEST(CrossEntropy, LossAndGradientAgainstDirectFormula) {
  // Row 0: lengths 2 of width 3; row 1 full, its position 1 masked out.
  TokenBatch batch;
  batch.batch = 2;
  batch.width = 3;
  // Token ids are irrelevant here; only logits, lengths, mask and targets feed the loss.
  batch.tokens.assign(6, 0);
  batch.lengths = {2, 3};
  // Position 2 is padding and position 4 is masked, leaving positions 0, 1, 3 and 5.
  batch.lossMask = {1, 1, 1, 1, 0, 1};
  const Flat values = {0.5, -1.25, 2.0, 0.1,  3.0,  -0.4, 1.5,  1.5,  -2.0, 0.0, 0.7,  0.2,
                       9.0, 8.0,   7.5, -3.0, 0.25, 0.0,  -1.0, 2.25, 1.0,  0.0, -0.5, 4.0};
  const Tensor logits = logitsOf({2, 3, 4}, values);
  // Targets 9 and 99 sit at the skipped positions and exceed the vocabulary of 4.
  const std::vector<std::uint32_t> targets = {2, 0, 9, 3, 99, 1};
  const CrossEntropyResult r = crossEntropyLoss(logits, batch, targets);

  double expectedLoss = 0.0;
  Flat expectedGrad(24, 0.0);
  for (std::size_t p : {0, 1, 3, 5}) {
    double z = 0.0;
    for (std::size_t k = 0; k < 4; ++k) z += std::exp(values[p * 4 + k]);
    // Direct −log softmax, without the max shift, which is fine for these logits.
    expectedLoss += -std::log(std::exp(values[p * 4 + targets[p]]) / z);
    for (std::size_t k = 0; k < 4; ++k) {
      // Softmax minus one-hot, summed over positions and not averaged.
      expectedGrad[p * 4 + k] = std::exp(values[p * 4 + k]) / z - (k == targets[p] ? 1.0 : 0.0);
    }
  }
  EXPECT_NEAR(r.loss, expectedLoss, 1e-12);
  ASSERT_EQ(r.logitsGradient.shape, logits.shape);
  EXPECT_EQ(r.logitsGradient.precision, kPrecisionFloat64);
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_NEAR(r.logitsGradient.values[i], expectedGrad[i], 1e-15) << i;
    // Padding (position 2) and the masked position (4) keep exact zeros.
    if (i / 4 == 2 || i / 4 == 4) {
      EXPECT_EQ(r.logitsGradient.values[i], 0.0) << i;
    }
  }
  // Large logits do not overflow: the maximum is taken out first.
  const Tensor big = logitsOf({1, 1, 2}, {1000.0, 1000.0});
  TokenBatch one;
  one.batch = 1;
  one.width = 1;
  one.tokens = {0};
  // exp(1000) overflows the direct formula; shifted by the maximum each term is exp(0) = 1, giving
  // log 2.
  EXPECT_NEAR(crossEntropyLoss(big, one, {1}).loss, std::log(2.0), 1e-12);
}

TEST(CrossEntropy, EqualLogitsAndEmptyMask) {
  TokenBatch batch;
  batch.batch = 1;
  batch.width = 2;
  batch.tokens = {0, 0};
  const Tensor equal({1, 2, 4}, 0.0);
  const CrossEntropyResult r = crossEntropyLoss(equal, batch, {3, 0});
  // Four equal logits give probability 1/4, so each of the two positions adds exactly log 4.
  EXPECT_EQ(r.loss, std::log(4.0) + std::log(4.0));
  for (std::size_t i = 0; i < 8; ++i) {
    // Targets 3 at position 0 and 0 at position 1 fall on flat indices 3 and 4.
    const bool target = i == 3 || i == 4;
    EXPECT_EQ(r.logitsGradient.values[i], target ? 0.25 - 1.0 : 0.25) << i;
  }

  batch.lossMask = {0, 0};
  // With every position masked, the out-of-vocabulary targets are never examined, and loss and
  // gradient are exactly zero.
  const CrossEntropyResult none = crossEntropyLoss(equal, batch, {100, 200});
  EXPECT_EQ(none.loss, 0.0);
  for (double v : none.logitsGradient.values) EXPECT_EQ(v, 0.0);
}

TEST(CrossEntropy, Errors) {
  TokenBatch batch;
  batch.batch = 2;
  batch.width = 3;
  batch.tokens.assign(6, 0);
  const Tensor logits({2, 3, 4}, 0.0);
  const std::vector<std::uint32_t> targets(6, 1);

  struct Row {
    const char* name;
    std::function<void(Tensor&, TokenBatch&, std::vector<std::uint32_t>&)> change;
  };
  // Each row breaks exactly one shape rule, and all share one message.
  const std::vector<Row> rows = {
      {"rank 2",
       [](Tensor& l, auto&, auto&) {
         l = Tensor({6, 4}, 0.0);
       }},
      {"rank 4",
       [](Tensor& l, auto&, auto&) {
         l = Tensor({2, 3, 4, 1}, 0.0);
       }},
      {"batch extent",
       [](Tensor& l, auto&, auto&) {
         l = Tensor({1, 3, 4}, 0.0);
       }},
      {"width extent",
       [](Tensor& l, auto&, auto&) {
         l = Tensor({2, 2, 4}, 0.0);
       }},
      {"short values", [](Tensor& l, auto&, auto&) { l.values.pop_back(); }},
      {"targets short", [](Tensor&, auto&, auto& t) { t.pop_back(); }},
      {"targets long", [](Tensor&, auto&, auto& t) { t.push_back(0); }},
      {"mask size",
       [](Tensor&, TokenBatch& b, auto&) {
         // Three mask entries for six positions.
         b.lossMask = {1, 1, 1};
       }},
      {"lengths count", [](Tensor&, TokenBatch& b, auto&) { b.lengths = {3}; }},
      {"length beyond width",
       [](Tensor&, TokenBatch& b, auto&) {
         b.lengths = {3, 4};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tensor l = logits;
    TokenBatch b = batch;
    std::vector<std::uint32_t> t = targets;
    row.change(l, b, t);
    expectThrow<std::invalid_argument>([&] { crossEntropyLoss(l, b, t); },
                                       "cross-entropy shape mismatch");
  }

  std::vector<std::uint32_t> far = targets;
  // Target 4 equals the vocabulary of 4 at position 4, which is used.
  far[4] = 4;
  expectThrow<std::out_of_range>([&] { crossEntropyLoss(logits, batch, far); },
                                 "cross-entropy target exceeds vocabulary");
  // Not examined at padding.
  TokenBatch padded = batch;
  // Row 1 now uses only step 0, so position 4 is padding and its target is skipped.
  padded.lengths = {3, 1};
  EXPECT_NO_THROW(crossEntropyLoss(logits, padded, far));
}

}  // namespace
}  // namespace Pelorin::Core::Nivora
