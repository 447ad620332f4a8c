#pragma once

// The engine's own exponential, logarithm and sine: fixed polynomials and a
// fixed evaluation order, so every platform computes the same bits. The
// kernel and the phase bounds never call the platform's math library.
namespace Pelorin::Core::Dpsh {

// exp(x): NaN for NaN, +inf above 709.782712893384, 0 below -745.1332191019411.
double dpshExp(double x);
// log(x): NaN for NaN and negative x, -inf for +-0, +inf for +inf.
double dpshLog(double x);
// sin(x) after reduction by 2*pi to [-pi, pi]; NaN for NaN and +-inf.
double phaseSine(double x);

}  // namespace Pelorin::Core::Dpsh
