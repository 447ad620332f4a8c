/*
 * Tests the oscillator bank and phase binding. It covers exact phases at huge and negative times,
 * parameter and id checks, and coupling steps that pull one oscillator's phase shift toward
 * another. It also covers the DPSHOSC2 blob round trip, sine bounds over phase intervals, and how
 * a PhaseBinding turns bank oscillators into drive terms and interval bounds for the neuron
 * kernel. Coupling can be switched on only by loading a patched blob, and refused loads must leave
 * the save output unchanged.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Core/Dpsh/DeterministicMath.h"
#include "Core/Dpsh/Oscillators.h"
#include "tests/Dpsh/DamagedBlobs.h"
#include "tests/Support/ExpectThrow.h"

using namespace Pelorin::Core;
using namespace Pelorin::Core::Dpsh;
using test_support::expectThrow;

namespace {

// 2π as a double, used to build expected phases.
constexpr double kTwoPi = 6.283185307179586;

OscillatorSpec osc(std::uint32_t id, double frequency, double offset = 0.0,
                   double amplitude = 1.0) {
  return OscillatorSpec{id, frequency, offset, amplitude};
}

// The bit pattern of a double, for comparisons that must match exactly, signed zero included.
std::uint64_t bitsOf(double x) { return std::bit_cast<std::uint64_t>(x); }

}  // namespace

TEST(OscillatorsTest, PhasesAreExactFarFromTimeZero) {
  // Expected values from a python3 transcription of the phase rule (whole
  // seconds through fracMul's binary doubling, the rest in floating point).
  struct Row {
    const char* name;
    OscillatorSpec spec;
    ModelTime t;
    std::uint64_t expectedBits;
  };
  // Phases lie in [0, 2π): 1 Hz at -1/4 s wraps to three quarters of a turn, the same bits as 0.25
  // Hz at 3 s.
  const Row rows[] = {
      {"1 Hz at 0", osc(1, 1.0), 0, 0x0000000000000000ULL},
      {"1 Hz at half a second", osc(1, 1.0), 500000000, 0x400921fb54442d18ULL},  // pi
      {"1 Hz at 10^18", osc(1, 1.0), 1000000000000000000LL, 0x0000000000000000ULL},
      {"0.25 Hz at 3 s", osc(1, 0.25), 3000000000LL, 0x4012d97c7f3321d2ULL},  // 2pi * 0.75
      {"1 Hz at -1/4 s", osc(1, 1.0), -250000000, 0x4012d97c7f3321d2ULL},
      // 0.1 is not exact in binary; the phase follows the double's true value.
      {"0.1 Hz at 10^18", osc(1, 0.1), 1000000000000000000LL, 0x3e62b9b0a15be611ULL},
      {"0.1 Hz at 10^18 + 123456789", osc(1, 0.1), 1000000000123456789LL, 0x3fb3dba46392f547ULL},
      {"7.3 Hz, offset 0.5, far negative", osc(1, 7.3, 0.5), -12345678901234LL,
       0x400f587138a703e8ULL},
  };
  for (const Row& row : rows) {
    // The third argument is an extra phase shift, zero here.
    EXPECT_EQ(bitsOf(oscillatorPhase(row.spec, row.t, 0.0)), row.expectedBits) << row.name;
  }
  // Frequency 0 leaves offset -1 plus shift 0.25, which is -0.75 and wraps to 2π - 0.75.
  EXPECT_EQ(oscillatorPhase(osc(1, 0.0, -1.0), 77, 0.25), kTwoPi - 0.75);
}

TEST(OscillatorsTest, BankRefusesBadOscillators) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each vector holds one bad spec: negative or infinite frequency, NaN offset, or negative or
  // infinite amplitude.
  const std::vector<OscillatorSpec> bad[] = {{osc(1, -1.0)},
                                             {osc(1, inf)},
                                             {osc(1, 1.0, std::nan(""))},
                                             {osc(1, 1.0, 0.0, -0.5)},
                                             {osc(1, 1.0, 0.0, inf)}};
  for (const auto& specs : bad) {
    expectThrow<InvalidOscillator>([&] { OscillatorBank bank(specs); },
                                   "invalid DPSH oscillator parameters");
  }
  expectThrow<InvalidOscillator>(
      [] {
        OscillatorBank bank({osc(4, 1.0), osc(4, 2.0)});
      },
      "duplicate DPSH oscillator id");
  OscillatorBank bank({osc(7, 1.0), osc(3, 2.0)});
  // indexOf gives the position in construction order, not id order; id 3 was given second.
  EXPECT_EQ(bank.indexOf(3), 1u);
  expectThrow<InvalidOscillator>([&] { bank.indexOf(5); }, "unknown DPSH oscillator id");
  expectThrow<InvalidOscillator>([&] { bank.phaseOf(5, 0); }, "unknown DPSH oscillator id");
  // At 0.25 s, the 1 Hz oscillator has turned a quarter and the 2 Hz one a half; the pairs keep
  // construction order.
  const auto all = bank.allPhases(250000000);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, 7u);
  EXPECT_EQ(all[0].second, kTwoPi * 0.25);
  EXPECT_EQ(all[1].second, kTwoPi * 0.5);
  EXPECT_TRUE(bank.phasesFor(0, 0).empty());
}

TEST(OscillatorsTest, CouplingsAreCheckedAndActOnlyWhenEnabled) {
  OscillatorBank bank({osc(1, 1.0), osc(2, 1.0, 1.0)});
  expectThrow<InvalidOscillator>(
      [&] {
        bank.setCouplings({Coupling{1, 2, 0.5}}, 0);
      },
      "oscillator coupling period must be positive");
  expectThrow<InvalidOscillator>(
      [&] {
        bank.setCouplings({Coupling{1, 9, 0.5}}, 10);
      },
      "unknown DPSH oscillator id");
  expectThrow<InvalidOscillator>(
      [&] {
        bank.setCouplings({Coupling{1, 2, std::numeric_limits<double>::infinity()}}, 10);
      },
      "oscillator coupling strength must be finite");
  // An empty list is accepted with period 0; the period is checked only when there are couplings.
  bank.setCouplings({}, 0);
  bank.setCouplings({Coupling{1, 2, 0.5}}, 100000000);
  bank.advanceCoupling(1000000000);
  EXPECT_EQ(bank.couplingSteps(), 0u);  // not enabled: nothing happens

  // Enabled only through a blob.
  Bytes blob = bank.save();
  // Byte 32 follows magic, count, period and step count (8 bytes each) and holds the enabled flag.
  blob[8 + 8 + 8 + 8] = 1;
  ASSERT_TRUE(bank.load(blob));
  ASSERT_TRUE(bank.couplingEnabled());
  // With period 1e8, steps at 0 and 1e8 fit before 2.5e8, which gives two steps and a coupling
  // time of 2e8.
  bank.advanceCoupling(250000000);
  EXPECT_EQ(bank.couplingSteps(), 2u);
  EXPECT_EQ(bank.couplingTime(), 200000000);
  // Step by step as the rule says: oscillator 2 is pulled toward oscillator 1.
  double shift = 0.0;
  for (ModelTime d : {ModelTime{0}, ModelTime{100000000}}) {
    const double from = oscillatorPhase(osc(1, 1.0), d, 0.0);
    const double to = oscillatorPhase(osc(2, 1.0, 1.0), d, shift);
    // Each step adds sin(from - to) × strength 0.5 × period in seconds 0.1 to the target's shift,
    // then wraps it.
    shift = wrapPhase(std::sin(from - to) * 0.5 * 0.1 + shift);
  }
  // Oscillator 1 is only a source, so its shift stays 0.
  EXPECT_EQ(bank.phaseShift()[0], 0.0);
  EXPECT_EQ(bank.phaseShift()[1], shift);
  // The last step read oscillator 2 at 10^8 under the shift before it.
  EXPECT_EQ(bank.phaseOf(2, 100000000), oscillatorPhase(osc(2, 1.0, 1.0), 100000000, shift));
  // 199999999 lies before the coupling time of 2e8.
  expectThrow<InvalidOscillator>([&] { bank.advanceCoupling(199999999); },
                                 "oscillator coupling advanced into the past");
}

TEST(OscillatorsTest, BlobRoundTripsAndRefusesMismatches) {
  OscillatorBank source({osc(1, 1.0, 0.0, 0.5), osc(2, 3.0, 1.0, 2.0)});
  source.setCouplings({Coupling{1, 2, 0.5}}, 1000);
  Bytes good = source.save();
  EXPECT_EQ(std::string(good.begin(), good.begin() + 8), "DPSHOSC2");
  // Header is magic 8, count 8, period 8, steps 8 and enabled 1, then 36 bytes per oscillator.
  ASSERT_EQ(good.size(), 8 + 8 + 8 + 8 + 1 + 2 * 36u);
  // Give it steps, the flag and a shift.
  good[8 + 8 + 8] = 5;
  good[8 + 8 + 8 + 8] = 1;
  // Record 2 starts at 33 + 36; after its 4-byte id come frequency, offset and amplitude of 8
  // bytes each, so its shift sits at +28.
  const std::size_t shiftAt = 33 + 36 + 4 + 24;
  const std::uint64_t shiftBits = std::bit_cast<std::uint64_t>(0.75);
  patchLe(good, shiftAt, shiftBits, 8);

  OscillatorBank target({osc(1, 1.0, 0.0, 0.5), osc(2, 3.0, 1.0, 2.0)});
  // Same oscillators and period as the source, but no couplings, zero steps and coupling off.
  target.setCouplings({}, 1000);
  EXPECT_EQ(target.phaseOf(2, 0), 1.0);
  const Bytes before = target.save();
  dpsh_test::NamedBlobs bad = dpsh_test::truncations(good);
  bad.emplace_back("trailing byte", dpsh_test::withTrailingByte(good));
  auto patched = [&](const char* name, std::size_t at, std::uint8_t value) {
    bad.emplace_back(name, dpsh_test::patchedBlob(good, at, value));
  };
  patched("magic", 0, 'd');
  // The count must equal the bank's two oscillators, whether off by one or huge.
  patched("count", 8, 3);
  patched("count huge", 15, 0xff);
  patched("enabled 2", 32, 2);
  // Ids and parameters in the records must match the bank's own.
  patched("id", 33, 9);
  patched("frequency", 33 + 4, 1);
  patched("amplitude", 33 + 36 + 4 + 16, 1);
  // The period must match the target's 1000.
  patched("period differs", 16, 0xe9);
  patched("period negative", 23, 0x80);
  patched("steps overflow", 24 + 7, 0x7f);
  Bytes nanShift = good;
  // All-ones bits form a NaN double, so this is a NaN shift.
  patchLe(nanShift, shiftAt, ~std::uint64_t{0}, 8);
  bad.emplace_back("shift NaN", nanShift);
  // The parameters are compared bit for bit: -0.0 equals the bank's offset
  // 0.0 but would be saved back as 0.0.
  patched("offset -0.0", 33 + 4 + 8 + 7, 0x80);
  for (const auto& [name, blob] : bad) {
    EXPECT_FALSE(target.load(blob)) << name;
    EXPECT_EQ(target.save(), before) << name;
  }
  // Steps, flag and shift all load, and phaseOf adds the 0.75 shift to offset 1.0.
  ASSERT_TRUE(target.load(good));
  EXPECT_EQ(target.save(), good);
  EXPECT_EQ(target.couplingSteps(), 5u);
  EXPECT_EQ(target.phaseShift()[1], 0.75);
  EXPECT_EQ(target.phaseOf(2, 0), 1.75);
}

TEST(OscillatorsTest, SineBoundsFollowCrestsAndTroughs) {
  // maxSin(start, width) bounds sin over [start, start + width]; on a rising stretch the end
  // value, padded by 1e-12, is the bound.
  EXPECT_EQ(maxSin(0.0, 0.1), phaseSine(0.1 + 1e-12));
  // The crest at π/2 lies inside [1.5, 1.7].
  EXPECT_EQ(maxSin(1.5, 0.2), 1.0);
  EXPECT_EQ(maxSin(0.0, kTwoPi), 1.0);
  // A NaN width falls back to 1.0, which bounds sin everywhere.
  EXPECT_EQ(maxSin(0.0, std::nan("")), 1.0);
  // Falling side: the start is the larger end.
  EXPECT_EQ(maxSin(2.0, 0.5), phaseSine(2.0));
  // A trough at 3pi/2 lies inside [4, 5].
  EXPECT_EQ(minSin(4.0, 1.0), -1.0);
  // sin(x + π) = -sin x, so the minimum from 0 is the negated maximum from π.
  EXPECT_EQ(minSin(0.0, 0.1), -maxSin(3.141592653589793, 0.1));
}

TEST(OscillatorsTest, BindingAmplitudesBoundsAndDrive) {
  OscillatorBank bank({osc(1, 2.0, 0.0, 0.5), osc(2, 0.5, 0.25, 1.0)});
  PhaseBinding binding(bank);
  expectThrow<InvalidOscillator>(
      [&] {
        binding.addEntry(PhaseBindingSpec{9, 0, 1.0, 0.0});
      },
      "unknown DPSH oscillator id");
  expectThrow<InvalidPhaseModulation>(
      [&] {
        binding.addEntry(PhaseBindingSpec{1, 0, std::nan(""), 0.0});
      },
      "phase modulation must be finite");
  expectThrow<InvalidPhaseModulation>([&] { binding.setGain(-1.0); },
                                      "oscillator gain must be finite and >= 0");
  // Polarity 1 negates: oscillator amplitude 0.5 times 2.0 is 1.0, taken as negative.
  binding.addEntry(PhaseBindingSpec{1, 1, 2.0, 0.0});  // -1.0
  binding.addEntry(PhaseBindingSpec{2, 0, 0.5, 0.1});  // +0.5
  binding.addEntry(PhaseBindingSpec{2, 2, 9.0, 0.0});  // polarity 2: nothing
  EXPECT_EQ(binding.amplitudeOf(binding.entries()[0]), -1.0);
  EXPECT_EQ(binding.amplitudeOf(binding.entries()[2]), 0.0);
  // staticBound sums the magnitudes: 1.0 + 0.5 = 1.5.
  EXPECT_EQ(binding.staticBound(), 1.5);

  expectThrow<InvalidPhaseModulation>([&] { binding.intervalBound(10, 9); },
                                      "phase bound interval runs backwards");
  // A 10^7-tick interval, which is 0.01 s.
  const ModelTime a = 100000000;
  const ModelTime b = 110000000;
  const double x1 = bank.phaseOf(1, a);
  const double x2 = bank.phaseOf(2, a) + 0.1;
  // Widths are the angle each oscillator covers in the interval: frequency × 2π × seconds.
  const double w1 = 2.0 * kTwoPi * (static_cast<double>(b - a) / 1e9);
  const double w2 = 0.5 * kTwoPi * (static_cast<double>(b - a) / 1e9);
  // Negative amplitudes take the sine's minimum and positive ones its maximum; the entry's last
  // field is added to the phase, as x2 shows.
  EXPECT_EQ(binding.intervalBound(a, b), 0.0 + minSin(x1, w1) * -1.0 + maxSin(x2, w2) * 0.5);

  // The bound covers the drive at every tick of the interval.
  const PhaseDrive drive = binding.buildDrive(a, 0.0);
  ASSERT_EQ(drive.termCount, 2);
  EXPECT_EQ(drive.referenceTime, a);
  EXPECT_EQ(drive.terms[0].amplitude, -1.0);
  EXPECT_EQ(drive.terms[0].phase, x1);
  EXPECT_EQ(drive.terms[0].angularRate, 2.0 * kTwoPi / 1e9);
  EXPECT_EQ(drive.terms[1].phase, x2);
  const double bound = binding.intervalBound(a, b);
  // Samples 101 ticks, 1e5 apart, with a 1e-12 allowance.
  for (ModelTime t = a; t <= b; t += 100000) {
    double sum = 0.0;
    for (int k = 0; k < drive.termCount; ++k) {
      const DriveTerm& term = drive.terms[k];
      sum += term.amplitude * phaseSine(static_cast<double>(t - a) * term.angularRate + term.phase);
    }
    ASSERT_LE(sum, bound + 1e-12) << t;
  }

  // Eight non-zero terms fit, a ninth does not; zero-amplitude ones never count.
  PhaseBinding full(bank);
  for (int i = 0; i < 8; ++i) full.addEntry(PhaseBindingSpec{1, 0, 1.0, 0.0});
  full.addEntry(PhaseBindingSpec{1, 2, 1.0, 0.0});
  // The polarity-2 entry has zero amplitude and does not count toward the eight.
  EXPECT_EQ(full.buildDrive(0, 1.0).termCount, 8);
  full.addEntry(PhaseBindingSpec{2, 1, 1.0, 0.0});
  expectThrow<InvalidPhaseModulation>([&] { full.buildDrive(0, 1.0); },
                                      "a neuron exceeds the kernel phase-binding capacity");
  // At gain 0 no amplitude is non-zero, so there are no terms and no capacity error.
  full.setGain(0.0);
  EXPECT_EQ(full.buildDrive(0, 1.0).termCount, 0);
}
