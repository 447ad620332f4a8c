#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/Common/Binary.h"
#include "Core/Dpsh/ModelTime.h"
#include "Core/Dpsh/NeuronKernel.h"

namespace Pelorin::Core::Dpsh {

struct OscillatorSpec {
  std::uint32_t id = 0;
  // Cycles per 10^9 ticks; finite, >= 0.
  double frequency = 0.0;
  // Radians; finite.
  double phaseOffset = 0.0;
  // Finite, >= 0.
  double amplitude = 0.0;
};

struct Coupling {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  double strength = 0.0;
};

struct PhaseBindingSpec {
  std::uint32_t oscillator = 0;
  // 0 positive, 1 negative, anything else: the term has amplitude 0.
  std::uint8_t polarity = 0;
  double depth = 0.0;
  double phaseOffset = 0.0;
};

struct PhaseConfig {
  std::vector<OscillatorSpec> oscillators;
  // One list per neuron.
  std::vector<std::vector<PhaseBindingSpec>> bindings;
  std::vector<Coupling> couplings;
  ModelTime couplingPeriod = 0;
};

// wrap(y): y reduced to [0, 2*pi).
double wrapPhase(double y);
// The phase in [0, 2*pi) of `spec` at tick t with an extra shift. The whole
// seconds of t meet the frequency only through an exact fractional product,
// so the phase does not drift however far t lies from 0. Throws
// InvalidOscillator "invalid DPSH oscillator parameters" for a bad spec or a
// non-finite shift.
double oscillatorPhase(const OscillatorSpec& spec, ModelTime t, double shift);
// Upper bound of sin over [x, x + w] (the engine's sine); minSin the lower.
double maxSin(double x, double w);
double minSin(double x, double w);

// Global phase clocks with optional Kuramoto-style couplings acting in fixed
// steps. Failures throw InvalidOscillator.
class OscillatorBank {
 public:
  explicit OscillatorBank(std::vector<OscillatorSpec> oscillators);

  std::uint64_t indexOf(std::uint32_t id) const;
  const OscillatorSpec& spec(std::uint32_t id) const;
  ModelTime couplingTime() const;
  double phaseOf(std::uint32_t id, ModelTime t) const;
  // The same by position in the bank (index < size()), for callers that
  // looked the id up once.
  const OscillatorSpec& specAt(std::uint64_t index) const { return oscillators_[index]; }
  double phaseAt(std::uint64_t index, ModelTime t) const;
  std::vector<std::pair<std::uint32_t, double>> allPhases(ModelTime t) const;
  // The phases of the oscillators listed for a neuron (none unless listed).
  std::vector<std::pair<std::uint32_t, double>> phasesFor(std::uint64_t neuron, ModelTime t) const;

  void setCouplings(std::vector<Coupling> couplings, ModelTime period);
  // Takes every whole coupling step that ends at or before t.
  void advanceCoupling(ModelTime t);

  // The "DPSHOSC2" blob; load takes one of a bank with the same oscillators
  // (parameters equal bit for bit) and coupling period and returns false,
  // changing nothing, otherwise.
  Bytes save() const;
  bool load(std::span<const std::uint8_t> blob);

  std::uint64_t size() const { return oscillators_.size(); }
  std::span<const double> phaseShift() const { return phaseShift_; }
  std::uint64_t couplingSteps() const { return couplingSteps_; }
  ModelTime couplingPeriod() const { return couplingPeriod_; }
  bool couplingEnabled() const { return couplingEnabled_ != 0; }

 private:
  std::vector<OscillatorSpec> oscillators_;
  std::unordered_map<std::uint32_t, std::uint64_t> indexById_;
  std::vector<double> phaseShift_;
  std::vector<std::vector<std::uint32_t>> neuronOscillators_;
  std::vector<Coupling> couplings_;
  ModelTime couplingPeriod_ = 0;
  std::uint64_t couplingSteps_ = 0;
  std::uint8_t couplingEnabled_ = 0;
  // Per oscillator the last phase computed and what it was computed from:
  // every neuron bound to an oscillator asks for the same window start.
  struct LastPhase {
    ModelTime time = 0;
    double shift = 0.0;
    double phase = 0.0;
    bool valid = false;
  };
  mutable std::vector<LastPhase> lastPhase_;
};

// The sinusoidal drive of one neuron from the oscillators it is bound to.
// The bank must outlive the binding. Failures throw InvalidPhaseModulation
// unless stated.
class PhaseBinding {
 public:
  explicit PhaseBinding(const OscillatorBank& bank) : bank_(&bank) {}

  // Unknown oscillator: InvalidOscillator.
  void addEntry(const PhaseBindingSpec& entry);
  void setGain(double gain);
  double gain() const { return gain_; }
  const std::vector<PhaseBindingSpec>& entries() const { return entries_; }

  double amplitudeOf(const PhaseBindingSpec& entry) const;
  // Sum of |amplitude| over the entries.
  double staticBound() const;
  // An upper bound of the binding's drive over [a, b].
  double intervalBound(ModelTime a, ModelTime b) const;
  // The kernel's drive for a window starting at t0; at most 8 non-zero terms.
  PhaseDrive buildDrive(ModelTime t0, double bound) const;

 private:
  double amplitudeWith(const PhaseBindingSpec& entry, const OscillatorSpec& oscillator) const;

  const OscillatorBank* bank_;
  std::vector<PhaseBindingSpec> entries_;
  // Each entry's oscillator's position in the bank, looked up once.
  std::vector<std::uint64_t> indexes_;
  double gain_ = 1.0;
};

}  // namespace Pelorin::Core::Dpsh
