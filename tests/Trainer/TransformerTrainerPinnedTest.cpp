// The CPU trainer's exact results at the Dravenko example and at the subword model
// bench/trainer_cpu keeps beside it. The expected values were recorded from the trainer
// before its tape storage was reused from window to window. Reusing memory changes no
// arithmetic, so these bits must come out exactly: a changed value here is a changed
// result, not a rounding to accept.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Tokenizer/BpeTrainer.h"
#include "Core/Nivora/Tokenizer/ByteTokenizer.h"
#include "Core/Nivora/Transformer/TransformerDeclaration.h"
#include "Core/Trainer/Corpus.h"
#include "Core/Trainer/TransformerTrainer.h"
#include "Core/Trainer/WeightInit.h"
#include "tests/Trainer/PinnedResults.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Trainer;
using u64 = std::uint64_t;

namespace {

struct PinnedRun {
  const char* file;  // below the source tree
  const char* network;
  std::uint32_t bpeVocabulary;  // 0: the byte tokenizer
  u64 batch;                    // windows per optimizer step
  double firstLoss;             // the first window's summed loss
  u64 lossHash;                 // every loss, step report and evaluation, in order
  u64 checkpointHash;           // the final checkpoint image
};

// The tokenizer the trainer program would be given: Tokara's training limits.
std::shared_ptr<const Nivora::ITransformerTokenizer> tokenizerFor(const PinnedRun& run,
                                                                  const std::string& text) {
  if (run.bpeVocabulary == 0) return std::make_shared<Nivora::ByteTokenizer>();
  Nivora::BpeTrainingLimits limits;
  limits.vocabulary = run.bpeVocabulary;
  limits.minimumPairCount = 2;
  limits.maximumPieceBytes = 16;
  limits.maximumCorpusBytes = text.size();
  return std::make_shared<Nivora::SubwordTokenizer>(Nivora::trainBpe(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), limits));
}

// Two optimizer steps of full windows drawn as the trainer program draws them; then a
// two-row batch, its second row cut short, is accumulated and evaluated, and one more
// full window is accumulated before a third step, so that windows of every size follow
// one another and the checkpoint also holds gradients of padded positions.
TEST(TransformerTrainerPinnedTest, ResultsStayBitForBitAtTheBenchmarkModels) {
  const PinnedRun runs[] = {
      {"/Nivora/examples/17-dravenko-czech-transformer/dravenko-czech-transformer.nivora",
       "DravenkoCzechTransformer", 0, 4, 0x1.6502667cd9245p+7, 0x620f1e764f56f450ull,
       0xf9a770626e342a35ull},
      {"/bench/trainer_cpu/subword1024.nivora", "Subword1024", 1024, 2, 0x1.4c3534b279cf5p+8,
       0xd3a4bb78893f003aull, 0x55ed31cebaaec827ull},
  };
  const std::string text = readCorpusFile(
      PELORIN_SOURCE_DIR "/Nivora/examples/17-dravenko-czech-transformer/data/bootstrap.txt");
  for (const PinnedRun& run : runs) {
    SCOPED_TRACE(run.network);
    const Nivora::TransformerSpec spec =
        Nivora::loadTransformerDeclaration(std::string(PELORIN_SOURCE_DIR) + run.file, run.network);
    const std::shared_ptr<const Nivora::ITransformerTokenizer> tokenizer = tokenizerFor(run, text);
    ASSERT_EQ(tokenizer->descriptor().vocabulary, spec.vocabulary);
    const TokenizedText corpus = tokenizeCorpus(text, *tokenizer, false);
    const u64 T = spec.context;
    TransformerTrainingConfig config;
    config.learningRate = 0.0002;
    config.warmupSteps = 1;
    config.decaySteps = 3;
    config.seed = 20260901;
    config.datasetHash = hashToDecimal(hash64(std::string_view(text)));
    TransformerTrainer trainer(spec, initializeWeights(spec), config);

    std::vector<double> record;
    const auto draw = [&] {
      return drawTrainingExample(trainer, corpus, {}, false, T, *tokenizer);
    };
    const auto step = [&] {
      const TrainingStepReport report = trainer.optimizerStep();
      record.insert(record.end(),
                    {report.lossSum, report.gradientNorm, report.clipScale, report.learningRate});
    };
    for (int s = 0; s < 2; ++s) {
      for (u64 b = 0; b < run.batch; ++b) {
        const TrainingExample e = draw();
        record.push_back(trainer.accumulate(e.batch, e.targets));
      }
      step();
    }
    const TrainingExample first = draw();
    const TrainingExample pair = paddedPair(first, draw(), T);
    record.push_back(trainer.accumulate(pair.batch, pair.targets));
    record.push_back(trainer.evaluateLoss(pair.batch, pair.targets));
    const TrainingExample last = draw();
    record.push_back(trainer.accumulate(last.batch, last.targets));
    step();

    expectPinnedBits(record, trainer.serializeCheckpoint(), run.firstLoss, run.lossHash,
                     run.checkpointHash);
  }
}

}  // namespace
