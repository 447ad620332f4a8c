/*
 * Tests of the CPU transformer trainer on a one-layer model small enough for exact, bit-for-bit
 * checks. Each test builds a trainer from tinySpec and tinyConfig, feeds it exampleA or exampleB
 * through accumulate, and calls optimizerStep only after at least one accumulate, since a step
 * with nothing accumulated throws. Reference repeats the forward, cross-entropy, backward and
 * AdamW arithmetic outside the trainer on the same starting weights, so the trainer's steps can be
 * compared with EXPECT_EQ. trainerAtStep moves the step counter by patching a serialized
 * checkpoint and resealing its checksum, which lets the schedule be read at any step without
 * training.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Common/Hash.h"
#include "Core/Nivora/Transformer/TransformerBackward.h"
#include "Core/Nivora/Transformer/TransformerTape.h"
#include "Core/Trainer/TransformerTrainer.h"
#include "Core/Trainer/WeightInit.h"

namespace Pelorin::Core::Trainer {
namespace {

using Nivora::TokenBatch;
using Nivora::TransformerSpec;
using Nivora::TransformerWeights;

// Two query heads share one key/value head of width 2, so queryHeads * headDim equals modelDim 4;
// vocabulary 5 means valid ids and targets are 0..4, and the logits port is 5 wide to match.
TransformerSpec tinySpec(bool tied = false) {
  TransformerSpec spec;
  spec.vocabulary = 5;
  spec.context = 4;
  spec.layers = 1;
  spec.modelDim = 4;
  spec.ffnDim = 3;
  spec.queryHeads = 2;
  spec.kvHeads = 1;
  spec.headDim = 2;
  spec.position.ropeBase = 50.0;
  spec.normalization.epsilon = 1e-5;
  spec.tiedEmbeddings = tied;
  spec.ports = {{"ids", Nivora::PortDirection::input, Nivora::PortKind::token_ids, 1, ""},
                {"logits", Nivora::PortDirection::output, Nivora::PortKind::logits, 5, ""}};
  return spec;
}

TransformerTrainingConfig tinyConfig() {
  TransformerTrainingConfig config;
  config.datasetHash = "12345";
  return config;
}

TransformerTrainer makeTrainer(const TransformerTrainingConfig& config = tinyConfig(),
                               bool tied = false) {
  const TransformerSpec spec = tinySpec(tied);
  return TransformerTrainer(spec, initializeWeights(spec), config);
}

struct Example {
  TokenBatch batch;
  std::vector<std::uint32_t> targets;
};

// One row of four tokens with no lengths or mask, so all four positions count as targets; each
// target is the next token, and the last wraps to 1.
Example exampleA() {
  Example e;
  e.batch.batch = 1;
  e.batch.width = 4;
  e.batch.tokens = {1, 2, 3, 4};
  e.targets = {2, 3, 4, 1};
  return e;
}

// Two rows of width 3. Active targets are positions inside the row's length whose mask byte is
// nonzero: row 0 has length 3 and mask 0,1,1, giving 2; row 1 has length 2 and mask 1,1, giving 2;
// so 4 in all, and the target at the padded position is never scored.
Example exampleB() {
  Example e;
  e.batch.batch = 2;
  e.batch.width = 3;
  e.batch.tokens = {0, 4, 2, 3, 3, 1};
  e.batch.lengths = {3, 2};
  e.batch.lossMask = {0, 1, 1, 1, 1, 0};
  e.targets = {4, 2, 0, 3, 1, 0};
  return e;
}

// Bytes of an image with its trailing checksum recomputed.
Bytes resealed(Bytes image) {
  // The image ends in an 8-byte hash of everything before it; dropping and rehashing makes the
  // checksum match the patched bytes.
  image.resize(image.size() - 8);
  const std::uint64_t sum = hash64(std::span<const std::uint8_t>(image));
  appendU64(image, sum);
  return image;
}

// A trainer whose step counter is moved to `step` through a checkpoint image (state word
// right after the magic and the two hashes).
TransformerTrainer trainerAtStep(const TransformerTrainingConfig& config, std::uint64_t step) {
  TransformerTrainer trainer = makeTrainer(config);
  Bytes image = trainer.serializeCheckpoint();
  // Offset 24 is three 8-byte words in (magic, then the two hashes); the step is written as 8
  // little-endian bytes.
  patchLe(image, 24, step, 8);
  trainer.restoreCheckpoint(resealed(image));
  return trainer;
}

// The rates trace a linear warmup and a linear decay from the default rate of 0.001: step 1 is
// 0.001 * 1/10, step 11 is 0.001 * (1 - 1/200) = 0.000995, step 200 is 0.001 * (1 - 190/200), and
// from step 210 on the rate stays at zero.
TEST(TransformerTrainerTest, ScheduleWarmsUpThenDecays) {
  TransformerTrainingConfig config = tinyConfig();
  config.warmupSteps = 10;
  config.decaySteps = 200;
  // (step number about to be taken, expected rate), from a separate python model.
  const std::vector<std::pair<std::uint64_t, double>> cases = {
      {1, 0.0001}, {10, 0.001}, {11, 0.000995}, {200, 5.000000000000004e-05},
      {210, 0.0},  {211, 0.0},  {5000, 0.0}};
  for (const auto& [t, expected] : cases) {
    // The checkpoint holds the count of finished steps, so a trainer at t - 1 reports the rate for
    // step t.
    EXPECT_EQ(trainerAtStep(config, t - 1).learningRate(), expected) << t;
  }
  config.warmupSteps = 0;
  config.decaySteps = 0;
  // With no warmup and no decay the rate is the base rate at every step, including far past where
  // a decay would have ended.
  for (std::uint64_t t : {1, 2, 1000}) {
    EXPECT_EQ(trainerAtStep(config, t - 1).learningRate(), 0.001) << t;
  }
}

TEST(TransformerTrainerTest, DataOrderGeneratorAvoidsZeroStateAndAdvancesOnEveryDraw) {
  TransformerTrainingConfig config = tinyConfig();
  config.seed = hash64(std::string_view("transformer.training.data_order"));
  TransformerTrainer trainer = makeTrainer(config);
  // Expected draws from a python xorshift64* model started at 0x9e3779b97f4a7c15.
  EXPECT_EQ(trainer.uniformIndex(1), 0u);
  EXPECT_EQ(trainer.uniformIndex(1000), 487u);
  EXPECT_EQ(trainer.uniformIndex(7), 0u);
  try {
    trainer.uniformIndex(0);
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "dataset size must be positive");
  }

  // Two seeds give different streams; the same seed the same stream.
  TransformerTrainer a = makeTrainer();
  // Both use tinyConfig's default seed, so their streams must agree; only c's seed differs.
  TransformerTrainer b = makeTrainer();
  config.seed = 2;
  TransformerTrainer c = makeTrainer(config);
  std::vector<std::uint64_t> da, db, dc;
  for (int i = 0; i < 8; ++i) {
    da.push_back(a.uniformIndex(1u << 30));
    db.push_back(b.uniformIndex(1u << 30));
    dc.push_back(c.uniformIndex(1u << 30));
  }
  EXPECT_EQ(da, db);
  EXPECT_NE(da, dc);
}

TEST(TransformerTrainerTest, ConfigurationRulesReportTheFirstFailure) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::function<void(TransformerTrainingConfig&)> change;
    const char* message;
  };
  // Each case changes one field of a valid configuration; NaN and infinity are included because a
  // plain comparison such as x > 0 lets infinity pass and a NaN check written the wrong way round
  // lets NaN pass.
  const std::vector<Case> cases = {
      {[](auto& c) { c.learningRate = 0.0; }, "learning_rate must be positive"},
      {[&](auto& c) { c.learningRate = nan; }, "learning_rate must be positive"},
      {[&](auto& c) { c.learningRate = inf; }, "learning_rate must be positive"},
      {[](auto& c) { c.beta1 = 1.0; }, "Adam beta must be in [0,1)"},
      {[](auto& c) { c.beta1 = -0.1; }, "Adam beta must be in [0,1)"},
      {[&](auto& c) { c.beta2 = nan; }, "Adam beta must be in [0,1)"},
      {[](auto& c) { c.epsilon = 0.0; }, "Adam epsilon must be positive"},
      {[&](auto& c) { c.epsilon = inf; }, "Adam epsilon must be positive"},
      {[](auto& c) { c.weightDecay = -1e-9; }, "weight_decay must be non-negative"},
      {[&](auto& c) { c.weightDecay = nan; }, "weight_decay must be non-negative"},
      {[](auto& c) { c.maxGradientNorm = 0.0; }, "max_gradient_norm must be positive"},
      {[&](auto& c) { c.maxGradientNorm = inf; }, "max_gradient_norm must be positive"},
      {[](auto& c) { c.datasetHash.clear(); }, "dataset_hash must not be empty"},
      // Order: the rate is checked before the betas and the dataset hash.
      {[](auto& c) {
         c.datasetHash.clear();
         c.beta1 = 2.0;
         c.learningRate = -1.0;
       },
       "learning_rate must be positive"},
  };
  for (const Case& c : cases) {
    TransformerTrainingConfig config = tinyConfig();
    c.change(config);
    try {
      // validate runs in the constructor, so constructing is enough to trigger the first failing
      // rule.
      makeTrainer(config);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  TransformerTrainingConfig edge = tinyConfig();
  // The closed ends of the allowed ranges: beta 0 is inside [0,1) and a weight decay of 0 is
  // non-negative.
  edge.beta1 = 0.0;
  edge.weightDecay = 0.0;
  EXPECT_NO_THROW(edge.validate());
}

TEST(TransformerTrainerTest, BatchChecksAndIgnoreToken) {
  TokenBatch b;
  b.batch = 2;
  b.width = 3;
  b.tokens = {1, 2, 3, 4, 2, 0};
  // With no lengths and no mask every one of the 2 * 3 positions is a target.
  EXPECT_EQ(countActiveTargets(b), 6u);
  // Each row is cut at its first occurrence of the token: both rows hold 2 at index 1, so both
  // lengths become 1.
  TokenBatch cut = applyIgnoreToken(b, 2u);
  EXPECT_EQ(cut.lengths, (std::vector<std::uint64_t>{1, 1}));
  // A token that never appears leaves every row at its full width 3.
  EXPECT_EQ(applyIgnoreToken(b, 9u).lengths, (std::vector<std::uint64_t>{3, 3}));
  EXPECT_TRUE(applyIgnoreToken(b, std::nullopt).lengths.empty());
  b.lengths = {0, 3};
  // An existing length is kept as an upper bound: row 0 stays empty and row 1 is cut to 1.
  EXPECT_EQ(applyIgnoreToken(b, 2u).lengths, (std::vector<std::uint64_t>{0, 1}));

  struct Case {
    std::vector<std::uint64_t> lengths;
    std::vector<std::uint8_t> mask;
    const char* message;
  };
  // Lengths must have one entry per row and the mask one byte per position; the last case passes
  // the shape checks but row 0's single position and all of row 1 are masked out.
  const std::vector<Case> cases = {
      {{3}, {}, "training batch lengths mismatch"},
      {{}, {1, 1}, "training batch loss mask mismatch"},
      {{3, 4}, {}, "training batch length exceeds sequence"},
      {{0, 0}, {}, "training batch contains no active loss targets"},
      {{1, 3}, {0, 1, 1, 0, 0, 0}, "training batch contains no active loss targets"},
  };
  for (const Case& c : cases) {
    TokenBatch bad = b;
    bad.lengths = c.lengths;
    bad.lossMask = c.mask;
    try {
      countActiveTargets(bad);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  b.lengths = {2, 3};
  b.lossMask = {1, 0, 1, 0, 1, 1};
  // Row 0 (length 2, mask 1,0) gives 1 target and row 1 (length 3, mask 0,1,1) gives 2.
  EXPECT_EQ(countActiveTargets(b), 3u);
}

// Reference update written directly from the rule, on the trainer's own starting point.
struct Reference {
  // w holds the weights, m and v the Adam moments, acc the sum of per-window gradients; count is
  // the windows in the open step and step the steps taken.
  TransformerWeights w, m, v, acc;
  std::uint64_t count = 0;
  std::uint64_t step = 0;
};

void referenceAccumulate(Reference& ref, const TransformerSpec& spec, const Example& e) {
  const Nivora::TransformerForwardTape tape =
      Nivora::TransformerForwardTape::record(spec, ref.w, e.batch);
  Nivora::CrossEntropyResult ce = Nivora::crossEntropyLoss(tape.logits(), e.batch, e.targets);
  // Dividing each window's logit gradient by its active-target count makes every window contribute
  // its mean gradient per target, whatever its size.
  const double r = 1.0 / static_cast<double>(countActiveTargets(e.batch));
  for (double& g : ce.logitsGradient.values) g = g * r;
  const TransformerWeights grads = tape.backward(ce.logitsGradient).weights;
  // parameterTensors yields the same tensors in the same order for any weight set, so index i
  // pairs matching tensors across acc and grads.
  auto into = parameterTensors(ref.acc);
  auto from = parameterTensors(grads);
  for (std::size_t i = 0; i < into.size(); ++i) {
    for (std::size_t k = 0; k < into[i].tensor->values.size(); ++k) {
      into[i].tensor->values[k] = into[i].tensor->values[k] + from[i].tensor->values[k];
    }
  }
  ++ref.count;
}

TrainingStepReport referenceStep(Reference& ref, const TransformerTrainingConfig& c, double lr) {
  TrainingStepReport rep;
  // The step's gradient is the mean over windows: each accumulated value times 1/count, and the
  // same product feeds the norm and the update.
  const double invA = 1.0 / static_cast<double>(ref.count);
  double sq = 0.0;
  for (const auto& e : parameterTensors(ref.acc)) {
    for (double a : e.tensor->values) sq += (a * invA) * (a * invA);
  }
  rep.gradientNorm = std::sqrt(sq);
  // Clipping rescales the whole gradient so its norm falls to maxGradientNorm; at or below the
  // limit the scale is exactly 1.
  rep.clipScale = rep.gradientNorm > c.maxGradientNorm ? c.maxGradientNorm / rep.gradientNorm : 1.0;
  ++ref.step;
  const double c1 = 1.0 - std::pow(c.beta1, double(ref.step));
  const double c2 = 1.0 - std::pow(c.beta2, double(ref.step));
  auto w = parameterTensors(ref.w);
  auto m = parameterTensors(ref.m);
  auto v = parameterTensors(ref.v);
  auto a = parameterTensors(ref.acc);
  for (std::size_t i = 0; i < w.size(); ++i) {
    for (std::size_t k = 0; k < w[i].tensor->values.size(); ++k) {
      double& wk = w[i].tensor->values[k];
      double& mk = m[i].tensor->values[k];
      double& vk = v[i].tensor->values[k];
      const double g = a[i].tensor->values[k] * invA * rep.clipScale;
      mk = c.beta1 * mk + (1.0 - c.beta1) * g;
      vk = c.beta2 * vk + (1.0 - c.beta2) * g * g;
      // Bias-corrected moments, with epsilon added after the square root.
      double u = (mk / c1) / (std::sqrt(vk / c2) + c.epsilon);
      // Weight decay is decoupled: it is added to the Adam direction only for tensors flagged
      // decay, then scaled by the rate with it.
      if (w[i].decay) u += c.weightDecay * wk;
      wk = wk - lr * u;
      // Clearing acc and count here starts the next step's window from zero.
      a[i].tensor->values[k] = 0.0;
    }
  }
  ref.count = 0;
  return rep;
}

TEST(TransformerTrainerTest, AdamWStepsMatchAnIndependentReference) {
  TransformerTrainingConfig config = tinyConfig();
  config.learningRate = 0.01;
  config.weightDecay = 0.1;
  config.warmupSteps = 2;
  config.maxGradientNorm = 0.05;  // forces clipping on the first step
  const TransformerSpec spec = tinySpec();
  const TransformerWeights start = initializeWeights(spec);
  TransformerTrainer trainer(spec, start, config);

  Reference ref;
  ref.w = start;
  // Copies give m, v and acc the weights' tensor shapes; the loop then zeroes them.
  ref.m = ref.v = ref.acc = TransformerWeights(start);
  for (auto* set : {&ref.m, &ref.v, &ref.acc}) {
    for (auto& e : parameterTensors(*set)) {
      for (double& x : e.tensor->values) x = 0.0;
    }
  }

  const Example a = exampleA();
  const Example b = exampleB();
  const double lossA = trainer.accumulate(a.batch, a.targets);
  const double lossB = trainer.accumulate(b.batch, b.targets);
  // With three windows 1/3 is not exact in binary, so multiplying by it and dividing by 3 can
  // differ in the last bit; the exact comparisons below hold only if the trainer forms the mean
  // the way the reference does.
  const double lossA2 = trainer.accumulate(a.batch, a.targets);  // three: 1/A is inexact
  referenceAccumulate(ref, spec, a);
  referenceAccumulate(ref, spec, b);
  referenceAccumulate(ref, spec, a);
  // With warmupSteps 2 the first step's rate is 0.01 * 1/2 = 0.005 and the second's is 0.01.
  const TrainingStepReport expected1 = referenceStep(ref, config, 0.005);
  const TrainingStepReport r1 = trainer.optimizerStep();
  EXPECT_EQ(r1.step, 1u);
  EXPECT_EQ(r1.windowStartSequenceCount, 0u);
  // exampleA has one row and exampleB two, so a + b + a is 4 sequences; the next window starts at
  // 4 and adds b's 2 for 6.
  EXPECT_EQ(r1.sequenceCount, 4u);
  EXPECT_EQ(r1.lossSum, lossA + lossB + lossA2);
  EXPECT_EQ(r1.gradientNorm, expected1.gradientNorm);
  EXPECT_LT(r1.clipScale, 1.0);
  EXPECT_EQ(r1.clipScale, expected1.clipScale);
  EXPECT_EQ(r1.learningRate, 0.005);

  trainer.accumulate(b.batch, b.targets);
  referenceAccumulate(ref, spec, b);
  const TrainingStepReport expected2 = referenceStep(ref, config, 0.01);
  const TrainingStepReport r2 = trainer.optimizerStep();
  EXPECT_EQ(r2.step, 2u);
  EXPECT_EQ(r2.windowStartSequenceCount, 4u);
  EXPECT_EQ(r2.sequenceCount, 6u);
  EXPECT_EQ(r2.gradientNorm, expected2.gradientNorm);
  EXPECT_EQ(r2.learningRate, 0.01);

  auto got = parameterTensors(trainer.weights());
  auto want = parameterTensors(std::as_const(ref.w));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].tensor->values, want[i].tensor->values) << got[i].name;
  }
  // The report's hash is taken after the update, so it matches a direct call once the step
  // returns.
  EXPECT_EQ(r2.stateHash, trainer.stateHash());
}

TEST(TransformerTrainerTest, FirstStepMovesEveryWeightByTheRateUpToDecay) {
  // On step 1 the bias corrections cancel: u = g / (|g| + eps) + decay * wd * w, so each
  // weight with a gradient moves by lr * (+-|g| / (|g| + eps) + decay * wd * w).
  const TransformerSpec spec = tinySpec();
  const TransformerWeights start = initializeWeights(spec);
  TransformerTrainingConfig config = tinyConfig();
  config.weightDecay = 0.5;
  TransformerTrainer trainer(spec, start, config);
  const Example a = exampleA();
  trainer.accumulate(a.batch, a.targets);
  trainer.optimizerStep();
  // The default rate of 0.001 is in force on step 1 here, which is where the 0.001 factors below
  // come from.
  auto before = parameterTensors(start);
  auto after = parameterTensors(trainer.weights());
  std::size_t moved = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    for (std::size_t k = 0; k < before[i].tensor->values.size(); ++k) {
      const double w0 = before[i].tensor->values[k];
      const double decayPart = before[i].decay ? 0.001 * 0.5 * w0 : 0.0;
      const double signPart = w0 - after[i].tensor->values[k] - decayPart;
      // A weight with zero gradient has zero moments, so only its decay part moves it and the
      // remainder is just rounding.
      if (std::fabs(signPart) < 1e-15) continue;  // no gradient reached this weight
      // |g| / (|g| + eps) lies just below 1 for every gradient well above eps.
      EXPECT_LE(std::fabs(signPart), 0.001 + 1e-15) << before[i].name << " " << k;
      EXPECT_GT(std::fabs(signPart), 0.0009) << before[i].name << " " << k;
      ++moved;
    }
  }
  // Most weights of the tiny model must get a gradient from exampleA, so a step that moved only a
  // few would fail.
  EXPECT_GT(moved, 50u);
}

TEST(TransformerTrainerTest, TrainingReducesTheLossAndEvaluationChangesNothing) {
  TransformerTrainingConfig config = tinyConfig();
  config.learningRate = 0.02;
  config.weightDecay = 0.0;
  TransformerTrainer trainer = makeTrainer(config);
  const Example a = exampleA();
  const double before = trainer.evaluateLoss(a.batch, a.targets);
  const std::uint64_t hashBefore = trainer.stateHash();
  // Evaluating twice gives the same loss and the same state hash, so evaluation leaves weights,
  // moments and counters as they were.
  EXPECT_EQ(trainer.evaluateLoss(a.batch, a.targets), before);
  EXPECT_EQ(trainer.stateHash(), hashBefore);
  double previous = before;
  for (int s = 0; s < 20; ++s) {
    trainer.accumulate(a.batch, a.targets);
    trainer.optimizerStep();
    const double now = trainer.evaluateLoss(a.batch, a.targets);
    // The loss must fall strictly at each of the 20 steps on this one example.
    EXPECT_LT(now, previous) << "step " << s + 1;
    previous = now;
  }
  const double after = trainer.evaluateLoss(a.batch, a.targets);
  EXPECT_LT(after, 0.5 * before);
  EXPECT_EQ(trainer.step(), 20u);
}

TEST(TransformerTrainerTest, FailedCallsLeaveTheTrainerUnchanged) {
  TransformerTrainer trainer = makeTrainer();
  const Bytes image = trainer.serializeCheckpoint();
  try {
    trainer.optimizerStep();
    FAIL() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "optimizer step requires accumulated gradients");
  }
  // A failed step leaves the step counter where it was.
  EXPECT_EQ(trainer.step(), 0u);

  // Weights of another shape fail at construction, in the forward pass's words.
  TransformerSpec wider = tinySpec();
  // Doubling modelDim, with heads raised to match, gives weights of a shape the 4-wide spec cannot
  // use.
  wider.modelDim = 8;
  wider.queryHeads = 4;
  wider.kvHeads = 2;
  EXPECT_THROW(TransformerTrainer(tinySpec(), initializeWeights(wider), tinyConfig()),
               std::invalid_argument);

  Example bad = exampleA();
  bad.batch.lossMask = {0, 0, 0, 0};
  EXPECT_THROW(trainer.accumulate(bad.batch, bad.targets), std::invalid_argument);
  bad = exampleA();
  // 99 is outside the vocabulary of 5, so the target lookup fails with out_of_range.
  bad.targets[1] = 99;
  EXPECT_THROW(trainer.accumulate(bad.batch, bad.targets), std::out_of_range);
  // Neither failed accumulate left a partial gradient or count behind: the whole checkpoint image
  // is byte-for-byte unchanged.
  EXPECT_EQ(trainer.serializeCheckpoint(), image);

  // A cut batch trains like the same batch with explicit lengths.
  TransformerTrainingConfig config = tinyConfig();
  // exampleA first holds 3 at index 2, so cutting at token 3 gives length 2, the same as the
  // explicit lengths {2} below.
  config.ignoreTokenId = 3;
  TransformerTrainer cutting = makeTrainer(config);
  Example e = exampleA();
  Example explicitLength = e;
  explicitLength.batch.lengths = {2};
  EXPECT_EQ(cutting.evaluateLoss(e.batch, e.targets),
            trainer.evaluateLoss(explicitLength.batch, explicitLength.targets));
  EXPECT_EQ(cutting.accumulate(e.batch, e.targets),
            trainer.accumulate(explicitLength.batch, explicitLength.targets));
}

TEST(TransformerTrainerTest, CheckpointResumesIdentically) {
  // The process id keeps concurrent runs of this test from sharing a directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("pelorin-cputrainer-" + std::to_string(static_cast<long>(::getpid())));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "run.ntt";
  const Example a = exampleA();
  const Example b = exampleB();

  for (bool tied : {false, true}) {
    TransformerTrainer original = makeTrainer(tinyConfig(), tied);
    original.accumulate(a.batch, a.targets);
    original.optimizerStep();
    // A draw between windows advances the generator, so the checkpoint must also carry its state
    // for the streams below to match.
    original.uniformIndex(100);
    original.accumulate(b.batch, b.targets);  // saved in the middle of a window
    original.saveCheckpoint(file);

    TransformerTrainer resumed = makeTrainer(tinyConfig(), tied);
    resumed.loadCheckpointFile(file);
    // The restored trainer serializes to the same bytes, which covers weights, moments, the
    // half-filled window and the generator.
    EXPECT_EQ(resumed.serializeCheckpoint(), original.serializeCheckpoint());
    EXPECT_EQ(resumed.step(), 1u);

    for (TransformerTrainer* t : {&original, &resumed}) t->accumulate(a.batch, a.targets);
    const TrainingStepReport ro = original.optimizerStep();
    const TrainingStepReport rr = resumed.optimizerStep();
    EXPECT_EQ(rr.stateHash, ro.stateHash);
    EXPECT_EQ(rr.lossSum, ro.lossSum);
    EXPECT_EQ(rr.sequenceCount, ro.sequenceCount);
    EXPECT_EQ(rr.windowStartSequenceCount, ro.windowStartSequenceCount);
    // After one more step each, the two trainers must agree on reports, counts and the next draw.
    EXPECT_EQ(resumed.uniformIndex(1000), original.uniformIndex(1000));
  }

  // A different configuration cannot resume the run, and stays as it was.
  TransformerTrainingConfig other = tinyConfig();
  other.seed = 9;
  // The file was last written by the tied run, so the seed is the only setting that differs here.
  TransformerTrainer stranger = makeTrainer(other, true);
  const Bytes before = stranger.serializeCheckpoint();
  try {
    stranger.loadCheckpointFile(file);
    ADD_FAILURE() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "NTT training config mismatch");
  }
  // A rejected load leaves the trainer's checkpoint bytes exactly as before.
  EXPECT_EQ(stranger.serializeCheckpoint(), before);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace Pelorin::Core::Trainer
