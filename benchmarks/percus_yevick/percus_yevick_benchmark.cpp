// Time of a whole Percus-Yevick solve per (pair, distance, wavenumber) term of the inverse
// transform: two species, 20,000 wavenumbers, 1,000 distances, one core. Also times the transform
// alone with every kernel the processor supports, and checks that they agree to the bit.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "percus_yevick/percus_yevick_solver.hpp"
#include "percus_yevick/transform_kernels.hpp"
#include "percus_yevick/trigonometry.hpp"

using namespace orvanta::percus_yevick;

namespace {

// Calls `run` the given number of times and returns the shortest wall time in seconds.
template <class F>
double best_seconds(int repeats, F&& run) {
    double best = 1e300;
    for (int t = 0; t < repeats; ++t) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const auto stop = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(stop - start).count());
    }
    return best;
}

}  // namespace

int main() {
    const std::size_t n = 2, np = 20000, nr = 1000;
    const double pi_over_six = 0.5235987755982988;
    std::vector<double> radii = {0.5, 1.0};
    // A packing fraction is (pi/6) * density * diameter^3. Diameters 1 and 2 (cube 8) give each
    // species 0.15, or 0.3 in all.
    std::vector<double> densities = {0.15 / pi_over_six, 0.15 / (pi_over_six * 8)};
    std::vector<double> p(np), r(nr);
    // Wavenumbers 0, 0.01, ..., 199.99.
    for (std::size_t l = 0; l < np; ++l) p[l] = 0.01 * static_cast<double>(l);
    // Distances 0.005, 0.010, ..., 5.0. The k + 1 keeps 0 out of the grid.
    for (std::size_t k = 0; k < nr; ++k) r[k] = 0.005 * static_cast<double>(k + 1);
    // Pairs times distances times wavenumbers: 4 * 1,000 * 20,000 = 80,000,000 terms.
    const double terms = static_cast<double>(n * n) * static_cast<double>(nr) * static_cast<double>(np);

    const PercusYevickSolver solver(densities, radii, p);
    PercusYevickResult result;
    // The result of the last repeat is kept; its H feeds every kernel's transform below.
    const double solve = best_seconds(5, [&] { result = solver.compute(r); });

    std::printf("Percus-Yevick solve: n = %zu, np = %zu, nr = %zu, sine: %s, kernel: %s\n", n, np, nr,
                trigonometry_library(), default_transform_kernel().name);
    std::printf("whole solve: %.1f ms, %.3f ns per (pair, distance, wavenumber) term (target 1.5)\n",
                solve * 1e3, solve * 1e9 / terms);

    std::vector<double> reference;
    for (const TransformKernel& kernel : available_transform_kernels()) {
        std::vector<double> h;
        const double t = best_seconds(3, [&] {
            h = compute_h_of_r_with(kernel, result.H, r, p, densities, n);
        });
        // The first kernel's output becomes the reference for the others.
        if (reference.empty()) reference = h;
        // memcmp compares raw bytes, so any difference in the last bit, or in the sign of a zero,
        // counts as a difference.
        const bool same = h.size() == reference.size() &&
                          std::memcmp(h.data(), reference.data(), h.size() * sizeof(double)) == 0;
        std::printf("  transform, %-6s kernel: %8.1f ms, %.3f ns per term, %s\n", kernel.name, t * 1e3,
                    t * 1e9 / terms, same ? "bit-identical" : "DIFFERS");
    }
    return 0;
}
