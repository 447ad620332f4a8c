#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "Core/Common/Binary.h"
#include "Core/Dpsh/ModelTime.h"

// One neuron over one window: exponentially decaying V and W, an exponential
// escape-noise hazard capped at a maximum rate, spikes drawn by thinning.
// Every exp, log and sine is the engine's own and every uniform a SplitMix64
// step, so results are the same bits everywhere.
namespace Pelorin::Core::Dpsh {

struct NeuronParameters {
  ModelTime tauV = 10000000;
  ModelTime tauW = 100000000;
  ModelTime refractoryPeriod = 2000000;
  double adaptationIncrement = 1.0;
  // An input x moves V to V + x * (1 + inputCoupling * V).
  double inputCoupling = 0.0;
  double resetValue = 0.0;
  // Decayed magnitudes below it become 0; also the hazard bound's margin.
  double flushEpsilon = 1e-15;
  std::uint8_t refractoryEnabled = 1;
  // 1: V does not decay (W still does).
  std::uint8_t holdV = 0;
};

struct HazardParameters {
  double baseRate = 0.5;
  double slope = 4.0;
  double threshold = 0.0;
  double adaptationCoupling = 1.0;
  double rateGain = 1.0;
  double maxRate = 1000000.0;
  std::uint8_t hazardFlag = 0;
};

// Field-wise equality; NaN never equals.
bool sameNeuronParameters(const NeuronParameters& a, const NeuronParameters& b);
bool sameHazardParameters(const HazardParameters& a, const HazardParameters& b);

struct NeuronState {
  double v = 0.0;
  double w = 0.0;
  ModelTime lastUpdate = 0;
  ModelTime refractoryUntil = 0;
  // Rate bound of the neuron's candidate when its last window ended.
  double lastBound = 0.0;
};

inline constexpr std::size_t kNeuronStateRecordBytes = 8 + 8 + 8 + 8 + 8;
static_assert(kNeuronStateRecordBytes == 40);
void writeRecord(Bytes& out, const NeuronState& state);
// False, with `state` and the reader unchanged, when fewer than 40 bytes remain.
bool readRecord(ByteReader& in, NeuronState& state);

inline constexpr int kMaxDriveTerms = 8;
inline constexpr int kMaxSpikesPerWindow = 8;

struct DriveTerm {
  double amplitude = 0.0;
  double phase = 0.0;
  double angularRate = 0.0;
};

// I(t) = baseDrive + sum of amplitude * sin((t - t0) * angularRate + phase).
struct PhaseDrive {
  ModelTime referenceTime = 0;
  double baseDrive = 0.0;
  // An upper bound of I over the window.
  double driveBound = 0.0;
  std::int32_t termCount = 0;
  std::array<DriveTerm, kMaxDriveTerms> terms{};
};

struct NeuronWorkItem {
  std::uint64_t neuron = 0;
  NeuronState state;
  NeuronParameters parameters;
  HazardParameters hazard;
  // Raw state of the neuron's "spontaneous" stream.
  std::uint64_t rngState = 0;
  std::uint32_t firstInput = 0;
  std::uint32_t inputCount = 0;
  ModelTime candidateTime = -1;
  double candidateBound = 0.0;
  PhaseDrive drive;
};

struct KernelInput {
  ModelTime time = 0;
  double weight = 0.0;
  // 1 for candidate markers, which are not inputs.
  std::uint8_t skip = 0;
};

struct NeuronWindowResult {
  NeuronState state;
  std::uint64_t rngState = 0;
  std::int32_t spikeCount = 0;
  std::array<ModelTime, kMaxSpikesPerWindow> spikeTimes{};
  ModelTime nextCandidateTime = -1;
  double nextCandidateBound = 0.0;
  std::int32_t points = 0;
  std::int32_t trials = 0;
  std::int32_t accepted = 0;
  std::uint8_t tooManySpikes = 0;
  std::uint8_t boundViolated = 0;
};

struct Candidate {
  bool found = false;
  ModelTime time = -1;
  double bound = 0.0;
};

// Integrates one neuron over its window; `inputs` is the item's own slice
// (sorted by time). Never throws and allocates nothing; a bound violation or
// a ninth spike stops it with the flag set.
NeuronWindowResult integrateNeuronWindow(const NeuronWorkItem& item,
                                         std::span<const KernelInput> inputs, ModelTime windowEnd,
                                         ModelTime horizon);

// The next spontaneous candidate in [start, end) under the hazard bound with
// extra drive bound `driveBound`; draws at most one uniform from `rngState`.
Candidate drawCandidate(const NeuronState& state, const NeuronParameters& parameters,
                        const HazardParameters& hazard, ModelTime start, ModelTime end,
                        double driveBound, std::uint64_t& rngState);

// An upper bound of the hazard over [s, e] with extra drive bound c.
double hazardUpperBound(const NeuronState& state, const NeuronParameters& parameters,
                        const HazardParameters& hazard, ModelTime s, ModelTime e, double c);

// baseRate * rateGain * exp(min(slope * x, log(maxRate / (baseRate * rateGain)))),
// 0 when a rate factor is 0; the cap when slope * x is NaN.
double hazardRate(const HazardParameters& hazard, double x);

// exp(-dt / tau) * x, flushed to 0 below epsilon; x itself when x or dt is 0.
double decayValue(double x, double dt, ModelTime tau, double epsilon);
// Decays V (unless holdV) and W to t and sets lastUpdate.
void advanceState(NeuronState& state, const NeuronParameters& parameters, ModelTime t);
// V(t) - adaptationCoupling * W(t), without changing the state.
double driveWithoutInput(const NeuronState& state, const NeuronParameters& parameters,
                         const HazardParameters& hazard, ModelTime t);

// One SplitMix64 step as a uniform in [0, 1): (z >> 11) * 2^-53.
double drawUniform(std::uint64_t& rngState);

}  // namespace Pelorin::Core::Dpsh
