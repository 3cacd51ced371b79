#pragma once
// Sine and cosine of the solver. One implementation serves every stage, so that the vectorised
// inverse transform and a plain evaluation of the same formula agree to the bit.
//
// With SLEEF available, these are its 1-ulp functions in their variant without fused multiply-add:
// that variant gives the same bits in its scalar, SSE2, AVX and AVX-512 forms, so results do not
// depend on the processor a solve runs on. Without SLEEF they are the C library's.

namespace orvanta::percus_yevick {

double sine(double x);
double cosine(double x);

// Name of the implementation behind sine and cosine ("sleef" or "libm").
const char* trigonometry_library();

}  // namespace orvanta::percus_yevick
