#pragma once
// The transform kernels' common signature. This header is included by sources compiled for wider
// instruction sets, so it holds declarations and constants only.

#include <cstddef>

namespace orvanta::percus_yevick {

inline constexpr std::size_t kTransformBlock = 8;    // distances per block
inline constexpr std::size_t kTransformChunk = 256;  // wavenumbers per sinc buffer

// p: np wavenumbers; r: kTransformBlock distances; a: pairs*np values; w: np segment half-widths
// (w[0] unused); sums: pairs*kTransformBlock outputs, one per (pair, distance), pair-major;
// work: kTransformChunk*kTransformBlock + pairs*kTransformBlock doubles of scratch.
void transform_kernel_plain(const double* p, std::size_t np, const double* r, const double* a,
                            std::size_t pairs, const double* w, double* sums, double* work);
#ifdef ORVANTA_TRANSFORM_X86
void transform_kernel_sse2(const double* p, std::size_t np, const double* r, const double* a,
                           std::size_t pairs, const double* w, double* sums, double* work);
void transform_kernel_avx(const double* p, std::size_t np, const double* r, const double* a,
                          std::size_t pairs, const double* w, double* sums, double* work);
void transform_kernel_avx512(const double* p, std::size_t np, const double* r, const double* a,
                             std::size_t pairs, const double* w, double* sums, double* work);
#endif

}  // namespace orvanta::percus_yevick
