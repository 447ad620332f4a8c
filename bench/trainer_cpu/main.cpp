// Training throughput of the CPU trainer at the size of the Dravenko example: the
// example's declaration and corpus, the byte tokenizer, the trainer program's defaults
// (batch 4, windows of the full context, peak rate 0.0002), timed over whole optimizer
// steps. Beside it, the same run on the device-resident trainer of `trainer` over the
// host device backend (the program's path without a GPU). --tiny runs two steps of a
// tiny model instead.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Tokenizer/ByteTokenizer.h"
#include "Core/Nivora/Transformer/TransformerDeclaration.h"
#include "Core/Platform/Clock.h"
#include "Core/Platform/Memory.h"
#include "Core/Trainer/Corpus.h"
#include "Core/Trainer/TransformerCudaContext.h"
#include "Core/Trainer/TransformerCudaTraining.h"
#include "Core/Trainer/TransformerTrainer.h"
#include "Core/Trainer/WeightInit.h"

using namespace Pelorin::Core;

namespace {

constexpr std::uint64_t kBatch = 4;

Nivora::TransformerSpec tinySpec() {
  Nivora::TransformerSpec spec;
  spec.vocabulary = 258;
  spec.context = 8;
  spec.layers = 1;
  spec.modelDim = 8;
  spec.ffnDim = 16;
  spec.queryHeads = 2;
  spec.kvHeads = 1;
  spec.headDim = 4;
  spec.tiedEmbeddings = true;
  spec.ports = {{"tokens", Nivora::PortDirection::input, Nivora::PortKind::token_ids, 1, ""},
                {"logits", Nivora::PortDirection::output, Nivora::PortKind::logits, 258, "bytes"}};
  return spec;
}

int run(bool tiny) {
  // The trainer program asks for the same allocator behaviour.
  Platform::keepFreedMemoryForReuse();
  const std::string example = PELORIN_EXAMPLE_DIR;
  const Nivora::TransformerSpec spec =
      tiny ? tinySpec()
           : Nivora::loadTransformerDeclaration(example + "/dravenko-czech-transformer.nivora",
                                                "DravenkoCzechTransformer");
  const std::string text = tiny ? std::string(64, 'a') + "bcd"
                                : Trainer::readCorpusFile(example + "/data/bootstrap.txt");
  const std::uint64_t steps = tiny ? 2 : 20;
  const std::uint64_t sequence = spec.context;

  const Nivora::ByteTokenizer tokenizer;
  const Trainer::TokenizedText corpus = Trainer::tokenizeCorpus(text, tokenizer, false);
  Trainer::TransformerTrainingConfig config;
  config.learningRate = 0.0002;
  config.warmupSteps = 1;
  config.decaySteps = steps;
  config.seed = 20260901;
  config.datasetHash = hashToDecimal(hash64(std::string_view(text)));
  const char* model = tiny ? "tiny" : "DravenkoCzechTransformer";
  const unsigned long long parameters = Nivora::transformerParameterCount(spec).value_or(0);

  // Times `steps` optimizer steps of batch examples each, after one untimed step that
  // settles the allocator, and prints one line.
  const auto measure = [&](auto& trainer, const char* name) {
    const auto step = [&] {
      for (std::uint64_t b = 0; b < kBatch; ++b) {
        const Trainer::TrainingExample example =
            Trainer::drawTrainingExample(trainer, corpus, {}, false, sequence, tokenizer);
        trainer.accumulate(example.batch, example.targets);
      }
      return trainer.optimizerStep();
    };
    step();
    const double start = Platform::monotonicSeconds();
    Trainer::TrainingStepReport last;
    for (std::uint64_t s = 0; s < steps; ++s) last = step();
    const double seconds = Platform::monotonicSeconds() - start;
    const double tokens = static_cast<double>(steps * kBatch * sequence);
    std::printf(
        "%s model=%s parameters=%llu batch=%llu sequence=%llu steps=%llu "
        "seconds=%.3f step_s=%.4f tokens_per_s=%.1f last_loss=%.4f\n",
        name, model, parameters, static_cast<unsigned long long>(kBatch),
        static_cast<unsigned long long>(sequence), static_cast<unsigned long long>(steps), seconds,
        seconds / static_cast<double>(steps), tokens / seconds,
        last.lossSum / static_cast<double>(kBatch * sequence));
  };

  Trainer::TransformerTrainer cpu(spec, Trainer::initializeWeights(spec), config);
  measure(cpu, "trainer_cpu");
  Trainer::TransformerCudaContext context(0);
  Trainer::TransformerCudaTrainer resident(spec, Trainer::initializeWeights(spec), config,
                                           &context.handles());
  measure(resident, "trainer(host-device)");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  try {
    return run(tiny);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
