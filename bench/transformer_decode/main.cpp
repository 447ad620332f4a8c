// Tokens per second of autoregressive decoding with the key-value cache against
// recomputing the whole prefix for every new token, at contexts 64 and 256.
//
// Both paths produce the logits of token t from the prefix 0..t; the cached path runs
// one session step per token, the other runs the full forward pass over t + 1 tokens and
// keeps the last row. The bench also checks that both give identical logits.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "Core/Nivora/Transformer/TransformerForward.h"
#include "Core/Nivora/Transformer/TransformerModel.h"
#include "Core/Nivora/Transformer/TransformerSession.h"
#include "Core/Platform/Clock.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Nivora;

namespace {

// A 64-bit linear congruential generator; fixed seeds make the weights and tokens repeat from run
// to run.
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps bits 33 to 63 of the state, so results lie in [0, 2^31).
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  // A multiple of 1/1024 in [-scale/2, scale/2).
  double weight(double scale) {
    // The residue 0..1023 shifted by 512 gives -512..511; with scale 0.2 and residue 1023 the
    // weight is 0.2 * 511 / 1024, about 0.0998.
    return scale * (static_cast<double>(next() % 1024) - 512.0) / 1024.0;
  }

 private:
  std::uint64_t state_;
};

TransformerSpec benchSpec(std::uint32_t context, bool tiny) {
  TransformerSpec spec;
  spec.vocabulary = tiny ? 16 : 128;
  spec.context = context;
  spec.layers = 2;
  spec.modelDim = tiny ? 8 : 32;
  spec.ffnDim = tiny ? 16 : 64;
  spec.queryHeads = 4;
  spec.kvHeads = 2;
  // 32 / 4 = 8, or 8 / 4 = 2 when tiny, so the query heads together span exactly modelDim.
  spec.headDim = spec.modelDim / spec.queryHeads;
  spec.feedForward = FeedForwardKind::swiglu;
  spec.tiedEmbeddings = true;
  // The logits width is the vocabulary, so each output row holds spec.vocabulary doubles, which
  // the row copies in run depend on.
  spec.ports = {{"tokens", PortDirection::input, PortKind::token_ids, 1, ""},
                {"logits", PortDirection::output, PortKind::logits, spec.vocabulary, "vocab"}};
  return spec;
}

std::shared_ptr<const TransformerModel> benchModel(const TransformerSpec& spec) {
  // The same seed at every context, so both contexts use weights drawn the same way.
  Lcg rng(42);
  TransformerWeights w = allocateTransformerWeights(spec);
  auto fill = [&rng](Tensor& t, double base, double scale) {
    for (double& v : t.values) v = base + rng.weight(scale);
  };
  fill(w.tokenEmbedding, 0.0, 1.0);
  for (TransformerLayerWeights& layer : w.layers) {
    // Norm gains sit at 1.0 plus or minus 0.1, so they scale activations without shrinking them
    // toward zero.
    fill(layer.attentionNorm, 1.0, 0.2);
    fill(layer.ffnNorm, 1.0, 0.2);
    for (Tensor* t : {&layer.query, &layer.key, &layer.value, &layer.attentionOutput,
                      &layer.ffnGate, &layer.ffnUp, &layer.ffnDown}) {
      fill(*t, 0.0, 0.5);
    }
  }
  fill(w.finalNorm, 1.0, 0.2);
  return std::make_shared<const TransformerModel>(spec, std::move(w), std::nullopt);
}

TokenBatch batchOf(const std::vector<std::uint32_t>& ids) {
  TokenBatch batch;
  batch.batch = 1;
  batch.width = ids.size();
  batch.tokens = ids;
  return batch;
}

// Returns false when the two paths disagree.
bool run(std::uint32_t context, bool tiny) {
  const TransformerSpec spec = benchSpec(context, tiny);
  const auto model = benchModel(spec);
  Lcg rng(7);
  std::vector<std::uint32_t> tokens(context);
  // Seed 7, reduced modulo the vocabulary, so every id is a valid token.
  for (std::uint32_t& t : tokens) t = rng.next() % spec.vocabulary;
  const std::size_t vocabulary = spec.vocabulary;

  // Row t holds the logits that follow the prefix 0..t, vocabulary doubles per row.
  std::vector<double> cachedLast(context * vocabulary);
  KvDecodeOptions options;
  const double cachedStart = Platform::monotonicSeconds();
  // The session is built inside the timed span, so its setup counts toward the cached time.
  TransformerSession session(model, 1);
  for (std::uint32_t t = 0; t < context; ++t) {
    // Only token t goes in; the session carries the keys and values of the earlier tokens.
    const KvDecodeResult r = decode(batchOf({tokens[t]}), session, options);
    std::memcpy(cachedLast.data() + t * vocabulary, r.logits.values.data(),
                vocabulary * sizeof(double));
  }
  const double cachedSeconds = Platform::monotonicSeconds() - cachedStart;

  std::vector<double> fullLast(context * vocabulary);
  TransformerForwardOptions forward;
  const double fullStart = Platform::monotonicSeconds();
  for (std::uint32_t t = 0; t < context; ++t) {
    // The full path processes 1 + 2 + ... + context positions, 2,080 at context 64, against 64 for
    // the cached path.
    const std::vector<std::uint32_t> prefix(tokens.begin(), tokens.begin() + t + 1);
    const Tensor logits = runTransformerForward(spec, model->weights(), batchOf(prefix), forward);
    // The forward output has t + 1 rows; the offset t * vocabulary picks the last one.
    std::memcpy(fullLast.data() + t * vocabulary, logits.values.data() + t * vocabulary,
                vocabulary * sizeof(double));
  }
  const double fullSeconds = Platform::monotonicSeconds() - fullStart;

  // A byte comparison, so the paths must agree bit for bit with no tolerance.
  const bool same =
      std::memcmp(cachedLast.data(), fullLast.data(), cachedLast.size() * sizeof(double)) == 0;
  std::printf(
      "context %u (model_dim %u, %u layers, vocabulary %u): kv cache %.0f tokens/s (%.3f s), "
      "full prefix %.0f tokens/s (%.3f s), speedup %.1fx, logits %s\n",
      context, spec.modelDim, spec.layers, spec.vocabulary, context / cachedSeconds, cachedSeconds,
      context / fullSeconds, fullSeconds, fullSeconds / cachedSeconds,
      same ? "identical" : "DIFFER");
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  try {
    bool ok = true;
    for (std::uint32_t context :
         tiny ? std::vector<std::uint32_t>{8} : std::vector<std::uint32_t>{64, 256}) {
      // run comes before && so every context is measured even after an earlier mismatch.
      ok = run(context, tiny) && ok;
    }
    // Exit status 1 when any context's logits differed.
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_transformer_decode: %s\n", e.what());
    return 1;
  }
}
