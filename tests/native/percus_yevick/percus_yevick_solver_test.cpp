/*
 * Tests the Percus-Yevick solver for hard-sphere mixtures stage by stage: the argument checks of
 * construction and of compute, the packing moments and pair coefficients, the species terms with
 * their small-argument series, the direct correlation Cpy, the Ornstein-Zernike solve for H at
 * each wavenumber, and the inverse transform to h(r) with g = h + 1. Expected values come from
 * closed forms for one species, from a long-double evaluation written out here, from a plain loop
 * version of the transform, and from recorded bit patterns. Per-wavenumber tensors are flat with
 * index (i*n + j)*np + k and per-distance ones with (i*n + j)*nr + k; every helper and check here
 * uses that layout.
 */
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "percus_yevick/percus_yevick_solver.hpp"
#include "percus_yevick/transform_kernels.hpp"
#include "percus_yevick/trigonometry.hpp"

using namespace orvanta::percus_yevick;

namespace {

constexpr double kPi = 3.141592653589793;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// NaN and infinity feed the checks that refuse non-finite radii, densities, wavenumbers and
// distances.
const double kInf = std::numeric_limits<double>::infinity();

// Returns the invalid_argument message from construction, or an empty string when construction
// succeeds. Other exception types propagate.
std::string construction_error(std::vector<double> densities, std::vector<double> radii,
                               std::vector<double> p) {
    try {
        PercusYevickSolver solver(std::move(densities), std::move(radii), std::move(p));
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Returns the invalid_argument message from compute, or an empty string when the solve completes.
std::string compute_error(const PercusYevickSolver& solver, std::vector<double> distances) {
    try {
        solver.compute(std::move(distances));
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Lengths are compared first, so memcmp reads only within both buffers. Equal values of different
// sign, such as 0.0 and -0.0, count as different.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Density of one species of radius R with volume fraction eta.
double density_for(double eta, double R) { return eta / ((kPi / 6) * (2 * R) * (2 * R) * (2 * R)); }

// The transform written out plainly, one (pair, distance) sum at a time.
std::vector<double> reference_h_of_r(const std::vector<double>& H, const std::vector<double>& r,
                                     const std::vector<double>& p, const std::vector<double>& rho,
                                     std::size_t n) {
    // Trapezoid over each step of p of p² H(p) sinc(p r), divided by sqrt(rho_i rho_j) and scaled
    // by a constant. At r exactly 0 the sinc factor is left out. The sums run in a plain order
    // that the kernels must reproduce bit for bit.
    const std::size_t np = p.size(), nr = r.size();
    std::vector<double> h(n * n * nr, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // The negated test also skips a pair when a density is NaN, because any comparison
            // with NaN is false.
            if (!(rho[i] > 0 && rho[j] > 0)) continue;
            const double s = std::sqrt(rho[i] * rho[j]);
            const double* Hp = H.data() + (i * n + j) * np;
            for (std::size_t k = 0; k < nr; ++k) {
                double I = 0.0;
                for (std::size_t l = 1; l < np; ++l) {
                    // The width keeps its sign, so a decreasing stretch of p contributes with a
                    // negative width, and a repeated point contributes nothing.
                    const double width = (p[l] - p[l - 1]) * 0.5;
                    // -0.0 compares equal to 0, so it also takes this branch.
                    if (r[k] == 0) {
                        I += (p[l - 1] * p[l - 1] * Hp[l - 1] + p[l] * p[l] * Hp[l]) * width;
                    } else {
                        const double f = (p[l] * p[l] * Hp[l]) * transform_sinc(p[l] * r[k]);
                        const double f0 = (p[l - 1] * p[l - 1] * Hp[l - 1]) * transform_sinc(p[l - 1] * r[k]);
                        I += (f + f0) * width;
                    }
                }
                h[(i * n + j) * nr + k] = (I / s) * 0.05066059182116889;
            }
        }
    }
    return h;
}

// 3 j1(x) / x in long double: below 1 by its Taylor series, each term from the one before (nothing
// cancels), from 1 up by the closed form, which loses at most a few long-double digits there.
long double exact_three_j1_over_x(long double x) {
    // At |x| >= 1, x³ is large enough that the cancellation in sin - x cos costs only a few
    // digits.
    if (std::fabs(x) >= 1) {
        return 3 * (std::sin(x) - x * std::cos(x)) / (x * x * x);
    }
    const long double x2 = x * x;
    long double term = 1, sum = 1;
    for (int n = 0; n < 30; ++n) {
        // Term n+1 is term n times -x²/((2n+2)(2n+5)); the first step gives -x²/10. For |x| < 1,
        // thirty terms fall far below long-double precision.
        term *= -x2 / ((2 * n + 2) * (2 * n + 5));
        sum += term;
    }
    return sum;
}

// The density-weighted direct correlation of the Percus-Yevick closure and the Ornstein-Zernike
// solution H = (I - C)^-1 C, in long double, for one or two species; layout (i*n + j)*np + k.
// Also the norms that carry an error of C into H: ||(I - C)^-1||^2 ||C|| per wavenumber (max norm).
struct ExactCorrelations {
    // Cpy and H use the per-wavenumber layout; H_sensitivity holds one value per wavenumber.
    std::vector<long double> Cpy, H, H_sensitivity;
};

ExactCorrelations exact_correlations(const std::vector<double>& rho_in, const std::vector<double>& R_in,
                                     const std::vector<double>& p) {
    const long double pi = 3.141592653589793238462643383279502884L;
    const std::size_t n = R_in.size(), np = p.size();
    const std::vector<long double> rho(rho_in.begin(), rho_in.end()), R(R_in.begin(), R_in.end());
    long double e[4];
    // e[m] = (pi/6) sum of rho_j (2 R_j)^m for m = 0 to 3, so e[3] is the volume fraction of
    // spheres of diameter 2R.
    for (int m = 0; m < 4; ++m) {
        e[m] = 0;
        for (std::size_t j = 0; j < n; ++j) e[m] += rho[j] * std::pow(2 * R[j], static_cast<long double>(m));
        e[m] *= pi / 6;
    }
    const long double d = 1 - e[3];
    ExactCorrelations out{std::vector<long double>(n * n * np), std::vector<long double>(n * n * np),
                          std::vector<long double>(np)};
    for (std::size_t k = 0; k < np; ++k) {
        const long double pk = p[k];
        // Arrays of length 2, so this reference handles one or two species only.
        long double P[2], Q[2], T[2], c[2];
        for (std::size_t i = 0; i < n; ++i) {
            const long double sigma = 2 * R[i], x = pk * R[i];
            const long double s = std::sin(x);
            c[i] = std::cos(x);
            // P = sigma² sin(x)/x, taking the limit sigma² at x = 0. Q = sigma³ times 3 j1(x)/x,
            // from the series above.
            P[i] = sigma * sigma * (x == 0 ? 1 : s / x);
            Q[i] = sigma * sigma * sigma * exact_three_j1_over_x(x);
            T[i] = 3 * e[1] * P[i] / d + 3 * e[2] * sigma * c[i] / d + (x * s + c[i]) +
                   9 * e[2] * e[2] * P[i] / (d * d);
        }
        const long double b = pk * pk * e[2] / (4 * d) + e[0] / d + 6 * e[1] * e[2] / (d * d) +
                              9 * e[2] * e[2] * e[2] / (d * d * d);
        long double C[2][2], A[2][2], Ainv[2][2];
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                // The weight -(pi/6) sqrt(rho_i rho_j)/d makes C symmetric in the densities and
                // density-weighted.
                const long double w = -pi / 6 * std::sqrt(rho[i] * rho[j]) / d;
                C[i][j] = w * (6 * R[i] * P[j] * c[i] + 6 * R[j] * P[i] * c[j] + b * Q[i] * Q[j] +
                               T[j] * Q[i] + T[i] * Q[j] + 9 * e[2] * P[i] * P[j] / d);
                A[i][j] = (i == j ? 1 : 0) - C[i][j];
            }
        }
        // The inverse of I - C comes directly from the 1x1 reciprocal or the 2x2 determinant
        // formula, with no pivoting to round differently.
        if (n == 1) {
            Ainv[0][0] = 1 / A[0][0];
        } else {
            const long double det = A[0][0] * A[1][1] - A[0][1] * A[1][0];
            Ainv[0][0] = A[1][1] / det, Ainv[0][1] = -A[0][1] / det;
            Ainv[1][0] = -A[1][0] / det, Ainv[1][1] = A[0][0] / det;
        }
        long double norm_C = 0, norm_Ainv = 0;
        for (std::size_t i = 0; i < n; ++i) {
            long double row_C = 0, row_Ainv = 0;
            for (std::size_t j = 0; j < n; ++j) {
                long double H = 0;
                // H = (I - C)^-1 C, summed over the middle index.
                for (std::size_t t = 0; t < n; ++t) H += Ainv[i][t] * C[t][j];
                out.Cpy[(i * n + j) * np + k] = C[i][j];
                out.H[(i * n + j) * np + k] = H;
                // The norm is the maximum absolute row sum, taken separately for C and for the
                // inverse.
                row_C += std::fabs(C[i][j]);
                row_Ainv += std::fabs(Ainv[i][j]);
            }
            norm_C = std::max(norm_C, row_C);
            norm_Ainv = std::max(norm_Ainv, row_Ainv);
        }
        out.H_sensitivity[k] = norm_Ainv * norm_Ainv * norm_C;
    }
    return out;
}

}  // namespace

// Presence and length checks come before value checks. The all-negative case shows radii are
// checked before densities and p; the NaN-density case shows densities are checked before p.
TEST_CASE("constructor checks run in order, radii before densities before wavenumbers") {
    struct Case {
        std::vector<double> densities, radii, p;
        const char* message;
    };
    // The last case shows that zero densities and wavenumbers are accepted, including -0.0.
    const std::vector<Case> cases = {
        {{}, {}, {1.0}, "densities must not be empty."},
        {{1.0}, {1.0, 2.0}, {}, "densities and radii must have the same length."},
        {{1.0}, {1.0}, {}, "p must not be empty."},
        {{1.0}, {0.0}, {1.0}, "radii must be positive and finite."},
        {{1.0, 1.0}, {1.0, -1.0}, {1.0}, "radii must be positive and finite."},
        {{1.0}, {kNaN}, {1.0}, "radii must be positive and finite."},
        {{1.0}, {kInf}, {1.0}, "radii must be positive and finite."},
        {{-1.0}, {-1.0}, {-1.0}, "radii must be positive and finite."},
        {{kNaN}, {1.0}, {-1.0}, "densities must be non negative and finite."},
        {{-1e-300}, {1.0}, {1.0}, "densities must be non negative and finite."},
        {{1.0}, {1.0}, {1.0, kInf}, "p must be non negative and finite."},
        {{1.0}, {1.0}, {-1.0}, "p must be non negative and finite."},
        {{0.0, -0.0}, {1.0, 2.0}, {0.0, -0.0}, ""},
    };
    for (const Case& c : cases) {
        CAPTURE(c.message);
        CHECK(construction_error(c.densities, c.radii, c.p) == c.message);
    }
}

TEST_CASE("packing moments and coefficients of one species match their closed forms") {
    const double R = 0.7, rho = 0.3;
    // The wavenumbers play no part in the moments; two are given only to satisfy the constructor.
    PercusYevickSolver solver({rho}, {R}, {0.0, 1.0});
    const std::vector<double> e = compute_epsilons(solver);
    REQUIRE(e.size() == 4);
    CHECK(e[0] == doctest::Approx(kPi / 6 * rho).epsilon(1e-15));
    CHECK(e[1] == doctest::Approx(kPi / 3 * rho * R).epsilon(1e-15));
    CHECK(e[2] == doctest::Approx(2 * kPi / 3 * rho * R * R).epsilon(1e-15));
    CHECK(e[3] == doctest::Approx(4 * kPi / 3 * rho * R * R * R).epsilon(1e-15));

    std::vector<double> R_ij, S_ij, A_i, B_i, D_ij;
    compute_coefficients(solver, e, R_ij, S_ij, A_i, B_i, D_ij);
    // R_ij = R_i + R_j = 1.4. S_ij = R_j - R_i = 0 for a single species.
    CHECK(R_ij == std::vector<double>{1.4});
    CHECK(S_ij == std::vector<double>{0.0});
    const double delta = 1 - e[3];
    CHECK(A_i[0] == doctest::Approx((delta + 6 * e[2] * R) / (delta * delta)).epsilon(1e-14));
    CHECK(B_i[0] == doctest::Approx(-6 * e[2] * R * R / (delta * delta)).epsilon(1e-14));
    // D_ij = -A R_ij²/2 - B R_ij, using the A and B of the row species.
    CHECK(D_ij[0] == doctest::Approx(-A_i[0] * 1.4 * 1.4 / 2 - B_i[0] * 1.4).epsilon(1e-14));
}

TEST_CASE("pair coefficients: R symmetric, S antisymmetric, D taken from the row species") {
    PercusYevickSolver solver({0.1, 0.0}, {0.5, 1.0}, {0.0, 1.0});
    const std::vector<double> e = compute_epsilons(solver);
    std::vector<double> R_ij, S_ij, A_i, B_i, D_ij;
    compute_coefficients(solver, e, R_ij, S_ij, A_i, B_i, D_ij);
    CHECK(R_ij == std::vector<double>{1.0, 1.5, 1.5, 2.0});
    // For R = {0.5, 1.0}, S_01 = 1.0 - 0.5 = 0.5 and S_10 = -0.5.
    CHECK(S_ij == std::vector<double>{0.0, 0.5, -0.5, 0.0});
    // The zero-density species adds nothing to the moments yet has its own coefficients.
    CHECK(e[3] == doctest::Approx(kPi / 6 * 0.1).epsilon(1e-15));
    // A_i depends on the species' own radius through 6 e2 R_i, so a species with no density still
    // gets a distinct value.
    CHECK(A_i[1] != A_i[0]);
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 2; ++j) {
            const double Rp = R_ij[i * 2 + j];
            CHECK(D_ij[i * 2 + j] == doctest::Approx(-A_i[i] * Rp * Rp / 2 - B_i[i] * Rp));
        }
    }
    // R_ij is symmetric, but A and B come from the row species, so D_01 differs from D_10.
    CHECK(D_ij[1] != D_ij[2]);
}

TEST_CASE("the (1 - e3) denominator: zero and infinite refused, e3 > 1 accepted") {
    // A density that makes e3 exactly 1 for sigma = 1.
    double rho = 1.0 / 0.5235987755982988;
    while (rho * 0.5235987755982988 > 1.0) rho = std::nextafter(rho, 0.0);
    while (rho * 0.5235987755982988 < 1.0) rho = std::nextafter(rho, kInf);
    // The two loops step rho one ulp at a time until its product with the constant rounds to
    // exactly 1. REQUIRE stops the test if no such value is reached.
    REQUIRE(rho * 0.5235987755982988 == 1.0);
    // A denominator of exactly 0 is refused at compute time, not at construction.
    CHECK(compute_error(PercusYevickSolver({rho}, {0.5}, {0.0, 1.0}), {1.0}) ==
          "Invalid (1 - e3) denominator.");
    // (2e100)³ overflows to infinity, so e3 and 1 - e3 are infinite, and the denominator is
    // refused.
    CHECK(compute_error(PercusYevickSolver({1e300}, {1e100}, {0.0, 1.0}), {1.0}) ==
          "Invalid (1 - e3) denominator.");

    // With twice the density, e3 is about 2 and the denominator is about -1. That value is nonzero
    // and finite, so it is used.
    PercusYevickSolver dense({2 * rho}, {0.5}, {0.0, 1.0});
    const std::vector<double> e = compute_epsilons(dense);
    std::vector<double> R_ij, S_ij, A_i, B_i, D_ij;
    compute_coefficients(dense, e, R_ij, S_ij, A_i, B_i, D_ij);
    CHECK(e[3] > 1.0);
    CHECK(std::isfinite(A_i[0]));
}

// species_terms(x, sigma, P, Q) returns P and Q for x = p R. Below kSeriesThreshold a series is
// used; at and above it the closed form from the solver's sine and cosine is used.
TEST_CASE("species terms: the small-argument limit, the series below the threshold, the closed form above") {
    const double sigma = 1.7;
    const long double s3 = static_cast<long double>(sigma) * sigma * sigma;
    auto reference_Q = [&](double x) { return static_cast<double>(exact_three_j1_over_x(x) * s3); };
    // The reference's series agrees with the closed form where long double still holds the latter.
    for (long double x : {0.2L, 0.5L, 0.9L, 0.999L}) {
        CAPTURE(static_cast<double>(x));
        const long double closed = 3 * (std::sin(x) - x * std::cos(x)) / (x * x * x);
        CHECK(std::fabs(exact_three_j1_over_x(x) / closed - 1) < 1e-17L);
    }
    // Below the threshold, both P and Q must be within 4e-16 of long-double values.
    for (double x : {1e-11, 1e-10, 1e-8, 1e-6, 1e-4, 9.999e-4, 1e-3, 0.01, 0.05, 0.2, 0.37,
                     std::nextafter(kSeriesThreshold, 0.0)}) {
        CAPTURE(x);
        double P, Q;
        species_terms(x, sigma, P, Q);
        CHECK(Q == doctest::Approx(reference_Q(x)).epsilon(4e-16));
        const long double P_exact = std::sin(static_cast<long double>(x)) / x * sigma * sigma;
        CHECK(P == doctest::Approx(static_cast<double>(P_exact)).epsilon(4e-16));
    }
    // At zero and at tiny x, P and Q take their limits exactly. Q is written in the same operation
    // order the solver is expected to use, so equality is exact.
    for (double x : {0.0, -0.0, 1e-12, 1e-300}) {
        double P, Q;
        species_terms(x, sigma, P, Q);
        CHECK(P == sigma * sigma);
        CHECK(Q == (sigma * (sigma * sigma)) * 3 * 0.3333333333333333);
    }
    // At and above the threshold the closed form is kept as written.
    for (double x : {kSeriesThreshold, std::nextafter(kSeriesThreshold, 1.0), 0.7, 1.0, 7.3, 250.0}) {
        CAPTURE(x);
        double P, Q;
        species_terms(x, sigma, P, Q);
        // The closed form is evaluated with the solver's own sine and cosine in this exact order;
        // any rearrangement changes the bits.
        CHECK(P == (sine(x) / x) * (sigma * sigma));
        CHECK(Q == (sine(x) / (x * (x * x)) - cosine(x) / (x * x)) * ((sigma * (sigma * sigma)) * 3));
    }
    // The two branches meet at the threshold: the closed form there is good to a few 1e-15.
    double below_P, below_Q, at_P, at_Q;
    // The last double below the threshold and the threshold itself use different branches, yet
    // must agree to 1e-14.
    species_terms(std::nextafter(kSeriesThreshold, 0.0), sigma, below_P, below_Q);
    species_terms(kSeriesThreshold, sigma, at_P, at_Q);
    CHECK(below_Q == doctest::Approx(at_Q).epsilon(1e-14));
    CHECK(below_Q == doctest::Approx(reference_Q(kSeriesThreshold)).epsilon(1e-15));
}

// For one species at p = 0 the closed forms are Cpy = 1 - (1 + 2e3)²/(1 - e3)^4 and H = (1 -
// e3)^4/(1 + 2e3)² - 1, which equals Cpy/(1 - Cpy).
TEST_CASE("one species at p = 0: Cpy and H match the Percus-Yevick closed forms") {
    for (double eta : {0.05, 0.3, 0.45}) {
        CAPTURE(eta);
        const double R = 0.5;
        // The wavenumbers give x = 1e-6, 1e-8 and 1e-10 in decreasing order, so unsorted p must be
        // accepted.
        PercusYevickSolver solver({density_for(eta, R)}, {R}, {0.0, 1e-6 / R, 1e-8 / R, 1e-10 / R, 1.0});
        // compute needs at least one distance; only the wavenumber-space results are checked here.
        const PercusYevickResult res = solver.compute({0.0});
        const double e3 = res.epsilons[3];
        CHECK(e3 == doctest::Approx(eta).epsilon(1e-14));
        const double cpy0 = 1 - (1 + 2 * e3) * (1 + 2 * e3) / std::pow(1 - e3, 4);
        const double H0 = std::pow(1 - e3, 4) / ((1 + 2 * e3) * (1 + 2 * e3)) - 1;
        CHECK(res.Cpy[0] == doctest::Approx(cpy0).epsilon(1e-13));
        CHECK(res.H[0] == doctest::Approx(H0).epsilon(1e-13));
        // Small but nonzero x = p R agrees with p = 0 (the series of Q keeps it exact).
        for (std::size_t k = 1; k <= 3; ++k) {
            CAPTURE(k);
            CHECK(std::fabs(res.Cpy[k] - res.Cpy[0]) <= 1e-12 * std::fabs(res.Cpy[0]));
        }
        // One species: H = Cpy / (1 - Cpy) at every wavenumber, to the bit.
        for (std::size_t k = 0; k < res.number_of_p; ++k) {
            // With one species, the solve reduces to this division and must reproduce it bit for
            // bit.
            CHECK(res.H[k] == res.Cpy[k] / (1.0 - res.Cpy[k]));
        }
    }
    PercusYevickSolver solver({density_for(0.3, 0.5)}, {0.5}, {0.0, 1.0});
    const PercusYevickResult res = solver.compute({0.0});
    // Volume fraction 0.3: (1.6)²/(0.7)^4 = 2.56/0.2401 ≈ 10.662, so Cpy ≈ -9.662. H ≈ 0.2401/2.56
    // - 1 ≈ -0.90621.
    CHECK(res.Cpy[0] == doctest::Approx(-9.662224).epsilon(1e-7));
    CHECK(res.H[0] == doctest::Approx(-0.906211).epsilon(1e-6));
}

TEST_CASE("Cpy within 1e-13 of an exact long-double evaluation at every p R from 1e-6 to 1, H as that allows") {
    // Where long double has fewer than 64 mantissa bits it adds nothing over double, so the
    // comparison is skipped.
    if (std::numeric_limits<long double>::digits < 64) {
        MESSAGE("long double has no more digits than double here: no exact reference");
        return;
    }
    struct Mixture {
        const char* name;
        std::vector<double> densities, radii;
    };
    // Nanometre radii put the densities near 1e26, which exercises the arithmetic at physical
    // scale.
    const double nm = 1e-9;
    const std::vector<Mixture> mixtures = {
        {"one species, volume fraction 0.3", {density_for(0.3, nm)}, {nm}},
        {"two species, 0.15 each", {density_for(0.15, nm / 2), density_for(0.15, nm)}, {nm / 2, nm}},
    };
    for (const Mixture& m : mixtures) {
        CAPTURE(m.name);
        const double R_max = *std::max_element(m.radii.begin(), m.radii.end());
        std::vector<double> p = {0.0};
        // Six points per decade from x = 1e-6 to 1 for the largest radius: e runs from -36 to 0,
        // giving 37 points.
        for (int e = -36; e <= 0; ++e) p.push_back(std::pow(10.0, e / 6.0) / R_max);
        // Densely where a species' x = p R passes the old and the new threshold.
        for (double R : m.radii) {
            for (double x : {1e-3, kSeriesThreshold}) {
                // Around x = 1e-3 and x = kSeriesThreshold for each species, points at small
                // relative offsets and at the adjacent doubles cover both sides of each value.
                for (double f : {1 - 1e-3, 1 - 1e-9, 1.0, 1 + 1e-9, 1 + 1e-3}) p.push_back(x * f / R);
                p.push_back(std::nextafter(x, 0.0) / R);
                p.push_back(std::nextafter(x, 1.0) / R);
            }
        }
        const std::size_t n = m.radii.size(), np = p.size();
        const PercusYevickResult res = PercusYevickSolver(m.densities, m.radii, p).compute({0.0});
        const ExactCorrelations exact = exact_correlations(m.densities, m.radii, p);
        for (std::size_t k = 0; k < np; ++k) {
            CAPTURE(p[k] * R_max);
            double H_error = 0;
            // e starts at k and steps by np, visiting all n² pairs at wavenumber k.
            for (std::size_t e = k; e < n * n * np; e += np) {
                // Each element of Cpy must be within a relative 1e-13 of the long-double value.
                CHECK(std::fabs(res.Cpy[e] - exact.Cpy[e]) <= 1e-13 * std::fabs(exact.Cpy[e]));
                H_error = std::max(H_error, static_cast<double>(std::fabs(res.H[e] - exact.H[e])));
            }
            // H = (I - C)^-1 - I, so an error dC of Cpy moves H by (I - C)^-1 dC (I - C)^-1: a
            // relative 1e-13 in Cpy allows ||dH|| <= 1e-13 ||(I - C)^-1||^2 ||C||.
            CHECK(H_error <= 1e-13 * static_cast<double>(exact.H_sensitivity[k]));
        }
    }
}

TEST_CASE("at and above the series threshold the direct correlation keeps its bits") {
    // Other trigonometry libraries can differ in the last bits, so the recorded patterns apply
    // only when the library reports itself as sleef.
    if (std::string(trigonometry_library()) != "sleef") {
        MESSAGE("the recorded bits are those of SLEEF's sine and cosine");
        return;
    }
    // Recorded while the series still stopped at p R = 1e-3; every x = p R here is at or above the
    // threshold, so the closed form gives the values and they must not move.
    const std::vector<double> p_one = {1.0, std::nextafter(1.0, 2.0), 1.5, 2.0, 5.0, 20.0, 200.0};
    // The wavenumbers include the next double after 1.0, so a one-ulp change of p must give its
    // own recorded value.
    const PercusYevickResult one = PercusYevickSolver({0.5}, {0.5}, p_one).compute({0.0});
    CHECK(same_bits(one.Cpy, {-0x1.8fbc048b00916p+2, -0x1.8fbc048b0091cp+2, -0x1.655c33ea2c07ap+2,
                              -0x1.2fcf44e5aaf4cp+2, -0x1.df459efd2d015p-4, 0x1.ca9c6c9a8753fp-7,
                              0x1.4a9f21efe6557p-13}));
    const PercusYevickResult two =
        PercusYevickSolver({0.4, 0.05}, {0.5, 1.25}, {1.0, 2.0, 7.3, 40.0}).compute({0.0});
    // Two species and four wavenumbers give 2 × 2 × 4 = 16 values, in the usual layout.
    CHECK(same_bits(two.Cpy, {-0x1.d464d62cd652p+4, -0x1.73b7488fb884ap+4, 0x1.627b5e47071a6p-2,
                              -0x1.937d8a834c3dep-7, -0x1.6d33ca5751dcp+6, -0x1.4a1bb8ccdeedfp+5,
                              0x1.3b8bb3d4c65b9p-2, 0x1.7422beeb2b102p-7, -0x1.6d33ca5751dcp+6,
                              -0x1.4a1bb8ccdeedfp+5, 0x1.3b8bb3d4c65bbp-2, 0x1.7422beeb2b101p-7,
                              -0x1.17d3d2cacdffp+8, -0x1.1d58c9b0e6546p+6, -0x1.2ebf374ed3c6cp-3,
                              0x1.2d064240bdb81p-7}));
}

// compute_H solves (I - C) H = C independently at each wavenumber.
TEST_CASE("Ornstein-Zernike solve: pivoting, ties, singular matrices and sizes") {
    SUBCASE("a 3x3 system is solved: (I - C) H = C") {
        const std::size_t n = 3, np = 2;
        std::vector<double> C(n * n * np);
        std::mt19937_64 engine(7);
        std::uniform_real_distribution<double> u(-2.0, 2.0);
        for (double& c : C) c = u(engine);
        // With C00 = 1 at the first wavenumber, M00 = 0, so elimination must swap rows before
        // dividing.
        C[(0 * n + 0) * np + 0] = 1.0;  // M[0][0] = 0 forces a row swap at the first wavenumber
        const std::vector<double> H = compute_H(C, n, np);
        for (std::size_t k = 0; k < np; ++k) {
            for (std::size_t r = 0; r < n; ++r) {
                for (std::size_t q = 0; q < n; ++q) {
                    double lhs = 0.0;
                    for (std::size_t t = 0; t < n; ++t) {
                        const double M = (r == t ? 1.0 : 0.0) - C[(r * n + t) * np + k];
                        lhs += M * H[(t * n + q) * np + k];
                    }
                    // The residual of each equation must match C to a relative 1e-12.
                    CHECK(lhs == doctest::Approx(C[(r * n + q) * np + k]).epsilon(1e-12));
                }
            }
        }
    }
    SUBCASE("equal magnitudes: the lower row (the diagonal) stays the pivot") {
        // M = I - C = [[2, 1], [-2, 3]]: |M00| == |M10|, no swap; f = -1.
        const std::vector<double> C = {-1.0, -1.0, 2.0, -2.0};  // layout (r*n + q)*np + k, np = 1
        // With np = 1, C is the matrix in row-major order.
        const std::vector<double> H = compute_H(C, 2, 1);
        // By hand: U = [[2, 1], [0, 4]], L = [[1, 0], [-1, 1]]; B = C = [[-1, -1], [2, -2]].
        // Forward: row1 = [2 - (-1)(-1), -2 - (-1)(-1)] = [1, -3]; back: row1 = [0.25, -0.75],
        // row0 = [(-1 - 0.25) / 2, (-1 + 0.75) / 2].
        CHECK(H == std::vector<double>{-0.625, -0.125, 0.25, -0.75});
    }
    SUBCASE("singular matrices are refused at the first such wavenumber") {
        // C = 1 makes M = 1 - C = 0.
        CHECK_THROWS_WITH_AS(compute_H({1.0}, 1, 1), "Singular matrix in LU solve.", std::invalid_argument);
        // Rank one: M = [[1, 1], [1, 1]].
        CHECK_THROWS_WITH_AS(compute_H({0.0, 0.0, -1.0, 0.0, -1.0, 0.0, 0.0, 0.0}, 2, 2),
                             "Singular matrix in LU solve.", std::invalid_argument);
        // A NaN entry is refused with the same message as a zero pivot.
        CHECK_THROWS_WITH_AS(compute_H({kNaN}, 1, 1), "Singular matrix in LU solve.", std::invalid_argument);
        // Three values cannot be n × n × np = 1 × 1 × 2, so the size is refused before any solve.
        CHECK_THROWS_WITH_AS(compute_H({0.0, 0.0, 0.0}, 1, 2), "C has an invalid size.", std::invalid_argument);
    }
    SUBCASE("one species: H = C / (1 - C)") {
        // 0.5/(1 - 0.5) = 1, and 0.25/0.75 is the division written out.
        CHECK(compute_H({0.5, 0.25}, 1, 2) == std::vector<double>{1.0, 0.25 / 0.75});
    }
}

// Each available kernel must give bit-identical results to the plain loop, so any vectorised or
// blocked kernel must keep the same order of additions for each pair and distance.
TEST_CASE("inverse transform: every kernel gives the bits of the plain evaluation") {
    const std::size_t n = 3;
    std::mt19937_64 engine(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // A grid with a zero, a repeated point, a decreasing stretch and more than one chunk.
    std::vector<double> p = {0.0, 0.05, 0.05, 0.2, 0.15, 0.3};
    // Seven hundred more points, 706 in all, take p up to 26.2 and past a single chunk.
    for (int l = 1; l <= 700; ++l) p.push_back(0.3 + 0.037 * l);
    const std::size_t np = p.size();
    std::vector<double> H(n * n * np);
    for (double& v : H) v = u(engine);
    // Zero, -0.0, tiny, large and huge distances; the six random ones make 19 in total.
    std::vector<double> distances = {0.0, -0.0, 1e-15, 1e-13, 0.5, 1.0, 2.5, 7.77, 31.0, 1e3, 1e7, 3e15, 0.25};
    for (int k = 0; k < 6; ++k) distances.push_back(std::fabs(u(engine)) * 10);  // 19: a partial block
    // The middle species has density 0, so every pair involving it must stay 0.
    const std::vector<double> rho = {0.2, 0.0, 3.0};

    const std::vector<double> expected = reference_h_of_r(H, distances, p, rho, n);
    const std::vector<TransformKernel> kernels = available_transform_kernels();
    MESSAGE("trigonometry: " << std::string(trigonometry_library()) << ", kernels available: "
                             << kernels.size() << ", default: "
                             << std::string(default_transform_kernel().name));
    for (const TransformKernel& kernel : kernels) {
        CAPTURE(kernel.name);
        // Exact bits, not a tolerance.
        CHECK(same_bits(compute_h_of_r_with(kernel, H, distances, p, rho, n), expected));
    }
    // The default entry point must match the reference as well.
    CHECK(same_bits(compute_h_of_r(H, distances, p, rho, n), expected));

    const std::vector<double> h = compute_h_of_r(H, distances, p, rho, n);
    const std::size_t nr = distances.size();
    for (std::size_t c = 0; c < n * n; ++c) {
        // -0.0, and distances with |p r| <= 1e-12 everywhere, give the value at r = 0.
        CHECK(h[c * nr + 1] == h[c * nr + 0]);
        CHECK(h[c * nr + 2] == h[c * nr + 0]);
    }
    // Pairs with a zero-density species stay 0.
    for (std::size_t k = 0; k < nr; ++k) {
        // These pairs (0,1), (1,1) and (2,1) all involve the zero-density species 1.
        CHECK(h[(0 * n + 1) * nr + k] == 0.0);
        CHECK(h[(1 * n + 1) * nr + k] == 0.0);
        CHECK(h[(2 * n + 1) * nr + k] == 0.0);
    }
}

TEST_CASE("inverse transform: a known transform and its failures") {
    SUBCASE("the trapezoid of p^2 H at r = 0, and a Gaussian transform") {
        // H(p) = exp(-p^2 / 2) with s = 1: h(r) = (1/(2 pi^2)) int p^2 e^{-p^2/2} sin(pr)/(pr) dp
        //       = exp(-r^2 / 2) / (2 pi)^{3/2}.
        std::vector<double> p, H;
        // p runs from 0 to 20 in steps of 0.005 (4001 points). The Gaussian is negligible beyond
        // 20, so only trapezoid error is left against the 1e-8 tolerance.
        for (int l = 0; l <= 4000; ++l) {
            p.push_back(l * 0.005);
            H.push_back(std::exp(-p.back() * p.back() / 2));
        }
        const std::vector<double> r = {0.0, 0.5, 1.0, 2.0};
        // A density of 1 makes sqrt(rho_i rho_j) = 1.
        const std::vector<double> h = compute_h_of_r(H, r, p, {1.0}, 1);
        for (std::size_t k = 0; k < r.size(); ++k) {
            CHECK(h[k] == doctest::Approx(std::exp(-r[k] * r[k] / 2) / std::pow(2 * kPi, 1.5)).epsilon(1e-8));
        }
    }
    SUBCASE("failures, in order") {
        // One H value cannot fill 1 × 1 × 2, so the size is refused first.
        CHECK_THROWS_WITH_AS(compute_h_of_r({1.0}, {1.0}, {1.0, 2.0}, {1.0}, 1), "H has an invalid size.",
                             std::invalid_argument);
        // 1e-170 squared is 1e-340, which underflows to 0 in double. The single-point p is still
        // reported first.
        CHECK_THROWS_WITH_AS(compute_h_of_r({1.0}, {1.0}, {1.0}, {1e-170}, 1),
                             "p must have at least two points for trapezoid integration.",
                             std::invalid_argument);
        // The 1e-170 species is positive, but its pair product underflows to 0, and the conversion
        // refuses it.
        CHECK_THROWS_WITH_AS(compute_h_of_r({1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, {1.0}, {1.0, 2.0},
                                            {1.0, 1e-170}, 2),
                             "densities must be positive for h(r) conversion.", std::invalid_argument);
    }
}

// Distances are checked before any stage of the solve runs.
TEST_CASE("a solve: distances checked first, then the stages in order") {
    PercusYevickSolver solver({0.1}, {0.5}, {0.0, 1.0, 2.0});
    CHECK(compute_error(solver, {}) == "distances must not be empty.");
    CHECK(compute_error(solver, {1.0, -1.0}) == "distances must be non negative and finite.");
    CHECK(compute_error(solver, {kNaN}) == "distances must be non negative and finite.");
    CHECK(compute_error(solver, {kInf}) == "distances must be non negative and finite.");
    // -0.0 is accepted as a distance of zero.
    CHECK(compute_error(solver, {-0.0, 0.0, 1.0}) == "");
    // A single wavenumber fails only in the transform; an earlier stage's failure comes first.
    CHECK(compute_error(PercusYevickSolver({0.1}, {0.5}, {1.0}), {1.0}) ==
          "p must have at least two points for trapezoid integration.");
    // With one wavenumber, the overflowing denominator is still reported, so the moment stage runs
    // before the transform.
    CHECK(compute_error(PercusYevickSolver({1e300}, {1e100}, {1.0}), {1.0}) ==
          "Invalid (1 - e3) denominator.");
    // Each 1e-170 density passes construction; the failure comes only in the transform, where the
    // product underflows.
    CHECK(compute_error(PercusYevickSolver({1e-170, 1e-170}, {0.5, 0.5}, {0.0, 1.0}), {1.0}) ==
          "densities must be positive for h(r) conversion.");
}

TEST_CASE("hard-core mixture: h = -1 inside the cores, g -> 1 far away, g = h + 1") {
    const std::vector<double> radii = {0.5, 1.0};
    // Each species has volume fraction 0.15: rho = 0.15 / ((pi/6) sigma³), with sigma³ = 1 and 8.
    const std::vector<double> densities = {0.15 / ((kPi / 6) * 1), 0.15 / ((kPi / 6) * 8)};
    std::vector<double> p;
    // p runs from 0 to 200 in steps of 0.01, enough for h to come out within 0.02.
    for (int l = 0; l <= 20000; ++l) p.push_back(l * 0.01);
    PercusYevickSolver solver(densities, radii, p);
    const std::vector<double> r = {0.3, 0.5, 0.8, 1.2, 6.0, 8.0};
    const PercusYevickResult res = solver.compute(r);
    const std::size_t nr = r.size();
    CHECK(res.number_of_species == 2);
    CHECK(res.number_of_p == p.size());
    CHECK(res.Cpy.size() == 4 * p.size());
    CHECK(res.h.size() == 4 * nr);
    for (std::size_t c = 0; c < 4; ++c) {
        const std::size_t i = c / 2, j = c % 2;
        for (std::size_t k = 0; k < nr; ++k) {
            CAPTURE(c);
            CAPTURE(r[k]);
            const double h = res.h[c * nr + k];
            CHECK(res.g[c * nr + k] == h + 1.0);
            // Contact distances are R_i + R_j: 1.0, 1.5 and 2.0. r < 1.0 is inside every core, and
            // r < 1.5 is inside all but the (0,0) core.
            if (r[k] < 1.0 || (r[k] < 1.5 && i + j > 0)) {
                CHECK(std::fabs(h + 1.0) < 0.02);
            }
            if (r[k] >= 6.0) {
                CHECK(std::fabs(h) < 0.02);
            }
        }
    }
    for (std::size_t k = 0; k < nr; ++k) {
        // h_01 and h_10 must agree to 1e-10, not to the bit.
        CHECK(res.h[1 * nr + k] == doctest::Approx(res.h[2 * nr + k]).epsilon(1e-10));
    }
}

// Scaling lengths by L sends radii to R L, densities to rho/L³, p to p/L and r to r L. Cpy, H and
// h are unchanged, and e_m scales as L^(m-3).
TEST_CASE("scale invariance: nanometre radii with matching densities and wavenumbers") {
    const std::vector<double> radii = {0.5, 1.0};
    const std::vector<double> densities = {0.2, 0.01};
    std::vector<double> p;
    for (int l = 0; l <= 3000; ++l) p.push_back(l * 0.02);
    const std::vector<double> r = {0.0, 0.7, 1.3, 2.1, 3.0};
    const double L = 1e-9;
    std::vector<double> radii_nm, densities_nm, p_nm, r_nm;
    for (double x : radii) radii_nm.push_back(x * L);
    for (double x : densities) densities_nm.push_back(x / (L * L * L));
    for (double x : p) p_nm.push_back(x / L);
    for (double x : r) r_nm.push_back(x * L);
    const PercusYevickResult a = PercusYevickSolver(densities, radii, p).compute(r);
    const PercusYevickResult b = PercusYevickSolver(densities_nm, radii_nm, p_nm).compute(r_nm);
    for (std::size_t m = 0; m < 4; ++m) {
        // Multiplying by L^(3-m) undoes the moment's scaling.
        CHECK(b.epsilons[m] * std::pow(L, 3.0 - m) == doctest::Approx(a.epsilons[m]).epsilon(1e-13));
    }
    for (std::size_t e = 0; e < a.Cpy.size(); ++e) {
        // scale(1e-12) lets entries near zero pass on an absolute margin, where a purely relative
        // 1e-9 would fail.
        CHECK(b.Cpy[e] == doctest::Approx(a.Cpy[e]).epsilon(1e-9).scale(1e-12));
        CHECK(b.H[e] == doctest::Approx(a.H[e]).epsilon(1e-9).scale(1e-12));
    }
    for (std::size_t e = 0; e < a.h.size(); ++e) {
        CHECK(b.h[e] == doctest::Approx(a.h[e]).epsilon(1e-9));
    }
}

// Zero densities are skipped, not refused, unlike a positive density whose pair product
// underflows.
TEST_CASE("zero densities: Cpy and H vanish for the species, h = 0 and g = 1") {
    const PercusYevickResult all = PercusYevickSolver({0.0, 0.0}, {0.5, 1.0}, {0.0, 1.0, 2.0}).compute({0.0, 1.0});
    for (double v : all.Cpy) CHECK(v == 0.0);
    for (double v : all.H) CHECK(v == 0.0);
    for (double v : all.g) CHECK(v == 1.0);

    const PercusYevickResult one = PercusYevickSolver({0.3, 0.0}, {0.5, 1.0}, {0.0, 1.0, 2.0}).compute({0.0, 1.0});
    for (std::size_t k = 0; k < 3; ++k) {
        // Indices 1*3 and 2*3 are pairs (0,1) and (1,0), and 3*3 is pair (1,1); the pair (0,0) of
        // the dense species stays nonzero.
        CHECK(one.Cpy[1 * 3 + k] == 0.0);
        CHECK(one.Cpy[2 * 3 + k] == 0.0);
        CHECK(one.H[3 * 3 + k] == 0.0);
        CHECK(one.Cpy[k] != 0.0);
    }
    for (std::size_t c = 1; c < 4; ++c) {
        // With two distances, c*2 and c*2 + 1 are the two values of pair c. Every pair with
        // species 1 gives g = 1.
        CHECK(one.g[c * 2] == 1.0);
        CHECK(one.g[c * 2 + 1] == 1.0);
    }
}
