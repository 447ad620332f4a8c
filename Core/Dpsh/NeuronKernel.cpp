/*
 * Simulates one neuron across a window by thinning. Candidate spike times are drawn from an
 * exponential wait at an upper bound on the hazard rate, and each is kept with probability true
 * rate over bound. integrateNeuronWindow merges these candidates with the window's input events in
 * time order. Each input changes v, so the candidate is redrawn from that time. State decays
 * exponentially between events through advanceState, and random numbers come from rngState, which
 * is carried in and returned. A rate above the bound, or too many spikes, ends the window early
 * with a flag.
 */
#include "Core/Dpsh/NeuronKernel.h"

#include <algorithm>
#include <cmath>

#include "Core/Dpsh/DeterministicMath.h"
#include "Core/Mind/RandomContext.h"

namespace Pelorin::Core::Dpsh {

namespace {

// The relative slack integrateNeuronWindow allows a computed rate over its bound before flagging a
// violation.
constexpr double kBoundTolerance = 1.000000000001;
// Replaces a drawn zero so the log in drawCandidate stays finite.
constexpr double kSmallestUniform = 2.2250738585072014e-308;  // 2^-1022

// t + dt without wrapping; the kernel never throws.
ModelTime saturatingAdd(ModelTime t, ModelTime dt) {
  if (dt > 0 && t > kMaxModelTime - dt) return kMaxModelTime;
  if (dt < 0 && t < kMinModelTime - dt) return kMinModelTime;
  return t + dt;
}

double driveAt(const PhaseDrive& drive, ModelTime t) {
  double sum = drive.baseDrive;
  const double dt = static_cast<double>(t - drive.referenceTime);
  // termCount is clamped into [0, kMaxDriveTerms], so a negative or oversized count cannot index
  // past terms.
  const int terms = std::clamp(drive.termCount, 0, kMaxDriveTerms);
  for (int k = 0; k < terms; ++k) {
    const DriveTerm& term = drive.terms[k];
    sum += term.amplitude * phaseSine(dt * term.angularRate + term.phase);
  }
  return sum;
}

bool refractoryAt(const NeuronState& state, const NeuronParameters& p, ModelTime t) {
  // A neuron is refractory strictly before refractoryUntil, so it may fire at that tick itself.
  return p.refractoryEnabled != 0 && t < state.refractoryUntil;
}

// The window's kernel state: the result being built plus the candidate.
struct Integration {
  const NeuronWorkItem& item;
  ModelTime windowEnd;
  ModelTime horizon;
  // This is windowEnd for a time-varying drive and horizon otherwise.
  ModelTime end;  // how far candidates may be drawn
  NeuronWindowResult& result;
  // d is the candidate time, or -1 for none. f is its bound; a negative f marks a wake-up rather
  // than a real candidate.
  ModelTime d;
  double f;

  // Draws the next candidate from `from`; without one, a neuron with a
  // time-varying drive wakes at the next window to redraw under its new bound.
  void redraw(ModelTime from) {
    const Candidate c = drawCandidate(result.state, item.parameters, item.hazard, from, end,
                                      item.drive.driveBound, result.rngState);
    if (c.found) {
      d = c.time;
      f = c.bound;
      return;
    }
    d = -1;
    f = c.bound;
    if (item.drive.termCount > 0 && windowEnd < horizon) {
      // The wake-up sits at windowEnd, so no input or candidate of this window reaches it. A later
      // call that carries f < 0 redraws there.
      d = windowEnd;
      f = -1.0;
    }
  }
};

}  // namespace

bool sameNeuronParameters(const NeuronParameters& a, const NeuronParameters& b) {
  // Exact == on doubles: parameters holding NaN never compare equal.
  return a.tauV == b.tauV && a.tauW == b.tauW && a.refractoryPeriod == b.refractoryPeriod &&
         a.adaptationIncrement == b.adaptationIncrement && a.inputCoupling == b.inputCoupling &&
         a.resetValue == b.resetValue && a.flushEpsilon == b.flushEpsilon &&
         a.refractoryEnabled == b.refractoryEnabled && a.holdV == b.holdV;
}

bool sameHazardParameters(const HazardParameters& a, const HazardParameters& b) {
  return a.baseRate == b.baseRate && a.slope == b.slope && a.threshold == b.threshold &&
         a.adaptationCoupling == b.adaptationCoupling && a.rateGain == b.rateGain &&
         a.maxRate == b.maxRate && a.hazardFlag == b.hazardFlag;
}

void writeRecord(Bytes& out, const NeuronState& state) {
  appendF64(out, state.v);
  appendF64(out, state.w);
  appendI64(out, state.lastUpdate);
  appendI64(out, state.refractoryUntil);
  appendF64(out, state.lastBound);
}

bool readRecord(ByteReader& in, NeuronState& state) {
  // A short input leaves `state` untouched.
  if (in.remaining() < kNeuronStateRecordBytes) return false;
  NeuronState s;
  in.readF64(s.v);
  in.readF64(s.w);
  in.readI64(s.lastUpdate);
  in.readI64(s.refractoryUntil);
  in.readF64(s.lastBound);
  state = s;
  return true;
}

double drawUniform(std::uint64_t& rngState) {
  const std::uint64_t z = Mind::RandomContext::splitMixNext(rngState);
  // Takes the top 53 bits, giving [0, 1): the largest is (2^53-1)/2^53.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

double decayValue(double x, double dt, ModelTime tau, double epsilon) {
  // For example, x = 1 with dt equal to tau gives about 0.368. Results smaller in magnitude than
  // epsilon are flushed to 0.
  if (x == 0.0 || dt == 0.0) return x;
  const double y = dpshExp(-dt / static_cast<double>(tau)) * x;
  return epsilon > std::fabs(y) ? 0.0 : y;
}

void advanceState(NeuronState& state, const NeuronParameters& p, ModelTime t) {
  const double dt = static_cast<double>(t) - static_cast<double>(state.lastUpdate);
  // A nonzero holdV keeps v fixed, while w always decays.
  if (p.holdV == 0) state.v = decayValue(state.v, dt, p.tauV, p.flushEpsilon);
  state.w = decayValue(state.w, dt, p.tauW, p.flushEpsilon);
  state.lastUpdate = t;
}

double driveWithoutInput(const NeuronState& state, const NeuronParameters& p,
                         const HazardParameters& h, ModelTime t) {
  NeuronState s = state;
  advanceState(s, p, t);
  return s.v - h.adaptationCoupling * s.w;
}

double hazardRate(const HazardParameters& h, double x) {
  // The rate is factor·exp(min(slope·x, log(maxRate/factor))), so it never exceeds maxRate. For
  // example, baseRate 2 and rateGain 5 give factor 10; with maxRate 100 the rate caps at 100. A
  // NaN product also takes the cap.
  if (h.baseRate == 0.0 || h.rateGain == 0.0) return 0.0;
  const double factor = h.baseRate * h.rateGain;
  const double cap = dpshLog(h.maxRate / factor);
  const double a = h.slope * x;
  const double exponent = std::isnan(a) ? cap : std::min(a, cap);
  return factor * dpshExp(exponent);
}

double hazardUpperBound(const NeuronState& state, const NeuronParameters& p,
                        const HazardParameters& h, ModelTime s, ModelTime e, double c) {
  // The interval starts after refractoriness, since no spike can fall before then.
  if (p.refractoryEnabled != 0) s = std::max(s, state.refractoryUntil);
  if (s > e) return 0.0;
  NeuronState atS = state;
  advanceState(atS, p, s);
  const double vs = atS.v;
  const double ws = atS.w;
  // The drive without input is a difference of two decaying exponentials, so its maximum lies at
  // an endpoint or at the one stationary point checked below.
  double m = std::max(vs - h.adaptationCoupling * ws, driveWithoutInput(state, p, h, e));
  const double aw = h.adaptationCoupling * ws;
  if (p.holdV == 0 && vs != 0.0 && aw != 0.0) {
    const double a = 1.0 / static_cast<double>(p.tauV);
    const double b = 1.0 / static_cast<double>(p.tauW);
    if (a != b) {
      const double g = vs * a / (aw * b);
      if (g > 0.0) {
        // The one interior extremum of a difference of two exponentials.
        const double tStar = dpshLog(g) / (a - b);
        if (std::isfinite(tStar) && tStar > 0.0) {
          const double T = static_cast<double>(s) + tStar;
          if (static_cast<double>(s) < T && T < static_cast<double>(e)) {
            const auto tm = static_cast<ModelTime>(T);
            m = std::max(m, driveWithoutInput(state, p, h, tm));
            // T is truncated to a tick, so both neighbouring ticks are checked.
            if (tm < e) m = std::max(m, driveWithoutInput(state, p, h, tm + 1));
          }
        }
      }
    }
  }
  // The margin covers values flushed to zero by decayValue. c adds the drive's own bound.
  const double x = 2.0 * (h.adaptationCoupling + 1.0) * p.flushEpsilon + m + c - h.threshold;
  return hazardRate(h, x);
}

Candidate drawCandidate(const NeuronState& state, const NeuronParameters& p,
                        const HazardParameters& h, ModelTime start, ModelTime end,
                        double driveBound, std::uint64_t& rngState) {
  if (p.refractoryEnabled != 0) start = std::max(start, state.refractoryUntil);
  if (start >= end) return Candidate{false, -1, 0.0};
  const double bound = hazardUpperBound(state, p, h, start, end, driveBound);
  if (bound == 0.0) return Candidate{false, -1, 0.0};
  double u = drawUniform(rngState);
  if (u == 0.0) u = kSmallestUniform;
  // The bound is per 10^9 ticks, so the exponential wait is scaled into ticks.
  const double wait = -dpshLog(u) / bound * 1e9;
  // Waits that cannot be rounded into ModelTime, since int64 ends near 9.22e18, give no candidate.
  if (std::isnan(wait) || std::isinf(wait) || wait >= 9e18) return Candidate{false, -1, bound};
  auto k = static_cast<ModelTime>(std::round(wait));
  // At least one tick, so a candidate always lies strictly after start.
  if (k < 1) k = 1;
  // Widened so start + k cannot overflow before the comparison.
  if (static_cast<__int128>(start) + k >= end) return Candidate{false, -1, bound};
  return Candidate{true, start + k, bound};
}

NeuronWindowResult integrateNeuronWindow(const NeuronWorkItem& item,
                                         std::span<const KernelInput> inputs, ModelTime windowEnd,
                                         ModelTime horizon) {
  NeuronWindowResult result;
  result.state = item.state;
  result.rngState = item.rngState;
  const NeuronParameters& p = item.parameters;
  const HazardParameters& h = item.hazard;
  Integration run{item,
                  windowEnd,
                  horizon,
                  item.drive.termCount > 0 ? windowEnd : horizon,
                  result,
                  item.candidateTime,
                  item.candidateBound};
  // Never reads past the span, whatever inputCount claims.
  const std::size_t inputCount = std::min<std::size_t>(item.inputCount, inputs.size());
  std::size_t i = 0;
  for (;;) {
    const bool hasInput = i < inputCount && inputs[i].time < windowEnd;
    const ModelTime next = hasInput ? inputs[i].time : windowEnd;
    // The comparison is strict, so an input at the candidate's tick is applied first and then
    // triggers a redraw.
    if (run.d >= 0 && run.d < next) {
      const ModelTime d = run.d;
      if (run.f < 0.0) {
        run.f = 0.0;
        run.redraw(d);
        continue;
      }
      ++result.points;
      ++result.trials;
      NeuronState atD = result.state;
      advanceState(atD, p, d);
      double lambda = 0.0;
      if (!refractoryAt(result.state, p, d)) {
        const double x =
            atD.v - h.adaptationCoupling * atD.w + driveAt(item.drive, d) - h.threshold;
        lambda = hazardRate(h, x);
      }
      // The bound must cover the true rate for thinning to be exact. Exceeding it returns at once,
      // with state as of the previous point.
      if (lambda > run.f * kBoundTolerance) {
        result.boundViolated = 1;
        return result;
      }
      result.state = atD;
      const double u = drawUniform(result.rngState);
      const double ratio = run.f != 0.0 ? lambda / run.f : 0.0;
      // The candidate is accepted with probability lambda/f. For example, lambda 3 under bound 4
      // accepts when u < 0.75.
      if (ratio > u) {
        ++result.accepted;
        // The spike that would overflow spikeTimes is counted as accepted but not stored.
        if (result.spikeCount == kMaxSpikesPerWindow) {
          result.tooManySpikes = 1;
          return result;
        }
        result.spikeTimes[result.spikeCount++] = d;
        result.state.v = p.resetValue;
        result.state.w = result.state.w + p.adaptationIncrement;
        result.state.refractoryUntil = saturatingAdd(d, p.refractoryPeriod);
      }
      run.redraw(d);
      continue;
    }
    if (!hasInput) {
      result.nextCandidateTime = run.d;
      result.nextCandidateBound = run.f;
      result.state.lastBound = run.f;
      return result;
    }
    const KernelInput& input = inputs[i++];
    // Skipped inputs neither change state nor cause a redraw.
    if (input.skip != 0) continue;
    ++result.points;
    advanceState(result.state, p, input.time);
    // The effect scales with current v. For example, v = 0.5, weight 0.2 and inputCoupling 1 give
    // 0.5 + 0.2·1.5 = 0.8.
    result.state.v = result.state.v + input.weight * (1.0 + p.inputCoupling * result.state.v);
    // Setting f to zero first means the redraw replaces any candidate drawn under the old state.
    run.f = 0.0;
    run.redraw(input.time);
  }
}

}  // namespace Pelorin::Core::Dpsh
