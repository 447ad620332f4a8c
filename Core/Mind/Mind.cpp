/*
 * Builds the Mind's substrate. The constructor runs init, which tries the model path and otherwise
 * lays out the built-in network. The built-in path creates the graph and the workspace, maps the
 * 64 top neurons to eight modules, sets two input regions and clears the pooled buffer. It then
 * draws synapses from a fixed seed, so the same synapses come out on every run. The helpers at the
 * top draw unbiased random numbers from an Mt19937 for that sampling.
 */
#include "Core/Mind/Mind.h"

#include <array>
#include <cstdio>
#include <utility>

#include "Core/Mind/DeviceCopy.h"
#include "Core/Mind/Mt19937.h"

namespace Pelorin::Core::Mind {
namespace {

// The built-in four-layer substrate: vision and audio inputs, two hidden
// layers, and a top layer of eight workspace modules of eight neurons.
constexpr std::int32_t kBuiltinNeurons = 1280;
// Vision takes neurons 0..383 and audio 384..767. Layer 1 is 768..1023, layer 2 is 1024..1215 and
// the top is 1216..1279.
constexpr std::int32_t kBuiltinInputs = 768;
constexpr std::int32_t kBuiltinRegionSize = 384;
constexpr std::int32_t kBuiltinModules = 8;
constexpr std::int32_t kBuiltinCapacity = 200000;
constexpr std::uint64_t kBuiltinGraphSeed = 12345;
// 1216 + 64 = 1280 = kBuiltinNeurons, so the eight modules of eight neurons close the network.
constexpr std::int32_t kBuiltinTopBegin = 1216;
constexpr std::int32_t kBuiltinTopCount = 64;
constexpr std::int32_t kNeuronsPerModule = 8;
constexpr std::uint32_t kBuiltinSynapseSeed = 2024;
constexpr int kBuiltinAttempts = 8000;
constexpr float kWorkspaceThreshold = 0.25f;
constexpr float kWorkspaceGain = 0.4f;

// One projection: synapses drawn from [srcFirst, srcEnd) to [dstFirst,
// dstEnd), chosen with probability proportional to `weight`.
struct Projection {
  std::int32_t srcFirst;
  std::int32_t srcEnd;
  std::int32_t dstFirst;
  std::int32_t dstEnd;
  float weight;
};

// The weights sum to 21.5. The five feed-forward rows take 15 of that, so each gets about 14% of
// the attempts (3 / 21.5).
constexpr std::array<Projection, 12> kProjections{{
    {0, 384, 768, 896, 3.0f},        // vision -> layer 1
    {384, 768, 896, 1024, 3.0f},     // audio -> layer 1
    {768, 896, 1024, 1216, 3.0f},    // layer 1 -> layer 2
    {896, 1024, 1024, 1216, 3.0f},   // layer 1 -> layer 2
    {1024, 1216, 1216, 1280, 3.0f},  // layer 2 -> top
    {768, 896, 768, 896, 1.0f},      // recurrent
    {896, 1024, 896, 1024, 1.0f},    // recurrent
    {1024, 1216, 1024, 1216, 1.5f},  // recurrent
    {1216, 1280, 1216, 1280, 1.5f},  // recurrent
    {1024, 1216, 768, 896, 0.5f},    // feedback
    {1024, 1216, 896, 1024, 0.5f},   // feedback
    {1216, 1280, 1024, 1216, 0.5f},  // feedback
}};

constexpr std::array<float, 4> kLayerLeak{0.0f, 0.25f, 0.5f, 0.75f};

// A float in [0, 1) from the top 24 bits of one output.
float unit24(Mt19937& rng) { return static_cast<float>(rng.next() >> 8) * 5.9604645e-8f; }

// An unbiased number in 0 .. n-1 (n >= 1) by multiply-and-reject.
std::uint32_t uniformBelow(Mt19937& rng, std::uint32_t n) {
  // The high 32 bits of next() * n are the result. The low 32 bits show whether this draw lies in
  // the biased slice.
  std::uint64_t m = static_cast<std::uint64_t>(rng.next()) * n;
  if (static_cast<std::uint32_t>(m) < n) {
    // t = 2^32 mod n, computed in 32 bits as (2^32 - n) mod n. Low parts below t are redrawn, so
    // each value gets the same number of accepted outputs; for n = 3, t = 1. The outer test is a
    // cheap pre-check, since t < n.
    const std::uint32_t t = (0u - n) % n;
    while (static_cast<std::uint32_t>(m) < t) m = static_cast<std::uint64_t>(rng.next()) * n;
  }
  return static_cast<std::uint32_t>(m >> 32);
}

// The layer number selects the leak from kLayerLeak: inputs 0, layer 1 0.25, layer 2 0.5, top
// 0.75.
std::int32_t builtinLayer(std::int32_t n) {
  if (n < kBuiltinInputs) return 0;
  if (n < 1024) return 1;
  if (n < kBuiltinTopBegin) return 2;
  return 3;
}

}  // namespace

Mind::Mind(std::string modelPath, std::string networkName)
    : Mind(std::move(modelPath), std::move(networkName), ModelLoader{}) {}

Mind::Mind(std::string modelPath, std::string networkName, const ModelLoader& loader)
    : modelPath_(std::move(modelPath)), networkName_(std::move(networkName)) {
  init(loader);
}

Mind::~Mind() = default;

void Mind::init(const ModelLoader& loader) {
  trainingMode_ = false;
  std::printf("[Mind] self-supervised trenink pri startu: %s (prepinac 'g')\n", "NE");
  // The built-in network is built only when initFromModel built nothing.
  if (initFromModel(loader)) return;
  initBuiltin();
}

RandomContext Mind::freshRandom(std::uint64_t seed) {
  RandomContext random(seed);
  // Requesting each stream at position 0 means the returned context already carries all six names.
  for (const char* name :
       {"init", "growth", "spontaneous", "stimulus", "synaptic_noise", "learning"}) {
    random.stream(name, 0);
  }
  return random;
}

void Mind::initBuiltin() {
  // The built-in path always starts its streams from seed 0.
  random_ = freshRandom(0);
  graph_ = std::make_unique<NeuralGraph>(kBuiltinNeurons, kBuiltinInputs, kBuiltinModules,
                                         kBuiltinCapacity, kBuiltinGraphSeed);
  workspace_ =
      std::make_unique<GlobalWorkspace>(kBuiltinModules, kWorkspaceThreshold, kWorkspaceGain);
  boredom_.assign(kBuiltinModules, 0.0f);
  topLayerBegin_ = kBuiltinTopBegin;
  topLayerCount_ = kBuiltinTopCount;
  hunger_.assign(kBuiltinModules, 0.0f);
  topModule_.resize(kBuiltinTopCount);
  // Entry i belongs to neuron 1216 + i, and its module is i / 8. For example, i = 13 is neuron
  // 1229 in module 1.
  for (std::int32_t i = 0; i < kBuiltinTopCount; ++i) topModule_[i] = i / kNeuronsPerModule;
  // The clamp range is the same as the workspace range that competes.
  graph_->setClampRange(kBuiltinTopBegin, kBuiltinTopCount);

  // No text region: text input falls onto the last (audio) region.
  regions_ = {InputRegion{0, kBuiltinRegionSize, 24, 16},
              InputRegion{kBuiltinRegionSize, kBuiltinRegionSize, 24, 16}};

  // pooled_ holds one float per input neuron. It is cleared so that regions not yet injected read
  // as zero. If the allocation fails, the failure is printed and the zeroing is refused as an
  // invalid value.
  pooled_.ensure(kBuiltinInputs);
  zeroChecked(pooled_, kBuiltinInputs, "Mind", "memset pooled");

  buildBuiltinSubstrate();

  std::printf(
      "[Mind] zabudovany substrat: %d neuronu (senzory vis %d + aud %d), 4 vrstvy, %d workspace "
      "modulu (vrchol), %d synapsi\n",
      kBuiltinNeurons, kBuiltinRegionSize, kBuiltinRegionSize, kBuiltinModules,
      graph_->edgeCount());
}

void Mind::buildBuiltinSubstrate() {
  std::vector<std::int32_t> layer(kBuiltinNeurons);
  std::vector<std::int32_t> module(kBuiltinNeurons, -1);
  std::vector<float> leak(kBuiltinNeurons);
  for (std::int32_t n = 0; n < kBuiltinNeurons; ++n) {
    layer[n] = builtinLayer(n);
    leak[n] = kLayerLeak[static_cast<std::size_t>(layer[n])];
    // Neurons outside the top layer keep module -1, so they take no part in the competition. For
    // example, n = 1230 gives (1230 - 1216) / 8 = module 1.
    if (n >= kBuiltinTopBegin) module[n] = (n - kBuiltinTopBegin) / kNeuronsPerModule;
  }
  graph_->configureModules(layer, module, leak);

  float total = 0.0f;
  for (const Projection& p : kProjections) total += p.weight;

  Mt19937 rng(kBuiltinSynapseSeed);
  std::vector<std::int32_t> src;
  std::vector<std::int32_t> dst;
  std::vector<float> w;
  src.reserve(kBuiltinAttempts);
  dst.reserve(kBuiltinAttempts);
  w.reserve(kBuiltinAttempts);
  for (int attempt = 0; attempt < kBuiltinAttempts; ++attempt) {
    // This is a roulette pick. u lies in [0, 21.5), and each row's weight is subtracted until u
    // fits. For example, u = 16.2 leaves 1.2 after rows 0..4 and 0.2 after row 5, so row 6
    // (recurrent 896..1023) is chosen.
    float u = unit24(rng) * total;
    std::size_t row = 0;
    while (row < kProjections.size() && u > kProjections[row].weight) {
      u -= kProjections[row].weight;
      ++row;
    }
    // Float rounding can leave u above the last weight. Such a draw falls back to row 0.
    if (row == kProjections.size()) row = 0;
    const Projection& p = kProjections[row];
    const auto s = p.srcFirst + static_cast<std::int32_t>(uniformBelow(
                                    rng, static_cast<std::uint32_t>(p.srcEnd - p.srcFirst)));
    const auto t = p.dstFirst + static_cast<std::int32_t>(uniformBelow(
                                    rng, static_cast<std::uint32_t>(p.dstEnd - p.dstFirst)));
    // A self-connection can only be drawn in the recurrent rows, where the source and target
    // ranges coincide. Skipping it leaves fewer than 8000 synapses and draws no weight for that
    // attempt.
    if (s == t) continue;
    src.push_back(s);
    dst.push_back(t);
    // The weight is uniform in [-0.2, 0.2).
    w.push_back(unit24(rng) * 0.4f - 0.2f);
  }
  // The fixed seed and the fixed order of draws make this synapse list the same on every run.
  graph_->seedWeights(src, dst, w);
}

}  // namespace Pelorin::Core::Mind
