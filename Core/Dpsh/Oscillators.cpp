/*
 * Computes oscillator phases at tick times, keeps a per-oscillator phase shift that coupling steps
 * accumulate, bounds sinusoidal drive over intervals and builds the kernel's PhaseDrive terms.
 * OscillatorBank owns the specs, an id-to-position map, the shifts and a one-entry phase cache per
 * oscillator. phaseOf and phaseAt depend only on spec, time and shift, while advanceCoupling
 * changes the shifts in whole steps of the coupling period. PhaseBinding points at a bank and
 * resolves each entry to a bank position once, in addEntry; intervalBound and buildDrive read
 * phases at a window start. save and load persist step count, enabled flag and shifts, and echo
 * the specs for checking.
 */
#include "Core/Dpsh/Oscillators.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "Core/Dpsh/DeterministicMath.h"
#include "Core/Dpsh/NestedBlob.h"

namespace Pelorin::Core::Dpsh {

namespace {

constexpr std::string_view kMagic{"DPSHOSC2", 8};
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;
constexpr std::int64_t kTicksPerSecond = 1000000000;

// The fractional part of b * n by binary doubling, every step reduced mod 1.
double fracMul(double b, std::uint64_t n) {
  // Both operands stay below 1, so no large product is ever formed. For example, b = 0.75 and n =
  // 3: the first bit gives result 0.75 and b = 0.5; the second gives result 0.25 and b = 0, so the
  // result is frac(2.25) = 0.25.
  double result = 0.0;
  for (; n != 0; n >>= 1) {
    if (n & 1) result = std::fmod(result + b, 1.0);
    b = std::fmod(b + b, 1.0);
  }
  return result;
}

// NaN fails every isfinite test, so it is rejected here too.
bool validSpec(const OscillatorSpec& s) {
  return std::isfinite(s.frequency) && s.frequency >= 0 && std::isfinite(s.phaseOffset) &&
         std::isfinite(s.amplitude) && s.amplitude >= 0;
}

}  // namespace

double wrapPhase(double y) {
  // fmod keeps the sign of y, so a negative y lands in (-2pi, 0] and is lifted; y = -1 gives 2pi -
  // 1.
  double r = std::fmod(y, kTwoPi);
  if (r < 0) r += kTwoPi;
  return r;
}

double oscillatorPhase(const OscillatorSpec& spec, ModelTime t, double shift) {
  if (!validSpec(spec) || !std::isfinite(shift)) {
    throw InvalidOscillator("invalid DPSH oscillator parameters");
  }
  // Division truncates toward zero, so for negative t both s and r are <= 0; t = -1.5e9 gives s =
  // -1 and r = -5e8.
  const std::int64_t s = t / kTicksPerSecond;
  const std::int64_t r = t - s * kTicksPerSecond;
  const double f1 = std::fmod(spec.frequency, 1.0);
  // Whole cycles leave the phase unchanged, so whole seconds meet only frac(frequency). Frequency
  // 2.25 with s = 3 gives f1 = 0.25 and e = 0.75.
  const double e = s >= 0 ? fracMul(f1, static_cast<std::uint64_t>(s))
                          : -fracMul(f1, static_cast<std::uint64_t>(-s));
  // The sub-second part uses the full frequency, with |r| < 1e9. t = 3.5e9 and frequency 2.25 give
  // 0.5 * 2.25 + 0.75 = 1.875, reduced to 0.875 of a turn, which matches 7.875 cycles. A negative
  // sum is left for wrapPhase.
  const double p = std::fmod(static_cast<double>(r) / 1e9 * spec.frequency + e, 1.0) * kTwoPi +
                   (spec.phaseOffset + shift);
  return wrapPhase(p);
}

double maxSin(double x, double w) {
  // A window of a full period or more always contains a crest.
  if (std::isnan(w) || w >= kTwoPi) return 1.0;
  const double y = x + w + 1e-12;
  // The first crest (pi/2 + 2pi k) at or after x. Without one in the window, the maximum lies at
  // an endpoint. x = 0, w = 1: crest = pi/2 > y, so the result is max(sin 1, sin 0).
  const double crest = std::ceil((x - kHalfPi) / kTwoPi) * kTwoPi + kHalfPi;
  if (y >= crest) return 1.0;
  return std::max(phaseSine(y), phaseSine(x));
}

// Since sin(u) = -sin(u + pi), the minimum over [x, x + w] is minus the maximum over the window
// shifted by pi.
double minSin(double x, double w) { return -maxSin(x + kPi, w); }

OscillatorBank::OscillatorBank(std::vector<OscillatorSpec> oscillators)
    : oscillators_(std::move(oscillators)) {
  for (std::size_t i = 0; i < oscillators_.size(); ++i) {
    // Called only to validate the spec: it throws on a bad one, and its result is discarded.
    oscillatorPhase(oscillators_[i], 0, 0.0);
    if (!indexById_.emplace(oscillators_[i].id, i).second) {
      throw InvalidOscillator("duplicate DPSH oscillator id");
    }
  }
  // Shifts start at zero and every cache entry starts invalid.
  phaseShift_.assign(oscillators_.size(), 0.0);
  lastPhase_.assign(oscillators_.size(), LastPhase{});
}

std::uint64_t OscillatorBank::indexOf(std::uint32_t id) const {
  auto it = indexById_.find(id);
  if (it == indexById_.end()) throw InvalidOscillator("unknown DPSH oscillator id");
  return it->second;
}

const OscillatorSpec& OscillatorBank::spec(std::uint32_t id) const {
  return oscillators_[indexOf(id)];
}

ModelTime OscillatorBank::couplingTime() const {
  // The end of the last completed coupling step.
  return static_cast<ModelTime>(couplingSteps_) * couplingPeriod_;
}

double OscillatorBank::phaseOf(std::uint32_t id, ModelTime t) const {
  return phaseAt(indexOf(id), t);
}

double OscillatorBank::phaseAt(std::uint64_t i, ModelTime t) const {
  LastPhase& last = lastPhase_[i];
  // The phase is a function of the spec, the time and the shift alone; the
  // shift is compared bit for bit, so a repeat is the same double.
  const double shift = phaseShift_[i];
  // A coupling step that changes the shift makes the cached entry miss, so no explicit
  // invalidation is needed.
  if (!last.valid || last.time != t || !sameBits(last.shift, shift)) {
    last = LastPhase{t, shift, oscillatorPhase(oscillators_[i], t, shift), true};
  }
  return last.phase;
}

std::vector<std::pair<std::uint32_t, double>> OscillatorBank::allPhases(ModelTime t) const {
  std::vector<std::pair<std::uint32_t, double>> out;
  out.reserve(oscillators_.size());
  for (std::size_t i = 0; i < oscillators_.size(); ++i) {
    // Bypasses the cache and lists the oscillators in construction order.
    out.emplace_back(oscillators_[i].id, oscillatorPhase(oscillators_[i], t, phaseShift_[i]));
  }
  return out;
}

std::vector<std::pair<std::uint32_t, double>> OscillatorBank::phasesFor(std::uint64_t neuron,
                                                                        ModelTime t) const {
  std::vector<std::pair<std::uint32_t, double>> out;
  // A neuron past the end of the lists has no oscillators.
  if (neuron >= neuronOscillators_.size()) return out;
  for (std::uint32_t id : neuronOscillators_[neuron]) out.emplace_back(id, phaseOf(id, t));
  return out;
}

void OscillatorBank::setCouplings(std::vector<Coupling> couplings, ModelTime period) {
  // An empty list is accepted with any period.
  if (!couplings.empty()) {
    if (period <= 0) throw InvalidOscillator("oscillator coupling period must be positive");
    for (const Coupling& c : couplings) {
      // Each id is looked up only so that an unknown one throws.
      indexOf(c.from);
      indexOf(c.to);
      if (!std::isfinite(c.strength)) {
        throw InvalidOscillator("oscillator coupling strength must be finite");
      }
    }
  }
  couplings_ = std::move(couplings);
  couplingPeriod_ = period;
  // Shifts are kept, but the step count restarts, so the next advance counts steps from time 0.
  couplingSteps_ = 0;
}

void OscillatorBank::advanceCoupling(ModelTime t) {
  // Checked even when coupling is off or there are no couplings.
  if (t < couplingTime()) throw InvalidOscillator("oscillator coupling advanced into the past");
  if (couplingEnabled_ == 0 || couplings_.empty()) return;
  // The step length in seconds.
  const double h = static_cast<double>(couplingPeriod_) / 1e9;
  std::vector<double> delta(oscillators_.size(), 0.0);
  // One pass per step [d, d + period) whose end t reaches. With period 1e6, no steps taken and t =
  // 2.5e6, steps start at 0 and 1e6, leaving couplingTime at 2e6.
  for (;;) {
    const ModelTime d = couplingTime();
    const ModelTime next = addTime(d, couplingPeriod_);
    if (t < next) break;
    std::fill(delta.begin(), delta.end(), 0.0);
    // Every coupling of a step reads the phases at the step's start.
    for (const Coupling& c : couplings_) {
      // Shifts are updated only after the loop, so phaseOf sees the shifts from before the step.
      delta[indexOf(c.to)] += std::sin(phaseOf(c.from, d) - phaseOf(c.to, d)) * c.strength * h;
    }
    for (std::size_t k = 0; k < oscillators_.size(); ++k) {
      // Applied all at once, then wrapped to [0, 2pi).
      phaseShift_[k] = wrapPhase(delta[k] + phaseShift_[k]);
    }
    ++couplingSteps_;
  }
}

Bytes OscillatorBank::save() const {
  Bytes out;
  appendText(out, kMagic);
  appendU64(out, oscillators_.size());
  appendI64(out, couplingPeriod_);
  appendU64(out, couplingSteps_);
  appendU8(out, couplingEnabled_);
  // The specs are written so that load can check they match.
  for (std::size_t i = 0; i < oscillators_.size(); ++i) {
    appendU32(out, oscillators_[i].id);
    appendF64(out, oscillators_[i].frequency);
    appendF64(out, oscillators_[i].phaseOffset);
    appendF64(out, oscillators_[i].amplitude);
    appendF64(out, phaseShift_[i]);
  }
  return out;
}

bool OscillatorBank::load(std::span<const std::uint8_t> blob) {
  ByteReader in(blob);
  std::uint64_t count = 0;
  ModelTime period = 0;
  std::uint64_t steps = 0;
  std::uint8_t enabled = 0;
  // The count must match before anything is allocated.
  if (!in.expectText(kMagic) || !in.readU64(count) || count != oscillators_.size()) return false;
  if (!in.readI64(period) || !in.readU64(steps) || !in.readU8(enabled) || enabled > 1) {
    return false;
  }
  // The count equals this bank's, so the shifts below are no outside size.
  std::vector<double> shifts(oscillators_.size());
  for (std::size_t i = 0; i < oscillators_.size(); ++i) {
    std::uint32_t id = 0;
    OscillatorSpec s;
    if (!in.readU32(id) || !in.readF64(s.frequency) || !in.readF64(s.phaseOffset) ||
        !in.readF64(s.amplitude) || !in.readF64(shifts[i])) {
      return false;
    }
    // The parameters are compared bit for bit: an offset of -0.0 equals 0.0
    // but would be saved back as this bank's 0.0.
    const OscillatorSpec& mine = oscillators_[i];
    if (id != mine.id || !sameBits(s.frequency, mine.frequency) ||
        !sameBits(s.phaseOffset, mine.phaseOffset) || !sameBits(s.amplitude, mine.amplitude) ||
        !std::isfinite(shifts[i])) {
      return false;
    }
  }
  // Trailing bytes reject the blob.
  if (!in.atEnd()) return false;
  // The period is not restored and must equal the current one.
  if (period < 0 || period != couplingPeriod_) return false;
  // Keeps couplingTime (steps * period) within kMaxModelTime. A zero period skips the check.
  if (period >= 1 && steps > static_cast<std::uint64_t>(kMaxModelTime / period)) return false;
  // State changes only after every check passes. Stale cache entries still miss whenever the shift
  // bits differ.
  couplingSteps_ = steps;
  couplingEnabled_ = enabled;
  phaseShift_ = std::move(shifts);
  return true;
}

void PhaseBinding::addEntry(const PhaseBindingSpec& entry) {
  // Looked up first, so an unknown oscillator throws InvalidOscillator before the finiteness
  // check. On any throw nothing is appended, keeping entries_ and indexes_ parallel.
  const std::uint64_t index = bank_->indexOf(entry.oscillator);
  if (!std::isfinite(entry.depth) || !std::isfinite(entry.phaseOffset)) {
    throw InvalidPhaseModulation("phase modulation must be finite");
  }
  entries_.push_back(entry);
  indexes_.push_back(index);
}

void PhaseBinding::setGain(double gain) {
  if (!std::isfinite(gain) || gain < 0) {
    throw InvalidPhaseModulation("oscillator gain must be finite and >= 0");
  }
  gain_ = gain;
}

double PhaseBinding::amplitudeOf(const PhaseBindingSpec& entry) const {
  return amplitudeWith(entry, bank_->spec(entry.oscillator));
}

double PhaseBinding::amplitudeWith(const PhaseBindingSpec& entry,
                                   const OscillatorSpec& oscillator) const {
  const double a = oscillator.amplitude;
  // Gain 2, depth 0.5 and amplitude 3 give 3, or -3 with polarity 1.
  if (entry.polarity == 0) return gain_ * entry.depth * a;
  if (entry.polarity == 1) return -gain_ * entry.depth * a;
  return 0.0;
}

double PhaseBinding::staticBound() const {
  double sum = 0.0;
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    // Holds for all time, since |sin| <= 1.
    sum += std::fabs(amplitudeWith(entries_[k], bank_->specAt(indexes_[k])));
  }
  return sum;
}

double PhaseBinding::intervalBound(ModelTime a, ModelTime b) const {
  if (b < a) throw InvalidPhaseModulation("phase bound interval runs backwards");
  double bound = 0.0;
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    const PhaseBindingSpec& e = entries_[k];
    const OscillatorSpec& oscillator = bank_->specAt(indexes_[k]);
    const double d = amplitudeWith(e, oscillator);
    if (d == 0.0) continue;
    // x is the entry's phase at a; w is the radians swept over b - a. Frequency 1 with b - a =
    // 2.5e8 gives w = pi/2.
    const double x = bank_->phaseAt(indexes_[k], a) + e.phaseOffset;
    const double w = oscillator.frequency * kTwoPi * (static_cast<double>(b - a) / 1e9);
    // A positive amplitude is bounded by the sine's maximum and a negative one by its minimum, so
    // each term bounds d * sin from above.
    const double g = d > 0 ? maxSin(x, w) : minSin(x, w);
    bound += g * d;
  }
  return bound;
}

PhaseDrive PhaseBinding::buildDrive(ModelTime t0, double bound) const {
  PhaseDrive drive;
  drive.referenceTime = t0;
  drive.driveBound = bound;
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    const PhaseBindingSpec& e = entries_[k];
    const OscillatorSpec& oscillator = bank_->specAt(indexes_[k]);
    const double d = amplitudeWith(e, oscillator);
    // Zero-amplitude entries take no kernel slot.
    if (d == 0.0) continue;
    if (drive.termCount == kMaxDriveTerms) {
      // The partly filled drive is discarded with the throw.
      throw InvalidPhaseModulation("a neuron exceeds the kernel phase-binding capacity");
    }
    DriveTerm& term = drive.terms[static_cast<std::size_t>(drive.termCount++)];
    term.amplitude = d;
    term.phase = bank_->phaseAt(indexes_[k], t0) + e.phaseOffset;
    // Radians per tick, to match the kernel's (t - t0) * angularRate + phase.
    term.angularRate = oscillator.frequency * kTwoPi / 1e9;
  }
  return drive;
}

}  // namespace Pelorin::Core::Dpsh
