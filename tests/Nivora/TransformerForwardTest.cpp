/*
 * Tests the transformer forward pass against a second, independent implementation written on flat
 * arrays. makeSpec builds a small grouped-query model, and makeWeights fills every tensor with
 * deterministic sine values. runTraced collects each named intermediate that the pass reports
 * through its trace callback. Reference records the same names, shapes and values, so
 * expectSameTraces can demand exact equality in both float64 and float32 modes. The other tests
 * cover weight allocation shapes, padding rows, tied embeddings, skipping logits, gate weights
 * ignored by gelu, the order of input validation, and that the weights stay unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/Nivora/Transformer/TransformerForward.h"
#include "tests/Support/ExpectThrow.h"

namespace Pelorin::Core::Nivora {
namespace {

using test_support::expectMessage;

using Flat = std::vector<double>;

// Through memory, so that the optimizer cannot drop the float round trip.
double roundToFloat(double x) {
  // The double comes back holding the nearest float value; f32 traces are compared bit for bit
  // against values produced this way.
  volatile float f = static_cast<float>(x);
  return f;
}

using Shape = std::vector<std::uint64_t>;
using Traces = std::vector<std::pair<std::string, Tensor>>;

// Sizes are small but exercise grouping: 4 query heads share 2 kv heads, modelDim 16 equals 4
// heads times headDim 4, and headDim 4 gives two rotary pairs per head. Context 5 is exactly the
// width of the main test batch. The logits port width equals the vocabulary, 7.
TransformerSpec makeSpec(FeedForwardKind kind, bool tied) {
  TransformerSpec spec;
  spec.vocabulary = 7;
  spec.context = 5;
  spec.layers = 2;
  spec.modelDim = 16;
  spec.ffnDim = 6;
  spec.queryHeads = 4;
  spec.kvHeads = 2;
  spec.headDim = 4;
  spec.position.ropeBase = 100.0;
  spec.normalization.epsilon = 1e-5;
  spec.feedForward = kind;
  spec.tiedEmbeddings = tied;
  spec.ports = {{"ids", PortDirection::input, PortKind::token_ids, 1, ""},
                {"logits", PortDirection::output, PortKind::logits, 7, ""}};
  return spec;
}

// Irregular values of moderate size so that nothing cancels or saturates.
void fill(Tensor& t, double seed, double scale) {
  // Example: seed 0.1 and scale 1 give sin(0.1), sin(1.47), sin(2.84) and so on, all within
  // [-scale, scale].
  for (std::size_t i = 0; i < t.values.size(); ++i) {
    t.values[i] = scale * std::sin(seed + 1.37 * static_cast<double>(i));
  }
}

TransformerWeights makeWeights(const TransformerSpec& spec) {
  TransformerWeights w = allocateTransformerWeights(spec);
  fill(w.tokenEmbedding, 0.1, 1.0);
  // The seed keeps advancing by 0.77 per tensor across all layers, so no two matrices share
  // values.
  double seed = 1.0;
  for (TransformerLayerWeights& layer : w.layers) {
    for (Tensor* t : {&layer.query, &layer.key, &layer.value, &layer.attentionOutput,
                      &layer.ffnGate, &layer.ffnUp, &layer.ffnDown}) {
      fill(*t, seed, 0.5);
      seed += 0.77;
    }
    fill(layer.attentionNorm, seed, 0.3);
    // Norm weights land in [0.7, 1.3], so RMSNorm rescales each channel without zeroing or
    // flipping it.
    for (double& v : layer.attentionNorm.values) v += 1.0;
    fill(layer.ffnNorm, seed + 0.5, 0.3);
    for (double& v : layer.ffnNorm.values) v += 1.0;
  }
  fill(w.finalNorm, 9.0, 0.2);
  for (double& v : w.finalNorm.values) v += 1.0;
  // A tied model allocates an empty output embedding, as the allocation test checks, so it is
  // filled only when untied.
  if (!spec.tiedEmbeddings) fill(w.outputEmbedding, 11.0, 0.8);
  return w;
}

// Empty lengths mean every row uses the full width; otherwise lengths holds one entry per row.
// Tokens are row-major, batch times width.
TokenBatch makeBatch(std::uint64_t batch, std::uint64_t width, std::vector<std::uint32_t> tokens,
                     std::vector<std::uint64_t> lengths = {}) {
  TokenBatch b;
  b.batch = batch;
  b.width = width;
  b.tokens = std::move(tokens);
  b.lengths = std::move(lengths);
  return b;
}

// Second formulation of the whole pass on flat arrays, recording the same steps. With
// f32 every produced value is rounded through float at the points the pass checks them.
class Reference {
 public:
  // Holds only references, so the spec, weights and batch must outlive the object and its run
  // call.
  Reference(const TransformerSpec& spec, const TransformerWeights& w, const TokenBatch& batch,
            bool f32)
      : s_(spec), w_(w), batch_(batch), f32_(f32) {}

  // Follows the pass step by step. First the embedding lookup; then, per layer, RMSNorm, q/k/v
  // projections, rotary positions on q and k, causal attention, output projection plus residual, a
  // second RMSNorm, and feed-forward plus residual. Last come the final norm and logits. Rows
  // beyond a sequence's length are never written and stay 0. Every produced value goes through r,
  // so f32 mode rounds at the same points the pass does.
  Flat run(Traces& traces) {
    const std::size_t B = batch_.batch, T = batch_.width, rows = B * T, D = s_.modelDim;
    const std::size_t qW = s_.queryHeads * s_.headDim, kvW = s_.kvHeads * s_.headDim;
    Flat hidden(rows * D, 0.0);
    // Only positions below the row's length are read, so padding ids such as 99 or 1234 are never
    // used as table indices.
    for (std::size_t b = 0; b < B; ++b) {
      for (std::size_t t = 0; t < len(b); ++t) {
        const std::size_t token = batch_.tokens[b * T + t];
        for (std::size_t k = 0; k < D; ++k) {
          hidden[(b * T + t) * D + k] = r(w_.tokenEmbedding.values[token * D + k]);
        }
      }
    }
    record(traces, "embedding", {rows, D}, hidden);
    for (std::size_t i = 0; i < s_.layers; ++i) {
      const TransformerLayerWeights& L = w_.layers[i];
      const std::string n = "layer." + std::to_string(i);
      const Flat a = norm(hidden, L.attentionNorm.values, rows);
      Flat q = lin(a, L.query.values, rows, D, qW);
      Flat k = lin(a, L.key.values, rows, D, kvW);
      const Flat v = lin(a, L.value.values, rows, D, kvW);
      // Rotation runs after projection and before recording, so the q and k traces hold rotated
      // values while v is unrotated.
      rope(q, s_.queryHeads);
      rope(k, s_.kvHeads);
      record(traces, n + ".q", {rows, qW}, q);
      record(traces, n + ".k", {rows, kvW}, k);
      record(traces, n + ".v", {rows, kvW}, v);
      Flat scores, probs, att;
      attention(q, k, v, scores, probs, att);
      const Shape sq = {B, s_.queryHeads, T, T};
      record(traces, n + ".scores", sq, scores);
      record(traces, n + ".probabilities", sq, probs);
      record(traces, n + ".attention", {rows, qW}, att);
      const Flat proj = lin(att, L.attentionOutput.values, rows, qW, D);
      // The residual sum is rounded again, so in f32 mode hidden always holds float values.
      for (std::size_t e = 0; e < hidden.size(); ++e) hidden[e] = r(hidden[e] + proj[e]);
      const Flat a2 = norm(hidden, L.ffnNorm.values, rows);
      const Flat up = lin(a2, L.ffnUp.values, rows, D, s_.ffnDim);
      Flat h(rows * s_.ffnDim);
      // g / (exp(-g) + 1) equals g times sigmoid(g), multiplied by the up projection. The gelu
      // branch never touches the gate matrix, which GeluIgnoresGateValues relies on.
      if (s_.feedForward == FeedForwardKind::swiglu) {
        const Flat g = lin(a2, L.ffnGate.values, rows, D, s_.ffnDim);
        for (std::size_t e = 0; e < h.size(); ++e)
          h[e] = r((g[e] / (std::exp(-g[e]) + 1.0)) * up[e]);
      } else {
        for (std::size_t e = 0; e < h.size(); ++e) {
          // The erf form of gelu applied to the up projection. The operand order matters:
          // reordering these operations can change the last bits and break the exact comparison
          // with the pass.
          h[e] = r((std::erf(up[e] * 0.7071067811865476) + 1.0) * (up[e] * 0.5));
        }
      }
      const Flat mlp = lin(h, L.ffnDown.values, rows, s_.ffnDim, D);
      record(traces, n + ".mlp", {rows, D}, mlp);
      for (std::size_t e = 0; e < hidden.size(); ++e) hidden[e] = r(hidden[e] + mlp[e]);
    }
    const Flat fin = norm(hidden, w_.finalNorm.values, rows);
    record(traces, "final_norm", {rows, D}, fin);
    // Tied models project with the token embedding, so the output embedding is not read. Either
    // table is laid out [vocabulary, modelDim].
    const Flat& P = s_.tiedEmbeddings ? w_.tokenEmbedding.values : w_.outputEmbedding.values;
    const std::size_t V = s_.vocabulary;
    Flat logits(rows * V, 0.0);
    for (std::size_t b = 0; b < B; ++b) {
      for (std::size_t t = 0; t < len(b); ++t) {
        for (std::size_t v = 0; v < V; ++v) {
          double acc = 0.0;
          for (std::size_t l = 0; l < D; ++l) acc += P[v * D + l] * fin[(b * T + t) * D + l];
          logits[(b * T + t) * V + v] = r(acc);
        }
      }
    }
    // Logits are recorded as [batch, width, vocabulary] rather than the [rows, width] layout of
    // the intermediates.
    record(traces, "logits", {B, T, V}, logits);
    return logits;
  }

 private:
  // Identity in f64 mode; in f32 mode it rounds through float.
  double r(double x) const { return f32_ ? roundToFloat(x) : x; }
  std::size_t len(std::size_t b) const {
    return batch_.lengths.empty() ? batch_.width : batch_.lengths[b];
  }
  // Precision code 0 in f32 mode and 1 otherwise, the same codes the cases table selects through
  // c.precision == 0.
  void record(Traces& traces, std::string name, Shape shape, const Flat& values) const {
    Tensor t(std::move(shape), 0.0, f32_ ? 0 : 1);
    t.values = values;
    traces.emplace_back(std::move(name), std::move(t));
  }

  // Computes y = x times w transposed, with w stored [out, in]: output j of row i is the dot
  // product of row i of x and row j of w. For example, the key weight [8, 16] maps modelDim 16 to
  // kvW 8. Each output is rounded once, after the whole sum.
  Flat lin(const Flat& x, const Flat& w, std::size_t rows, std::size_t in, std::size_t out) const {
    Flat y(rows * out);
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < out; ++j) {
        double acc = 0.0;
        for (std::size_t k = 0; k < in; ++k) acc += x[i * in + k] * w[j * in + k];
        y[i * out + j] = r(acc);
      }
    }
    return y;
  }

  // RMSNorm per row: inv = 1 / sqrt(mean of squares + epsilon), and each output is weight times (x
  // times inv). A padding row is all zeros, so inv is 1 / sqrt(epsilon) and the output stays zero,
  // with no division by zero.
  Flat norm(const Flat& x, const Flat& w, std::size_t rows) const {
    const std::size_t D = s_.modelDim;
    Flat y(rows * D);
    for (std::size_t i = 0; i < rows; ++i) {
      double q = 0.0;
      for (std::size_t j = 0; j < D; ++j) q += x[i * D + j] * x[i * D + j];
      const double inv = 1.0 / std::sqrt(q / D + s_.normalization.epsilon);
      for (std::size_t j = 0; j < D; ++j) y[i * D + j] = r(w[j] * (x[i * D + j] * inv));
    }
    return y;
  }

  // The position is row % T because rows are batch-major; row 7 with T = 5 is position 2 of
  // sequence 1. Each head rotates the pairs (2i, 2i+1) by t / base^(2i / hd). With headDim 4 and
  // base 100, the two pairs divide t by 1 and by 10.
  void rope(Flat& x, std::size_t heads) const {
    const std::size_t T = batch_.width, hd = s_.headDim, W = heads * hd;
    for (std::size_t row = 0; row < x.size() / W; ++row) {
      const double t = static_cast<double>(row % T);
      for (std::size_t h = 0; h < heads; ++h) {
        for (std::size_t i = 0; i < hd / 2; ++i) {
          const double angle = t / std::pow(s_.position.ropeBase, (2.0 * i) / hd);
          const double c = std::cos(angle), sn = std::sin(angle);
          double& x0 = x[row * W + h * hd + 2 * i];
          double& x1 = x[row * W + h * hd + 2 * i + 1];
          const double a = x0, b = x1;
          x0 = r(a * c - b * sn);
          x1 = r(b * c + a * sn);
        }
      }
    }
  }

  // Causal grouped-query attention: query head n reads kv head n / group, so with 4 query and 2 kv
  // heads, heads 0 and 1 use kv head 0. Scores are scaled by 1 / sqrt(headDim), and only keys i <=
  // t are filled. Softmax subtracts the row maximum m before exp. Entries for later keys and for
  // padding queries stay 0, and position 0 always gets probability exactly 1.
  void attention(const Flat& q, const Flat& k, const Flat& v, Flat& scores, Flat& probs,
                 Flat& out) const {
    const std::size_t B = batch_.batch, T = batch_.width, H = s_.queryHeads, hd = s_.headDim;
    const std::size_t qW = H * hd, kvW = s_.kvHeads * hd, group = H / s_.kvHeads;
    scores.assign(B * H * T * T, 0.0);
    probs.assign(B * H * T * T, 0.0);
    out.assign(B * T * qW, 0.0);
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    for (std::size_t b = 0; b < B; ++b) {
      for (std::size_t n = 0; n < H; ++n) {
        const std::size_t u = n / group;
        for (std::size_t t = 0; t < len(b); ++t) {
          double* sc = &scores[((b * H + n) * T + t) * T];
          double* pr = &probs[((b * H + n) * T + t) * T];
          double* o = &out[(b * T + t) * qW + n * hd];
          double m = -INFINITY;
          for (std::size_t i = 0; i <= t; ++i) {
            double dot = 0.0;
            for (std::size_t e = 0; e < hd; ++e) {
              dot += k[(b * T + i) * kvW + u * hd + e] * q[(b * T + t) * qW + n * hd + e];
            }
            sc[i] = r(dot * scale);
            m = std::max(m, sc[i]);
          }
          double sum = 0.0;
          for (std::size_t i = 0; i <= t; ++i) sum += std::exp(sc[i] - m);
          for (std::size_t i = 0; i <= t; ++i) {
            pr[i] = r(std::exp(sc[i] - m) / sum);
            // Output accumulates unrounded across all keys and is rounded once per element
            // afterwards.
            for (std::size_t e = 0; e < hd; ++e) o[e] += v[(b * T + i) * kvW + u * hd + e] * pr[i];
          }
          for (std::size_t e = 0; e < hd; ++e) o[e] = r(o[e]);
        }
      }
    }
  }

  const TransformerSpec& s_;
  const TransformerWeights& w_;
  const TokenBatch& batch_;
  bool f32_;
};

// Appends each traced tensor in call order, copying it because the callback receives only a const
// reference. When logits is given, the returned tensor replaces its contents.
Traces runTraced(const TransformerSpec& spec, const TransformerWeights& w, const TokenBatch& batch,
                 std::uint8_t precision, Tensor* logits = nullptr, bool computeLogits = true) {
  Traces traces;
  TransformerForwardOptions options;
  options.precision = precision;
  options.computeLogits = computeLogits;
  options.trace = [&traces](std::string_view name, const Tensor& t) {
    traces.emplace_back(std::string(name), t);
  };
  Tensor out = runTransformerForward(spec, w, batch, options);
  if (logits) *logits = std::move(out);
  return traces;
}

// Requires exact equality of names, shapes, precision codes and values, in order. The size ASSERT
// returns before the loop can index past the shorter list.
void expectSameTraces(const Traces& got, const Traces& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << what;
    EXPECT_EQ(got[i].second.shape, want[i].second.shape) << what << " " << want[i].first;
    EXPECT_EQ(got[i].second.precision, want[i].second.precision) << what << " " << want[i].first;
    EXPECT_EQ(got[i].second.values, want[i].second.values) << what << " " << want[i].first;
  }
}

TEST(TransformerWeightsTest, AllocatesZeroTensorsOfTheSpecShapes) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::swiglu, false);
  const TransformerWeights w = allocateTransformerWeights(spec);
  EXPECT_EQ(w.tokenEmbedding.shape, (Shape{7, 16}));
  EXPECT_EQ(w.finalNorm.shape, (Shape{16}));
  EXPECT_EQ(w.outputEmbedding.shape, (Shape{7, 16}));
  ASSERT_EQ(w.layers.size(), 2u);
  const TransformerLayerWeights& l = w.layers[1];
  EXPECT_EQ(l.attentionNorm.shape, (Shape{16}));
  EXPECT_EQ(l.query.shape, (Shape{16, 16}));
  // Key and value have kvHeads times headDim = 8 rows, half the query's 16.
  EXPECT_EQ(l.key.shape, (Shape{8, 16}));
  EXPECT_EQ(l.value.shape, (Shape{8, 16}));
  EXPECT_EQ(l.attentionOutput.shape, (Shape{16, 16}));
  EXPECT_EQ(l.ffnNorm.shape, (Shape{16}));
  EXPECT_EQ(l.ffnGate.shape, (Shape{6, 16}));
  EXPECT_EQ(l.ffnUp.shape, (Shape{6, 16}));
  // The down projection maps ffnDim back to modelDim, so its shape is reversed relative to up and
  // gate.
  EXPECT_EQ(l.ffnDown.shape, (Shape{16, 6}));
  for (const Tensor* t : {&w.tokenEmbedding, &l.ffnDown, &w.outputEmbedding}) {
    EXPECT_EQ(t->precision, kPrecisionFloat64);
    for (double v : t->values) EXPECT_EQ(v, 0.0);
  }
  std::uint64_t total = 0;
  for (const Tensor* t : {&w.tokenEmbedding, &w.finalNorm, &w.outputEmbedding})
    total += t->values.size();
  for (const auto& layer : w.layers) {
    for (const Tensor* t :
         {&layer.attentionNorm, &layer.query, &layer.key, &layer.value, &layer.attentionOutput,
          &layer.ffnNorm, &layer.ffnGate, &layer.ffnUp, &layer.ffnDown}) {
      total += t->values.size();
    }
  }
  // The count must equal the sum of every allocated tensor: 112 + 16 + 112 for the embeddings and
  // final norm, plus 2 layers of 1088, giving 2416.
  EXPECT_EQ(total, *transformerParameterCount(spec));

  const TransformerWeights tied = allocateTransformerWeights(makeSpec(FeedForwardKind::gelu, true));
  // A tied spec leaves the output embedding empty but still allocates the gate, even for gelu.
  EXPECT_TRUE(tied.outputEmbedding.shape.empty());
  EXPECT_TRUE(tied.outputEmbedding.values.empty());
  EXPECT_EQ(tied.layers[0].ffnGate.shape, (Shape{6, 16}));
}

TEST(TransformerForwardTest, SmokeBatchOnZeroWeights) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::swiglu, false);
  // With all weights zero every stage stays zero, RMSNorm of a zero row included, so the logits
  // are exactly 0. Default options give float64.
  const Tensor logits = runTransformerForward(spec, allocateTransformerWeights(spec),
                                              makeBatch(1, 1, {0}), TransformerForwardOptions{});
  EXPECT_EQ(logits.shape, (Shape{1, 1, 7}));
  EXPECT_EQ(logits.values, Flat(7, 0.0));
  EXPECT_EQ(logits.precision, kPrecisionFloat64);
}

TEST(TransformerForwardTest, MatchesSecondFormulationWithTraces) {
  struct Case {
    const char* name;
    FeedForwardKind kind;
    bool tied;
    std::uint8_t precision;
  };
  const Case cases[] = {
      {"swiglu untied f64", FeedForwardKind::swiglu, false, kPrecisionFloat64},
      {"gelu tied f64", FeedForwardKind::gelu, true, kPrecisionFloat64},
      {"swiglu untied f32", FeedForwardKind::swiglu, false, kPrecisionFloat32},
      {"gelu tied f32", FeedForwardKind::gelu, true, kPrecisionFloat32},
  };
  // Second row is short: positions 3 and 4 are padding with out-of-vocabulary ids.
  const TokenBatch batch = makeBatch(2, 5, {1, 6, 3, 0, 2, 5, 4, 2, 99, 1234}, {5, 3});
  for (const Case& c : cases) {
    const TransformerSpec spec = makeSpec(c.kind, c.tied);
    const TransformerWeights w = makeWeights(spec);
    Tensor logits;
    const Traces got = runTraced(spec, w, batch, c.precision, &logits);
    Traces want;
    // c.precision == 0 turns on the Reference's float32 rounding, matching the code the pass
    // receives.
    const Flat expected = Reference(spec, w, batch, c.precision == 0).run(want);
    expectSameTraces(got, want, c.name);
    EXPECT_EQ(logits.shape, (Shape{2, 5, 7})) << c.name;
    EXPECT_EQ(logits.values, expected) << c.name;
    EXPECT_EQ(logits.precision, c.precision) << c.name;
    // In f32 mode every traced value must already be a float value, so another round trip through
    // float must leave it unchanged.
    if (c.precision == kPrecisionFloat32) {
      for (const auto& [name, t] : got) {
        for (double v : t.values) {
          EXPECT_EQ(roundToFloat(v), v) << c.name << " " << name;
        }
      }
    }
  }
}

TEST(TransformerForwardTest, Float32ModeStaysCloseToFloat64) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::swiglu, false);
  const TransformerWeights w = makeWeights(spec);
  const TokenBatch batch = makeBatch(1, 4, {2, 5, 1, 6});
  TransformerForwardOptions f64;
  TransformerForwardOptions f32;
  f32.precision = kPrecisionFloat32;
  const Tensor a = runTransformerForward(spec, w, batch, f64);
  const Tensor b = runTransformerForward(spec, w, batch, f32);
  ASSERT_EQ(a.values.size(), b.values.size());
  bool anyDifferent = false;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    EXPECT_NEAR(a.values[i], b.values[i], 1e-4);
    anyDifferent = anyDifferent || a.values[i] != b.values[i];
  }
  // Requiring at least one difference shows that f32 mode really rounds instead of computing in
  // double.
  EXPECT_TRUE(anyDifferent);
}

TEST(TransformerForwardTest, TraceOrderAndPaddingZeros) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::swiglu, false);
  const TransformerWeights w = makeWeights(spec);
  // Width 4, length 2: ids at positions 2 and 3 are never read.
  const TokenBatch batch = makeBatch(1, 4, {3, 1, 4000000000u, 7}, {2});
  Tensor logits;
  const Traces traces = runTraced(spec, w, batch, kPrecisionFloat64, &logits);
  std::vector<std::string> names;
  for (const auto& [name, t] : traces) names.push_back(name);
  const std::vector<std::string> expectedNames = {"embedding",
                                                  "layer.0.q",
                                                  "layer.0.k",
                                                  "layer.0.v",
                                                  "layer.0.scores",
                                                  "layer.0.probabilities",
                                                  "layer.0.attention",
                                                  "layer.0.mlp",
                                                  "layer.1.q",
                                                  "layer.1.k",
                                                  "layer.1.v",
                                                  "layer.1.scores",
                                                  "layer.1.probabilities",
                                                  "layer.1.attention",
                                                  "layer.1.mlp",
                                                  "final_norm",
                                                  "logits"};
  EXPECT_EQ(names, expectedNames);

  for (const auto& [name, t] : traces) {
    // At query positions 2 and 3 (padding), and for keys after the query, entries must be 0.
    // Position 0 attends only to itself, so its probability is 1.
    if (t.shape.size() == 4) {  // scores and probabilities [1, heads, 4, 4]
      for (std::uint64_t h = 0; h < t.shape[1]; ++h) {
        for (std::uint64_t q = 0; q < 4; ++q) {
          for (std::uint64_t k = 0; k < 4; ++k) {
            if (q >= 2 || k > q) {
              EXPECT_EQ(t.value({0, h, q, k}), 0.0) << name;
            }
          }
        }
        if (name.ends_with("probabilities")) {
          EXPECT_EQ(t.value({0, h, 0, 0}), 1.0) << name;
        }
      }
      continue;
    }
    // [rows, width] tensors, or logits [1, 4, vocabulary]: positions 2 and 3 hold zeros,
    // positions 0 and 1 do not.
    const std::size_t perPosition = t.values.size() / 4;
    // Every such trace has batch 1 and width 4, so each position owns a quarter of the values. For
    // example, logits have 28 values, 7 per position, and elements 14 to 27 must be 0.
    for (std::size_t i = 0; i < t.values.size(); ++i) {
      if (i >= 2 * perPosition) {
        EXPECT_EQ(t.values[i], 0.0) << name << " element " << i;
      }
    }
    double live = 0.0;
    for (std::size_t i = 0; i < 2 * perPosition; ++i) live += std::fabs(t.values[i]);
    EXPECT_GT(live, 0.0) << name;
  }
  // The last trace is the logits and must equal the returned tensor.
  EXPECT_EQ(logits.values, traces.back().second.values);

  // A row of length 0 is valid: no id is checked and every logit is 0.
  const Tensor empty = runTransformerForward(spec, w, makeBatch(2, 2, {1, 2, 999, 999}, {2, 0}),
                                             TransformerForwardOptions{});
  // Elements 14 to 27 of the [2, 2, 7] result belong to the empty second row, whose ids 999 are
  // never read.
  for (std::size_t i = 2 * 7; i < 4 * 7; ++i) EXPECT_EQ(empty.values[i], 0.0);
}

TEST(TransformerForwardTest, WithoutLogitsStopsAfterFinalNorm) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::gelu, false);
  const TransformerWeights w = makeWeights(spec);
  // Prefilled with a non-empty tensor, so an empty result shows the pass returned an empty tensor
  // rather than leaving the argument untouched.
  Tensor logits({1}, 5.0);
  // Precision code 1 is the float64 mode, and computeLogits is false.
  const Traces traces = runTraced(spec, w, makeBatch(1, 3, {1, 2, 3}), 1, &logits, false);
  ASSERT_FALSE(traces.empty());
  EXPECT_EQ(traces.back().first, "final_norm");
  EXPECT_TRUE(logits.shape.empty());
  EXPECT_TRUE(logits.values.empty());
}

TEST(TransformerForwardTest, TiedLogitsUseTheTokenEmbedding) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::swiglu, true);
  TransformerWeights w = makeWeights(spec);
  const TokenBatch batch = makeBatch(1, 3, {4, 0, 6});
  Tensor logits;
  const Traces traces = runTraced(spec, w, batch, 1, &logits);
  // Logits are traced last, so final_norm comes second to last. With batch 1, its [rows, modelDim]
  // row index equals the position.
  const Tensor& fin = traces[traces.size() - 2].second;
  ASSERT_EQ(traces[traces.size() - 2].first, "final_norm");
  for (std::uint64_t t = 0; t < 3; ++t) {
    for (std::uint64_t v = 0; v < 7; ++v) {
      double dot = 0.0;
      for (std::uint64_t l = 0; l < 16; ++l)
        dot += fin.value({t, l}) * w.tokenEmbedding.value({v, l});
      EXPECT_NEAR(logits.value({0, t, v}), dot, 1e-12);
    }
  }
  // The output embedding of a tied model is neither checked nor read.
  w.outputEmbedding = Tensor({2}, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(runTransformerForward(spec, w, batch, {}).values, logits.values);
}

TEST(TransformerForwardTest, GeluIgnoresGateValues) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::gelu, false);
  const TransformerWeights w = makeWeights(spec);
  TransformerWeights other = w;
  // Different gate values plus an infinity give identical logits: gelu never reads the gate, and
  // no NaN/Inf check fires on it.
  for (auto& layer : other.layers) fill(layer.ffnGate, 42.0, 3.0);
  other.layers[1].ffnGate.values[0] = std::numeric_limits<double>::infinity();
  const TokenBatch batch = makeBatch(1, 2, {5, 3});
  EXPECT_EQ(runTransformerForward(spec, w, batch, {}).values,
            runTransformerForward(spec, other, batch, {}).values);
}

TEST(TransformerForwardTest, InputValidationInOrder) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::swiglu, false);
  const TransformerWeights good = makeWeights(spec);
  struct Case {
    const char* name;
    std::function<void(TransformerSpec&, TransformerWeights&, TokenBatch&)> mutate;
    const char* message;
    bool outOfRange = false;
  };
  // The cases pin the validation order. Spec comes first. Batch dimensions follow, with width
  // checked against context regardless of lengths. Then token storage size, even when batch times
  // width overflows, and then the length count. Each row's length and tokens are checked together,
  // row by row, before the weight shapes. NaN/Inf is caught only while running, and the message
  // tells whether the pass or an operator found it. outOfRange marks errors that
  // validateForwardInputs must throw as std::out_of_range.
  const std::vector<Case> cases = {
      {"invalid spec", [](auto& s, auto&, auto&) { s.context = 0; },
       "transformer forward received invalid spec"},
      {"spec without ports", [](auto& s, auto&, auto&) { s.ports.clear(); },
       "transformer forward received invalid spec"},
      {"batch 0", [](auto&, auto&, auto& b) { b.batch = 0; }, "token batch dimensions are invalid"},
      {"width 0", [](auto&, auto&, auto& b) { b.width = 0; }, "token batch dimensions are invalid"},
      {"width above context although rows are short",
       [](auto&, auto&, auto& b) {
         // Width 6 exceeds context 5 and is rejected even though the only row has length 1.
         b = makeBatch(1, 6, {0, 0, 0, 0, 0, 0}, {1});
       },
       "token batch dimensions are invalid"},
      {"storage", [](auto&, auto&, auto& b) { b.tokens.pop_back(); },
       "token batch storage does not match shape"},
      {"storage with overflowing shape",
       [](auto&, auto&, auto& b) {
         // 2^62 times 4 wraps to 0 in 64-bit unsigned arithmetic. The expected message shows this
         // shape passes the dimension check and is rejected at the storage check.
         b.batch = 1ull << 62;
         b.width = 4;
       },
       "token batch storage does not match shape"},
      {"lengths count", [](auto&, auto&, auto& b) { b.lengths = {1}; },
       "token batch lengths do not match batch size"},
      {"length beyond width checked before a later row's token",
       [](auto&, auto&, auto& b) {
         // Row 0's length 5 exceeds width 4 and is reported, although row 1 holds token 7, which
         // is out of range for vocabulary 7.
         b.lengths = {5, 2};
         b.tokens[4] = 7;
       },
       "sequence length exceeds batch width"},
      {"token of an earlier row reported before a later length",
       [](auto&, auto&, auto& b) {
         // Row 0 position 1 holds token 7, and it is reported before row 1's invalid length 5.
         b.lengths = {2, 5};
         b.tokens[1] = 7;
       },
       "token id exceeds vocabulary", true},
      {"token id", [](auto&, auto&, auto& b) { b.tokens[7] = 7; }, "token id exceeds vocabulary",
       true},
      {"token embedding",
       [](auto&, auto& w, auto&) {
         // The transposed shape [16, 7] is rejected, although it has the right element count.
         w.tokenEmbedding = Tensor({16, 7}, 0.0);
       },
       "token embedding has an invalid shape"},
      {"final norm", [](auto&, auto& w, auto&) { w.finalNorm = Tensor({15}, 0.0); },
       "final norm has an invalid shape"},
      {"layer count", [](auto&, auto& w, auto&) { w.layers.pop_back(); },
       "weight layer count mismatch"},
      {"output embedding", [](auto&, auto& w, auto&) { w.outputEmbedding = Tensor(); },
       "output embedding has an invalid shape"},
      {"layer tensor after earlier layers",
       [](auto&, auto& w, auto&) {
         // Only the second layer's up weight is wrong, stored [16, 6] instead of [6, 16].
         w.layers[1].ffnUp = Tensor({16, 6}, 0.0);
       },
       "feed-forward up weight has an invalid shape"},
      {"gelu still checks the gate shape",
       [](auto& s, auto& w, auto&) {
         s.feedForward = FeedForwardKind::gelu;
         // The gate shape is still checked under gelu, although its values are never read.
         w.layers[0].ffnGate = Tensor({6}, 0.0);
       },
       "feed-forward gate weight has an invalid shape"},
      {"infinite query weight fails in the pass's projection",
       [](auto&, auto& w, auto&) {
         // An infinite weight surfaces from the projection as the pass's NaN/Inf error.
         w.layers[0].query.values[3] = std::numeric_limits<double>::infinity();
       },
       "transformer forward produced NaN/Inf"},
      {"infinite attention norm fails inside RMSNorm",
       [](auto&, auto& w, auto&) {
         // An infinite norm weight is caught inside the RMSNorm operator, which reports a
         // different message.
         w.layers[0].attentionNorm.values[3] = std::numeric_limits<double>::infinity();
       },
       "transformer operator produced NaN/Inf"},
      {"NaN embedding of a used token",
       [](auto&, auto& w, auto&) { w.tokenEmbedding.values[8] = std::nan(""); },
       "transformer forward produced NaN/Inf"},
  };
  for (const Case& c : cases) {
    TransformerSpec s = spec;
    TransformerWeights w = good;
    // The default batch is 2 rows of width 4 with no lengths, and every id is below vocabulary 7.
    TokenBatch b = makeBatch(2, 4, {1, 2, 3, 4, 5, 6, 0, 1});
    c.mutate(s, w, b);
    expectMessage([&] { runTransformerForward(s, w, b, {}); }, c.message);
    if (c.outOfRange) {
      // Token id errors must come out of validateForwardInputs as std::out_of_range.
      EXPECT_THROW(validateForwardInputs(s, w, b), std::out_of_range) << c.name;
    }
  }

  // Every per-position shape problem is caught before anything runs; the layer checks
  // come only once that layer is reached.
  TransformerWeights late = good;
  late.layers[1].ffnDown = Tensor({6, 16}, 0.0);
  // Up front, validateForwardInputs accepts the wrong down projection in layer 1.
  EXPECT_NO_THROW(validateForwardInputs(spec, late, makeBatch(1, 2, {1, 2})));
  std::vector<std::string> seen;
  TransformerForwardOptions options;
  options.trace = [&seen](std::string_view name, const Tensor&) { seen.emplace_back(name); };
  expectMessage(
      [&] {
        runTransformerForward(spec, late, makeBatch(1, 2, {1, 2}), options);
      },
      "feed-forward down weight has an invalid shape");
  ASSERT_FALSE(seen.empty());
  // Layer 0 ran through its mlp trace before layer 1's shape check fired.
  EXPECT_EQ(seen.back(), "layer.0.mlp");
}

TEST(TransformerForwardTest, LeavesInputsUnchanged) {
  const TransformerSpec spec = makeSpec(FeedForwardKind::swiglu, false);
  const TransformerWeights w = makeWeights(spec);
  const TransformerWeights copy = w;
  const TokenBatch batch = makeBatch(1, 3, {1, 2, 3});
  runTransformerForward(spec, w, batch, {});
  // Comparing against a copy taken before the run shows the pass writes none of its results into
  // the weight tensors.
  EXPECT_EQ(w.layers[0].query.values, copy.layers[0].query.values);
  EXPECT_EQ(w.layers[1].key.values, copy.layers[1].key.values);
}

}  // namespace
}  // namespace Pelorin::Core::Nivora
