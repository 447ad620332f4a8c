// Training throughput of the CPU trainer at three sizes: the Dravenko example (its
// declaration, the trainer program's defaults: batch 4, windows of the full context), a
// GPT-like byte model of width 64 and context 64 with 8 windows per step (byte64.nivora
// beside this file) and a model of 1,024 subword ids, width 48 and context 48 with batch 4
// (subword1024.nivora). All train on the example's corpus, the first two with the byte
// tokenizer, the third with a BPE tokenizer of its vocabulary trained on that corpus as
// Tokara trains one, at peak rate 0.0002, timed over whole optimizer steps. Beside each,
// the same run on the device-resident trainer of `trainer` over the host device backend
// (the program's path without a GPU). After them, the embedding gradient of that trainer
// on the host backend (index build and sums) at three vocabularies, beside the time to
// write its V x d doubles. --tiny runs two steps of a tiny model instead, once with each
// kind of tokenizer, and the embedding gradient at a tiny width.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Device/Device.h"
#include "Core/Nivora/Tokenizer/BpeTrainer.h"
#include "Core/Nivora/Tokenizer/ByteTokenizer.h"
#include "Core/Nivora/Tokenizer/SubwordTokenizer.h"
#include "Core/Nivora/Transformer/TransformerDeclaration.h"
#include "Core/Platform/Clock.h"
#include "Core/Platform/Memory.h"
#include "Core/Trainer/Corpus.h"
#include "Core/Trainer/TrainingKernels.h"
#include "Core/Trainer/TransformerCudaContext.h"
#include "Core/Trainer/TransformerCudaTraining.h"
#include "Core/Trainer/TransformerTrainer.h"
#include "Core/Trainer/WeightInit.h"

using namespace Pelorin::Core;

namespace {

// One measured model: its name in the output, its shape, windows per step and timed steps
// of each trainer (the float64 CPU reference is far slower).
struct Shape {
  const char* model;
  Nivora::TransformerSpec spec;
  std::uint64_t batch;
  std::uint64_t cpuSteps;
  std::uint64_t residentSteps;
  std::uint32_t subwordVocabulary = 0;  // 0: the byte tokenizer
};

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

// Tokara's training limits.
std::unique_ptr<const Nivora::ITransformerTokenizer> tokenizerFor(const Shape& shape,
                                                                  const std::string& text) {
  if (shape.subwordVocabulary == 0) return std::make_unique<Nivora::ByteTokenizer>();
  Nivora::BpeTrainingLimits limits;
  limits.vocabulary = shape.subwordVocabulary;
  limits.minimumPairCount = 2;
  limits.maximumPieceBytes = 16;
  limits.maximumCorpusBytes = text.size();
  return std::make_unique<Nivora::SubwordTokenizer>(Nivora::trainBpe(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), limits));
}

void measureShape(const Shape& shape, const std::string& text) {
  const Nivora::TransformerSpec& spec = shape.spec;
  const std::uint64_t sequence = spec.context;
  const std::unique_ptr<const Nivora::ITransformerTokenizer> tokenizer = tokenizerFor(shape, text);
  const Trainer::TokenizedText corpus = Trainer::tokenizeCorpus(text, *tokenizer, false);
  Trainer::TransformerTrainingConfig config;
  config.learningRate = 0.0002;
  config.warmupSteps = 1;
  config.decaySteps = shape.residentSteps;
  config.seed = 20260901;
  config.datasetHash = hashToDecimal(hash64(std::string_view(text)));
  const unsigned long long parameters = Nivora::transformerParameterCount(spec).value_or(0);

  // Times `steps` optimizer steps of batch examples each, after one untimed step that
  // settles the allocator, and prints one line.
  const auto measure = [&](auto& trainer, const char* name, std::uint64_t steps) {
    const auto step = [&] {
      for (std::uint64_t b = 0; b < shape.batch; ++b) {
        const Trainer::TrainingExample example =
            Trainer::drawTrainingExample(trainer, corpus, {}, false, sequence, *tokenizer);
        trainer.accumulate(example.batch, example.targets);
      }
      return trainer.optimizerStep();
    };
    step();
    const double start = Platform::monotonicSeconds();
    Trainer::TrainingStepReport last;
    for (std::uint64_t s = 0; s < steps; ++s) last = step();
    const double seconds = Platform::monotonicSeconds() - start;
    const double tokens = static_cast<double>(steps * shape.batch * sequence);
    std::printf(
        "%s model=%s parameters=%llu batch=%llu sequence=%llu steps=%llu "
        "seconds=%.3f step_s=%.4f tokens_per_s=%.1f last_loss=%.4f\n",
        name, shape.model, parameters, static_cast<unsigned long long>(shape.batch),
        static_cast<unsigned long long>(sequence), static_cast<unsigned long long>(steps), seconds,
        seconds / static_cast<double>(steps), tokens / seconds,
        last.lossSum / static_cast<double>(shape.batch * sequence));
    std::fflush(stdout);
  };

  Trainer::TransformerTrainer cpu(spec, Trainer::initializeWeights(spec), config);
  measure(cpu, "trainer_cpu", shape.cpuSteps);
  Trainer::TransformerCudaContext context(0);
  Trainer::TransformerCudaTrainer resident(spec, Trainer::initializeWeights(spec), config,
                                           &context.handles());
  measure(resident, "trainer(host-device)", shape.residentSteps);
}

// The median of `rounds` timings of `work`, in milliseconds.
template <typename Work>
double medianMilliseconds(int rounds, const Work& work) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const double start = Platform::monotonicSeconds();
    work();
    ms.push_back((Platform::monotonicSeconds() - start) * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The embedding gradient of the device-resident trainer's backward pass, 1,024 rows of
// width 64: the index of each token's rows and the sums, against the bare cost of writing
// the V x d doubles. One row in seven holds the same token, as the space byte does in
// the example corpus; the others are spread over the vocabulary.
void measureEmbeddingBackward(bool tiny) {
  const std::uint64_t rows = tiny ? 16 : 1024;
  const std::uint64_t d = tiny ? 4 : 64;
  const int rounds = tiny ? 1 : 9;
  for (const std::uint64_t V : {258ull, 8192ull, 32768ull}) {
    std::vector<std::uint32_t> tokens(rows);
    std::vector<double> hidden(rows * d);
    std::uint64_t s = 20260901;
    for (std::uint64_t r = 0; r < rows; ++r) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      tokens[r] = r % 7 == 0 ? 32u : static_cast<std::uint32_t>((s >> 33) % V);
    }
    for (double& x : hidden) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      x = static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5;
    }
    // The trainer's own allocator and stream.
    Trainer::TransformerCudaContext context(0);
    Trainer::TransformerCudaHandles* const handles = &context.handles();
    const Trainer::DeviceArray<std::uint32_t> dTokens(handles, rows);
    const Trainer::DeviceArray<double> dHidden(handles, rows * d);
    const Trainer::DeviceArray<double> dEmbedding(handles, V * d);
    const Trainer::DeviceArray<std::uint64_t> firstRow(handles, V);
    const Trainer::DeviceArray<std::uint64_t> nextRow(handles, rows);
    const auto check = [&](Device::Error e) {
      if (e == Device::Error::Success) e = Device::streamSynchronize(handles->stream);
      if (e != Device::Error::Success) throw std::runtime_error(Device::errorString(e));
    };
    check(Device::copyToDevice(dTokens.data(), tokens.data(), rows));
    check(Device::copyToDevice(dHidden.data(), hidden.data(), rows * d));
    const double backward = medianMilliseconds(rounds, [&] {
      check(Trainer::kernels::embeddingBackward(handles->stream, dTokens.data(), dHidden.data(),
                                                dEmbedding.data(), rows, V, d, firstRow.data(),
                                                nextRow.data()));
    });
    const double fill = medianMilliseconds(
        rounds, [&] { check(Device::fill(dEmbedding.data(), 0, V * d * sizeof(double))); });
    std::printf("embedding backward V=%llu: %.3f ms, fill %.3f ms\n",
                static_cast<unsigned long long>(V), backward, fill);
    std::fflush(stdout);
  }
}

int run(bool tiny) {
  // The trainer program asks for the same allocator behaviour.
  Platform::keepFreedMemoryForReuse();
  const std::string example = PELORIN_EXAMPLE_DIR;
  if (tiny) {
    const std::string tinyText = std::string(64, 'a') + "bcd";
    measureShape(Shape{"tiny", tinySpec(), 4, 2, 2}, tinyText);
    // 258 ids leave no room for a merge, so the tiny model's vocabulary still fits.
    measureShape(Shape{"tiny-subword", tinySpec(), 4, 2, 2, 258}, tinyText);
    return 0;
  }
  const std::string text = Trainer::readCorpusFile(example + "/data/bootstrap.txt");
  const Shape shapes[] = {
      {"DravenkoCzechTransformer",
       Nivora::loadTransformerDeclaration(example + "/dravenko-czech-transformer.nivora",
                                          "DravenkoCzechTransformer"),
       4, 20, 20},
      {"Byte64", Nivora::loadTransformerDeclaration(PELORIN_BYTE64_MODEL, "Byte64"), 8, 1, 10},
      {"Subword1024", Nivora::loadTransformerDeclaration(PELORIN_SUBWORD1024_MODEL, "Subword1024"),
       4, 4, 10, 1024},
  };
  for (const Shape& shape : shapes) measureShape(shape, text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  try {
    const int status = run(tiny);
    // Last, so that its large arrays leave the trainers' lines as they were.
    measureEmbeddingBackward(tiny);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
