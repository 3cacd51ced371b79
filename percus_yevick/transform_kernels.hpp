#pragma once
// Inner loop of the inverse transform, for a block of distances at a time. Internal to the solver;
// the tests reach it to check every variant against a plain evaluation.
//
// A kernel takes kTransformBlock distances r_b and, for every active pair c, accumulates the
// trapezoid sum over l = 1 .. np-1 of (f_l + f_{l-1}) * w_l with f_l = a[c*np + l] * sinc(p_l r_b),
// starting from 0.0 and adding the segments in increasing l, one sum per (pair, distance). The
// sinc of each (distance, wavenumber) is computed once and shared by all pairs; each sum keeps its
// own order, so every lane gives the bits of the scalar evaluation.

#include <cstddef>
#include <vector>

#include "percus_yevick/transform_block.hpp"

namespace orvanta::percus_yevick {

using TransformKernelFn = decltype(&transform_kernel_plain);

inline std::size_t transform_work_size(std::size_t pairs) {
    return kTransformChunk * kTransformBlock + pairs * kTransformBlock;
}

struct TransformKernel {
    const char* name;
    TransformKernelFn run;
};

// Every variant this build holds that the running processor supports, the plain one first.
std::vector<TransformKernel> available_transform_kernels();
// The fastest of them; chosen once.
const TransformKernel& default_transform_kernel();

// compute_h_of_r with a chosen kernel (same checks and results).
std::vector<double> compute_h_of_r_with(const TransformKernel& kernel, const std::vector<double>& H,
                                        const std::vector<double>& distances,
                                        const std::vector<double>& p,
                                        const std::vector<double>& densities, std::size_t n);

// The sinc of the transform: 1 where |y| <= 1e-12, else sin(y) / y.
double transform_sinc(double y);

}  // namespace orvanta::percus_yevick
