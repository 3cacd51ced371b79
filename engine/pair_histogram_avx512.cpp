// Pair histogram kernel for AVX-512 (foundation instructions), eight pairs at a time. Called only
// on processors that support it. Every operation rounds as its scalar form does.

#include <immintrin.h>

#include "engine/pair_histogram_kernels.hpp"

namespace orvanta::pair_histogram {

namespace {

// The first `count` of eight lanes (all eight when count >= 8).
inline __mmask8 leading_lanes(std::size_t count) {
    return count >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << count) - 1u);
}

// Minimum image by masks: d - L where d > L/2, otherwise d + L where d < -(L/2), otherwise d.
inline __m512d minimum_image(__m512d d, double length) {
    const double half = 0.5 * length;
    const __m512d l = _mm512_set1_pd(length);
    const __mmask8 above = _mm512_cmp_pd_mask(d, _mm512_set1_pd(half), _CMP_GT_OQ);
    const __mmask8 below = _mm512_cmp_pd_mask(d, _mm512_set1_pd(-half), _CMP_LT_OQ) & static_cast<__mmask8>(~above);
    return _mm512_mask_add_pd(_mm512_mask_sub_pd(d, above, d, l), below, d, l);
}

template <bool Periodic>
std::size_t cells_of(const PairRows& rows, std::size_t a, std::size_t first, std::size_t count,
                     std::uint64_t* cells) {
    // First pass: the squared distance of every pair; those below the bound are packed, with the
    // class offset of their sphere b, for the second pass.
    alignas(64) double near_d2[kPairBlock + 8];
    alignas(64) std::uint64_t near_offset[kPairBlock + 8];
    const __m512d xa = _mm512_set1_pd(rows.x[a]);
    const __m512d ya = _mm512_set1_pd(rows.y[a]);
    const __m512d za = _mm512_set1_pd(rows.z[a]);
    const __m512d bound = _mm512_set1_pd(rows.squared_bound);
    std::size_t near = 0;
    for (std::size_t t = 0; t < count; t += 8) {
        const __mmask8 lanes = leading_lanes(count - t);
        const std::size_t b = first + t;
        __m512d dx = _mm512_sub_pd(_mm512_maskz_loadu_pd(lanes, rows.x + b), xa);
        __m512d dy = _mm512_sub_pd(_mm512_maskz_loadu_pd(lanes, rows.y + b), ya);
        __m512d dz = _mm512_sub_pd(_mm512_maskz_loadu_pd(lanes, rows.z + b), za);
        if (Periodic) {
            dx = minimum_image(dx, rows.length_x);
            dy = minimum_image(dy, rows.length_y);
            dz = minimum_image(dz, rows.length_z);
        }
        const __m512d d2 =
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
        const __mmask8 keep = _mm512_cmp_pd_mask(d2, bound, _CMP_LT_OQ) & lanes;
        const __m512i offset = _mm512_maskz_loadu_epi64(lanes, rows.class_offset + b);
        _mm512_storeu_pd(near_d2 + near, _mm512_maskz_compress_pd(keep, d2));
        _mm512_storeu_si512(near_offset + near, _mm512_maskz_compress_epi64(keep, offset));
        near += static_cast<std::size_t>(__builtin_popcount(keep));
    }
    // Second pass: root, quotient and bin of the packed pairs. A quotient in (-1, B) truncates to a
    // bin; B < 2^31, so the truncation fits 32 bits.
    const __m512d width = _mm512_set1_pd(rows.bin_width);
    const __m512d minus_one = _mm512_set1_pd(-1.0);
    const __m512d bins = _mm512_set1_pd(static_cast<double>(rows.bins));
    std::size_t found = 0;
    for (std::size_t t = 0; t < near; t += 8) {
        const __mmask8 lanes = leading_lanes(near - t);
        const __m512d q = _mm512_div_pd(_mm512_maskz_sqrt_pd(lanes, _mm512_maskz_loadu_pd(lanes, near_d2 + t)), width);
        const __mmask8 in = _mm512_cmp_pd_mask(q, minus_one, _CMP_GT_OQ) & _mm512_cmp_pd_mask(q, bins, _CMP_LT_OQ) & lanes;
        const __m512i k = _mm512_maskz_cvtepi32_epi64(in, _mm512_maskz_cvttpd_epi32(in, q));
        const __m512i cell = _mm512_add_epi64(_mm512_maskz_loadu_epi64(lanes, near_offset + t), k);
        _mm512_storeu_si512(cells + found, _mm512_maskz_compress_epi64(in, cell));
        found += static_cast<std::size_t>(__builtin_popcount(in));
    }
    return found;
}

}  // namespace

std::size_t pair_cells_avx512(const PairRows& rows, std::size_t a, std::size_t first, std::size_t count,
                              std::uint64_t* cells) {
    return rows.periodic ? cells_of<true>(rows, a, first, count, cells) : cells_of<false>(rows, a, first, count, cells);
}

}  // namespace orvanta::pair_histogram
