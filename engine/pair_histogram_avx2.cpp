// Pair histogram kernel for AVX2, four pairs at a time. Called only on processors that support it.
// Every operation rounds as its scalar form does.

#include <immintrin.h>

#include "engine/pair_histogram_kernels.hpp"

namespace orvanta::pair_histogram {

namespace {

// For each 4-bit lane mask, the permutation of 32-bit elements that moves the selected 64-bit
// lanes to the front, in order. (Plain arrays: this file instantiates no shared inline code.)
struct CompressTable {
    std::int32_t order[16][8]{};
    constexpr CompressTable() {
        for (int mask = 0; mask < 16; ++mask) {
            int next = 0;
            for (int lane = 0; lane < 4; ++lane) {
                if ((mask >> lane) & 1) {
                    order[mask][next++] = 2 * lane;
                    order[mask][next++] = 2 * lane + 1;
                }
            }
        }
    }
};
constexpr CompressTable kCompress{};

inline __m256i compress_order(int mask) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCompress.order[mask]));
}

// All-ones in the first `count` of four 64-bit lanes.
inline __m256i leading_lanes(std::size_t count) {
    const auto c = static_cast<long long>(count < 4 ? count : 4);
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(c), _mm256_setr_epi64x(0, 1, 2, 3));
}

// Minimum image by masks: d - L where d > L/2, otherwise d + L where d < -(L/2), otherwise d.
inline __m256d minimum_image(__m256d d, double length) {
    const double half = 0.5 * length;
    const __m256d l = _mm256_set1_pd(length);
    const __m256d above = _mm256_cmp_pd(d, _mm256_set1_pd(half), _CMP_GT_OQ);
    const __m256d below = _mm256_cmp_pd(d, _mm256_set1_pd(-half), _CMP_LT_OQ);
    const __m256d low = _mm256_blendv_pd(d, _mm256_add_pd(d, l), below);
    return _mm256_blendv_pd(low, _mm256_sub_pd(d, l), above);
}

template <bool Periodic>
std::size_t cells_of(const PairRows& rows, std::size_t a, std::size_t first, std::size_t count,
                     std::uint64_t* cells) {
    // First pass: the squared distance of every pair; those below the bound are packed, with the
    // class offset of their sphere b, for the second pass.
    alignas(32) double near_d2[kPairBlock + 4];
    alignas(32) std::uint64_t near_offset[kPairBlock + 4];
    const __m256d xa = _mm256_set1_pd(rows.x[a]);
    const __m256d ya = _mm256_set1_pd(rows.y[a]);
    const __m256d za = _mm256_set1_pd(rows.z[a]);
    const __m256d bound = _mm256_set1_pd(rows.squared_bound);
    std::size_t near = 0;
    for (std::size_t t = 0; t < count; t += 4) {
        const __m256i lanes = leading_lanes(count - t);
        const std::size_t b = first + t;
        __m256d dx = _mm256_sub_pd(_mm256_maskload_pd(rows.x + b, lanes), xa);
        __m256d dy = _mm256_sub_pd(_mm256_maskload_pd(rows.y + b, lanes), ya);
        __m256d dz = _mm256_sub_pd(_mm256_maskload_pd(rows.z + b, lanes), za);
        if (Periodic) {
            dx = minimum_image(dx, rows.length_x);
            dy = minimum_image(dy, rows.length_y);
            dz = minimum_image(dz, rows.length_z);
        }
        const __m256d d2 =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
        const int keep = _mm256_movemask_pd(_mm256_cmp_pd(d2, bound, _CMP_LT_OQ)) &
                         _mm256_movemask_pd(_mm256_castsi256_pd(lanes));
        const __m256i order = compress_order(keep);
        const __m256i offset =
            _mm256_maskload_epi64(reinterpret_cast<const long long*>(rows.class_offset + b), lanes);
        _mm256_storeu_pd(near_d2 + near,
                         _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(d2), order)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(near_offset + near),
                            _mm256_permutevar8x32_epi32(offset, order));
        near += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(keep)));
    }
    // Second pass: root, quotient and bin of the packed pairs. A quotient in (-1, B) truncates to a
    // bin; B < 2^31, so the truncation fits 32 bits.
    const __m256d width = _mm256_set1_pd(rows.bin_width);
    const __m256d minus_one = _mm256_set1_pd(-1.0);
    const __m256d bins = _mm256_set1_pd(static_cast<double>(rows.bins));
    std::size_t found = 0;
    for (std::size_t t = 0; t < near; t += 4) {
        const __m256i lanes = leading_lanes(near - t);
        const __m256d q = _mm256_div_pd(_mm256_sqrt_pd(_mm256_maskload_pd(near_d2 + t, lanes)), width);
        const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(q, minus_one, _CMP_GT_OQ), _mm256_cmp_pd(q, bins, _CMP_LT_OQ));
        const int in = _mm256_movemask_pd(in_range) & _mm256_movemask_pd(_mm256_castsi256_pd(lanes));
        const __m256i k = _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(q));
        const __m256i offset = _mm256_maskload_epi64(reinterpret_cast<const long long*>(near_offset + t), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cells + found),
                            _mm256_permutevar8x32_epi32(_mm256_add_epi64(offset, k), compress_order(in)));
        found += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(in)));
    }
    return found;
}

}  // namespace

std::size_t pair_cells_avx2(const PairRows& rows, std::size_t a, std::size_t first, std::size_t count,
                            std::uint64_t* cells) {
    return rows.periodic ? cells_of<true>(rows, a, first, count, cells) : cells_of<false>(rows, a, first, count, cells);
}

}  // namespace orvanta::pair_histogram
