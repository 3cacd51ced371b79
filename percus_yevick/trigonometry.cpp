/*
 * Uses SLEEF's 1-ulp sine and cosine when ORVANTA_HAVE_SLEEF is defined and the C library's
 * otherwise, and trigonometry_library names whichever was compiled in.
 */
#include "percus_yevick/trigonometry.hpp"

#ifdef ORVANTA_HAVE_SLEEF
#include <sleef.h>
#else
#include <cmath>
#endif

namespace orvanta::percus_yevick {

#ifdef ORVANTA_HAVE_SLEEF
double sine(double x) { return Sleef_sin_u10(x); }
double cosine(double x) { return Sleef_cos_u10(x); }
const char* trigonometry_library() { return "sleef"; }
#else
double sine(double x) { return std::sin(x); }
double cosine(double x) { return std::cos(x); }
const char* trigonometry_library() { return "libm"; }
#endif

}  // namespace orvanta::percus_yevick
