// Transform kernel for SSE2, with SLEEF's sine of that instruction set (variant without fused
// multiply-add, bit-identical to the scalar sine). Called only on processors that support it.

#include <immintrin.h>
#include <sleef.h>

#include "percus_yevick/transform_block.hpp"

namespace {

inline void sine_block(const double* y, double* out) {
    for (std::size_t b = 0; b < orvanta::percus_yevick::kTransformBlock; b += 2) {
        _mm_storeu_pd(out + b, Sleef_sind2_u10sse2(_mm_loadu_pd(y + b)));
    }
}

}  // namespace

#define ORVANTA_KERNEL_LANES 2
#define ORVANTA_KERNEL_NAME transform_kernel_sse2
#include "percus_yevick/transform_kernel_body.inc"
