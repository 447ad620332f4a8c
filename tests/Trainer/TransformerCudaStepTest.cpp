/*
 * Tests TransformerCudaTrainer, which keeps weights, gradients and optimizer moments on the
 * device, against the CPU TransformerTrainer on a small two-layer spec and a fixed token sequence.
 * Losses, step reports and downloaded weights are compared to rounding tolerances, and per-step
 * device launches, copies and synchronizations are counted. Single faults are armed so that each
 * device stage is shown to throw with its own label. Refused steps, rejected evaluations and
 * failed restores must leave the serialized checkpoint byte for byte unchanged. Checkpoint images
 * also move both ways between the two trainers.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Common/Hash.h"
#include "Core/Device/Device.h"
#include "Core/Device/FaultInjection.h"
#include "Core/Trainer/TrainingState.h"
#include "Core/Trainer/TransformerCudaContext.h"
#include "Core/Trainer/TransformerCudaError.h"
#include "Core/Trainer/TransformerCudaTraining.h"
#include "Core/Trainer/TransformerTrainer.h"
#include "Core/Trainer/WeightInit.h"
#include "tests/Support/ExpectThrow.h"
#include "tests/Support/ScratchFolder.h"
#include "tests/Trainer/CudaTrainerFixture.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Trainer;
using Nivora::TokenBatch;
using Nivora::TransformerSpec;
using Nivora::TransformerWeights;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace {

// Three query heads of width 2 give 3 × 2 = 6, matching modelDim, and all three share one
// key-value head. The logits port's width of 9 matches the vocabulary.
TransformerSpec stepSpec(bool tied = false) {
  TransformerSpec spec;
  spec.vocabulary = 9;
  spec.context = 5;
  spec.layers = 2;
  spec.modelDim = 6;
  spec.ffnDim = 10;
  spec.queryHeads = 3;
  spec.kvHeads = 1;
  spec.headDim = 2;
  spec.position.ropeBase = 40.0;
  spec.normalization.epsilon = 1e-5;
  spec.tiedEmbeddings = tied;
  spec.ports = {{"ids", Nivora::PortDirection::input, Nivora::PortKind::token_ids, 1, ""},
                {"logits", Nivora::PortDirection::output, Nivora::PortKind::logits, 9, ""}};
  return spec;
}

// Both trainers in a comparison take this same config. The checkpoint records it, so a trainer
// built with a different seed refuses this config's images.
TransformerTrainingConfig stepConfig() {
  TransformerTrainingConfig config;
  config.learningRate = 0.01;
  config.warmupSteps = 2;
  config.decaySteps = 6;
  config.maxGradientNorm = 0.5;  // clips most steps
  config.datasetHash = "beef";
  config.seed = 3;
  return config;
}

struct Example {
  TokenBatch batch;
  std::vector<u32> targets;
};

// Window w of a fixed token sequence: tokens and next tokens.
Example window(u64 w) {
  Example e;
  e.batch.batch = 1;
  e.batch.width = 5;
  for (u64 t = 0; t < 5; ++t) {
    e.batch.tokens.push_back(static_cast<u32>((w * 7 + t * 5 + t * t) % 9));
    e.targets.push_back(static_cast<u32>((w * 7 + (t + 1) * 5 + (t + 1) * (t + 1)) % 9));
  }
  return e;
}

// Largest difference of any value relative to its tensor's largest magnitude.
double maxRelativeDifference(const TransformerWeights& a, const TransformerWeights& b) {
  const auto x = parameterTensors(a);
  const auto y = parameterTensors(b);
  EXPECT_EQ(x.size(), y.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    double scale = 0.0;
    for (double v : y[i].tensor->values) scale = std::max(scale, std::fabs(v));
    EXPECT_EQ(x[i].tensor->values.size(), y[i].tensor->values.size());
    for (std::size_t k = 0; k < x[i].tensor->values.size(); ++k) {
      worst = std::max(worst, std::fabs(x[i].tensor->values[k] - y[i].tensor->values[k]) / scale);
    }
  }
  return worst;
}

// The image's last 8 bytes are a hash64 of everything before them. Recomputing that hash after an
// edit lets the checksum pass, so a later check is the one that objects.
Bytes resealed(Bytes image) {
  image.resize(image.size() - 8);
  const u64 sum = hash64(std::span<const std::uint8_t>(image));
  appendU64(image, sum);
  return image;
}

class TransformerCudaStepTest : public CudaTrainerFixture {
 protected:
  // Each call gives a new trainer on the fixture's shared context, starting from freshly
  // initialized stepSpec weights.
  TransformerCudaTrainer makeCuda(const TransformerTrainingConfig& config = stepConfig(),
                                  bool tied = false) {
    const TransformerSpec spec = stepSpec(tied);
    return TransformerCudaTrainer(spec, initializeWeights(spec), config, &context_.handles());
  }
};

// Like the context test's helper, but every failure here is expected under code 0.
void expectCudaError(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const TransformerCudaError& e) {
    EXPECT_EQ(e.code(), 0) << message;
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// The same mathematics as the CPU trainer; the schedule (lr * t / W against
// lr * (t / W)) and the gradient scale (g / n * clip against g * (clip / n))
// are grouped differently, and the gradients differ in the last bits, so the
// results agree to rounding: reports to 1e-12 relative, weights to 1e-10 of
// each tensor's largest magnitude after eight steps (warm-up, clipping,
// decay to zero, and a step past the schedule's end).
TEST_F(TransformerCudaStepTest, StepsAgreeWithTheCpuTrainer) {
  // Both embedding layouts run the full eight-step comparison.
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied" : "untied");
    const TransformerSpec spec = stepSpec(tied);
    const TransformerWeights weights = initializeWeights(spec);
    TransformerTrainer cpu(spec, weights, stepConfig());
    TransformerCudaTrainer cuda(spec, weights, stepConfig(), &context_.handles());
    for (int step = 1; step <= 8; ++step) {
      SCOPED_TRACE(step);
      for (int k = 0; k < 2; ++k) {
        // Both trainers draw from equally seeded streams; asserting equal draws keeps their
        // windows identical.
        const u64 w = cpu.uniformIndex(50);
        ASSERT_EQ(cuda.uniformIndex(50), w);
        const Example e = window(w);
        const double cpuLoss = cpu.accumulate(e.batch, e.targets);
        EXPECT_NEAR(cuda.accumulate(e.batch, e.targets), cpuLoss, 1e-12 * cpuLoss);
      }
      const TrainingStepReport a = cpu.optimizerStep();
      const TrainingStepReport b = cuda.optimizerStep();
      EXPECT_EQ(b.step, a.step);
      EXPECT_EQ(b.windowStartSequenceCount, a.windowStartSequenceCount);
      EXPECT_EQ(b.sequenceCount, a.sequenceCount);
      EXPECT_NEAR(b.lossSum, a.lossSum, 1e-12 * a.lossSum);
      EXPECT_NEAR(b.gradientNorm, a.gradientNorm, 1e-12 * a.gradientNorm);
      EXPECT_NEAR(b.clipScale, a.clipScale, 1e-12);
      EXPECT_NEAR(b.learningRate, a.learningRate, 1e-15);
      EXPECT_EQ(b.stateHash, 0u);
      EXPECT_FALSE(cuda.hostWeightsCurrent());
      // Counts are reset just before the downloads, so the single synchronization belongs to the
      // first download. The second one finds the weights current and adds none.
      Device::faults::resetCallCounts();
      EXPECT_LT(maxRelativeDifference(cuda.downloadWeights(), cpu.weights()), 1e-10);
      EXPECT_TRUE(cuda.hostWeightsCurrent());
      (void)cuda.downloadWeights();  // current: nothing comes down again
      EXPECT_EQ(Device::faults::callCounts().synchronizations, 1);
      // After a step the accumulation window is empty again, and the window start has caught up
      // with the sequence count.
      EXPECT_EQ(cuda.accumulatedExamples(), 0u);
      EXPECT_EQ(cuda.accumulatedLoss(), 0.0);
      EXPECT_EQ(cuda.windowStartSequenceCount(), cuda.sequenceCount());
    }
    EXPECT_EQ(cuda.step(), 8u);
    // The schedule reached zero at t = W + D = 8; clipping was active.
    // Every resident gradient is clear again.
    const TransformerWeights g = cuda.downloadGradients();
    for (const ConstParameterEntry& entry : parameterTensors(g)) {
      for (double x : entry.tensor->values) ASSERT_EQ(x, 0.0) << entry.name;
    }
  }
}

// Launches per step with N resident tensors: two norm kernels and one
// validation each, then Adam and the mirror each, and a scale each only when
// the gradient scale is not exactly 1 (one batch, no clipping).
TEST_F(TransformerCudaStepTest, UnitGradientScaleSkipsTheScaleKernel) {
  TransformerTrainingConfig config = stepConfig();
  // A limit of 1e9 switches clipping off, so the scale depends only on the batch count.
  config.maxGradientNorm = 1e9;
  TransformerCudaTrainer trainer = makeCuda(config);
  const u64 n = trainer.residentState().tensors.size();
  const Example e = window(4);
  for (int batches : {1, 2}) {
    SCOPED_TRACE(batches);
    // The previous pass's step emptied the window, so exactly `batches` examples are pending.
    for (int k = 0; k < batches; ++k) trainer.accumulate(e.batch, e.targets);
    Device::faults::resetCallCounts();
    const TrainingStepReport report = trainer.optimizerStep();
    const Device::faults::CallCounts counts = Device::faults::callCounts();
    EXPECT_EQ(report.clipScale, 1.0);
    // With N tensors, one batch gives 2 norm, 1 validation, Adam and mirror, so 5N launches. Two
    // batches add a scale per tensor, giving 6N.
    EXPECT_EQ(counts.launches, static_cast<long long>((batches == 1 ? 5 : 6) * n));
    EXPECT_EQ(counts.synchronizations, 2);
    // One double and one 32-bit integer come down over two synchronizations, one for each of the
    // norm and validation download stages named in StepFailuresNameTheirStep.
    EXPECT_EQ(counts.bytesToHost, sizeof(double) + sizeof(std::int32_t));
    EXPECT_EQ(counts.bytesToDevice, 0u);
  }
}

TEST_F(TransformerCudaStepTest, RefusedStepsChangeNothing) {
  TransformerCudaTrainer trainer = makeCuda();
  // A step with nothing accumulated is a logic error, not a device failure.
  test_support::expectThrow<std::logic_error>([&] { trainer.optimizerStep(); },
                                              "CUDA optimizer step requires accumulated gradients");
  const Example e = window(2);
  trainer.accumulate(e.batch, e.targets);
  trainer.accumulate(e.batch, e.targets);
  const TransformerWeights gradients = trainer.downloadGradients();
  const Bytes before = trainer.serializeCheckpoint();
  // const_cast reaches the resident tensors so that single device elements can be overwritten
  // directly.
  auto& tensors =
      const_cast<TransformerCudaTrainer::ResidentState&>(trainer.residentState()).tensors;

  // A NaN gradient element stops the step at the norm.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double keep = 0.0;
  // The original element is saved so it can be put back exactly and the checkpoint compared byte
  // for byte.
  ASSERT_EQ(Device::copyToHost(&keep, tensors[3].gradient.data() + 1, 1), Device::Error::Success);
  ASSERT_EQ(Device::copyToDevice(tensors[3].gradient.data() + 1, &nan, 1), Device::Error::Success);
  test_support::expectThrow<std::domain_error>([&] { trainer.optimizerStep(); },
                                               "non-finite CUDA gradient norm");
  ASSERT_EQ(Device::copyToDevice(tensors[3].gradient.data() + 1, &keep, 1), Device::Error::Success);
  EXPECT_EQ(trainer.serializeCheckpoint(), before);

  // A first moment at the largest double overflows m / bc1: refused before
  // any gradient is scaled or any weight moves.
  const double huge = DBL_MAX;
  ASSERT_EQ(Device::copyToDevice(tensors[5].firstMoment.data(), &huge, 1), Device::Error::Success);
  test_support::expectThrow<std::domain_error>([&] { trainer.optimizerStep(); },
                                               "CUDA optimizer would produce non-finite state");
  const double zero = 0.0;
  // No step has run yet, so zero is the moment's original value and the checkpoint matches again.
  ASSERT_EQ(Device::copyToDevice(tensors[5].firstMoment.data(), &zero, 1), Device::Error::Success);
  EXPECT_EQ(trainer.serializeCheckpoint(), before);
  // Nothing was consumed: gradients are identical, step is still 0 and both examples are pending,
  // so the final step goes through.
  EXPECT_EQ(maxRelativeDifference(trainer.downloadGradients(), gradients), 0.0);
  EXPECT_EQ(trainer.step(), 0u);
  EXPECT_EQ(trainer.accumulatedExamples(), 2u);
  EXPECT_NO_THROW(trainer.optimizerStep());
}

TEST_F(TransformerCudaStepTest, StepFailuresNameTheirStep) {
  TransformerCudaTrainer trainer = makeCuda();
  // Tensor count, needed to place launch-fault indices in the table below.
  const int n = static_cast<int>(trainer.residentState().tensors.size());
  const Example e = window(6);
  const std::string failed = Device::errorString(Device::Error::LaunchFailure);
  using Device::faults::Op;
  struct Row {
    Op op;
    int nth;
    std::string message;
  };
  // Two batches and clipping: every tensor is scaled. Launch order: 2n norm
  // kernels, n validations, then scale, Adam and mirror per tensor.
  for (const Row& row :
       std::vector<Row>{{Op::Fill, 1, "clear resident norm: " + failed},
                        {Op::Copy, 1, "download resident norm: " + failed},
                        {Op::Synchronize, 1, "synchronize resident norm: " + failed},
                        {Op::Launch, 1, "synchronize resident norm: " + failed},
                        {Op::Fill, 2, "clear CUDA AdamW validation: " + failed},
                        {Op::Copy, 2, "download CUDA AdamW validation: " + failed},
                        {Op::Synchronize, 2, "synchronize CUDA AdamW validation: " + failed},
                        {Op::Launch, 2 * n + 1, "synchronize CUDA AdamW validation: " + failed},
                        {Op::Launch, 3 * n + 1, "scale resident gradient 0: " + failed},
                        {Op::Launch, 3 * n + 5, "update resident parameter 1: " + failed},
                        {Op::Fill, 3, "clear accumulated device gradient: " + failed},
                        {Op::Launch, 6 * n, "resident AdamW update: " + failed}}) {
    SCOPED_TRACE(row.message);
    // A new trainer per row, so each row starts from step 0 with two batches pending, whatever the
    // previous row left.
    TransformerCudaTrainer fresh = makeCuda();
    fresh.accumulate(e.batch, e.targets);
    fresh.accumulate(e.batch, e.targets);
    // With n tensors, launch 1 is the first norm kernel, and its failure is reported at the
    // synchronize. Launch 2n+1 is the first validation and 3n+1 tensor 0's scale. Tensor 0 then
    // takes 3n+1..3n+3 (scale, Adam, mirror), so 3n+5 is tensor 1's Adam. Launch 6n is the last
    // mirror.
    Device::faults::injectFault(row.op, row.nth, Device::Error::LaunchFailure);
    expectCudaError([&] { fresh.optimizerStep(); }, row.message);
    clearAll();
    // Whichever stage fails, the step counter stays at 0.
    EXPECT_EQ(fresh.step(), 0u);
  }
}

TEST_F(TransformerCudaStepTest, EvaluationMatchesTrainingLossAndChangesNothing) {
  TransformerTrainingConfig config = stepConfig();
  config.ignoreTokenId = 4;
  const TransformerSpec spec = stepSpec();
  const TransformerWeights weights = initializeWeights(spec);
  TransformerTrainer cpu(spec, weights, config);
  TransformerCudaTrainer trainer(spec, weights, config, &context_.handles());
  Example e;
  e.batch.batch = 2;
  e.batch.width = 5;
  e.batch.tokens = {1, 2, 3, 4, 5, 6, 7, 8, 0, 1};  // the first example is cut at 3
  e.batch.lossMask = {1, 1, 0, 1, 1, 1, 1, 1, 1, 0};
  e.targets = {2, 3, 4, 5, 6, 7, 8, 0, 1, 2};
  // The open window makes the checkpoint carry accumulated state, so unchanged bytes show that
  // evaluate leaves it alone.
  trainer.accumulate(window(1).batch, window(1).targets);  // an open window
  const Bytes before = trainer.serializeCheckpoint();
  Device::faults::resetCallCounts();
  const double evaluated = trainer.evaluate(e.batch, e.targets);
  // Evaluation costs one synchronization and brings down a single double, the loss.
  EXPECT_EQ(Device::faults::callCounts().synchronizations, 1);
  EXPECT_EQ(Device::faults::callCounts().bytesToHost, sizeof(double));
  EXPECT_EQ(trainer.serializeCheckpoint(), before);
  EXPECT_NEAR(evaluated, cpu.evaluateLoss(e.batch, e.targets), 1e-12 * evaluated);
  // Accumulating the same batch returns exactly the evaluated loss, not merely a close one.
  EXPECT_EQ(trainer.accumulate(e.batch, e.targets), evaluated);

  Example masked = e;
  masked.batch.lossMask.assign(10, 0);
  // With every position masked out, the loss is exactly 0.
  EXPECT_EQ(trainer.evaluate(masked.batch, masked.targets), 0.0);

  struct Row {
    const char* message;
    std::function<void(Example&)> change;
  };
  // Without an ignore id, which would resize the lengths first.
  TransformerCudaTrainer plain = makeCuda();
  const Example good = window(3);
  for (const Row& row : std::vector<Row>{
           {"resident evaluation batch mismatch", [](Example& x) { x.batch.batch = 0; }},
           {"resident evaluation batch mismatch", [](Example& x) { x.targets.push_back(1); }},
           {"resident evaluation lengths mismatch",
            [](Example& x) {
              // Two lengths for a batch of one.
              x.batch.lengths = {1, 1};
            }},
           // Length is checked before the mask.
           {"resident evaluation length exceeds sequence",
            [](Example& x) {
              x.batch.lengths = {6};
              x.batch.lossMask = {1};
            }},
           {"resident evaluation loss mask mismatch", [](Example& x) { x.batch.lossMask = {1}; }},
           {"resident evaluation token exceeds vocabulary",
            [](Example& x) {
              x.batch.lengths = {2};
              x.batch.tokens[4] = 9;  // padding is checked too
            }},
           {"resident evaluation target exceeds vocabulary", [](Example& x) {
              x.batch.lengths = {2};
              x.targets[4] = 9;
            }}}) {
    SCOPED_TRACE(row.message);
    Example x = good;
    row.change(x);
    Device::faults::resetCallCounts();
    // Each rejection is invalid_argument with its own text, and no device copy happens before it.
    test_support::expectThrow<std::invalid_argument>([&] { plain.evaluate(x.batch, x.targets); },
                                                     row.message);
    EXPECT_EQ(Device::faults::callCounts().copies, 0);
  }
  using Device::faults::Op;
  const std::string failed = Device::errorString(Device::Error::LaunchFailure);
  // Copies run in the order tokens, targets and lengths up, then the loss down. Lengths go up even
  // though good sets none, and failing the nth copy names that stage.
  for (const auto& [nth, message] : std::vector<std::pair<int, std::string>>{
           {1, "upload resident evaluation tokens: " + failed},
           {2, "upload resident evaluation targets: " + failed},
           {3, "upload resident evaluation lengths: " + failed},
           {4, "download resident evaluation loss: " + failed}}) {
    Device::faults::injectFault(Op::Copy, nth, Device::Error::LaunchFailure);
    expectCudaError([&] { trainer.evaluate(good.batch, good.targets); }, message);
    clearAll();
  }
  Example withMask = good;
  withMask.batch.lossMask.assign(5, 1);
  // With a loss mask, the fourth copy is the mask upload, ahead of the loss download.
  Device::faults::injectFault(Op::Copy, 4, Device::Error::LaunchFailure);
  expectCudaError([&] { trainer.evaluate(withMask.batch, withMask.targets); },
                  "upload resident evaluation loss mask: " + failed);
  // A failed synchronization is reported under the loss stage's synchronize label.
  Device::faults::injectFault(Op::Synchronize, 1, Device::Error::LaunchFailure);
  expectCudaError([&] { trainer.evaluate(good.batch, good.targets); },
                  "synchronize resident evaluation loss: " + failed);
}

// Checkpoints of either trainer restore in the other: the image read back
// out is the same bytes, and training goes on alike.
TEST_F(TransformerCudaStepTest, CheckpointsInteroperateWithTheCpuTrainer) {
  const TransformerSpec spec = stepSpec();
  const TransformerWeights weights = initializeWeights(spec);
  ScratchFolder folder;

  TransformerTrainer cpu(spec, weights, stepConfig());
  for (int step = 0; step < 2; ++step) {
    cpu.accumulate(window(step).batch, window(step).targets);
    cpu.optimizerStep();
  }
  cpu.accumulate(window(9).batch, window(9).targets);  // an open window travels too
  // Drawing an index advances the random state, so the checkpoint must carry it for the later
  // uniformIndex draws to match.
  cpu.uniformIndex(10);
  const std::string cpuFile = folder.file("cpu.ntt");
  cpu.saveCheckpoint(cpuFile);

  TransformerCudaTrainer cuda(spec, weights, stepConfig(), &context_.handles());
  cuda.loadCheckpointFile(cpuFile);
  // Identical images show that the CUDA restore keeps every field, including the open window and
  // the random state.
  EXPECT_EQ(cuda.serializeCheckpoint(), cpu.serializeCheckpoint());
  EXPECT_EQ(cuda.step(), 2u);
  EXPECT_EQ(cuda.accumulatedExamples(), 1u);
  EXPECT_EQ(cuda.uniformIndex(1000), cpu.uniformIndex(1000));
  // The restored weights are exact, with a difference of 0. After one more step computed on each
  // side they agree only to 1e-12.
  EXPECT_EQ(maxRelativeDifference(cuda.downloadWeights(), cpu.weights()), 0.0);
  const TrainingStepReport a = cpu.optimizerStep();
  const TrainingStepReport b = cuda.optimizerStep();
  EXPECT_EQ(b.step, 3u);
  EXPECT_NEAR(b.gradientNorm, a.gradientNorm, 1e-12 * a.gradientNorm);
  EXPECT_LT(maxRelativeDifference(cuda.downloadWeights(), cpu.weights()), 1e-12);

  // And back: the CUDA trainer's file restores in a fresh CPU trainer.
  cuda.accumulate(window(5).batch, window(5).targets);
  const std::string cudaFile = folder.file("cuda.ntt");
  cuda.saveCheckpoint(cudaFile);
  // Only the two final files exist, so neither save left its temporary behind.
  EXPECT_EQ(folder.entries(), (std::set<std::string>{"cpu.ntt", "cuda.ntt"}));
  TransformerTrainer resumed(spec, weights, stepConfig());
  resumed.loadCheckpointFile(cudaFile);
  EXPECT_EQ(resumed.serializeCheckpoint(), cuda.serializeCheckpoint());
  EXPECT_EQ(resumed.step(), 3u);
}

TEST_F(TransformerCudaStepTest, CheckpointFailuresUseTheCudaTexts) {
  TransformerCudaTrainer trainer = makeCuda();
  trainer.accumulate(window(0).batch, window(0).targets);
  trainer.optimizerStep();
  const Bytes good = trainer.serializeCheckpoint();
  TransformerTrainingConfig otherConfig = stepConfig();
  otherConfig.seed = 4;
  TransformerCudaTrainer otherRun = makeCuda(otherConfig);
  TransformerCudaTrainer tied = makeCuda(stepConfig(), true);

  // Writes a double's bits into the 8 bytes at offset 56, the loss as the test treats it, and
  // reseals so only the loss check can object.
  auto withLoss = [&](double loss) {
    Bytes image = good;
    patchLe(image, 56, std::bit_cast<u64>(loss), 8);
    return resealed(image);
  };
  Bytes flipped = good;
  // One flipped bit without resealing makes the checksum fail.
  flipped[100] ^= 1;
  Bytes magic = good;
  magic[0] = 'X';
  Bytes extra = good;
  // One extra byte just before the checksum, found once the image is resealed.
  extra.insert(extra.end() - 8, 0);
  Bytes shape = good;
  patchLe(shape, 72, 1, 8);  // the token embedding's count
  struct Row {
    TransformerCudaTrainer* target;
    Bytes image;
    std::string message;
  };
  // Each target's own image is serialized before and after the restore, so a refused restore must
  // leave it unchanged. The tied and other-seed trainers receive the good image to reach the spec
  // and config checks.
  for (const Row& row : std::vector<Row>{
           {&trainer, Bytes(good.begin(), good.begin() + 31), "truncated CUDA NTT checkpoint"},
           {&trainer, resealed(Bytes(good.begin(), good.begin() + 40)),
            "truncated CUDA NTT checkpoint"},
           {&trainer, flipped, "CUDA NTT checksum mismatch"},
           {&trainer, resealed(magic), "unknown CUDA NTT format"},
           {&tied, good, "CUDA NTT model spec mismatch"},
           {&otherRun, good, "CUDA NTT training config mismatch"},
           {&trainer, resealed(shape), "CUDA NTT tensor shape mismatch"},
           {&trainer, resealed(Bytes(good.begin(), good.end() - 16)), "truncated CUDA NTT tensor"},
           {&trainer, resealed(extra), "CUDA NTT trailing payload"},
           {&trainer, withLoss(std::numeric_limits<double>::infinity()),
            "CUDA NTT non-finite loss"}}) {
    SCOPED_TRACE(row.message);
    const Bytes before = row.target->serializeCheckpoint();
    test_support::expectThrow<std::invalid_argument>(
        [&] { row.target->restoreCheckpoint(row.image); }, row.message);
    EXPECT_EQ(row.target->serializeCheckpoint(), before);
  }
  // Restored tensor values are not checked for finiteness in this build.
  {
    Bytes image = good;
    // Offset 80 follows the count at 72, inside the token embedding's values. The good image is
    // restored right after, so the later cases start from it.
    patchLe(image, 80, std::bit_cast<u64>(std::numeric_limits<double>::quiet_NaN()), 8);
    EXPECT_NO_THROW(trainer.restoreCheckpoint(resealed(image)));
    trainer.restoreCheckpoint(good);
  }

  ScratchFolder folder;
  // A missing file and a missing folder are runtime_error, not invalid_argument.
  test_support::expectThrow<std::runtime_error>(
      [&] { trainer.loadCheckpointFile(folder.file("missing.ntt")); },
      "cannot open CUDA NTT checkpoint");
  test_support::expectThrow<std::runtime_error>(
      [&] { trainer.saveCheckpoint(folder.file("no/such/folder.ntt")); },
      "cannot create CUDA NTT temporary");

  // Device copies of a save: the weights come down only while stale.
  trainer.accumulate(window(1).batch, window(1).targets);
  // A second step leaves the host weights stale, so a save must download them. Its copies then run
  // weight, gradient, first moment and second moment, followed by one synchronization.
  trainer.optimizerStep();
  const std::string failed = Device::errorString(Device::Error::LaunchFailure);
  using Device::faults::Op;
  for (const auto& [op, nth, message] : std::vector<std::tuple<Op, int, std::string>>{
           {Op::Copy, 1, "checkpoint resident weight: " + failed},
           {Op::Copy, 2, "checkpoint resident gradient: " + failed},
           {Op::Copy, 3, "checkpoint resident first moment: " + failed},
           {Op::Copy, 4, "checkpoint resident second moment: " + failed},
           {Op::Synchronize, 1, "synchronize resident checkpoint: " + failed}}) {
    Device::faults::injectFault(op, nth, Device::Error::LaunchFailure);
    expectCudaError([&] { trainer.saveCheckpoint(folder.file("x.ntt")); }, message);
    clearAll();
  }
  // No failed save left any file in the folder.
  EXPECT_TRUE(folder.entries().empty());
  // Once downloadWeights has run, the host weights are current, so the first copy of a
  // serialization is the gradient.
  trainer.downloadWeights();
  Device::faults::injectFault(Op::Copy, 1, Device::Error::LaunchFailure);
  expectCudaError([&] { (void)trainer.serializeCheckpoint(); },
                  "checkpoint resident gradient: " + failed);
}

}  // namespace
