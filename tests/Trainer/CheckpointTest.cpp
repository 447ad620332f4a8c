/*
 * Tests the NTT training checkpoint: serializeCheckpoint's byte layout, restoreCheckpoint's checks
 * on crafted images, and the file paths through saveCheckpoint and loadCheckpointFile. A tiny
 * transformer spec gives a state whose four tensor groups hold distinct, exactly representable
 * values, so a misplaced or dropped value shows in sameState. Crafted images are payloads that are
 * cut, padded or patched and then given a fresh trailing checksum by reseal, so each one reaches
 * the checks that come after the checksum. Every failing restore or load must leave the caller's
 * state as it was, and loading a file must give the same text as restoring the same bytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/Common/Hash.h"
#include "Core/Nivora/Transformer/TransformerWeights.h"
#include "Core/Platform/FaultInjection.h"
#include "Core/Platform/FileRead.h"
#include "Core/Trainer/Checkpoint.h"
#include "tests/Support/ScratchFolder.h"
#include "tests/Support/UnnamedFiles.h"

namespace Pelorin::Core::Trainer {
namespace {

using Nivora::Tensor;
using Nivora::TransformerWeights;

// Stored in the image header and compared at restore. Cases pass these plus one to reach the spec
// and config mismatch texts.
constexpr std::uint64_t kSpecHash = 0x1111111111111111ULL;
constexpr std::uint64_t kConfigHash = 0x2222222222222222ULL;

// vocabulary 2, model_dim 1, one layer, one head of width 1, ffn_dim 1.
Nivora::TransformerSpec tinySpec(bool tied, std::uint32_t layers) {
  // With vocabulary 2 and modelDim 1, each embedding holds 2 values and every other tensor holds
  // 1. One untied layer therefore gives the record counts 2, nine 1s, 1, 2.
  Nivora::TransformerSpec spec;
  spec.vocabulary = 2;
  spec.context = 2;
  spec.layers = layers;
  spec.modelDim = 1;
  spec.ffnDim = 1;
  spec.queryHeads = 1;
  spec.kvHeads = 1;
  spec.headDim = 1;
  spec.tiedEmbeddings = tied;
  return spec;
}

// Tensors in declaration order (which is the stored order), as a test-side list.
std::vector<Tensor*> tensorsOf(TransformerWeights& w) {
  // The token embedding, nine tensors per layer, the final norm, and the output embedding only
  // when it holds values; a tied spec leaves it empty. One untied layer gives 12 tensors.
  std::vector<Tensor*> out{&w.tokenEmbedding};
  for (auto& l : w.layers) {
    for (Tensor* t : {&l.attentionNorm, &l.query, &l.key, &l.value, &l.attentionOutput, &l.ffnNorm,
                      &l.ffnGate, &l.ffnUp, &l.ffnDown}) {
      out.push_back(t);
    }
  }
  out.push_back(&w.finalNorm);
  if (!w.outputEmbedding.values.empty()) out.push_back(&w.outputEmbedding);
  return out;
}

// Group k, value number g inside the group: (k + 1) / 4 + g / 8.
TransformerTrainingState fixtureState(const Nivora::TransformerSpec& spec) {
  TransformerTrainingState s;
  s.weights = Nivora::allocateTransformerWeights(spec);
  // The moments and accumulator copy the weights only to take their shapes; the loop below
  // overwrites every value.
  s.firstMoments = s.weights;
  s.secondMoments = s.weights;
  s.gradientAccumulator = s.weights;
  TransformerWeights* groups[] = {&s.weights, &s.firstMoments, &s.secondMoments,
                                  &s.gradientAccumulator};
  for (int k = 0; k < 4; ++k) {
    int g = 0;
    for (Tensor* t : tensorsOf(*groups[k])) {
      // g keeps counting across tensors, so no two values in a group repeat. Every value is a
      // multiple of 0.125 and exact in a double: group 0 starts 0.25, 0.375, and group 1 starts
      // 0.5.
      for (double& v : t->values) v = (k + 1) * 0.25 + (g++) * 0.125;
    }
  }
  // Nonzero, distinct state words, so a field restored into another's place, or left out, fails
  // sameState.
  s.step = 7;
  s.sequenceCount = 42;
  s.rngState = 0x0123456789abcdefULL;
  s.accumulatedExamples = 3;
  s.accumulatedLoss = 2.5;
  s.windowStartSequenceCount = 40;
  return s;
}

bool sameState(TransformerTrainingState a, TransformerTrainingState b) {
  TransformerWeights* ga[] = {&a.weights, &a.firstMoments, &a.secondMoments,
                              &a.gradientAccumulator};
  TransformerWeights* gb[] = {&b.weights, &b.firstMoments, &b.secondMoments,
                              &b.gradientAccumulator};
  for (int k = 0; k < 4; ++k) {
    auto ta = tensorsOf(*ga[k]);
    auto tb = tensorsOf(*gb[k]);
    if (ta.size() != tb.size()) return false;
    for (std::size_t i = 0; i < ta.size(); ++i) {
      if (ta[i]->values != tb[i]->values || ta[i]->shape != tb[i]->shape) return false;
    }
  }
  return a.step == b.step && a.sequenceCount == b.sequenceCount && a.rngState == b.rngState &&
         a.accumulatedExamples == b.accumulatedExamples &&
         std::bit_cast<std::uint64_t>(a.accumulatedLoss) ==
             std::bit_cast<std::uint64_t>(b.accumulatedLoss) &&
         a.windowStartSequenceCount == b.windowStartSequenceCount;
}

// Appends v as 8 little-endian bytes, the order the expected image below is written in.
void putU64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Overwrites the 8 bytes at offset `at` in place, little-endian; the caller keeps at + 8 within
// the image.
void setU64(Bytes& image, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) image[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Replaces the trailing checksum so that a crafted payload passes the checksum check.
Bytes reseal(Bytes payload) {
  // The checksum is hash64 of the whole payload, appended as the image's last 8 bytes.
  const std::uint64_t h = hash64(std::span<const std::uint8_t>(payload));
  putU64(payload, h);
  return payload;
}

// The image without its 8-byte checksum; the image must hold at least 8 bytes.
Bytes payloadOf(const Bytes& image) { return Bytes(image.begin(), image.end() - 8); }

// Only invalid_argument is caught; any other exception escapes and fails the test. A restore that
// succeeds gives the marker text "(restored)".
std::string restoreMessage(const Bytes& image, TransformerTrainingState& state,
                           std::uint64_t specHash = kSpecHash,
                           std::uint64_t configHash = kConfigHash) {
  try {
    restoreCheckpoint(image, specHash, configHash, state);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(restored)";
}

// The message of loading `image` from a regular file; the state is checked by the caller.
std::string loadMessage(const Bytes& image, TransformerTrainingState& state,
                        std::uint64_t specHash = kSpecHash, std::uint64_t configHash = kConfigHash,
                        const CheckpointMessages& messages = cpuCheckpointMessages()) {
  // Each call writes into a fresh scratch folder that is removed on return. Every std::exception
  // is caught, so open failures (runtime_error) come back as text as well.
  ScratchFolder folder;
  const std::string path = folder.write(
      "image.ntt", std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
  try {
    loadCheckpointFile(path, specHash, configHash, state, messages);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(restored)";
}

// Empty when the file cannot be opened.
Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CheckpointTest, ImageMatchesTheLayoutByteForByte) {
  const TransformerTrainingState state = fixtureState(tinySpec(false, 1));
  const Bytes image = serializeCheckpoint(state, kSpecHash, kConfigHash);

  // Written out here from the layout: header, state words, four groups of records.
  Bytes expected;
  // The 8 magic characters, without the string's terminating zero.
  for (char c : std::string("NIVONTT1")) expected.push_back(static_cast<std::uint8_t>(c));
  // Spec hash, config hash, step, sequence count, rng state and accumulated examples. With the
  // magic they fill bytes 0 to 55, which puts the loss at offset 56 and the window start at 64.
  for (std::uint64_t v : {kSpecHash, kConfigHash, std::uint64_t{7}, std::uint64_t{42},
                          std::uint64_t{0x0123456789abcdefULL}, std::uint64_t{3}}) {
    putU64(expected, v);
  }
  putU64(expected, std::bit_cast<std::uint64_t>(2.5));
  putU64(expected, 40);
  // One record per tensor in tensorsOf's order: a count, then that many values. g restarts for
  // each group, which reproduces fixtureState's values.
  const int counts[] = {2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2};
  for (int k = 0; k < 4; ++k) {
    int g = 0;
    for (int c : counts) {
      putU64(expected, static_cast<std::uint64_t>(c));
      for (int i = 0; i < c; ++i) {
        putU64(expected, std::bit_cast<std::uint64_t>((k + 1) * 0.25 + (g++) * 0.125));
      }
    }
  }
  // FNV-1a of the 904 bytes above, computed separately in python.
  putU64(expected, 0xca930a447e2707c2ULL);
  // Per group, 12 counts and 14 values of 8 bytes each make 208 bytes. 72 + 4 * 208 gives 904
  // payload bytes, plus 8 for the checksum.
  ASSERT_EQ(image.size(), 912u);  // 72 + 4 * (8 * 12 + 8 * 14) + 8
  EXPECT_EQ(image, expected);
}

TEST(CheckpointTest, RoundTripRestoresEveryFieldAndReserializesIdentically) {
  for (const bool tied : {false, true}) {
    const Nivora::TransformerSpec spec = tinySpec(tied, 2);
    TransformerTrainingState saved = fixtureState(spec);
    // A layer tensor without values keeps its record with count 0.
    saved.weights.layers[1].ffnGate = Tensor();
    saved.firstMoments.layers[1].ffnGate = Tensor();
    saved.secondMoments.layers[1].ffnGate = Tensor();
    saved.gradientAccumulator.layers[1].ffnGate = Tensor();
    const Bytes image = serializeCheckpoint(saved, kSpecHash, kConfigHash);

    // P records of E values in total, per group.
    const std::size_t p = tied ? 20 : 21;
    // Values per group: token embedding 2, two layers of 9, final norm 1, plus 2 for an untied
    // output embedding, minus the emptied ffn_gate. Tied gives p 20 and e 20, an image of 1360
    // bytes; untied gives p 21 and e 22, 1456 bytes.
    const std::size_t e = (tied ? 2 + 18 + 1 : 2 + 18 + 1 + 2) - 1;
    EXPECT_EQ(image.size(), 72 + 4 * (8 * p + 8 * e) + 8) << tied;

    TransformerTrainingState target;
    // The same shapes as saved, including the empty ffn_gate, but with every value zero, so
    // restore must write each value for sameState to pass.
    target.weights = saved.weights;
    for (Tensor* t : tensorsOf(target.weights)) std::fill(t->values.begin(), t->values.end(), 0.0);
    target.firstMoments = target.weights;
    target.secondMoments = target.weights;
    target.gradientAccumulator = target.weights;
    restoreCheckpoint(image, kSpecHash, kConfigHash, target);
    EXPECT_TRUE(sameState(target, saved)) << tied;
    // Serializing the restored state must give the same bytes, so nothing in the image is lost on
    // its way through the state.
    EXPECT_EQ(serializeCheckpoint(target, kSpecHash, kConfigHash), image) << tied;
  }
}

TEST(CheckpointTest, EveryChangedByteFailsTheChecksum) {
  const TransformerTrainingState original = fixtureState(tinySpec(false, 1));
  const Bytes image = serializeCheckpoint(original, kSpecHash, kConfigHash);
  TransformerTrainingState state = original;
  for (std::size_t i = 0; i < image.size(); ++i) {
    Bytes damaged = image;
    // Flips one bit in each byte in turn, checksum bytes included. Even a changed magic or hash
    // must be reported as a checksum mismatch, so the checksum is checked before the header's
    // contents.
    damaged[i] ^= 0x20;
    ASSERT_EQ(restoreMessage(damaged, state), "NTT checksum mismatch") << "byte " << i;
  }
  // One state served every failed restore, so none of them wrote into it.
  EXPECT_TRUE(sameState(state, original));
}

TEST(CheckpointTest, CraftedImagesReachEveryRestoreMessageAndLeaveTheStateAlone) {
  const TransformerTrainingState original = fixtureState(tinySpec(false, 1));
  const Bytes image = serializeCheckpoint(original, kSpecHash, kConfigHash);
  const Bytes payload = payloadOf(image);
  // 8 magic bytes plus eight 8-byte header and state words. The first record is the token
  // embedding's: count 2, with its values at 80 and 88.
  constexpr std::size_t kFirstCount = 72;  // first record's count
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  struct Case {
    const char* name;
    std::function<Bytes()> craft;
    std::uint64_t specHash;
    std::uint64_t configHash;
    const char* message;
  };
  // Images under 32 bytes are truncated whatever their checksum; the 31-byte case is not even
  // resealed. "values cut short" ends at 92, one and a half values into the first record. "cut
  // before a record count" ends at 96, just after the first record.
  const std::vector<Case> cases = {
      {"31 bytes", [&] { return Bytes(image.begin(), image.begin() + 31); }, kSpecHash, kConfigHash,
       "truncated NTT checkpoint"},
      {"32 bytes, sealed header only",
       [&] { return reseal(Bytes(payload.begin(), payload.begin() + 24)); }, kSpecHash, kConfigHash,
       "truncated NTT checkpoint"},
      {"32 bytes, sealed, wrong magic",
       [&] {
         Bytes p(payload.begin(), payload.begin() + 24);
         // Changes the magic's last character. A sealed 24-byte payload holds the magic and both
         // hashes, and the format text wins over the missing state words.
         p[7] = '2';
         return reseal(p);
       },
       kSpecHash, kConfigHash, "unknown NTT checkpoint format"},
      {"cut inside the spec hash",
       [&] { return reseal(Bytes(payload.begin(), payload.begin() + 12)); }, kSpecHash, kConfigHash,
       "truncated NTT checkpoint"},
      {"cut inside the config hash",
       [&] { return reseal(Bytes(payload.begin(), payload.begin() + 20)); }, kSpecHash, kConfigHash,
       "truncated NTT checkpoint"},
      {"other spec", [&] { return image; }, kSpecHash + 1, kConfigHash, "NTT model spec mismatch"},
      {"other config", [&] { return image; }, kSpecHash, kConfigHash + 1,
       "NTT training config mismatch"},
      {"cut inside the state words",
       [&] { return reseal(Bytes(payload.begin(), payload.begin() + 60)); }, kSpecHash, kConfigHash,
       "truncated NTT checkpoint"},
      {"cut before a record count",
       [&] { return reseal(Bytes(payload.begin(), payload.begin() + kFirstCount + 8 + 16)); },
       kSpecHash, kConfigHash, "truncated NTT checkpoint"},
      {"cut inside a record count",
       [&] { return reseal(Bytes(payload.begin(), payload.begin() + kFirstCount + 4)); }, kSpecHash,
       kConfigHash, "truncated NTT checkpoint"},
      {"count one too many",
       [&] {
         Bytes p = payload;
         // The token embedding holds 2 values, so a stored count of 3 no longer matches its
         // tensor.
         setU64(p, kFirstCount, 3);
         return reseal(p);
       },
       kSpecHash, kConfigHash, "NTT tensor shape mismatch"},
      // A huge stored count is compared with the tensor, never allocated or read.
      {"count near 2^64",
       [&] {
         Bytes p = payload;
         // This is 2^61; times 8 bytes per value it is 2^64, which wraps to 0 in 64-bit
         // arithmetic.
         setU64(p, kFirstCount, std::numeric_limits<std::uint64_t>::max() / 8 + 1);
         return reseal(p);
       },
       kSpecHash, kConfigHash, "NTT tensor shape mismatch"},
      {"values cut short",
       [&] { return reseal(Bytes(payload.begin(), payload.begin() + kFirstCount + 8 + 12)); },
       kSpecHash, kConfigHash, "truncated NTT tensor"},
      {"last record's values cut short",
       [&] { return reseal(Bytes(payload.begin(), payload.end() - 1)); }, kSpecHash, kConfigHash,
       "truncated NTT tensor"},
      {"one extra byte",
       [&] {
         Bytes p = payload;
         // One zero byte after the last record; once resealed, only its length differs from a
         // valid image.
         p.push_back(0);
         return reseal(p);
       },
       kSpecHash, kConfigHash, "NTT checkpoint has trailing payload"},
      {"NaN weight",
       [&] {
         Bytes p = payload;
         // Offset 80 is the first weight value, the token embedding's first.
         setU64(p, kFirstCount + 8, std::bit_cast<std::uint64_t>(nan));
         return reseal(p);
       },
       kSpecHash, kConfigHash, "NTT contains non-finite tensor state"},
      {"infinite accumulator value",
       [&] {
         Bytes p = payload;
         // The payload's last 8 bytes are the last value of the last group, the gradient
         // accumulator's output embedding.
         setU64(p, p.size() - 8, std::bit_cast<std::uint64_t>(-inf));
         return reseal(p);
       },
       kSpecHash, kConfigHash, "NTT contains non-finite tensor state"},
      {"infinite loss",
       [&] {
         Bytes p = payload;
         // Offset 56 is the accumulated loss, right after the magic and six 8-byte words.
         setU64(p, 56, std::bit_cast<std::uint64_t>(inf));
         return reseal(p);
       },
       kSpecHash, kConfigHash, "NTT contains non-finite loss"},
      {"NaN loss",
       [&] {
         Bytes p = payload;
         setU64(p, 56, std::bit_cast<std::uint64_t>(nan));
         return reseal(p);
       },
       kSpecHash, kConfigHash, "NTT contains non-finite loss"},
  };
  // The same bytes as a file give the same message: "one extra byte" is longer than the
  // state's own image, which the file reader does not keep whole.
  for (const Case& c : cases) {
    TransformerTrainingState state = original;
    // craft runs again for the load, so each call gets fresh bytes. The same state object then
    // goes to the load, and it still equals original only if the restore left it alone.
    EXPECT_EQ(restoreMessage(c.craft(), state, c.specHash, c.configHash), c.message) << c.name;
    EXPECT_TRUE(sameState(state, original)) << c.name;
    EXPECT_EQ(loadMessage(c.craft(), state, c.specHash, c.configHash), c.message) << c.name;
    EXPECT_TRUE(sameState(state, original)) << c.name;
  }
}

TEST(CheckpointTest, RestoreRequiresTheCallersTensorShapes) {
  // An untied file has one record more per group than a tied state takes, so the records
  // fall out of step with the tensors; one more layer runs out of matching records.
  const Bytes untied =
      serializeCheckpoint(fixtureState(tinySpec(false, 1)), kSpecHash, kConfigHash);
  const TransformerTrainingState tiedOriginal = fixtureState(tinySpec(true, 1));
  TransformerTrainingState tied = tiedOriginal;
  // A tied state takes 11 records per group. After them it reads the untied file's output
  // embedding (count 2) as the next token embedding. It then meets that group's real token
  // embedding (2) where an attention norm of 1 belongs.
  EXPECT_EQ(restoreMessage(untied, tied), "NTT tensor shape mismatch");
  EXPECT_TRUE(sameState(tied, tiedOriginal));
  // As a file it is longer than the tied state's image, and fails as early.
  EXPECT_EQ(loadMessage(untied, tied), "NTT tensor shape mismatch");
  EXPECT_TRUE(sameState(tied, tiedOriginal));
  // The tied state still equals its fixture after the failed restore and load, so this is a valid
  // one-layer tied image.
  const Bytes tiedImage = serializeCheckpoint(tied, kSpecHash, kConfigHash);
  TransformerTrainingState twoLayers = fixtureState(tinySpec(true, 2));
  // With two tied layers, the second attention norm takes the file's final norm (1). Its query
  // then meets the next group's token embedding (2).
  EXPECT_EQ(restoreMessage(tiedImage, twoLayers), "NTT tensor shape mismatch");
  // A file with more layers than the state also falls out of step.
  TransformerTrainingState oneLayer = fixtureState(tinySpec(true, 1));
  const Bytes twoLayerImage =
      serializeCheckpoint(fixtureState(tinySpec(true, 2)), kSpecHash, kConfigHash);
  // After the state's single layer, its final norm takes the file's second-layer attention norm
  // (1). The next group's token embedding (2) then meets the file's query (1).
  EXPECT_EQ(restoreMessage(twoLayerImage, oneLayer), "NTT tensor shape mismatch");
}

TEST(CheckpointTest, SaveReplacesTheFileAndLoadRestoresIt) {
  ScratchFolder folder;
  const std::filesystem::path path = folder.file("model.ntm.ntt");
  TransformerTrainingState state = fixtureState(tinySpec(false, 1));
  saveCheckpoint(path, state, kSpecHash, kConfigHash);
  // Changes that the second save must carry, so a file still holding the first save's bytes fails
  // the comparison below.
  state.step = 8;
  state.weights.tokenEmbedding.values[0] = -1.5;
  saveCheckpoint(path, state, kSpecHash, kConfigHash);
  EXPECT_EQ(readFile(path), serializeCheckpoint(state, kSpecHash, kConfigHash));
  // No temporary named *.tmp may be left beside the checkpoint.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }

  // A fresh fixture differs from state only in step and the first token embedding value, which the
  // load must overwrite.
  TransformerTrainingState loaded = fixtureState(tinySpec(false, 1));
  loadCheckpointFile(path, kSpecHash, kConfigHash, loaded);
  EXPECT_TRUE(sameState(loaded, state));

  try {
    // A failed open throws runtime_error rather than invalid_argument, and leaves loaded as it
    // was.
    loadCheckpointFile(folder.file("missing.ntt"), kSpecHash, kConfigHash, loaded);
    ADD_FAILURE() << "missing file loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot open NTT checkpoint");
  }
  EXPECT_TRUE(sameState(loaded, state));
}

TEST(CheckpointTest, FailedSaveKeepsThePreviousFile) {
  using Platform::FileStep;
  // Each build pairs its message set with the text every failing file step must give; the two sets
  // differ at Sync.
  struct Build {
    const char* name;
    const CheckpointMessages& messages;
    std::vector<std::pair<FileStep, std::string>> faults;
  };
  const std::vector<Build> builds = {
      {"cpu",
       cpuCheckpointMessages(),
       {{FileStep::Open, "cannot create temporary NTT checkpoint"},
        {FileStep::Link, "cannot create temporary NTT checkpoint"},
        {FileStep::Write, "cannot flush temporary NTT checkpoint"},
        {FileStep::Close, "cannot flush temporary NTT checkpoint"},
        {FileStep::Sync, "cannot durably flush temporary NTT checkpoint"},
        {FileStep::Rename, "cannot atomically replace NTT checkpoint"}}},
      {"cuda",
       cudaCheckpointMessages(),
       {{FileStep::Open, "cannot create CUDA NTT temporary"},
        {FileStep::Link, "cannot create CUDA NTT temporary"},
        {FileStep::Write, "cannot flush CUDA NTT temporary"},
        {FileStep::Close, "cannot flush CUDA NTT temporary"},
        {FileStep::Sync, "cannot atomically replace CUDA NTT"},
        {FileStep::Rename, "cannot atomically replace CUDA NTT"}}},
  };
  for (const Build& build : builds) {
    ScratchFolder folder;
    const std::filesystem::path path = folder.file("run.ntt");
    TransformerTrainingState state = fixtureState(tinySpec(false, 1));
    saveCheckpoint(path, state, kSpecHash, kConfigHash, build.messages);
    const Bytes before = readFile(path);
    // Changes the state, so a save that went through would show up as a changed file.
    state.step = 99;

    for (const auto& [step, message] : build.faults) {
      // Only a write through an unnamed temporary has a link step.
      if (step == FileStep::Link && !linksUnnamedTemporaries(folder.path())) continue;
      // ENOSPC is injected into the named step of the next save, and the save must throw that
      // step's text.
      Platform::injectFileFault(step, ENOSPC);
      try {
        saveCheckpoint(path, state, kSpecHash, kConfigHash, build.messages);
        ADD_FAILURE() << build.name << " " << message << ": save succeeded";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), message) << build.name;
      }
      // Cleared before the checks, so the file reads and the next step's save run without faults.
      Platform::clearFileFaults();
      // The file keeps the first save's bytes, and the folder holds no leftover temporary.
      EXPECT_EQ(readFile(path), before) << build.name << " " << message;
      EXPECT_EQ(folder.entries(), std::set<std::string>{"run.ntt"}) << build.name << " " << message;
    }

    // A failed folder sync comes after the move: no step's text fits (the CUDA build's
    // "cannot atomically replace" would be false), so the message says the checkpoint is
    // already replaced and why the sync failed.
    Platform::injectFileFault(FileStep::FolderSync, EIO);
    try {
      saveCheckpoint(path, state, kSpecHash, kConfigHash, build.messages);
      ADD_FAILURE() << build.name << " folder sync: save succeeded";
    } catch (const std::runtime_error& e) {
      // The text names the folder, the replaced file and strerror(EIO).
      EXPECT_EQ(std::string(e.what()), "folder sync failed for '" + folder.folder() + "' after '" +
                                           path.string() +
                                           "' was already replaced: " + std::strerror(EIO))
          << build.name;
    }
    Platform::clearFileFaults();
    // The move did happen: the file already holds step 99's image, and no temporary is left.
    EXPECT_EQ(readFile(path), serializeCheckpoint(state, kSpecHash, kConfigHash)) << build.name;
    EXPECT_EQ(folder.entries(), std::set<std::string>{"run.ntt"}) << build.name;
  }
}

// A checkpoint file of any length is read once in pieces of RegularFileStream::kPieceBytes
// and gets the texts restoring its bytes gives, keeping no more than the state's own image.
// The state here has an image of more than two pieces, so the checksum's last eight bytes
// also arrive split across pieces.
TEST(CheckpointTest, LoadGivesFilesOfAnyLengthTheTextsOfRestoringThem) {
  // checkpointImageBytes must predict the serialized size for both output embedding kinds and both
  // layer counts.
  for (const bool tied : {false, true}) {
    for (const int layers : {1, 2}) {
      const TransformerTrainingState state = fixtureState(tinySpec(tied, layers));
      EXPECT_EQ(checkpointImageBytes(state),
                serializeCheckpoint(state, kSpecHash, kConfigHash).size())
          << "tied " << tied << " layers " << layers;
    }
  }

  // Untied, one layer, model_dim 1: per group 12 records holding 2 * 40000 + 10 values, so
  // the payload is 72 + 4 * (12 * 8 + 8 * 80010) = 2560776 bytes.
  Nivora::TransformerSpec spec = tinySpec(false, 1);
  // 40000 token rows make each embedding 40000 values, which brings the image to 2560784 bytes.
  spec.vocabulary = 40000;
  const TransformerTrainingState original = fixtureState(spec);
  const Bytes image = serializeCheckpoint(original, kSpecHash, kConfigHash);
  ASSERT_EQ(image.size(), 2560784u);
  const Bytes payload = payloadOf(image);
  constexpr std::size_t kPiece = Platform::RegularFileStream::kPieceBytes;
  // A payload of `size` bytes: the image's, cut or padded with zeros, then sealed.
  const auto sealedAt = [&](std::size_t size) {
    Bytes p = payload;
    p.resize(size - 8, 0);
    return reseal(p);
  };
  Nivora::TransformerSpec largerSpec = spec;
  largerSpec.layers = 2;
  // Two layers with spec hash plus one: a file longer than the state's image with a wrong header,
  // which must be reported as a spec mismatch.
  const Bytes larger = serializeCheckpoint(fixtureState(largerSpec), kSpecHash + 1, kConfigHash);
  const Bytes largerSameHashes =
      serializeCheckpoint(fixtureState(largerSpec), kSpecHash, kConfigHash);
  Bytes damaged = image;
  // A byte in the second piece, so the checksum must cover more than the first piece.
  damaged[kPiece + 5] ^= 1;

  struct Row {
    const char* name;
    Bytes bytes;
    const char* cpu;  // null: loads
    const char* cuda;
  };
  const std::vector<Row> rows = {
      {"as long as the image", image, nullptr, nullptr},
      {"a byte changed in the second piece", damaged, "NTT checksum mismatch",
       "CUDA NTT checksum mismatch"},
      {"31 bytes", Bytes(image.begin(), image.begin() + 31), "truncated NTT checkpoint",
       "truncated CUDA NTT checkpoint"},
      // The cut falls into the last group's token embedding; the last piece has 3 bytes.
      {"cut to two pieces and 3 bytes, sealed", sealedAt(2 * kPiece + 3), "truncated NTT tensor",
       "truncated CUDA NTT tensor"},
      {"one byte more, sealed", sealedAt(image.size() + 1), "NTT checkpoint has trailing payload",
       "CUDA NTT trailing payload"},
      {"padded to three pieces and 3 bytes, sealed", sealedAt(3 * kPiece + 3),
       "NTT checkpoint has trailing payload", "CUDA NTT trailing payload"},
      {"a larger declaration's", larger, "NTT model spec mismatch", "CUDA NTT model spec mismatch"},
      // The records agree up to the output embedding, which meets a second-layer record of 1.
      {"a larger declaration's with this one's hashes", largerSameHashes,
       "NTT tensor shape mismatch", "CUDA NTT tensor shape mismatch"},
  };
  for (const Row& row : rows) {
    for (const bool cuda : {false, true}) {
      const CheckpointMessages& messages =
          cuda ? cudaCheckpointMessages() : cpuCheckpointMessages();
      const char* expected = cuda ? row.cuda : row.cpu;
      const std::string name = std::string(row.name) + (cuda ? ", CUDA texts" : "");
      TransformerTrainingState restored = fixtureState(spec);
      // Step 5 differs from the fixture's 7, so a restore or load that succeeds visibly overwrites
      // it.
      restored.step = 5;
      const TransformerTrainingState before = restored;
      std::string message = "(restored)";
      try {
        // The restore's text is the reference. It must equal the row's text, and the load of the
        // same bytes with the same messages must give it too.
        restoreCheckpoint(row.bytes, kSpecHash, kConfigHash, restored, messages);
      } catch (const std::invalid_argument& e) {
        message = e.what();
      }
      EXPECT_EQ(message, expected == nullptr ? "(restored)" : expected) << name;

      TransformerTrainingState loaded = before;
      EXPECT_EQ(loadMessage(row.bytes, loaded, kSpecHash, kConfigHash, messages), message) << name;
      // A load that succeeds yields original; one that fails leaves the state as it was before.
      EXPECT_TRUE(sameState(loaded, expected == nullptr ? original : before)) << name;
    }
  }
}

// Holes in a checkpoint file are hashed and kept as the zeros they read as, not read: a
// state whose moments and accumulator are zero, written with a hole for every block of
// zeros, loads as written; a byte changed, or a megabyte of zeros before the checksum
// (sealed), gives the text its bytes give.
TEST(CheckpointTest, LoadReadsHolesAsTheZerosTheyHold) {
  Nivora::TransformerSpec spec = tinySpec(false, 1);
  spec.vocabulary = 40000;
  TransformerTrainingState original = fixtureState(spec);
  for (TransformerWeights* group :
       {&original.firstMoments, &original.secondMoments, &original.gradientAccumulator}) {
    // Zero moments and accumulator leave three of the four groups almost all zero bytes, since
    // only their counts are nonzero. The writer below turns those runs into holes.
    for (Tensor* t : tensorsOf(*group)) std::fill(t->values.begin(), t->values.end(), 0.0);
  }
  const Bytes image = serializeCheckpoint(original, kSpecHash, kConfigHash);
  Bytes damaged = image;
  // Offset 100 lies inside the weights' token embedding values, in a block that is written rather
  // than left as a hole.
  damaged[100] ^= 1;
  Bytes padded = payloadOf(image);
  // 1 MiB of zeros before the resealed checksum, most of it stored as holes.
  padded.resize(padded.size() + (std::size_t{1} << 20), 0);
  padded = reseal(padded);

  struct Row {
    const char* name;
    const Bytes& bytes;
    const char* expected;
  };
  const Row rows[] = {
      {"as written", image, "(restored)"},
      {"a byte changed", damaged, "NTT checksum mismatch"},
      {"a megabyte of zeros before the checksum", padded, "NTT checkpoint has trailing payload"},
  };
  constexpr std::size_t kBlock = 4096;
  for (const Row& row : rows) {
    ScratchFolder folder;
    const std::string path = folder.file("sparse.ntt");
    {
      std::ofstream out(path, std::ios::binary);
      // Writes 4096-byte blocks. An all-zero block is skipped by seeking past it, which leaves a
      // hole on filesystems that support them.
      for (std::size_t at = 0; at < row.bytes.size(); at += kBlock) {
        const std::size_t size = std::min(kBlock, row.bytes.size() - at);
        const auto begin = row.bytes.begin() + static_cast<std::ptrdiff_t>(at);
        if (std::all_of(begin, begin + static_cast<std::ptrdiff_t>(size),
                        [](std::uint8_t b) { return b == 0; })) {
          out.seekp(static_cast<std::streamoff>(at + size));
        } else {
          out.seekp(static_cast<std::streamoff>(at));
          out.write(reinterpret_cast<const char*>(&*begin), static_cast<std::streamsize>(size));
        }
      }
    }
    // A trailing all-zero block was only skipped, so the file's full length is set here.
    std::filesystem::resize_file(path, row.bytes.size());
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Fewer allocated bytes than half the length shows that holes were really made; without them
    // the test fails instead of passing trivially.
    ASSERT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, row.bytes.size() / 2)
        << row.name << ": the file holds no holes";

    TransformerTrainingState loaded = fixtureState(spec);
    loaded.step = 5;
    const TransformerTrainingState before = loaded;
    std::string message = "(restored)";
    try {
      loadCheckpointFile(path, kSpecHash, kConfigHash, loaded, cpuCheckpointMessages());
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, row.expected) << row.name;
    EXPECT_TRUE(sameState(loaded, row.expected == std::string("(restored)") ? original : before))
        << row.name;
  }
}

// Only a regular file is a checkpoint: the rest are refused before a byte is read, and a
// FIFO without a writer is not waited for.
TEST(CheckpointTest, LoadRefusesWhatIsNotARegularFile) {
  ScratchFolder folder;
  const std::string fifo = folder.file("fifo.ntt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(folder.file("folder.ntt"));
  for (const std::string& path :
       {fifo, std::string("/dev/zero"), folder.file("folder.ntt"), folder.file("missing.ntt")}) {
    for (const bool cuda : {false, true}) {
      TransformerTrainingState state = fixtureState(tinySpec(false, 1));
      state.step = 5;
      const TransformerTrainingState before = state;
      try {
        loadCheckpointFile(path, kSpecHash, kConfigHash, state,
                           cuda ? cudaCheckpointMessages() : cpuCheckpointMessages());
        ADD_FAILURE() << path << " loaded";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     cuda ? "cannot open CUDA NTT checkpoint" : "cannot open NTT checkpoint")
            << path;
      }
      EXPECT_TRUE(sameState(state, before)) << path;
    }
  }
}

TEST(CheckpointTest, ConfigurationTextAndHash) {
  TransformerTrainingConfig config;
  // Five characters, so the text holds 5:12345; the empty default in `other` gives 0:.
  config.datasetHash = "12345";
  // Every digit is pinned, for example 0.9 as 0.90000000000000002. Any change to this text changes
  // the config hash that restore compares with the one stored in checkpoints.
  EXPECT_EQ(canonicalTrainingConfigText(config),
            "nivora-transformer-training-v2;lr=0.001;beta1=0.90000000000000002;beta2=0.999;"
            "epsilon=1e-08;weight_decay=0.01;max_gradient_norm=1;warmup_steps=0;decay_steps=0;"
            "seed=1;dataset_hash=5:12345;ignore=none");
  // FNV-1a of the texts, computed separately in python.
  EXPECT_EQ(trainingConfigHash(config), 0xc5831aeff4e68695ULL);

  TransformerTrainingConfig other;
  other.learningRate = 0.0002;
  other.warmupSteps = 10;
  other.decaySteps = 200;
  other.seed = 9;
  // A set ignore token prints its id; unset, the text says none.
  other.ignoreTokenId = 7;
  EXPECT_EQ(canonicalTrainingConfigText(other),
            "nivora-transformer-training-v2;lr=0.00020000000000000001;beta1=0.90000000000000002;"
            "beta2=0.999;epsilon=1e-08;weight_decay=0.01;max_gradient_norm=1;warmup_steps=10;"
            "decay_steps=200;seed=9;dataset_hash=0:;ignore=7");
  EXPECT_EQ(trainingConfigHash(other), 0xe2db24ed21e9ed53ULL);
}

TEST(CheckpointTest, CanonicalOrderSkipsOnlyAnEmptyOutputEmbedding) {
  TransformerWeights tied = Nivora::allocateTransformerWeights(tinySpec(true, 2));
  // An empty layer tensor is still listed; only an empty output embedding is dropped.
  tied.layers[0].ffnGate = Tensor();
  const auto entries = parameterTensors(tied);
  // 1 + 2 * 9 + 1, with no output embedding for a tied spec.
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries.front().name, "token_embedding");
  // Index 7: after the token embedding come the layer's attention norm, query, key, value,
  // attention output, ffn norm, then ffn gate.
  EXPECT_EQ(entries[7].name, "ffn_gate");
  EXPECT_EQ(entries[7].tensor, &tied.layers[0].ffnGate);
  EXPECT_EQ(entries.back().name, "final_norm");
  // Norms are not decayed; the token embedding is.
  EXPECT_FALSE(entries.back().decay);
  EXPECT_FALSE(entries[1].decay);  // attention_norm
  EXPECT_TRUE(entries[0].decay);

  const TransformerWeights untied = Nivora::allocateTransformerWeights(tinySpec(false, 1));
  const auto constEntries = parameterTensors(untied);
  ASSERT_EQ(constEntries.size(), 12u);
  EXPECT_EQ(constEntries.back().name, "output_embedding");
  // The const overload points at the given weights' own tensor.
  EXPECT_EQ(constEntries.back().tensor, &untied.outputEmbedding);
}

}  // namespace
}  // namespace Pelorin::Core::Trainer
