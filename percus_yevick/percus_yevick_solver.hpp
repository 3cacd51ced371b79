#pragma once
// Percus-Yevick solver of a hard-sphere mixture: packing moments and coefficients, the direct
// correlation in Fourier space, the Ornstein-Zernike solve per wavenumber and the radial inverse
// transform to h_ij(r). All values in SI base units. Arrays are flat and row-major: pair (i, j) at
// i*n + j, element k of the pair's series at (i*n + j)*L + k.

#include <cstddef>
#include <vector>

namespace orvanta::percus_yevick {

struct PercusYevickResult {
    std::vector<double> epsilons;   // e0..e3, e_m in m^(m-3)
    std::vector<double> radii;      // n, m
    std::vector<double> densities;  // n, 1/m^3
    std::vector<double> p;          // np, 1/m
    std::vector<double> distances;  // nr, m
    std::vector<double> R_ij;       // n*n, m
    std::vector<double> S_ij;       // n*n, m
    std::vector<double> A_i;        // n
    std::vector<double> B_i;        // n, m
    std::vector<double> D_ij;       // n*n, m^2
    std::vector<double> Cpy;        // n*n*np
    std::vector<double> H;          // n*n*np
    std::vector<double> h;          // n*n*nr
    std::vector<double> g;          // n*n*nr
    std::size_t number_of_species = 0;
    std::size_t number_of_p = 0;
    std::size_t number_of_distances = 0;
};

class PercusYevickSolver {
public:
    // Takes the three vectors over, then validates them; throws std::invalid_argument.
    PercusYevickSolver(std::vector<double> densities, std::vector<double> radii,
                       std::vector<double> p);

    // A full solve at the given distances (m); throws std::invalid_argument.
    PercusYevickResult compute(std::vector<double> distances) const;

    std::vector<double> densities;  // 1/m^3
    std::vector<double> radii;      // m
    std::vector<double> p;          // 1/m
};

// Packing moments e0..e3.
std::vector<double> compute_epsilons(const PercusYevickSolver& solver);

// R_ij, S_ij, A_i, B_i and D_ij of the solver's species.
void compute_coefficients(const PercusYevickSolver& solver, const std::vector<double>& epsilons,
                          std::vector<double>& R_ij, std::vector<double>& S_ij,
                          std::vector<double>& A_i, std::vector<double>& B_i,
                          std::vector<double>& D_ij);

// Density-weighted direct correlation, n*n*np values.
std::vector<double> compute_cpy(const PercusYevickSolver& solver,
                                const std::vector<double>& epsilons);

// (I - Cpy(k))^-1 Cpy(k) at every wavenumber, n*n*np values.
std::vector<double> compute_H(const std::vector<double>& Cpy, std::size_t n, std::size_t np);

// h_ij(r) at every distance by the trapezoid rule over the wavenumber grid, n*n*nr values.
std::vector<double> compute_h_of_r(const std::vector<double>& H,
                                   const std::vector<double>& distances,
                                   const std::vector<double>& p,
                                   const std::vector<double>& densities, std::size_t n);

// Below this |x| = p R (and above 1e-12), Q takes its Taylor series. The closed form's two terms
// cancel to about 1e-15 / x^2 relative; from here up it is good to better than 1e-14.
inline constexpr double kSeriesThreshold = 0.5;

// The species terms at x = p R for diameter sigma: P = sigma^2 j0(x) and Q = 3 sigma^3 j1(x) / x.
void species_terms(double x, double sigma, double& P, double& Q);

}  // namespace orvanta::percus_yevick
