/*
 * Solves the Percus-Yevick equations for a hard-sphere mixture in a fixed pipeline. The
 * constructor validates densities, radii and wavenumbers once. compute validates the distances,
 * copies every input into a result and then runs compute_epsilons, compute_coefficients,
 * compute_cpy, compute_H and compute_h_of_r in that order, each stage reading the outputs of
 * earlier ones, and finally sets g = h + 1. All tables are flat row-major vectors whose sizes
 * follow from n species, np wavenumbers and nr distances. The radial transform goes through a
 * kernel chosen once per process, with the plain loop as the portable one.
 */
#include "percus_yevick/percus_yevick_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "percus_yevick/transform_kernels.hpp"
#include "percus_yevick/trigonometry.hpp"

namespace orvanta::percus_yevick {

namespace {

// Used as a bound by finite_magnitude: fabs(NaN) <= max is false because every comparison with NaN
// is false, and fabs(inf) exceeds max.
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kPiOverSix = 0.5235987755982988;
constexpr double kInverseTwoPiSquared = 0.05066059182116889;  // 1 / (2 pi^2)

// False for NaN and both infinities.
bool finite_magnitude(double x) { return std::fabs(x) <= kLargest; }

// delta = 1 - e3 as a denominator: NaN, infinite and zero are refused.
double checked_delta(double e3) {
    // e3 is a sum of non-negative terms, so delta is at most 1; only zero and non-finite values
    // are refused, and a negative delta (e3 > 1) passes.
    const double delta = 1.0 - e3;
    if (!finite_magnitude(delta) || delta == 0.0) {
        throw std::invalid_argument("Invalid (1 - e3) denominator.");
    }
    return delta;
}

double three_j1_over_x_series(double x2) {
    // 3 j1(x) / x = sum over n of (-1)^n 6 (n + 1) x^(2n) / (2n + 3)!, through x^14, by Horner in
    // x^2 from the highest term down. The first term left out, x^16 / 2252687044608000, is below
    // 1e-20 relative for |x| < kSeriesThreshold.
    constexpr double c1 = -1.0 / 10.0;
    constexpr double c2 = 1.0 / 280.0;
    constexpr double c3 = -1.0 / 15120.0;
    constexpr double c4 = 1.0 / 1330560.0;
    constexpr double c5 = -1.0 / 172972800.0;
    constexpr double c6 = 1.0 / 31135104000.0;
    constexpr double c7 = -1.0 / 7410154752000.0;
    // Evaluated from c7 outward, so x2 = 0 returns exactly 1, the same limit the x near 0 branch
    // of species_terms uses. At x = 0.5 (x2 = 0.25) the sum is about 1 - 0.025 + 0.00022 =
    // 0.97522.
    double s = c7;
    s = c6 + x2 * s;
    s = c5 + x2 * s;
    s = c4 + x2 * s;
    s = c3 + x2 * s;
    s = c2 + x2 * s;
    s = c1 + x2 * s;
    return 1.0 + x2 * s;
}

}  // namespace

PercusYevickSolver::PercusYevickSolver(std::vector<double> densities_in,
                                       std::vector<double> radii_in, std::vector<double> p_in)
    : densities(std::move(densities_in)), radii(std::move(radii_in)), p(std::move(p_in)) {
    // Checked first; the length check below then also guarantees that radii is non-empty.
    if (densities.empty()) {
        throw std::invalid_argument("densities must not be empty.");
    }
    if (radii.size() != densities.size()) {
        throw std::invalid_argument("densities and radii must have the same length.");
    }
    // One wavenumber passes here, but compute_h_of_r needs at least two for the trapezoid rule, so
    // compute then throws.
    if (p.empty()) {
        throw std::invalid_argument("p must not be empty.");
    }
    // Radii must be strictly positive, while zero densities and zero wavenumbers are accepted
    // below.
    for (double r : radii) {
        if (!(finite_magnitude(r) && r > 0.0)) {
            throw std::invalid_argument("radii must be positive and finite.");
        }
    }
    for (double x : densities) {
        if (!(finite_magnitude(x) && x >= 0.0)) {
            throw std::invalid_argument("densities must be non negative and finite.");
        }
    }
    for (double x : p) {
        if (!(finite_magnitude(x) && x >= 0.0)) {
            throw std::invalid_argument("p must be non negative and finite.");
        }
    }
}

PercusYevickResult PercusYevickSolver::compute(std::vector<double> distances) const {
    // All distances are checked before any work starts; a distance of zero is allowed.
    if (distances.empty()) {
        throw std::invalid_argument("distances must not be empty.");
    }
    for (double r : distances) {
        if (!(finite_magnitude(r) && r >= 0.0)) {
            throw std::invalid_argument("distances must be non negative and finite.");
        }
    }
    // The result holds its own copies of the inputs, and the by-value distances are moved in, so
    // it stands alone once returned.
    PercusYevickResult result;
    result.number_of_species = radii.size();
    result.number_of_p = p.size();
    result.number_of_distances = distances.size();
    result.radii = radii;
    result.densities = densities;
    result.p = p;
    result.distances = std::move(distances);

    // The order matters: the coefficients and Cpy read epsilons, H reads Cpy, and h reads H
    // together with the copied grids.
    result.epsilons = compute_epsilons(*this);
    compute_coefficients(*this, result.epsilons, result.R_ij, result.S_ij, result.A_i, result.B_i,
                         result.D_ij);
    // compute_cpy runs checked_delta again; a bad delta would already have thrown in
    // compute_coefficients.
    result.Cpy = compute_cpy(*this, result.epsilons);
    result.H = compute_H(result.Cpy, result.number_of_species, result.number_of_p);
    result.h = compute_h_of_r(result.H, result.distances, result.p, result.densities,
                              result.number_of_species);
    // Pairs that involve a zero-density species keep h = 0, so they get g = 1.
    result.g.resize(result.h.size());
    for (std::size_t e = 0; e < result.h.size(); ++e) {
        result.g[e] = result.h[e] + 1.0;
    }
    return result;
}

std::vector<double> compute_epsilons(const PercusYevickSolver& solver) {
    // e_m = pi/6 * sum_j rho_j sigma_j^m with sigma = 2R. For one species, e3 = pi/6 * rho * 8R^3
    // = 4/3 pi R^3 rho.
    std::vector<double> epsilons(4);
    for (int m = 0; m < 4; ++m) {
        double sum = 0.0;
        for (std::size_t j = 0; j < solver.radii.size(); ++j) {
            sum += solver.densities[j] * std::pow(2 * solver.radii[j], static_cast<double>(m));
        }
        epsilons[m] = sum * kPiOverSix;
    }
    return epsilons;
}

void compute_coefficients(const PercusYevickSolver& solver, const std::vector<double>& epsilons,
                          std::vector<double>& R_ij, std::vector<double>& S_ij,
                          std::vector<double>& A_i, std::vector<double>& B_i,
                          std::vector<double>& D_ij) {
    const std::vector<double>& R = solver.radii;
    const std::size_t n = R.size();
    const double e2 = epsilons[2];
    // assign resets the caller's vectors to the right size, so any earlier contents are discarded.
    R_ij.assign(n * n, 0.0);
    S_ij.assign(n * n, 0.0);
    // Checked before any coefficient divides by delta squared.
    const double delta = checked_delta(epsilons[3]);
    A_i.assign(n, 0.0);
    B_i.assign(n, 0.0);
    D_ij.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // R_ij is symmetric and S_ij antisymmetric; the diagonal gives R_ii = 2R_i = sigma_i
            // and S_ii = 0.
            R_ij[i * n + j] = R[j] + R[i];
            S_ij[i * n + j] = R[j] - R[i];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Example: e2 = 0 and delta = 1 give A_i = 1 and B_i = 0, so D_ij below becomes -R_ij^2 /
        // 2.
        A_i[i] = (e2 * (6 * R[i]) + delta) / (delta * delta);
        B_i[i] = (-(6 * R[i]) * R[i] * e2) / (delta * delta);
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const double Rp = R_ij[i * n + j];
            // Uses only row i's A and B, so D_ij is not symmetric in general.
            D_ij[i * n + j] = A_i[i] * Rp * Rp * (-0.5) - Rp * B_i[i];
        }
    }
}

void species_terms(double x, double sigma, double& P, double& Q) {
    const double three_sigma_cubed = (sigma * (sigma * sigma)) * 3;
    // At x = 0, sin(x)/x would be 0/0, so the limits P = sigma^2 and Q = sigma^3 (3 sigma^3 / 3)
    // are used.
    if (std::fabs(x) <= 1e-12) {
        P = sigma * sigma;
        Q = three_sigma_cubed * 0.3333333333333333;
        return;
    }
    P = (sine(x) / x) * (sigma * sigma);
    // Below kSeriesThreshold the closed form loses digits to cancellation, so the Taylor series is
    // used instead.
    if (std::fabs(x) < kSeriesThreshold) {
        Q = three_j1_over_x_series(x * x) * (sigma * (sigma * sigma));
        return;
    }
    // Closed form 3 sigma^3 (sin x / x^3 - cos x / x^2). At x = 1 this is 3 sigma^3 (0.8415 -
    // 0.5403), about 0.9036 sigma^3.
    Q = (sine(x) / (x * (x * x)) - cosine(x) / (x * x)) * three_sigma_cubed;
}

std::vector<double> compute_cpy(const PercusYevickSolver& solver,
                                const std::vector<double>& epsilons) {
    const double e0 = epsilons[0];
    const double e1 = epsilons[1];
    const double e2 = epsilons[2];
    const double delta = checked_delta(epsilons[3]);
    const std::vector<double>& rho = solver.densities;
    const std::vector<double>& p = solver.p;
    const std::size_t n = solver.radii.size();
    const std::size_t np = p.size();

    // Species tables, entry (i, k) at i*np + k; the sine and cosine of x are kept beside them.
    std::vector<double> x(n * np), P(n * np), Q(n * np), sin_x(n * np), cos_x(n * np);
    std::vector<double> sigma(n);
    // Built once per (species, wavenumber) and shared by every partner j, so sine and cosine run
    // n*np times rather than n*n*np times.
    for (std::size_t i = 0; i < n; ++i) {
        sigma[i] = 2 * solver.radii[i];
        for (std::size_t k = 0; k < np; ++k) {
            const std::size_t e = i * np + k;
            x[e] = p[k] * solver.radii[i];
            species_terms(x[e], sigma[i], P[e], Q[e]);
            sin_x[e] = sine(x[e]);
            cos_x[e] = cosine(x[e]);
        }
    }

    std::vector<double> Cpy(n * n * np, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // Everything that does not depend on k is hoisted out of the inner loop; w carries the
            // sqrt(rho_i rho_j) weighting, so any pair with a zero density gets all-zero Cpy.
            const double w = (std::sqrt(rho[i] * rho[j]) * (-kPiOverSix)) / delta;
            const double a_i = (3 * e2) * sigma[i];
            const double a_j = (3 * e2) * sigma[j];
            const double e0_over_delta = e0 / delta;
            const double c1 = (6 * e1 * e2) / (delta * delta);
            const double c2 = (e2 * (9 * e2 * e2)) / ((delta * delta) * delta);
            const double four_delta = 4 * delta;
            const double three_e1 = 3 * e1;
            const double nine_e2 = 9 * e2;
            const double nine_e2_e2 = 9 * e2 * e2;
            // Points at pair (i, j)'s series of np values, at (i*n + j)*np.
            double* out = Cpy.data() + (i * n + j) * np;
            for (std::size_t k = 0; k < np; ++k) {
                const std::size_t ei = i * np + k;
                const std::size_t ej = j * np + k;
                const double xi = x[ei], xj = x[ej];
                const double Pi = P[ei], Pj = P[ej], Qi = Q[ei], Qj = Q[ej];
                const double sin_i = sin_x[ei], cos_i = cos_x[ei];
                const double sin_j = sin_x[ej], cos_j = cos_x[ej];
                // b depends only on the wavenumber, not on i or j.
                const double b = (p[k] * p[k] * e2) / four_delta + e0_over_delta + c1 + c2;
                const double T_i = (three_e1 * Pi) / delta +
                                   ((a_i * cos_i) / delta + (xi * sin_i + cos_i)) +
                                   (nine_e2_e2 * Pi) / (delta * delta);
                const double T_j = (three_e1 * Pj) / delta +
                                   ((a_j * cos_j) / delta + (xj * sin_j + cos_j)) +
                                   (nine_e2_e2 * Pj) / (delta * delta);
                const double t1 = ((Pj * 3) * sigma[i]) * cos_i;
                const double t2 = ((Pi * 3) * sigma[j]) * cos_j;
                const double t3 = b * (Qi * Qj);
                const double t4 = T_j * Qi + T_i * Qj;
                const double t5 = ((Pi * nine_e2) * Pj) / delta;
                // The grouping of the additions is fixed; regrouping would change the rounding of
                // the results.
                out[k] = ((t1 + (t2 + (t3 + t4))) + t5) * w;
            }
        }
    }
    return Cpy;
}

std::vector<double> compute_H(const std::vector<double>& Cpy, std::size_t n, std::size_t np) {
    // Rejects a Cpy that does not match the n*n*np layout.
    if (Cpy.size() != n * n * np) {
        throw std::invalid_argument("C has an invalid size.");
    }
    std::vector<double> H(n * n * np, 0.0);
    // Scratch matrices reused for every wavenumber and fully rewritten at the start of each one.
    std::vector<double> M(n * n), B(n * n);
    for (std::size_t k = 0; k < np; ++k) {
        for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t q = 0; q < n; ++q) {
                const double c = Cpy[(r * n + q) * np + k];
                // Solving (I - C) X = C gives H = (I - C)^-1 C. For n = 1 and c = 0.5, M = 0.5, B
                // = 0.5 and H = 1.
                M[r * n + q] = (r == q ? 1.0 : 0.0) - c;
                B[r * n + q] = c;
            }
        }
        // LU with partial pivoting, in place; multipliers below the diagonal.
        for (std::size_t c0 = 0; c0 < n; ++c0) {
            // Partial pivoting: the row with the largest magnitude in column c0, at or below the
            // diagonal, becomes the pivot.
            std::size_t best = c0;
            double max = std::fabs(M[c0 * n + c0]);
            for (std::size_t l = c0 + 1; l < n; ++l) {
                const double v = std::fabs(M[l * n + c0]);
                if (v > max) {
                    best = l;
                    max = v;
                }
            }
            // Written negated so that a NaN column, as well as an all-zero one, is refused.
            if (!(max > 0.0)) {
                throw std::invalid_argument("Singular matrix in LU solve.");
            }
            // B's rows are swapped together with M's, so the permuted system keeps the same
            // solution.
            if (best != c0) {
                for (std::size_t q = 0; q < n; ++q) {
                    std::swap(M[c0 * n + q], M[best * n + q]);
                    std::swap(B[c0 * n + q], B[best * n + q]);
                }
            }
            for (std::size_t l = c0 + 1; l < n; ++l) {
                const double f = M[l * n + c0] / M[c0 * n + c0];
                // The multiplier is stored in the slot it eliminates, so M ends up holding both
                // triangular factors.
                M[l * n + c0] = f;
                for (std::size_t q = c0 + 1; q < n; ++q) {
                    M[l * n + q] = M[l * n + q] - M[c0 * n + q] * f;
                }
            }
        }
        // Forward substitution with the unit lower triangle.
        for (std::size_t l = 1; l < n; ++l) {
            // Every column m of B is solved as its own right-hand side; row 0 needs no update
            // because the unit lower triangle has nothing left of its diagonal.
            for (std::size_t m = 0; m < n; ++m) {
                double v = B[l * n + m];
                for (std::size_t q = 0; q < l; ++q) {
                    v = v - M[l * n + q] * B[q * n + m];
                }
                B[l * n + m] = v;
            }
        }
        // Back substitution.
        for (std::size_t l = n; l-- > 0;) {
            for (std::size_t m = 0; m < n; ++m) {
                double v = B[l * n + m];
                for (std::size_t q = l + 1; q < n; ++q) {
                    v = v - M[l * n + q] * B[q * n + m];
                }
                // Division by the pivot, which was checked to be nonzero during the factorisation.
                B[l * n + m] = v / M[l * n + l];
            }
        }
        for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t q = 0; q < n; ++q) {
                // Writes solution column q back into slot k of pair (r, q)'s series.
                H[(r * n + q) * np + k] = B[r * n + q];
            }
        }
    }
    return H;
}

// The 1e-12 cutoff avoids 0/0 at y = 0, which includes the padded distance lanes where r is 0.
double transform_sinc(double y) { return std::fabs(y) <= 1e-12 ? 1.0 : sine(y) / y; }

void transform_kernel_plain(const double* p, std::size_t np, const double* r, const double* a,
                            std::size_t pairs, const double* w, double* sums, double* work) {
    // work holds the shared sinc table first (kTransformChunk*B doubles), then one previous-f slot
    // per (pair, lane), which is what transform_work_size reserves.
    constexpr std::size_t B = kTransformBlock;
    double* sinc = work;
    double* previous = work + kTransformChunk * B;
    // Sums are zeroed on entry, so no call depends on the caller's earlier values.
    for (std::size_t c = 0; c < pairs * B; ++c) {
        sums[c] = 0.0;
    }
    // Wavenumbers are handled in chunks so the sinc buffer stays at kTransformChunk*B doubles for
    // any np.
    for (std::size_t start = 0; start < np; start += kTransformChunk) {
        const std::size_t count = std::min(np - start, kTransformChunk);
        for (std::size_t l = 0; l < count; ++l) {
            for (std::size_t b = 0; b < B; ++b) {
                // Computed once per (wavenumber, distance) and reused by every pair.
                sinc[l * B + b] = transform_sinc(p[start + l] * r[b]);
            }
        }
        for (std::size_t c = 0; c < pairs; ++c) {
            const double* ac = a + c * np + start;
            double* sum = sums + c * B;
            // before carries f_{l-1} per (pair, lane) across chunk boundaries, so a trapezoid
            // segment that spans two chunks still gets both of its ends.
            double* before = previous + c * B;
            std::size_t l = 0;
            // The first wavenumber only seeds before, because the trapezoid segments start at l =
            // 1 and w[0] is never read.
            if (start == 0) {
                for (std::size_t b = 0; b < B; ++b) {
                    before[b] = ac[0] * sinc[b];
                }
                l = 1;
            }
            for (; l < count; ++l) {
                for (std::size_t b = 0; b < B; ++b) {
                    const double f = ac[l] * sinc[l * B + b];
                    // With np = 2, each sum is (f1 + f0) * w1 = (f1 + f0) * (p1 - p0) / 2.
                    sum[b] = sum[b] + (f + before[b]) * w[start + l];
                    before[b] = f;
                }
            }
        }
    }
}

std::vector<TransformKernel> available_transform_kernels() {
    // The plain kernel always comes first, so the list is never empty and back() is always valid.
    std::vector<TransformKernel> kernels{{"plain", &transform_kernel_plain}};
#ifdef ORVANTA_TRANSFORM_X86
    // SSE2 is added to x86 builds without a runtime check; AVX and AVX512 are added only when the
    // processor reports them.
    kernels.push_back({"sse2", &transform_kernel_sse2});
    // Initialises the processor feature data before the __builtin_cpu_supports queries.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) {
        kernels.push_back({"avx", &transform_kernel_avx});
    }
    if (__builtin_cpu_supports("avx512f")) {
        kernels.push_back({"avx512", &transform_kernel_avx512});
    }
#endif
    return kernels;
}

const TransformKernel& default_transform_kernel() {
    // A function-local static is initialised once (thread-safely since C++11), with the last
    // kernel appended, which is the widest this processor supports.
    static const TransformKernel kernel = available_transform_kernels().back();
    return kernel;
}

std::vector<double> compute_h_of_r_with(const TransformKernel& kernel, const std::vector<double>& H,
                                        const std::vector<double>& distances,
                                        const std::vector<double>& p,
                                        const std::vector<double>& densities, std::size_t n) {
    const std::size_t np = p.size();
    const std::size_t nr = distances.size();
    if (H.size() != n * n * np) {
        throw std::invalid_argument("H has an invalid size.");
    }
    // A single wavenumber gives no trapezoid segment.
    if (np < 2) {
        throw std::invalid_argument("p must have at least two points for trapezoid integration.");
    }
    std::vector<double> h(n * n * nr, 0.0);

    // Pairs with both densities positive; the others keep h = 0.
    std::vector<std::size_t> pair_index;
    std::vector<double> pair_scale;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // Pairs where either density is zero are skipped, and their h stays zero.
            if (densities[i] > 0 && densities[j] > 0) {
                const double s = std::sqrt(densities[i] * densities[j]);
                // The product of two tiny positive densities can underflow to zero, and that case
                // is refused here.
                if (!(s > 0)) {
                    throw std::invalid_argument("densities must be positive for h(r) conversion.");
                }
                pair_index.push_back(i * n + j);
                pair_scale.push_back(s);
            }
        }
    }
    const std::size_t pairs = pair_index.size();
    // With no active pairs, h is returned all zeros; with no distances, it is empty.
    if (pairs == 0 || nr == 0) {
        return h;
    }

    // a_l = p_l^2 H_l per pair, and the signed half-widths of the segments.
    std::vector<double> a(pairs * np);
    for (std::size_t c = 0; c < pairs; ++c) {
        const double* Hc = H.data() + pair_index[c] * np;
        for (std::size_t l = 0; l < np; ++l) {
            // The integrand weight p^2 H(p) of each active pair, laid out pair-major like sums.
            a[c * np + l] = p[l] * p[l] * Hc[l];
        }
    }
    std::vector<double> w(np, 0.0);
    for (std::size_t l = 1; l < np; ++l) {
        // w[0] stays 0 and is never read; the widths are signed, so a descending p grid gives
        // negative widths.
        w[l] = (p[l] - p[l - 1]) * 0.5;
    }

    constexpr std::size_t B = kTransformBlock;
    std::vector<double> work(transform_work_size(pairs));
    std::vector<double> sums(pairs * B);
    double r[B];
    // Distances go through in blocks of B; the last block is padded, and only count results are
    // copied out.
    for (std::size_t start = 0; start < nr; start += B) {
        const std::size_t count = std::min(nr - start, B);
        for (std::size_t b = 0; b < B; ++b) {
            r[b] = b < count ? distances[start + b] : 0.0;  // padding lanes are discarded
        }
        kernel.run(p.data(), np, r, a.data(), pairs, w.data(), sums.data(), work.data());
        for (std::size_t c = 0; c < pairs; ++c) {
            // h uses the same (i*n + j)*nr + b layout as H, with distances in place of
            // wavenumbers.
            double* out = h.data() + pair_index[c] * nr + start;
            for (std::size_t b = 0; b < count; ++b) {
                // Dividing by sqrt(rho_i rho_j) removes the density weighting carried by Cpy and
                // H; multiplying by 1 / (2 pi^2) completes the inverse radial transform.
                out[b] = (sums[c * B + b] / pair_scale[c]) * kInverseTwoPiSquared;
            }
        }
    }
    return h;
}

std::vector<double> compute_h_of_r(const std::vector<double>& H,
                                   const std::vector<double>& distances,
                                   const std::vector<double>& p,
                                   const std::vector<double>& densities, std::size_t n) {
    // Uses the kernel chosen once per process; tests can call compute_h_of_r_with to pick another.
    return compute_h_of_r_with(default_transform_kernel(), H, distances, p, densities, n);
}

}  // namespace orvanta::percus_yevick
