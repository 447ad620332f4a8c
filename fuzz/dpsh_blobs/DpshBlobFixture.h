/*
 * Builds the small spiking pieces that the dpsh_blobs target and its seed writer share: a
 * four-neuron ring network, a window engine over it with a bucket event store, a two-oscillator
 * coupled bank, a pair-rule plasticity and a learning control. Reader supplies the tags that pick
 * which piece an input loads into. Each factory builds a new piece on every call, so loads and
 * saves are compared against the same starting state.
 */
#pragma once

// The small spiking pieces the dpsh_blobs target loads blobs into, and the
// activity its seeds are saved after. The first input byte picks the reader.

#include <cstdint>
#include <memory>
#include <vector>

#include "Core/Dpsh/BucketEventStore.h"
#include "Core/Dpsh/LearningControl.h"
#include "Core/Dpsh/Network.h"
#include "Core/Dpsh/Oscillators.h"
#include "Core/Dpsh/Plasticity.h"
#include "Core/Dpsh/WindowBackend.h"
#include "Core/Dpsh/WindowEngine.h"

namespace Pelorin::Fuzz::DpshBlobs {

using namespace Core::Dpsh;

// The values are the first-byte tags; kReaderCount must stay last, since the target takes the
// first byte modulo it.
enum Reader : std::uint8_t {
  kNetwork,
  kBucketStore,
  kWindowEngine,
  kOscillators,
  kPlasticity,
  kLearning,
  kReaderCount
};

inline constexpr std::uint64_t kNeurons = 4;
inline constexpr ModelTime kDMin = 1000000;
inline constexpr ModelTime kHorizon = 40000000;
inline constexpr std::uint64_t kBuckets = 8;

inline std::vector<Synapse> synapses() {
  std::vector<Synapse> out;
  for (std::uint64_t n = 0; n < kNeurons; ++n) {
    Synapse s;
    s.source = n;
    s.target = (n + 1) % kNeurons;
    s.weight = 0.4f;
    s.inhibitory = n == 3;
    // Delays grow by 250000 per neuron, giving 1000000, 1250000, 1500000 and 1750000, so none is
    // below kDMin; neuron 3's synapse is the only inhibitory one.
    s.delay = kDMin + static_cast<ModelTime>(n) * 250000;
    out.push_back(s);
  }
  return out;
}

inline Network network() { return Network(kNeurons, synapses(), kDMin); }

inline std::unique_ptr<WindowEngine> engine() {
  HazardParameters h;
  h.baseRate = 50.0;
  return std::make_unique<WindowEngine>(network(), std::vector<NeuronParameters>(kNeurons),
                                        std::vector<HazardParameters>(kNeurons, h), 2024, kHorizon,
                                        std::make_unique<BucketEventStore>(kDMin, kBuckets));
}

inline OscillatorBank oscillators() {
  OscillatorBank bank({OscillatorSpec{1, 2.0e8, 0.0, 0.5}, OscillatorSpec{2, 0.5e8, 0.25, 1.0}});
  bank.setCouplings({Coupling{1, 2, 0.3}, Coupling{2, 1, 0.1}}, kDMin);
  return bank;
}

inline Plasticity plasticity() {
  PlasticityRule pair;
  pair.kind = kRulePair;
  pair.potentiation = 0.1;
  pair.depression = 0.05;
  pair.scale = 1.0;
  return Plasticity(kNeurons, 20, 20, 20, 0.0, pair, PlasticityRule{});
}

inline LearningControl learning() { return LearningControl(kNeurons, kNeurons); }

}  // namespace Pelorin::Fuzz::DpshBlobs
