/*
 * Computes exp, log and sine of doubles using fixed range reductions and polynomials, built only
 * from basic double arithmetic and bit operations, so each result follows from these steps alone
 * and not from a math library. dpshExp and dpshLog split the argument around multiples of ln 2,
 * with ln 2 held as a high part and a low part. phaseSine reduces its argument by multiples of 2π
 * and folds it into a quarter turn.
 */
#include "Core/Dpsh/DeterministicMath.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Pelorin::Core::Dpsh {

namespace {

constexpr double kLn2Hi = 0.6931471803691238;      // 0x3fe62e42fee00000
constexpr double kLn2Lo = 1.9082149292705877e-10;  // 0x3dea39ef35793c76
constexpr double kInvLn2 = 1.4426950408889634;

constexpr double kP1 = 0.16666666666666602;
constexpr double kP2 = -0.0027777777777015593;
constexpr double kP3 = 6.613756321437934e-05;
constexpr double kP4 = -1.6533902205465252e-06;
constexpr double kP5 = 4.1381367970572385e-08;

constexpr double kLg1 = 0.6666666666666735;
constexpr double kLg2 = 0.3999999999940942;
constexpr double kLg3 = 0.2857142874366239;
constexpr double kLg4 = 0.22222198432149784;
constexpr double kLg5 = 0.1818357216161805;
constexpr double kLg6 = 0.15313837699209373;
constexpr double kLg7 = 0.14798198605116586;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kQuarterPi = 0.7853981633974483;

constexpr double kS1 = -0.16666666666666632;
constexpr double kS2 = 0.00833333333332249;
constexpr double kS3 = -0.0001984126982985795;
constexpr double kS4 = 2.7557313707070068e-06;
constexpr double kS5 = -2.5050760253406863e-08;
constexpr double kS6 = 1.58969099521155e-10;

constexpr double kC1 = 0.0416666666666666;
constexpr double kC2 = -0.001388888888887411;
constexpr double kC3 = 2.480158728947673e-05;
constexpr double kC4 = -2.7557314351390663e-07;
constexpr double kC5 = 2.087572321298175e-09;
constexpr double kC6 = -1.1359647557788195e-11;

std::uint64_t bitsOf(double x) { return std::bit_cast<std::uint64_t>(x); }

// 2^k for k in [-1022, 1023], built from its exponent field.
double powerOfTwo(int k) {
  // The biased exponent k + 1023 goes into the exponent field with a zero mantissa, so k = 0 gives
  // 1.0 and k = -1 gives 0.5.
  return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

}  // namespace

double dpshExp(double x) {
  // NaN passes through. Past the two bounds the result is infinity or 0, and a magnitude below the
  // threshold gives 1 + x with no reduction.
  if (std::isnan(x)) return x;
  if (x > 709.782712893384) return std::numeric_limits<double>::infinity();
  if (x < -745.1332191019411) return 0.0;
  const std::uint64_t absBits = bitsOf(x) & 0x7fffffffffffffffULL;
  if (absBits < 0x3e30000000000000ULL) return 1.0 + x;

  int k = 0;
  double hi = 0.0;
  double lo = 0.0;
  double r = x;
  // Writes x as k ln 2 + r. In the middle band k is ±1; beyond it, k is x / ln 2 rounded half away
  // from zero by adding ±0.5 and truncating. For x = 3, k is 4 and r is about 0.2274.
  if (absBits > 0x3fd62e4200000000ULL) {
    if (absBits < 0x3ff0a2b200000000ULL) {
      if (x > 0) {
        k = 1;
        hi = x - kLn2Hi;
        lo = kLn2Lo;
      } else {
        k = -1;
        hi = x + kLn2Hi;
        lo = -kLn2Lo;
      }
    } else {
      k = static_cast<int>(static_cast<std::int32_t>(x * kInvLn2 + (x > 0 ? 0.5 : -0.5)));
      const double dk = static_cast<double>(k);
      // The low part lo is kept apart from hi and subtracted only when forming r, restoring
      // precision that the high part of ln 2 alone drops.
      hi = x - dk * kLn2Hi;
      lo = dk * kLn2Lo;
    }
    r = hi - lo;
  }
  const double t = r * r;
  const double c = r - ((((t * kP5 + kP4) * t + kP3) * t + kP2) * t + kP1) * t;
  // With no reduction the polynomial result is returned directly; otherwise y is e^r, which still
  // has to be scaled by 2^k.
  if (k == 0) return 1.0 - ((r * c) / (c - 2.0) - r);
  double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
  // powerOfTwo covers only [-1022, 1023], so a k outside it is applied in steps: k = -1070
  // multiplies y by 2^-1022 and then by 2^-48, which reaches results below the normal range.
  if (k > 1023) {
    y = y * powerOfTwo(1023);
    k -= 1023;
    if (k > 1023) {
      y = y * powerOfTwo(1023);
      k -= 1023;
      if (k > 1023) k = 1023;
    }
  } else if (k < -1022) {
    y = y * powerOfTwo(-1022);
    k += 1022;
    if (k < -1022) {
      y = y * powerOfTwo(-1022);
      k += 1022;
      if (k < -1022) k = -1022;
    }
  }
  return y * powerOfTwo(k);
}

double dpshLog(double x) {
  if (std::isnan(x)) return x;
  // Zero gives minus infinity, a negative gives NaN, and infinity returns itself.
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (std::isinf(x)) return x;

  std::uint64_t bits = bitsOf(x);
  auto hx = static_cast<std::uint32_t>(bits >> 32);
  int k = 0;
  // A subnormal x has a zero exponent field, so it is scaled up to a normal number and k starts at
  // -54 to undo the scaling.
  if (hx < 0x00100000u) {
    x = x * 18014398509481984.0;  // 2^54
    k = -54;
    bits = bitsOf(x);
    hx = static_cast<std::uint32_t>(bits >> 32);
  }
  const std::uint32_t m = hx & 0xfffffu;
  // When adding the offset to the mantissa's high bits carries into bit 20, i is set: the exponent
  // field written is one lower, so reduced lies in [0.5, 1), and k is raised by one. Otherwise
  // reduced lies in [1, 2). Either way x = 2^k * reduced.
  const std::uint32_t i = (m + 0x95f64u) & 0x100000u;
  const std::uint64_t high = m | (i ^ 0x3ff00000u);
  const double reduced = std::bit_cast<double>((high << 32) | (bits & 0xffffffffULL));
  k += static_cast<int>(hx >> 20) - 1023 + static_cast<int>(i >> 20);
  const double f = reduced - 1.0;
  const double dk = static_cast<double>(k);

  // The high mantissa bits are within two of zero or of all ones, so reduced is very near 1 and a
  // short series in f is enough. x = 1 gives k = 0 and f = 0, hence exactly 0; x = 2 gives k = 1
  // and ln 2 built from its two parts.
  if (((m + 2) & 0xfffffu) < 3) {
    if (f == 0.0) {
      if (k == 0) return 0.0;
      return dk * kLn2Hi + dk * kLn2Lo;
    }
    const double R = (0.5 - f * 0.3333333333333333) * (f * f);
    if (k == 0) return f - R;
    return dk * kLn2Hi - ((R - dk * kLn2Lo) - f);
  }
  // Otherwise log(1 + f) is built from s = f / (2 + f) as f - (f²/2 - s(f²/2 + R)), with R's
  // polynomial split into odd (t2) and even (t1) powers of z.
  const double s = f / (f + 2.0);
  const double z = s * s;
  const double w = z * z;
  const double hfsq = f * 0.5 * f;
  const double t2 = z * (((w * kLg7 + kLg5) * w + kLg3) * w + kLg1);
  const double t1 = w * ((w * kLg6 + kLg4) * w + kLg2);
  const double q = s * ((t2 + t1) + hfsq);
  if (k == 0) return f - (hfsq - q);
  return dk * kLn2Hi - ((hfsq - (dk * kLn2Lo + q)) - f);
}

double phaseSine(double x) {
  // A non-finite argument has no sine, so the result is NaN.
  if (!std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();
  // Truncation as a double: the same value an integer conversion gives where
  // one exists, and no overflow for huge arguments.
  const double q = std::trunc(x / kTwoPi + (x >= 0 ? 0.5 : -0.5));
  // r is x less the nearest multiple of 2π, which puts it in [-π, π]: x = 7 gives q = 1 and r
  // about 0.717.
  double r = x - q * kTwoPi;
  // Since sin(π - r) = sin r, this folds r into [-π/2, π/2]; x = 2 becomes r of about 1.142.
  if (r > kHalfPi) {
    r = kPi - r;
  } else if (r < -kHalfPi) {
    r = -kPi - r;
  }
  if (std::fabs(r) <= kQuarterPi) {
    const double z = r * r;
    return ((((((z * kS6 + kS5) * z + kS4) * z + kS3) * z + kS2) * z + kS1) * (z * r)) + r;
  }
  // Past π/4 the sine is taken as the cosine of π/2 - |r|, with the sign of r; for x = 2, a is
  // about 0.429 and c about 0.909.
  const double a = kHalfPi - std::fabs(r);
  const double z = a * a;
  const double c =
      1.0 - (z * 0.5 - (((((kC6 * z + kC5) * z + kC4) * z + kC3) * z + kC2) * z + kC1) * z * z);
  return r < 0 ? -c : c;
}

}  // namespace Pelorin::Core::Dpsh
