// The device-resident trainer's exact results on the host backend, at the two
// models bench/trainer_cpu times. The expected values were recorded from the
// trainer as it stood before its attention and embedding-gradient kernels were
// reorganised for speed. Such a reorganisation keeps every value's order of
// operations, so it must reproduce these bits exactly: a changed value here is
// a changed result, not a rounding to accept.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Tokenizer/ByteTokenizer.h"
#include "Core/Nivora/Transformer/TransformerDeclaration.h"
#include "Core/Trainer/Corpus.h"
#include "Core/Trainer/TransformerCudaTraining.h"
#include "Core/Trainer/WeightInit.h"
#include "tests/Trainer/CudaTrainerFixture.h"
#include "tests/Trainer/PinnedResults.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Trainer;
using u64 = std::uint64_t;

namespace {

struct PinnedRun {
  const char* file;  // below the source tree
  const char* network;
  u64 batch;           // windows per optimizer step
  double firstLoss;    // the first window's summed loss
  u64 lossHash;        // every loss, step report and evaluation, in order
  u64 checkpointHash;  // the final checkpoint image
};

using TransformerCudaPinnedTest = CudaTrainerFixture;

// Two optimizer steps of full windows drawn as the trainer program draws
// them; then one two-example batch, the second example cut short, is
// accumulated and evaluated without a step, so that the checkpoint also holds
// gradients of padded positions.
TEST_F(TransformerCudaPinnedTest, ResultsStayBitForBitAtTheBenchmarkModels) {
  const PinnedRun runs[] = {
      {"/Nivora/examples/17-dravenko-czech-transformer/dravenko-czech-transformer.nivora",
       "DravenkoCzechTransformer", 4, 0x1.6502667cd9245p+7, 0x5de171f90cf4e431ull,
       0x5f0109d3436c888cull},
      {"/bench/trainer_cpu/byte64.nivora", "Byte64", 8, 0x1.6544026514e1ep+8, 0xc485e03c94731a41ull,
       0xbdbadd96864b52f4ull},
  };
  const std::string text = readCorpusFile(
      PELORIN_SOURCE_DIR "/Nivora/examples/17-dravenko-czech-transformer/data/bootstrap.txt");
  const Nivora::ByteTokenizer tokenizer;
  const TokenizedText corpus = tokenizeCorpus(text, tokenizer, false);
  for (const PinnedRun& run : runs) {
    SCOPED_TRACE(run.network);
    const Nivora::TransformerSpec spec =
        Nivora::loadTransformerDeclaration(std::string(PELORIN_SOURCE_DIR) + run.file, run.network);
    const u64 T = spec.context;
    TransformerTrainingConfig config;
    config.learningRate = 0.0002;
    config.warmupSteps = 1;
    config.decaySteps = 2;
    config.seed = 20260901;
    config.datasetHash = hashToDecimal(hash64(std::string_view(text)));
    TransformerCudaTrainer trainer(spec, initializeWeights(spec), config, &context_.handles());

    std::vector<double> record;
    const auto draw = [&] { return drawTrainingExample(trainer, corpus, {}, false, T, tokenizer); };
    for (int step = 0; step < 2; ++step) {
      for (u64 b = 0; b < run.batch; ++b) {
        const TrainingExample e = draw();
        record.push_back(trainer.accumulate(e.batch, e.targets));
      }
      const TrainingStepReport report = trainer.optimizerStep();
      record.insert(record.end(),
                    {report.lossSum, report.gradientNorm, report.clipScale, report.learningRate});
    }
    const TrainingExample first = draw();
    const TrainingExample pair = paddedPair(first, draw(), T);
    record.push_back(trainer.accumulate(pair.batch, pair.targets));
    record.push_back(trainer.evaluate(pair.batch, pair.targets));

    expectPinnedBits(record, trainer.serializeCheckpoint(), run.firstLoss, run.lossHash,
                     run.checkpointHash);
  }
}

}  // namespace
