/*
 * Runs one training session from parsed options. Checks that need no files come first. Then the
 * tokenizer and the declaration are loaded and matched, and the training and validation corpora
 * are tokenized. The AdamW configuration is built, and the trainer comes from the backend's
 * factory, optionally restored from the checkpoint beside the output. Validation loss is measured
 * before and after the step loop, and the artifact and then the checkpoint are written last.
 * runTrainerProgram turns any std::exception into a message on err and exit code 1.
 */
#include "apps/trainer/TrainerRun.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Tokenizer/ByteTokenizer.h"
#include "Core/Nivora/Tokenizer/ChatTokenizer.h"
#include "Core/Nivora/Tokenizer/SubwordTokenizer.h"
#include "Core/Nivora/Transformer/TransformerArtifact.h"
#include "Core/Nivora/Transformer/TransformerDeclaration.h"
#include "Core/Nivora/Transformer/TransformerModel.h"
#include "Core/Platform/Clock.h"
#include "Core/Trainer/Corpus.h"
#include "Core/Trainer/WeightInit.h"

namespace Pelorin::Apps::Trainer {
namespace {

namespace fs = std::filesystem;
using Core::Nivora::ITransformerTokenizer;
using Core::Nivora::TokenizerDescriptor;
using Core::Trainer::TokenizedText;

// Used as the size limit both when reading the tokenizer artifact and when loading it.
constexpr std::uint64_t kTokenizerSizeLimit = 16777216;

// A tokenized corpus and, in assistant-only runs, its dialogue records.
struct PreparedCorpus {
  TokenizedText text;
  // Filled only in assistant-only runs; otherwise empty.
  std::vector<TokenizedText> records;
};

// Separate messages let the training and validation corpora report which of the two failed.
struct CorpusMessages {
  const char* noAssistantSpans;
  const char* tooShort;
};

// Tokenize, then split into dialogue records, then check the mask: a text without any
// user marker fails on the split before its mask is looked at.
PreparedCorpus prepareCorpus(const std::string& text, const ITransformerTokenizer& tokenizer,
                             bool assistantOnly, std::uint64_t sequenceLength,
                             const CorpusMessages& messages) {
  PreparedCorpus corpus;
  corpus.text = Core::Trainer::tokenizeCorpus(text, tokenizer, assistantOnly);
  if (assistantOnly) {
    corpus.records = Core::Trainer::splitDialogueRecords(text, tokenizer);
    const std::vector<std::uint8_t>& mask = corpus.text.lossMask;
    // A mask that is zero everywhere means no token is marked for the loss, so assistant-only
    // training would have nothing to learn.
    if (std::none_of(mask.begin(), mask.end(), [](std::uint8_t m) { return m != 0; })) {
      throw std::invalid_argument(messages.noAssistantSpans);
    }
  }
  // At least sequenceLength + 1 tokens are required: with sequenceLength 256, a 256-token corpus
  // fails.
  if (corpus.text.tokens.size() <= sequenceLength) throw std::invalid_argument(messages.tooShort);
  return corpus;
}

std::shared_ptr<const ITransformerTokenizer> loadTokenizer(const std::string& path) {
  // No path means the byte tokenizer; otherwise the artifact bytes are read and loaded as a
  // subword tokenizer.
  if (path.empty()) return std::make_shared<Core::Nivora::ByteTokenizer>();
  const std::vector<std::uint8_t> bytes =
      Core::Trainer::readTokenizerArtifact(path, kTokenizerSizeLimit);
  return std::make_shared<Core::Nivora::SubwordTokenizer>(
      Core::Nivora::SubwordTokenizer::load(bytes, kTokenizerSizeLimit));
}

void createParentFolder(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name such as "model.ntm" has an empty parent and needs no folder.
  if (!parent.empty()) fs::create_directories(parent);
}

double secondsSince(std::int64_t startNanoseconds) {
  return static_cast<double>(Core::Platform::monotonicNanoseconds() - startNanoseconds) / 1e9;
}

}  // namespace

void runTraining(const TrainerOptions& options, const TrainerBackend& backend, std::ostream& out) {
  // Option conflicts are rejected before any file is read.
  if (options.resume && !options.init.empty()) {
    throw std::invalid_argument("--resume and --init are mutually exclusive");
  }
  // A zero batch size would leave activeTargets at 0, and the printed train loss would divide by
  // it.
  if (options.batchSize == 0 || options.evalWindows == 0) {
    throw std::invalid_argument("batch-size and eval-windows must be positive");
  }

  std::shared_ptr<const ITransformerTokenizer> tokenizer = loadTokenizer(options.tokenizer);
  const Core::Nivora::TransformerSpec spec =
      Core::Nivora::loadTransformerDeclaration(options.model, options.network);
  // Two ids beyond the tokenizer's are the chat roles.
  if (static_cast<std::uint64_t>(spec.vocabulary) ==
      static_cast<std::uint64_t>(tokenizer->descriptor().vocabulary) + 2) {
    // For example, a tokenizer of 1000 ids and a declaration of 1002 ids gets the chat wrapper.
    tokenizer = std::make_shared<Core::Nivora::ChatTokenizer>(tokenizer);
  }
  const std::uint64_t sequenceLength =
      options.sequenceLength == 0 ? spec.context : options.sequenceLength;
  // A length of 0 became the context above, so only an explicit value larger than the context
  // fails here.
  if (sequenceLength > spec.context) {
    throw std::invalid_argument("sequence-length exceeds model context");
  }
  const TokenizerDescriptor descriptor = tokenizer->descriptor();
  // Compared against the descriptor of the tokenizer actually used, wrapped or not.
  if (spec.vocabulary != descriptor.vocabulary) {
    throw std::invalid_argument("Nivora vocabulary does not match tokenizer artifact");
  }

  // The raw text is kept, because its hash goes into the configuration below.
  const std::string corpusText = Core::Trainer::readCorpusFile(options.corpus);
  const PreparedCorpus training =
      prepareCorpus(corpusText, *tokenizer, options.assistantOnly, sequenceLength,
                    {"assistant-only corpus contains no assistant spans",
                     "corpus must contain more tokens than model context"});
  // Without a validation file the same text is prepared the same way, so its result is
  // the training corpus's.
  const PreparedCorpus validation =
      options.validation.empty()
          ? training
          : prepareCorpus(Core::Trainer::readCorpusFile(options.validation), *tokenizer,
                          options.assistantOnly, sequenceLength,
                          {"assistant-only validation contains no assistant spans",
                           "validation corpus must contain more tokens than model context"});

  const std::uint64_t scheduleSteps =
      options.scheduleSteps == 0 ? options.steps : options.scheduleSteps;
  // The learning-rate schedule must span at least the steps this run takes.
  if (scheduleSteps < options.steps) {
    throw std::invalid_argument("schedule-steps must not be smaller than steps");
  }
  Core::Trainer::TransformerTrainingConfig config;
  config.learningRate = options.learningRate;
  config.beta1 = 0.9;
  config.beta2 = 0.999;
  config.epsilon = 1e-8;
  config.weightDecay = 0.01;
  config.maxGradientNorm = 1.0;
  // scheduleSteps / 20 is clamped to [1, 50]: 200 gives 10, 5000 gives 50, and 10 gives 1.
  config.warmupSteps = std::min<std::uint64_t>(50, std::max<std::uint64_t>(1, scheduleSteps / 20));
  config.decaySteps = scheduleSteps;
  config.seed = options.seed;
  // Only the raw training text is hashed, before tokenization; the validation text is not.
  config.datasetHash = Core::hashToDecimal(Core::hash64(std::string_view(corpusText)));
  config.ignoreTokenId.reset();

  // Fresh weights are always made; with --init, only the four fields below are replaced by the
  // loaded model's.
  Core::Nivora::TransformerWeights weights = Core::Trainer::initializeWeights(spec);
  if (!options.init.empty()) {
    const std::shared_ptr<const Core::Nivora::TransformerModel> initial =
        Core::Nivora::loadTransformerModelFile(options.init, spec, descriptor.hash,
                                               Core::Nivora::trainerArtifactLimits());
    weights.tokenEmbedding = initial->weights().tokenEmbedding;
    weights.layers = initial->weights().layers;
    weights.finalNorm = initial->weights().finalNorm;
    weights.outputEmbedding = initial->weights().outputEmbedding;
  }

  const std::unique_ptr<IBackendTrainer> trainer =
      backend.createTrainer(spec, std::move(weights), std::move(config));

  const std::string checkpointPath = checkpointPathFor(options.output);
  if (options.resume) {
    // Only a missing path is "does not exist"; any other failure of the query is reported
    // as the file system's own error.
    if (!fs::is_regular_file(fs::status(checkpointPath))) {
      throw std::runtime_error("resume checkpoint does not exist: " + checkpointPath);
    }
    // Loading after creation replaces the state that the weights and config just set up.
    trainer->loadCheckpointFile(checkpointPath);
  }

  // Taken after any resume, so it measures the restored weights.
  const double validationBefore =
      Core::Trainer::evaluateValidation(*trainer, options.evalWindows, sequenceLength,
                                        validation.text, validation.records, *tokenizer);

  const std::int64_t clockStart = Core::Platform::monotonicNanoseconds();
  // Lets checkpoint lines show absolute steps: resumed at 200, j = 50 prints step=250.
  const std::uint64_t startStep = trainer->step();

  if (!options.dryRun) {
    for (std::uint64_t j = 1; j <= options.steps; ++j) {
      // The folder is made once, before the first step, and only when mid-run checkpoints will be
      // written.
      if (j == 1 && options.checkpointEvery > 0) createParentFolder(options.output);

      std::uint64_t activeTargets = 0;
      for (std::uint64_t b = 0; b < options.batchSize; ++b) {
        const Core::Trainer::TrainingExample example =
            Core::Trainer::drawTrainingExample(*trainer, training.text, training.records,
                                               options.assistantOnly, sequenceLength, *tokenizer);
        // Summed over the batch, so train_loss below is the mean loss per active target, not per
        // example.
        activeTargets += Core::Trainer::activeTargetCount(example);
        trainer->accumulate(example.batch, example.targets);
      }
      const Core::Trainer::TrainingStepReport report = trainer->optimizerStep();

      // With steps 25 and progressEvery 10, lines appear at 10, 20 and 25.
      if (options.progressEvery > 0 && (j % options.progressEvery == 0 || j == options.steps)) {
        const double elapsed = secondsSince(clockStart);
        // This is the average over this run's steps: 30 s after j = 10 gives 3 s per step, and
        // with 25 steps the eta is 45 s.
        const double perStep = elapsed / static_cast<double>(j);
        out << "step=" << report.step
            << " train_loss=" << report.lossSum / static_cast<double>(activeTargets)
            << " grad_norm=" << report.gradientNorm << " clip=" << report.clipScale
            << " lr=" << report.learningRate << " step_s=" << perStep << " elapsed_s=" << elapsed
            << " eta_s=" << static_cast<double>(options.steps - j) * perStep << '\n';
      }
      // The last step's checkpoint is the final one, written after the artifact.
      if (options.checkpointEvery > 0 && j % options.checkpointEvery == 0 && j < options.steps) {
        trainer->saveCheckpoint(checkpointPath);
        // The file is overwritten each time, so only the latest mid-run checkpoint remains.
        out << "checkpoint=" << checkpointPath << " step=" << startStep + j << '\n';
      }
    }
  }

  const double validationAfter =
      Core::Trainer::evaluateValidation(*trainer, options.evalWindows, sequenceLength,
                                        validation.text, validation.records, *tokenizer);

  // Built in dry runs too, so the summary can print model_hash.
  const Core::Nivora::TransformerModel model(spec, trainer->trainedWeights(), descriptor.hash);

  if (!options.dryRun) {
    // Needed again because without mid-run checkpoints the folder has not been made yet; the
    // artifact is written before the checkpoint.
    createParentFolder(options.output);
    Core::Nivora::writeArtifactFile(options.output, model.artifact());
    trainer->saveCheckpoint(checkpointPath);
  }

  // Printed only after every file write has succeeded.
  out << "dravenko-transformer format=" << 2 << " backend=" << backend.name
      << " declaration=" << options.network << " tokens=" << training.text.tokens.size()
      << " validation_tokens=" << validation.text.tokens.size() << " steps=" << trainer->step()
      << " schedule_steps=" << scheduleSteps << " batch_size=" << options.batchSize
      << " sequence_length=" << sequenceLength << " val_loss_before=" << validationBefore
      << " assistant_only=" << (options.assistantOnly ? "true" : "false")
      << " tokenizer=" << descriptor.name << " tokenizer_hash=" << descriptor.hash
      << " val_loss_after=" << validationAfter << " val_perplexity=" << std::exp(validationAfter)
      << " spec_hash=" << Core::Nivora::transformerSpecHash(spec)
      << " model_hash=" << model.modelHash()
      << " output=" << (options.dryRun ? std::string("none") : options.output) << '\n';
}

int runTrainerProgram(std::span<const std::string> arguments, const TrainerBackend& backend,
                      std::ostream& out, std::ostream& err) {
  try {
    runTraining(parseTrainerOptions(arguments), backend, out);
    return 0;
  } catch (const std::exception& error) {
    err << error.what() << '\n';
    return 1;
  }
}

}  // namespace Pelorin::Apps::Trainer
