// Transform kernel for AVX512, with SLEEF's sine of that instruction set (variant without fused
// multiply-add, bit-identical to the scalar sine). Called only on processors that support it.

#include <immintrin.h>
#include <sleef.h>

#include "percus_yevick/transform_block.hpp"

namespace {

inline void sine_block(const double* y, double* out) {
    for (std::size_t b = 0; b < orvanta::percus_yevick::kTransformBlock; b += 8) {
        _mm512_storeu_pd(out + b, Sleef_sind8_u10avx512fnofma(_mm512_loadu_pd(y + b)));
    }
}

}  // namespace

#define ORVANTA_KERNEL_LANES 8
#define ORVANTA_KERNEL_NAME transform_kernel_avx512
#include "percus_yevick/transform_kernel_body.inc"
