/*
 * Pins three math routines (dpshExp, dpshLog, phaseSine) to exact IEEE double bit patterns, so any
 * change in their arithmetic shows up as a test failure, even one within rounding error. Each
 * routine has its own table of rows: a label, an input, and the expected result's raw 64 bits.
 * checkRows runs a routine over its table and compares bits, not values. The last test covers
 * infinities, NaN, signed zero and arguments past the overflow and underflow limits, which the
 * tables leave out.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "Core/Dpsh/DeterministicMath.h"

using namespace Pelorin::Core::Dpsh;

namespace {

// One reference case: the label printed on failure, the argument, and the expected result as raw
// IEEE-754 bits, so that signed zeros and last-place differences are both distinguished.
struct Row {
  const char* name;
  double input;
  std::uint64_t expectedBits;
};

// Calls f on each row and compares the result's bits through std::bit_cast. A plain double
// comparison would accept +0.0 for -0.0 and would hide nothing else, but the bit form also makes
// the tables independent of how the compiler prints or parses the expected values.
void checkRows(double (*f)(double), const Row* rows, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const double got = f(rows[i].input);
    // EXPECT rather than ASSERT, so every failing row in a table is reported in one run. The
    // message prints the result in both decimal and hexfloat, because two results that print alike
    // in decimal can still differ in their last bit.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), rows[i].expectedBits)
        << rows[i].name << ": got " << got << " (" << std::hexfloat << got << ")";
  }
}

// Expected bits come from an independent python3 transcription of the three
// routines (plain IEEE doubles, no fused multiply-add), evaluated step by step
// as the algorithms state them; the comment shows the value and, for
// comparison only, the platform library's result.
// clang-format off
const Row kExpRows[] = {
  {"dpshExp(0.0)", 0x0.0p+0, 0x3ff0000000000000ULL},  // 1.0  (libm 1.0)
  {"dpshExp(-0.0)", -0x0.0p+0, 0x3ff0000000000000ULL},  // 1.0  (libm 1.0)
  {"dpshExp(1e-09)", 0x1.12e0be826d695p-30, 0x3ff000000044b830ULL},  // 1.000000001  (libm 1.000000001)
  {"dpshExp(-1e-09)", -0x1.12e0be826d695p-30, 0x3fefffffff768fa1ULL},  // 0.999999999  (libm 0.999999999)
  {"dpshExp(1.862645149230957e-09)", 0x1.0000000000000p-29, 0x3ff0000000800000ULL},  // 1.0000000018626451  (libm 1.0000000018626451)
  {"dpshExp(0.3)", 0x1.3333333333333p-2, 0x3ff599058c8c1a96ULL},  // 1.3498588075760032  (libm 1.3498588075760032)
  {"dpshExp(0.34657359027997264)", 0x1.62e42fefa39efp-2, 0x3ff6a09e667f3bccULL},  // 1.414213562373095  (libm 1.414213562373095)
  {"dpshExp(0.5)", 0x1.0000000000000p-1, 0x3ffa61298e1e069cULL},  // 1.6487212707001282  (libm 1.6487212707001282)
  {"dpshExp(-0.5)", -0x1.0000000000000p-1, 0x3fe368b2fc6f960aULL},  // 0.6065306597126334  (libm 0.6065306597126334)
  {"dpshExp(1.0)", 0x1.0000000000000p+0, 0x4005bf0a8b14576aULL},  // 2.7182818284590455  (libm 2.718281828459045)
  {"dpshExp(-1.0)", -0x1.0000000000000p+0, 0x3fd78b56362cef38ULL},  // 0.36787944117144233  (libm 0.36787944117144233)
  {"dpshExp(1.0397207708399179)", 0x1.0a2b23f3bab73p+0, 0x4006a09e667f3bccULL},  // 2.82842712474619  (libm 2.82842712474619)
  {"dpshExp(2.0)", 0x1.0000000000000p+1, 0x401d8e64b8d4ddaeULL},  // 7.38905609893065  (libm 7.38905609893065)
  {"dpshExp(-2.0)", -0x1.0000000000000p+1, 0x3fc152aaa3bf81ccULL},  // 0.1353352832366127  (libm 0.1353352832366127)
  {"dpshExp(10.0)", 0x1.4000000000000p+3, 0x40d5829dcf950560ULL},  // 22026.465794806718  (libm 22026.465794806718)
  {"dpshExp(-10.0)", -0x1.4000000000000p+3, 0x3f07cd79b5647c9aULL},  // 4.539992976248485e-05  (libm 4.5399929762484854e-05)
  {"dpshExp(100.0)", 0x1.9000000000000p+6, 0x48f3494a9b171bf5ULL},  // 2.6881171418161356e+43  (libm 2.6881171418161356e+43)
  {"dpshExp(709.0)", 0x1.6280000000000p+9, 0x7fdd422d2be5dc9bULL},  // 8.218407461554972e+307  (libm 8.218407461554972e+307)
  {"dpshExp(709.782712893384)", 0x1.62e42fefa39efp+9, 0x7fefffffffffff2aULL},  // 1.7976931348622732e+308  (libm 1.7976931348622732e+308)
  {"dpshExp(-700.0)", -0x1.5e00000000000p+9, 0x00d14f2b0fb9307fULL},  // 9.85967654375977e-305  (libm 9.85967654375977e-305)
  {"dpshExp(-708.5)", -0x1.6240000000000p+9, 0x000e6cf6d08897acULL},  // 2.006132305331306e-308  (libm 2.006132305331306e-308)
  {"dpshExp(-709.0)", -0x1.6280000000000p+9, 0x0008bfe55de02338ULL},  // 1.216780750623423e-308  (libm 1.216780750623423e-308)
  {"dpshExp(-730.0)", -0x1.6d00000000000p+9, 0x00000000001c7ea3ULL},  // 9.226315e-318  (libm 9.226315e-318)
  {"dpshExp(-745.0)", -0x1.7480000000000p+9, 0x0000000000000001ULL},  // 5e-324  (libm 5e-324)
  {"dpshExp(-745.1332191019411)", -0x1.74910d52d3051p+9, 0x0000000000000001ULL},  // 5e-324  (libm 5e-324)
  {"dpshExp(709.78)", 0x1.62e3d70a3d70ap+9, 0x7fefe9ce5c4c52b4ULL},  // 1.7928227943945155e+308  (libm 1.7928227943945155e+308)
  {"dpshExp(0.6931471805599453)", 0x1.62e42fefa39efp-1, 0x4000000000000000ULL},  // 2.0  (libm 2.0)
};

// Log cases cover exact powers of two, the smallest subnormal (5e-324), the smallest normal, the
// largest finite double, and inputs one or a few ulps from 1.0. Near 1.0 the result is tiny and
// most easily loses relative precision.
const Row kLogRows[] = {
  {"dpshLog(1.0)", 0x1.0000000000000p+0, 0x0000000000000000ULL},  // 0.0  (libm 0.0)
  {"dpshLog(2.0)", 0x1.0000000000000p+1, 0x3fe62e42fefa39efULL},  // 0.6931471805599453  (libm 0.6931471805599453)
  {"dpshLog(0.5)", 0x1.0000000000000p-1, 0xbfe62e42fefa39efULL},  // -0.6931471805599453  (libm -0.6931471805599453)
  {"dpshLog(10.0)", 0x1.4000000000000p+3, 0x40026bb1bbb55516ULL},  // 2.302585092994046  (libm 2.302585092994046)
  {"dpshLog(1e-300)", 0x1.56e1fc2f8f359p-997, 0xc085963447f87fb5ULL},  // -690.7755278982137  (libm -690.7755278982137)
  {"dpshLog(5e-324)", 0x0.0000000000001p-1022, 0xc0874385446d71c3ULL},  // -744.4400719213812  (libm -744.4400719213812)
  {"dpshLog(2.2250738585072014e-308)", 0x1.0000000000000p-1022, 0xc086232bdd7abcd2ULL},  // -708.3964185322641  (libm -708.3964185322641)
  {"dpshLog(1e+300)", 0x1.7e43c8800759cp+996, 0x4085963447f87fb5ULL},  // 690.7755278982137  (libm 690.7755278982137)
  {"dpshLog(1.7976931348623157e+308)", 0x1.fffffffffffffp+1023, 0x40862e42fefa39efULL},  // 709.782712893384  (libm 709.782712893384)
  {"dpshLog(1.0000001)", 0x1.000001ad7f29bp+0, 0x3e7ad7f2847b6492ULL},  // 9.999999505838704e-08  (libm 9.999999505838704e-08)
  {"dpshLog(0.9999999)", 0x1.fffffca501acbp-1, 0xbe7ad7f2b1049b9fULL},  // -1.0000000494736474e-07  (libm -1.0000000494736474e-07)
  {"dpshLog(1.0000000000000002)", 0x1.0000000000001p+0, 0x3cafffffffffffffULL},  // 2.2204460492503128e-16  (libm 2.2204460492503128e-16)
  {"dpshLog(3.0)", 0x1.8000000000000p+1, 0x3ff193ea7aad030aULL},  // 1.0986122886681096  (libm 1.0986122886681098)
  {"dpshLog(0.1)", 0x1.999999999999ap-4, 0xc0026bb1bbb55515ULL},  // -2.3025850929940455  (libm -2.3025850929940455)
  {"dpshLog(1e-09)", 0x1.12e0be826d695p-30, 0xc034b927f32bffb8ULL},  // -20.72326583694641  (libm -20.72326583694641)
  {"dpshLog(2000000.0)", 0x1.e848000000000p+20, 0x402d046ec97fa33fULL},  // 14.508657738524219  (libm 14.508657738524219)
  {"dpshLog(1.5)", 0x1.8000000000000p+0, 0x3fd9f323ecbf984cULL},  // 0.4054651081081644  (libm 0.4054651081081644)
};

// Sine rows fix the routine's own choices where they depart from the library shown in the
// comments. phaseSine(-0.0) must give +0.0 bits, and phaseSine(pi), phaseSine(-pi) and
// phaseSine(2pi) must give exactly 0.0, not the library's tiny remainders. For large arguments
// such as -100.0 and 1000.5 the pinned bits also differ from the library in the trailing digits.
const Row kSineRows[] = {
  {"phaseSine(0.0)", 0x0.0p+0, 0x0000000000000000ULL},  // 0.0  (libm 0.0)
  {"phaseSine(-0.0)", -0x0.0p+0, 0x0000000000000000ULL},  // 0.0  (libm -0.0)
  {"phaseSine(1e-12)", 0x1.19799812dea11p-40, 0x3d719799812dea11ULL},  // 1e-12  (libm 1e-12)
  {"phaseSine(0.5)", 0x1.0000000000000p-1, 0x3fdeaee8744b05f0ULL},  // 0.479425538604203  (libm 0.479425538604203)
  {"phaseSine(-0.5)", -0x1.0000000000000p-1, 0xbfdeaee8744b05f0ULL},  // -0.479425538604203  (libm -0.479425538604203)
  {"phaseSine(0.7853981633974483)", 0x1.921fb54442d18p-1, 0x3fe6a09e667f3bccULL},  // 0.7071067811865475  (libm 0.7071067811865475)
  {"phaseSine(0.7853981633974484)", 0x1.921fb54442d19p-1, 0x3fe6a09e667f3bceULL},  // 0.7071067811865477  (libm 0.7071067811865476)
  {"phaseSine(1.0)", 0x1.0000000000000p+0, 0x3feaed548f090ceeULL},  // 0.8414709848078965  (libm 0.8414709848078965)
  {"phaseSine(1.5707963267948966)", 0x1.921fb54442d18p+0, 0x3ff0000000000000ULL},  // 1.0  (libm 1.0)
  {"phaseSine(2.0)", 0x1.0000000000000p+1, 0x3fed18f6ead1b446ULL},  // 0.9092974268256817  (libm 0.9092974268256817)
  {"phaseSine(3.141592653589793)", 0x1.921fb54442d18p+1, 0x0000000000000000ULL},  // 0.0  (libm 1.2246467991473532e-16)
  {"phaseSine(-3.141592653589793)", -0x1.921fb54442d18p+1, 0x0000000000000000ULL},  // 0.0  (libm -1.2246467991473532e-16)
  {"phaseSine(4.0)", 0x1.0000000000000p+2, 0xbfe837b9dddc1eb0ULL},  // -0.7568024953079284  (libm -0.7568024953079282)
  {"phaseSine(-4.0)", -0x1.0000000000000p+2, 0x3fe837b9dddc1eb0ULL},  // 0.7568024953079284  (libm 0.7568024953079282)
  {"phaseSine(6.283185307179586)", 0x1.921fb54442d18p+2, 0x0000000000000000ULL},  // 0.0  (libm -2.4492935982947064e-16)
  {"phaseSine(10.0)", 0x1.4000000000000p+3, 0xbfe1689ef5f34f55ULL},  // -0.5440211108893701  (libm -0.5440211108893698)
  {"phaseSine(-100.0)", -0x1.9000000000000p+6, 0x3fe03425b78c4d9aULL},  // 0.5063656411097555  (libm 0.5063656411097588)
  {"phaseSine(1000.5)", 0x1.f440000000000p+9, 0x3fefd948c50a7a1dULL},  // 0.9952739571052153  (libm 0.9952739571052135)
  {"phaseSine(4.71238898038469)", 0x1.2d97c7f3321d2p+2, 0xbff0000000000000ULL},  // -1.0  (libm -1.0)
  {"phaseSine(0.10000000000100001)", 0x1.99999999ab314p-4, 0x3fb98eaecb8ce33eULL},  // 0.09983341664782316  (libm 0.09983341664782316)
};
// clang-format on

}  // namespace

// The three table tests pass std::size of each array, so adding or removing a row needs no other
// change.
TEST(DeterministicMathTest, ExpMatchesReferenceBits) {
  checkRows(&dpshExp, kExpRows, std::size(kExpRows));
}

TEST(DeterministicMathTest, LogMatchesReferenceBits) {
  checkRows(&dpshLog, kLogRows, std::size(kLogRows));
}

TEST(DeterministicMathTest, SineMatchesReferenceBits) {
  checkRows(&phaseSine, kSineRows, std::size(kSineRows));
}

// Values the tables cannot hold as ordinary rows: overflow, underflow, infinities and NaN, checked
// by value or by std::isnan because NaN never compares equal.
TEST(DeterministicMathTest, SpecialValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 710.0 lies just above the last finite row (709.78...), so it must saturate to +infinity.
  EXPECT_EQ(dpshExp(710.0), kInf);
  EXPECT_EQ(dpshExp(kInf), kInf);
  // -746.0 lies just below -745.13..., the last row that still returns the smallest subnormal, so
  // it must flush to zero.
  EXPECT_EQ(dpshExp(-746.0), 0.0);
  EXPECT_EQ(dpshExp(-kInf), 0.0);
  EXPECT_TRUE(std::isnan(dpshExp(nan)));
  // Both signed zeros give -infinity, while a negative number or -infinity gives NaN.
  EXPECT_EQ(dpshLog(0.0), -kInf);
  EXPECT_EQ(dpshLog(-0.0), -kInf);
  EXPECT_TRUE(std::isnan(dpshLog(-1.0)));
  EXPECT_TRUE(std::isnan(dpshLog(-kInf)));
  EXPECT_TRUE(std::isnan(dpshLog(nan)));
  EXPECT_EQ(dpshLog(kInf), kInf);
  EXPECT_TRUE(std::isnan(phaseSine(nan)));
  // Infinity has no phase; a huge finite argument still reduces without
  // overflowing an integer.
  EXPECT_TRUE(std::isnan(phaseSine(kInf)));
  // Beyond being finite, the result for a huge argument must still be a valid sine value, at most
  // 1 in magnitude.
  EXPECT_TRUE(std::isfinite(phaseSine(1e300)));
  EXPECT_LE(std::fabs(phaseSine(1e300)), 1.0);
}
