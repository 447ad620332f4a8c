/*
 * Tests that the CUDA-resident transformer trainer matches the CPU trainer and the CPU
 * forward/backward tape on losses, gradients and data order, and checks its resident tensor
 * layout, configuration and batch validation, transfer counts and error reporting. Helpers build a
 * small two-layer spec, a fixed corpus, two-window examples and reference gradients from the tape.
 * Each test then builds a TransformerCudaTrainer on the fixture's context handles. The
 * Device::faults and gemm::faults hooks count or fail copies, fills, launches, allocations,
 * synchronizations and products, so tests can assert what moved and which step's message surfaces.
 * After injecting faults, tests call clearAll before checking that the allocator is back to its
 * expected byte count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Device/Gemm.h"
#include "Core/Nivora/Transformer/TokenBatch.h"
#include "Core/Nivora/Transformer/TransformerBackward.h"
#include "Core/Nivora/Transformer/TransformerTape.h"
#include "Core/Trainer/TrainingKernels.h"
#include "Core/Trainer/TrainingState.h"
#include "Core/Trainer/TransformerCudaContext.h"
#include "Core/Trainer/TransformerCudaError.h"
#include "Core/Trainer/TransformerCudaTraining.h"
#include "Core/Trainer/TransformerTrainer.h"
#include "Core/Trainer/WeightInit.h"
#include "tests/Support/ExpectThrow.h"
#include "tests/Trainer/CudaTrainerFixture.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Trainer;
namespace gemm = Device::gemm;
using Nivora::TokenBatch;
using Nivora::TransformerSpec;
using Nivora::TransformerWeights;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace {

// Two layers, grouped-query attention (two query heads per KV head), a
// vocabulary that is not a multiple of any block size.
TransformerSpec harnessSpec(bool tied, Nivora::FeedForwardKind ffn,
                            Nivora::TransformerDtype activations = Nivora::TransformerDtype::fp32) {
  // The head sizes multiply out to the model width: 4 query heads times headDim 2 gives 8, and the
  // 2 KV heads each serve two query heads.
  TransformerSpec spec;
  spec.vocabulary = 11;
  spec.context = 6;
  spec.layers = 2;
  spec.modelDim = 8;
  spec.ffnDim = 12;
  spec.queryHeads = 4;
  spec.kvHeads = 2;
  spec.headDim = 2;
  spec.position.ropeBase = 50.0;
  spec.normalization.epsilon = 1e-5;
  spec.feedForward = ffn;
  spec.precision.activations = activations;
  spec.tiedEmbeddings = tied;
  // The logits port is 11 wide, matching the vocabulary; the ids port carries one token id per
  // position.
  spec.ports = {{"ids", Nivora::PortDirection::input, Nivora::PortKind::token_ids, 1, ""},
                {"logits", Nivora::PortDirection::output, Nivora::PortKind::logits, 11, ""}};
  return spec;
}

// The configuration rejects an empty dataset hash. The seed drives the window-start draws of both
// trainers, so equal configs give equal data order.
TransformerTrainingConfig harnessConfig() {
  TransformerTrainingConfig config;
  config.datasetHash = "cafe";
  config.seed = 7;
  return config;
}

// Targets hold one entry per token in the same row-major order as batch.tokens.
struct Example {
  TokenBatch batch;
  std::vector<u32> targets;
};

// A fixed pseudo-random corpus the windows are cut from.
std::vector<u32> corpus() {
  // With 97 tokens, a window start below 91 keeps start + 5 (the last target) inside the corpus.
  // The tests draw starts from text.size() - 6 = 91 values for this reason.
  std::vector<u32> tokens(97);
  u64 s = 12345;
  for (u32& t : tokens) {
    // A 64-bit linear congruential step that wraps modulo 2^64. The high bits are taken because
    // the low bits of a power-of-two LCG cycle quickly. The % 11 keeps each id inside the
    // vocabulary of 11.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    t = static_cast<u32>((s >> 33) % 11);
  }
  return tokens;
}

// Two windows of width 5 starting at the given corpus offsets; targets are
// the next tokens.
Example windows(const std::vector<u32>& text, u64 first, u64 second) {
  // Yields 10 tokens and 10 targets. Each target is the following corpus token, so start 3 gives
  // tokens text[3..7] and targets text[4..8].
  Example e;
  e.batch.batch = 2;
  e.batch.width = 5;
  for (u64 start : {first, second}) {
    for (u64 t = 0; t < 5; ++t) {
      e.batch.tokens.push_back(text[start + t]);
      e.targets.push_back(text[start + t + 1]);
    }
  }
  return e;
}

// The gradient of the batch's mean loss from the CPU tape, and its summed loss.
TransformerWeights tapeGradient(const TransformerSpec& spec, const TransformerWeights& weights,
                                const TransformerTrainingConfig& config, const Example& e,
                                double* loss) {
  // The ignore-token cut is applied first, so the tape sees the same shortened batch the trainers
  // see.
  const TokenBatch b = applyIgnoreToken(e.batch, config.ignoreTokenId);
  const auto tape = Nivora::TransformerForwardTape::record(spec, weights, b);
  Nivora::CrossEntropyResult ce = Nivora::crossEntropyLoss(tape.logits(), b, e.targets);
  // crossEntropyLoss gives a summed loss and its gradient. Scaling by 1/active targets turns the
  // gradient into that of the mean loss, while the returned loss stays the sum. For example, with
  // 10 active targets each logit gradient is multiplied by 0.1.
  const double r = 1.0 / static_cast<double>(countActiveTargets(b));
  for (double& g : ce.logitsGradient.values) g *= r;
  *loss = ce.loss;
  // The backward pass returns gradients laid out like the weights, so they can be summed and
  // compared tensor by tensor.
  return tape.backward(ce.logitsGradient).weights;
}

// Element-wise sum in parameterTensors order. A failing ASSERT here returns only from this helper,
// so the caller continues with a partly summed result and a recorded failure.
void addInto(TransformerWeights& sum, const TransformerWeights& part) {
  const auto into = parameterTensors(sum);
  const auto from = parameterTensors(part);
  ASSERT_EQ(into.size(), from.size());
  for (std::size_t i = 0; i < into.size(); ++i) {
    ASSERT_EQ(into[i].tensor->values.size(), from[i].tensor->values.size());
    for (std::size_t k = 0; k < into[i].tensor->values.size(); ++k) {
      into[i].tensor->values[k] += from[i].tensor->values[k];
    }
  }
}

// Every element within `relative` of the tensor's largest reference magnitude.
void expectGradientsNear(const TransformerWeights& actual, const TransformerWeights& expected,
                         double relative, const std::string& what) {
  // The tolerance is per tensor: relative times the largest expected magnitude in that tensor. For
  // example, a largest magnitude of 2.0 with relative 1e-10 allows 2e-10 on every element. A
  // tensor whose expected values are all zero must match exactly, since its scale is 0.
  const auto a = parameterTensors(actual);
  const auto e = parameterTensors(expected);
  ASSERT_EQ(a.size(), e.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::vector<double>& av = a[i].tensor->values;
    const std::vector<double>& ev = e[i].tensor->values;
    ASSERT_EQ(av.size(), ev.size()) << what << " " << e[i].name;
    double scale = 0.0;
    for (double x : ev) scale = std::max(scale, std::fabs(x));
    for (std::size_t k = 0; k < av.size(); ++k) {
      ASSERT_LE(std::fabs(av[k] - ev[k]), relative * scale)
          << what << ": tensor " << i << " (" << e[i].name << ") element " << k << " got " << av[k]
          << " expected " << ev[k];
    }
  }
}

// Each element is counted as four doubles plus one bfloat16 mirror. The later layout test shows
// the four doubles are the weight, gradient, first moment and second moment. Empty tensors add
// nothing, which matches the resident list skipping them.
u64 residentBytes(const TransformerWeights& weights) {
  u64 bytes = 0;
  for (const ConstParameterEntry& entry : parameterTensors(weights)) {
    bytes += entry.tensor->values.size() * (4 * sizeof(double) + sizeof(Device::BFloat16));
  }
  return bytes;
}

using TransformerCudaTrainingTest = CudaTrainerFixture;

// One model shape to run. The name feeds SCOPED_TRACE and failure messages.
struct Variant {
  const char* name;
  bool tied;
  Nivora::FeedForwardKind ffn;
};

// The CPU trainer and the CUDA trainer from one spec, one set of weights and
// one configuration draw the same windows; each accumulate's loss matches the
// CPU loss and the resident gradients match the sum of the tape's
// per-batch mean gradients.
TEST_F(TransformerCudaTrainingTest, AccumulateMatchesTheCpuTrainerAndTape) {
  const std::vector<u32> text = corpus();
  for (const Variant& v : {Variant{"swiglu untied", false, Nivora::FeedForwardKind::swiglu},
                           Variant{"swiglu tied", true, Nivora::FeedForwardKind::swiglu},
                           Variant{"gelu untied", false, Nivora::FeedForwardKind::gelu}}) {
    SCOPED_TRACE(v.name);
    const TransformerSpec spec = harnessSpec(v.tied, v.ffn);
    const TransformerWeights weights = initializeWeights(spec);
    const TransformerTrainingConfig config = harnessConfig();
    // The two trainers keep separate generator state from the same seed. Each CPU draw must be
    // mirrored by the matching CUDA draw so both stay in step.
    TransformerTrainer cpu(spec, weights, config);
    TransformerCudaTrainer cuda(spec, weights, config, &context_.handles());

    TransformerWeights expected = zeroWeightsLike(weights);
    double lossSum = 0.0;
    for (int call = 0; call < 3; ++call) {
      // n is 91, so any index drawn below it leaves room for a five-token window plus its
      // next-token target.
      const u64 n = text.size() - 6;
      const u64 a = cpu.uniformIndex(n);
      const u64 b = cpu.uniformIndex(n);
      ASSERT_EQ(cuda.uniformIndex(n), a);
      ASSERT_EQ(cuda.uniformIndex(n), b);
      Example e = windows(text, a, b);
      // Call 1 pads the second window to length 3. Call 2 masks flat positions 0, 7 and 8: the
      // first window's first position and the second window's positions 2 and 3.
      if (call == 1) e.batch.lengths = {5, 3};  // a padded example
      if (call == 2) e.batch.lossMask = {0, 1, 1, 1, 1, 1, 1, 0, 0, 1};
      // Both trainers see the identical batch. The tape is then run separately as the reference,
      // and its loss must equal the CPU trainer's bit for bit.
      const double cpuLoss = cpu.accumulate(e.batch, e.targets);
      const double cudaLoss = cuda.accumulate(e.batch, e.targets);
      // Allows a relative difference of 1e-12 between the device and CPU summed losses.
      EXPECT_NEAR(cudaLoss, cpuLoss, 1e-12 * std::fabs(cpuLoss)) << "call " << call;
      double tapeLoss = 0.0;
      addInto(expected, tapeGradient(spec, weights, config, e, &tapeLoss));
      EXPECT_EQ(tapeLoss, cpuLoss);
      lossSum += cudaLoss;
    }
    // The expected gradient is the plain sum of three per-batch mean gradients, so the resident
    // gradient keeps adding across accumulate calls without averaging over calls.
    expectGradientsNear(cuda.downloadGradients(), expected, 1e-10, v.name);
    EXPECT_EQ(cuda.accumulatedExamples(), 3u);
    // 3 calls times 2 windows gives 6 sequences. The window-start count is still 0 because no step
    // has run.
    EXPECT_EQ(cuda.sequenceCount(), 6u);
    EXPECT_EQ(cuda.windowStartSequenceCount(), 0u);
    // The accumulated loss must equal the running sum of the returned losses exactly, in the same
    // order.
    EXPECT_EQ(cuda.accumulatedLoss(), lossSum);
    if (v.ffn == Nivora::FeedForwardKind::gelu) {
      // A real gelu model holds a gate: resident, decayed, never given a gradient.
      const TransformerWeights g = cuda.downloadGradients();
      for (const auto& layer : g.layers) {
        ASSERT_FALSE(layer.ffnGate.values.empty());
        for (double x : layer.ffnGate.values) EXPECT_EQ(x, 0.0);
      }
    }
  }
}

// Each row pairs a model shape with its expected resident layout. perLayer is the resident tensors
// per layer (9, or 8 when gates are empty), and output says whether an untied output embedding is
// resident.
TEST_F(TransformerCudaTrainingTest, ResidentListDecayFlagsAndMirrors) {
  struct Row {
    const char* name;
    bool tied;
    Nivora::FeedForwardKind ffn;
    bool emptyGates;
    std::size_t perLayer;
    bool output;
  };
  for (const Row& row :
       {Row{"swiglu untied", false, Nivora::FeedForwardKind::swiglu, false, 9, true},
        Row{"swiglu tied", true, Nivora::FeedForwardKind::swiglu, false, 9, false},
        Row{"gelu with gates", false, Nivora::FeedForwardKind::gelu, false, 9, true},
        Row{"gelu, empty gates", true, Nivora::FeedForwardKind::gelu, true, 8, false}}) {
    SCOPED_TRACE(row.name);
    const TransformerSpec spec = harnessSpec(row.tied, row.ffn);
    TransformerWeights weights = initializeWeights(spec);
    if (row.emptyGates) {
      for (auto& layer : weights.layers) layer.ffnGate = Nivora::Tensor();
    }
    TransformerCudaTrainer trainer(spec, weights, harnessConfig(), &context_.handles());
    const auto& state = trainer.residentState();
    // For example, swiglu untied gives 2 + 2 * 9 + 1 = 21 tensors, and gelu with empty gates and
    // tied embeddings gives 2 + 2 * 8 = 18.
    ASSERT_EQ(state.tensors.size(), 2 + 2 * row.perLayer + (row.output ? 1 : 0));
    // Expected flags, canonical order, from the decay table.
    std::vector<int> flags = {1};
    for (int l = 0; l < 2; ++l) {
      for (int f : {0, 1, 1, 1, 1, 0}) flags.push_back(f);
      if (!row.emptyGates) flags.push_back(1);
      flags.push_back(1);
      flags.push_back(1);
    }
    flags.push_back(0);
    if (row.output) flags.push_back(1);
    ASSERT_EQ(state.mirrors.size(), state.tensors.size());
    std::size_t i = 0;
    // Only non-empty host tensors advance i, so with empty gates the gate entries are skipped and
    // the resident index stays aligned.
    for (const ConstParameterEntry& entry : parameterTensors(std::as_const(weights))) {
      if (entry.tensor->values.empty()) continue;
      const ResidentTensor& t = state.tensors[i];
      EXPECT_EQ(t.decay, flags[i]) << entry.name;
      EXPECT_EQ(t.shape, entry.tensor->shape) << entry.name;
      const u64 n = entry.tensor->values.size();
      std::vector<double> w(n);
      std::vector<Device::BFloat16> m(n);
      // The weight must come back bit-identical, and each mirror element must hold exactly the
      // bfloat16 rounding of the host value.
      ASSERT_EQ(Device::copyToHost(w.data(), t.weight.data(), n), Device::Error::Success);
      ASSERT_EQ(Device::copyToHost(m.data(), t.mirror.data(), n), Device::Error::Success);
      EXPECT_EQ(w, entry.tensor->values) << entry.name;
      for (u64 k = 0; k < n; ++k) {
        ASSERT_EQ(m[k].bits, kernels::roundToBFloat16(entry.tensor->values[k]).bits) << entry.name;
      }
      // The mirror table pairs each resident weight's device pointer with its mirror's pointer.
      // ScopedBf16Gemm later searches this table.
      EXPECT_EQ(state.mirrors[i].first, t.weight.data());
      EXPECT_EQ(state.mirrors[i].second, t.mirror.data());
      // The buffers start at 1.0, so a copy that wrote nothing would fail the zero check.
      for (const DeviceArray<double>* zero : {&t.gradient, &t.firstMoment, &t.secondMoment}) {
        std::vector<double> z(n, 1.0);
        ASSERT_EQ(Device::copyToHost(z.data(), zero->data(), n), Device::Error::Success);
        for (double x : z) ASSERT_EQ(x, 0.0);
      }
      ++i;
    }
    EXPECT_EQ(i, state.tensors.size());
    // Beside the tensors, the embedding gradient's index: one row per token id.
    EXPECT_EQ(context_.handles().allocator->bytesInUse(),
              residentBytes(weights) + spec.vocabulary * sizeof(u64));
  }
}

// The eight-tensor gelu layer trains like the same model with a gate: the
// gelu path never reads it.
TEST_F(TransformerCudaTrainingTest, GeluLayersWithoutGatesTrainOnEightTensors) {
  const std::vector<u32> text = corpus();
  const TransformerSpec spec = harnessSpec(false, Nivora::FeedForwardKind::gelu);
  const TransformerWeights withGates = initializeWeights(spec);
  // The copy keeps every other tensor identical, so only the missing gates differ from the
  // reference model.
  TransformerWeights withoutGates = withGates;
  for (auto& layer : withoutGates.layers) layer.ffnGate = Nivora::Tensor();
  const TransformerTrainingConfig config = harnessConfig();
  TransformerCudaTrainer trainer(spec, withoutGates, config, &context_.handles());
  const Example e = windows(text, 3, 40);
  double cpuLoss = 0.0;
  // The reference comes from the gated model. Its gate gradient is then emptied so both sides list
  // the same tensors.
  TransformerWeights expected = tapeGradient(spec, withGates, config, e, &cpuLoss);
  // The tolerance assumes a positive loss, which a cross-entropy sum over active targets is when
  // it is non-zero.
  EXPECT_NEAR(trainer.accumulate(e.batch, e.targets), cpuLoss, 1e-12 * cpuLoss);
  TransformerWeights got = trainer.downloadGradients();
  for (auto& layer : expected.layers) layer.ffnGate = Nivora::Tensor();
  expectGradientsNear(got, expected, 1e-10, "empty gates");
}

// Ignore token, lengths and masks reach the device as the CPU trainer sees them.
TEST_F(TransformerCudaTrainingTest, IgnoreTokenCutsExamplesLikeTheCpuTrainer) {
  const TransformerSpec spec = harnessSpec(false, Nivora::FeedForwardKind::swiglu);
  const TransformerWeights weights = initializeWeights(spec);
  TransformerTrainingConfig config = harnessConfig();
  // With id 7 ignored, the second row is cut to nothing. sequenceCount must still report all three
  // rows.
  config.ignoreTokenId = 7;
  TransformerTrainer cpu(spec, weights, config);
  TransformerCudaTrainer cuda(spec, weights, config, &context_.handles());
  Example e;
  e.batch.batch = 3;
  e.batch.width = 4;
  e.batch.tokens = {1, 2, 7, 3, 7, 1, 1, 1, 4, 5, 6, 8};  // cut at 2, at 0, never
  e.targets = {2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1, 2};
  const double cpuLoss = cpu.accumulate(e.batch, e.targets);
  EXPECT_NEAR(cuda.accumulate(e.batch, e.targets), cpuLoss, 1e-12 * cpuLoss);
  double tapeLoss = 0.0;
  expectGradientsNear(cuda.downloadGradients(), tapeGradient(spec, weights, config, e, &tapeLoss),
                      1e-10, "ignore token");
  EXPECT_EQ(cuda.sequenceCount(), 3u);
}

// BF16 products round both operands to bfloat16 (8 significant bits,
// relative error <= 2^-9 each) and accumulate in float. Through two layers,
// the loss stays within 1% and each gradient element within 5% of its
// tensor's largest magnitude; an FP64 pass would be ~1e-15, a broken product
// (wrong transpose or operand) is off by O(1).
TEST_F(TransformerCudaTrainingTest, Bf16ModeStaysWithinItsTolerance) {
  const std::vector<u32> text = corpus();
  for (const Variant& v : {Variant{"swiglu untied", false, Nivora::FeedForwardKind::swiglu},
                           Variant{"gelu tied", true, Nivora::FeedForwardKind::gelu}}) {
    SCOPED_TRACE(v.name);
    const TransformerSpec spec = harnessSpec(v.tied, v.ffn, Nivora::TransformerDtype::bf16);
    const TransformerWeights weights = initializeWeights(spec);
    const TransformerTrainingConfig config = harnessConfig();
    TransformerCudaTrainer trainer(spec, weights, config, &context_.handles());
    const Example e = windows(text, 10, 51);
    double cpuLoss = 0.0;
    const TransformerWeights expected = tapeGradient(spec, weights, config, e, &cpuLoss);
    // Every product of the pass takes the BF16 path: a failing double product
    // would stop it.
    gemm::faults::injectStatus(gemm::faults::Call::Dgemm, 1, gemm::Status::ExecutionFailed);
    const double loss = trainer.accumulate(e.batch, e.targets);
    gemm::faults::clearFaults();
    EXPECT_NEAR(loss, cpuLoss, 1e-2 * cpuLoss);
    // The loss must differ from the FP64 reference, which shows the BF16 path really ran instead
    // of a double pass.
    EXPECT_NE(loss, cpuLoss);
    expectGradientsNear(trainer.downloadGradients(), expected, 5e-2, v.name);
  }
}

// In BF16 mode a product finds a weight's mirror by looking up the operand's device pointer in the
// mirror table. Only the exact base pointer of a resident weight matches.
TEST_F(TransformerCudaTrainingTest, Bf16ProductsFindWeightsOnlyByTheirExactPointer) {
  const TransformerSpec spec =
      harnessSpec(false, Nivora::FeedForwardKind::swiglu, Nivora::TransformerDtype::bf16);
  TransformerCudaTrainer trainer(spec, initializeWeights(spec), harnessConfig(),
                                 &context_.handles());
  const auto& state = trainer.residentState();
  TransformerCudaHandles& h = context_.handles();
  // x and y are 2 x 8 activations and other is an 8 x 8 matrix outside the resident list; all are
  // allocated through the same handles.
  DeviceArray<double> x(&h, 2 * 8);
  DeviceArray<double> y(&h, 2 * 8);
  DeviceArray<double> other(&h, 8 * 8);
  const double* query = state.tensors[2].weight.data();  // layer 0 query, 8 x 8
  {
    // The scope turns on BF16 products with this trainer's mirror table. Leaving the block
    // restores the default of no BF16 and no table.
    const ScopedBf16Gemm scope(true, &state.mirrors);
    // Another matrix, an activation, and a pointer inside a resident weight.
    for (const double* w : std::vector<const double*>{other.data(), x.data(), query + 1}) {
      test_support::expectThrow<std::logic_error>(
          [&] { residentGemm(h, x.data(), w, y.data(), 2, 8, 8); },
          "missing persistent BF16 weight mirror");
    }
    EXPECT_NO_THROW(residentGemm(h, x.data(), query, y.data(), 2, 8, 8));
    {
      // A nested scope without a table hides even the exact query pointer. When it ends, the outer
      // scope's flag and table are back, as the next checks show.
      const ScopedBf16Gemm noTable(true, nullptr);
      test_support::expectThrow<std::logic_error>(
          [&] { residentGemm(h, x.data(), query, y.data(), 2, 8, 8); },
          "missing persistent BF16 weight mirror");
    }
    EXPECT_TRUE(currentBf16GemmScope().bf16);
    EXPECT_EQ(currentBf16GemmScope().mirrors, &state.mirrors);
  }
  EXPECT_FALSE(currentBf16GemmScope().bf16);
  EXPECT_EQ(currentBf16GemmScope().mirrors, nullptr);
  // Outside BF16 mode any matrix is multiplied in double.
  EXPECT_NO_THROW(residentGemm(h, x.data(), other.data(), y.data(), 2, 8, 8));
}

// Each row breaks one configuration field, and the constructor must refuse it with the same
// message. The fields are a zero or NaN learning rate, beta1 of 1, a negative beta2, a zero
// epsilon, a negative or NaN decay, an infinite maximum norm and an empty dataset hash.
TEST_F(TransformerCudaTrainingTest, ConfigurationContextAndDataOrder) {
  const TransformerSpec spec = harnessSpec(false, Nivora::FeedForwardKind::swiglu);
  const TransformerWeights weights = initializeWeights(spec);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    std::function<void(TransformerTrainingConfig&)> change;
  };
  for (const Row& row :
       std::vector<Row>{{"learning rate 0", [](auto& c) { c.learningRate = 0.0; }},
                        {"learning rate NaN", [&](auto& c) { c.learningRate = nan; }},
                        {"beta1 1", [](auto& c) { c.beta1 = 1.0; }},
                        {"beta2 negative", [](auto& c) { c.beta2 = -0.1; }},
                        {"epsilon 0", [](auto& c) { c.epsilon = 0.0; }},
                        {"decay -0.0001", [](auto& c) { c.weightDecay = -0.0001; }},
                        {"decay NaN", [&](auto& c) { c.weightDecay = nan; }},
                        {"max norm infinite", [](auto& c) { c.maxGradientNorm = INFINITY; }},
                        {"empty dataset hash", [](auto& c) { c.datasetHash.clear(); }}}) {
    SCOPED_TRACE(row.name);
    TransformerTrainingConfig config = harnessConfig();
    row.change(config);
    test_support::expectThrow<std::invalid_argument>(
        [&] { TransformerCudaTrainer(spec, weights, config, &context_.handles()); },
        "invalid CUDA trainer configuration");
  }
  // Refused configurations leave nothing allocated on the device.
  EXPECT_EQ(context_.handles().allocator->bytesInUse(), 0u);

  TransformerTrainingConfig noDecay = harnessConfig();
  noDecay.weightDecay = 0.0;
  // A decay of exactly zero is accepted; only negative or NaN decay is refused.
  EXPECT_NO_THROW(TransformerCudaTrainer(spec, weights, noDecay, &context_.handles()));

  // The three cases are a null stream, a null allocator and no handles at all. Each must raise
  // code 4 with the same text.
  for (int missing = 0; missing < 3; ++missing) {
    TransformerCudaHandles incomplete = context_.handles();
    if (missing == 0) incomplete.stream = nullptr;
    if (missing == 1) incomplete.allocator = nullptr;
    try {
      if (missing == 2) {
        TransformerCudaTrainer(spec, weights, harnessConfig(), nullptr);
      } else {
        TransformerCudaTrainer(spec, weights, harnessConfig(), &incomplete);
      }
      // This is reached only if the temporary trainer was built without throwing.
      ADD_FAILURE() << "accepted an incomplete context";
    } catch (const TransformerCudaError& e) {
      EXPECT_EQ(e.code(), 4);
      EXPECT_STREQ(e.what(), "incomplete CUDA training context");
    }
  }

  // The zero-state replacement, then the xorshift64* draws of the CPU trainer.
  TransformerTrainingConfig zeroSeed = harnessConfig();
  // This seed makes the derived generator state zero. A xorshift state of zero would stay zero
  // forever, so the trainer replaces it with the fixed nonzero value checked next.
  zeroSeed.seed = hash64("transformer.training.data_order");
  TransformerCudaTrainer trainer(spec, weights, zeroSeed, &context_.handles());
  EXPECT_EQ(trainer.rngState(), 0x9e3779b97f4a7c15ull);
  // A zero-sized range is refused without advancing the generator.
  test_support::expectThrow<std::invalid_argument>([&] { trainer.uniformIndex(0); },
                                                   "dataset size must be positive");
  EXPECT_EQ(trainer.rngState(), 0x9e3779b97f4a7c15ull);
  // One xorshift64 step by hand with shifts 12, 25 and 27. uniformIndex(1) must return 0 whatever
  // the draw, and it must advance the state by exactly this one step.
  u64 x = 0x9e3779b97f4a7c15ull;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  EXPECT_EQ(trainer.uniformIndex(1), 0u);
  EXPECT_EQ(trainer.rngState(), x);
  TransformerTrainer cpu(spec, weights, zeroSeed);
  // The CPU trainer makes one discarded draw to reach the same state. After that, twenty draws
  // over changing ranges must agree.
  cpu.uniformIndex(1);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(trainer.uniformIndex(1000 + i), cpu.uniformIndex(1000 + i));
}

// Bad batches are refused before anything goes to the device.
TEST_F(TransformerCudaTrainingTest, BadBatchesAreRefusedBeforeAnyUpload) {
  const TransformerSpec spec = harnessSpec(false, Nivora::FeedForwardKind::swiglu);
  TransformerCudaTrainer trainer(spec, initializeWeights(spec), harnessConfig(),
                                 &context_.handles());
  const Example good = windows(corpus(), 0, 20);
  struct Row {
    const char* message;
    std::function<void(Example&)> change;
  };
  // Each row breaks one property of a good 2 x 5 example. The rows cover a zero batch or width, 9
  // targets or 11 tokens against 10 slots, and one length for two rows. They also cover a 9-entry
  // mask, a length of 6 beyond width 5, and three ways of leaving no active targets.
  for (const Row& row : std::vector<Row>{
           {"resident training batch mismatch", [](Example& e) { e.batch.batch = 0; }},
           {"resident training batch mismatch", [](Example& e) { e.batch.width = 0; }},
           {"resident training batch mismatch", [](Example& e) { e.targets.pop_back(); }},
           {"resident training batch mismatch", [](Example& e) { e.batch.tokens.push_back(1); }},
           {"resident training lengths mismatch", [](Example& e) { e.batch.lengths = {5}; }},
           {"resident training loss mask mismatch",
            [](Example& e) { e.batch.lossMask.assign(9, 1); }},
           {"resident training length exceeds sequence",
            [](Example& e) {
              e.batch.lengths = {5, 6};
            }},
           {"resident training batch contains no active loss targets",
            [](Example& e) {
              e.batch.lengths = {0, 0};
            }},
           {"resident training batch contains no active loss targets",
            [](Example& e) { e.batch.lossMask.assign(10, 0); }},
           {"resident training batch contains no active loss targets", [](Example& e) {
              // The first row keeps two positions, both masked off, and the second row has length
              // 0, so no target remains active.
              e.batch.lengths = {2, 0};
              e.batch.lossMask = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
            }}}) {
    SCOPED_TRACE(row.message);
    Example e = good;
    row.change(e);
    // Counters are reset per row, so zero copies and allocations show the refusal happened before
    // any device work and left the counters unchanged.
    Device::faults::resetCallCounts();
    test_support::expectThrow<std::invalid_argument>(
        [&] { trainer.accumulate(e.batch, e.targets); }, row.message);
    const Device::faults::CallCounts counts = Device::faults::callCounts();
    EXPECT_EQ(counts.copies, 0);
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(trainer.accumulatedExamples(), 0u);
    EXPECT_EQ(trainer.sequenceCount(), 0u);
  }
}

// Weights that do not fit the declared shapes would make the kernels read outside them;
// the pass refuses them before anything is uploaded.
TEST_F(TransformerCudaTrainingTest, WeightsThatDoNotFitTheSpecAreRefused) {
  const TransformerSpec spec = harnessSpec(false, Nivora::FeedForwardKind::swiglu);
  const Example e = windows(corpus(), 0, 20);
  for (int row = 0; row < 3; ++row) {
    TransformerWeights weights = initializeWeights(spec);
    // A 4 x 8 query where the spec implies 8 x 8. Construction accepts all three weight sets; only
    // accumulate checks them against the spec.
    if (row == 0) weights.layers[1].query = Nivora::Tensor({4, 8}, 0.5);
    if (row == 1) weights.layers[0].ffnGate = Nivora::Tensor();  // swiglu needs it
    if (row == 2) weights.outputEmbedding = Nivora::Tensor();    // untied needs it
    TransformerCudaTrainer trainer(spec, weights, harnessConfig(), &context_.handles());
    Device::faults::resetCallCounts();
    test_support::expectThrow<std::logic_error>([&] { trainer.accumulate(e.batch, e.targets); },
                                                "resident gradient shape mismatch");
    EXPECT_EQ(Device::faults::callCounts().copies, 0) << row;
    EXPECT_EQ(trainer.accumulatedExamples(), 0u);
  }
}

// Only the batch goes up, only the loss comes down, and the host waits once.
TEST_F(TransformerCudaTrainingTest, AccumulateMovesOnlyTheBatchAndTheLoss) {
  const TransformerSpec spec = harnessSpec(false, Nivora::FeedForwardKind::swiglu);
  const TransformerWeights weights = initializeWeights(spec);
  Device::faults::resetCallCounts();
  TransformerCudaTrainer trainer(spec, weights, harnessConfig(), &context_.handles());
  // Construction uploads exactly the parameter doubles and synchronizes once. The bfloat16 mirrors
  // add no upload bytes, so they are made on the device.
  Device::faults::CallCounts counts = Device::faults::callCounts();
  u64 parameterBytes = 0;
  for (const ConstParameterEntry& entry : parameterTensors(weights)) {
    parameterBytes += entry.tensor->values.size() * sizeof(double);
  }
  EXPECT_EQ(counts.bytesToDevice, parameterBytes);
  EXPECT_EQ(counts.bytesToHost, 0u);
  EXPECT_EQ(counts.synchronizations, 1);
  const u64 resident = context_.handles().allocator->bytesInUse();

  Example e = windows(corpus(), 4, 33);
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "with mask" : "without mask");
    if (masked) e.batch.lossMask = {1, 1, 0, 1, 1, 1, 1, 1, 0, 1};
    Device::faults::resetCallCounts();
    trainer.accumulate(e.batch, e.targets);
    counts = Device::faults::callCounts();
    // tokens + targets (u32 each) + lengths (u64 per example) + mask (u32).
    EXPECT_EQ(counts.bytesToDevice, 10 * 4 + 10 * 4 + 2 * 8 + (masked ? 10 * 4 : 0));
    EXPECT_EQ(counts.bytesToHost, sizeof(double));
    EXPECT_EQ(counts.synchronizations, 1);
    // Every temporary allocated by the pass is freed, so usage returns to the resident figure.
    EXPECT_EQ(counts.allocations, counts.deallocations);
    EXPECT_EQ(context_.handles().allocator->bytesInUse(), resident);
  }
  // Nothing has changed the weights, so the host copy is current.
  Device::faults::resetCallCounts();
  // downloadWeights returns the cached host copy by reference, with the same address both times
  // and no copies, while the weights are unchanged.
  EXPECT_EQ(&trainer.downloadWeights(), &trainer.downloadWeights());
  EXPECT_EQ(Device::faults::callCounts().copies, 0);
  EXPECT_TRUE(trainer.hostWeightsCurrent());
}

// Each device failure carries its step's text; a failed accumulate changes no
// counter and returns every temporary.
TEST_F(TransformerCudaTrainingTest, DeviceFailuresNameTheirStep) {
  const TransformerSpec spec = harnessSpec(false, Nivora::FeedForwardKind::swiglu);
  const TransformerWeights weights = initializeWeights(spec);
  const std::string failed = Device::errorString(Device::Error::LaunchFailure);
  const std::string noMemory = Device::errorString(Device::Error::MemoryAllocation);
  using Device::faults::Op;
  struct ConstructionRow {
    Op op;
    int nth;
    std::string message;
  };
  // Construction steps run in order: weight uploads, then the gradient, first-moment and
  // second-moment clears, then initialization launches and a wait. Copies 1 and 5 both fall in the
  // weight uploads. Device errors carry code 0.
  for (const ConstructionRow& row : std::vector<ConstructionRow>{
           {Op::Copy, 1, "upload resident weight: " + failed},
           {Op::Copy, 5, "upload resident weight: " + failed},
           {Op::Fill, 1, "clear resident gradient: " + failed},
           {Op::Fill, 2, "clear resident first moment: " + failed},
           {Op::Fill, 3, "clear resident second moment: " + failed},
           {Op::Synchronize, 1, "initialize resident training state: " + failed},
           {Op::Launch, 3, "initialize resident training state: " + failed}}) {
    SCOPED_TRACE(row.message);
    Device::faults::injectFault(row.op, row.nth, Device::Error::LaunchFailure);
    try {
      TransformerCudaTrainer(spec, weights, harnessConfig(), &context_.handles());
      ADD_FAILURE() << "no failure";
    } catch (const TransformerCudaError& e) {
      EXPECT_EQ(e.code(), 0);
      EXPECT_EQ(std::string(e.what()), row.message);
    }
    clearAll();
    // A failed construction frees everything it had allocated.
    EXPECT_EQ(context_.handles().allocator->bytesInUse(), 0u);
  }

  TransformerCudaTrainer trainer(spec, weights, harnessConfig(), &context_.handles());
  const u64 resident = context_.handles().allocator->bytesInUse();
  Example e = windows(corpus(), 8, 61);
  // A full mask makes the fourth copy the loss-mask upload. Without a mask that upload does not
  // happen.
  e.batch.lossMask.assign(10, 1);
  // Forward products: per layer q, k, v, attention output, up, gate, down;
  // then the logits. The backward's first pair is the output projection's.
  const int forwardProducts = 2 * 7 + 1;
  struct Row {
    std::function<void()> inject;
    int code;
    std::string message;
  };
  // Rows store deferred injections so each fault is armed just before its accumulate. clearAll
  // disarms it afterward.
  auto device = [](Op op, int nth, Device::Error error) {
    return [=] { Device::faults::injectFault(op, nth, error); };
  };
  auto product = [](gemm::faults::Call call, int nth) {
    return [=] { gemm::faults::injectStatus(call, nth, gemm::Status::ExecutionFailed); };
  };
  for (const Row& row : std::vector<Row>{
           {device(Op::Copy, 1, Device::Error::LaunchFailure), 0,
            "upload resident tokens: " + failed},
           {device(Op::Copy, 2, Device::Error::LaunchFailure), 0,
            "upload resident targets: " + failed},
           {device(Op::Copy, 3, Device::Error::LaunchFailure), 0,
            "upload resident lengths: " + failed},
           {device(Op::Copy, 4, Device::Error::LaunchFailure), 0,
            "upload resident loss mask: " + failed},
           {device(Op::Copy, 5, Device::Error::LaunchFailure), 0,
            "retain resident hidden: " + failed},
           {device(Op::Copy, 7, Device::Error::LaunchFailure), 0,
            "download resident loss: " + failed},
           {device(Op::Synchronize, 1, Device::Error::LaunchFailure), 0,
            "synchronize resident training loss: " + failed},
           // A kernel that did not run surfaces at the pass's wait.
           {device(Op::Launch, 1, Device::Error::LaunchFailure), 0,
            "synchronize resident training loss: " + failed},
           {device(Op::Launch, 40, Device::Error::InvalidConfiguration), 0,
            "synchronize resident training loss: " +
                std::string(Device::errorString(Device::Error::InvalidConfiguration))},
           {device(Op::Allocate, 6, Device::Error::MemoryAllocation), 2,
            "cudaMallocAsync: " + noMemory},
           {product(gemm::faults::Call::Dgemm, 1), 1, "resident training cublasDgemm failed"},
           {product(gemm::faults::Call::Dgemm, forwardProducts), 1,
            "resident training cublasDgemm failed"},
           {product(gemm::faults::Call::Dgemm, forwardProducts + 1), 1,
            "resident dInput cublasDgemm failed"},
           {product(gemm::faults::Call::Dgemm, forwardProducts + 2), 1,
            "resident dWeight cublasDgemm failed"}}) {
    SCOPED_TRACE(row.message);
    row.inject();
    try {
      trainer.accumulate(e.batch, e.targets);
      ADD_FAILURE() << "no failure";
    } catch (const TransformerCudaError& error) {
      EXPECT_EQ(error.code(), row.code);
      EXPECT_EQ(std::string(error.what()), row.message);
    }
    // After each failure the counters stay at zero and usage is back to the resident figure. The
    // clean accumulate that follows shows the trainer remains usable.
    clearAll();
    EXPECT_EQ(trainer.accumulatedExamples(), 0u);
    EXPECT_EQ(trainer.sequenceCount(), 0u);
    EXPECT_EQ(trainer.accumulatedLoss(), 0.0);
    EXPECT_EQ(context_.handles().allocator->bytesInUse(), resident);
  }
  EXPECT_NO_THROW(trainer.accumulate(e.batch, e.targets));
  EXPECT_EQ(trainer.accumulatedExamples(), 1u);

  const TransformerSpec bf16Spec =
      harnessSpec(false, Nivora::FeedForwardKind::swiglu, Nivora::TransformerDtype::bf16);
  TransformerCudaTrainer bf16(bf16Spec, initializeWeights(bf16Spec), harnessConfig(),
                              &context_.handles());
  // BF16 passes use GemmEx instead of Dgemm. The same positions 1, 16 and 17 name the forward,
  // dInput and dWeight products, each reported with code 1.
  for (const auto& [nth, message] : std::vector<std::pair<int, std::string>>{
           {1, "resident BF16 forward GEMM failed"},
           {forwardProducts + 1, "resident BF16 dInput GEMM failed"},
           {forwardProducts + 2, "resident BF16 dWeight GEMM failed"}}) {
    SCOPED_TRACE(message);
    gemm::faults::injectStatus(gemm::faults::Call::GemmEx, nth, gemm::Status::ExecutionFailed);
    try {
      bf16.accumulate(e.batch, e.targets);
      ADD_FAILURE() << "no failure";
    } catch (const TransformerCudaError& error) {
      EXPECT_EQ(error.code(), 1);
      EXPECT_EQ(std::string(error.what()), message);
    }
    clearAll();
    EXPECT_EQ(bf16.accumulatedExamples(), 0u);
  }
}

}  // namespace
