#pragma once
// Analytical polydisperse cubic domain: a cube of edge `size` filled to `volume_fraction` by
// spheres whose radii fall into bins weighted by number fractions. All values in SI base units.
// A validated value object: the constructor checks and normalises, every query recomputes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PYDomain {
public:
    // How an expected (non-integer) count becomes an integer. Only 0 selects floor.
    enum class RoundingMode : std::int32_t {
        floor = 0,
        round = 1,  // nearest, halves away from zero (std::llround)
    };

    // Throws std::invalid_argument for the first failing check.
    PYDomain(double size, std::vector<double> radii, double volume_fraction,
             std::vector<double> number_fractions, RoundingMode rounding_mode);

    double volume() const;
    std::vector<double> particle_volumes() const;
    double total_particle_volume() const;
    double mean_particle_volume_number_weighted() const;

    // Rounded by the mode, not clamped. Throws std::invalid_argument when the result does not
    // fit a signed 64-bit integer (2^63 or more, or NaN).
    std::int64_t round_count(double expected) const;
    // Each entry rounded by the mode; negative results become 0.
    std::vector<std::int64_t> round_counts(const std::vector<double>& expected) const;

    // The counts below throw std::invalid_argument when the mean particle volume is not > 0.
    std::int64_t number_of_particles_total() const;
    std::vector<std::int64_t> number_of_particles_per_radius() const;
    std::vector<double> particle_densities_per_radius() const;
    double particle_density_total() const;
    std::vector<double> volume_fraction_per_radius() const;

    // The seven-column bins table; print_bins writes it to the stdio stream stdout (no flush).
    std::string bins_table(int precision) const;
    void print_bins(int precision) const;

    // Radii drawn by number fraction from an engine seeded with `seed`.
    std::vector<double> sample_radii(std::int64_t number_of_samples, std::uint64_t seed) const;

    // Validates `number_fractions` (length, finiteness, sign, positive sum) and divides them
    // in place by their sum.
    static void normalize_number_fractions(std::vector<double>& number_fractions,
                                           std::size_t expected_length);

    // Read directly by the binding; never changed after construction.
    double size;                            // metres
    std::vector<double> radii;              // metres, bin order as given
    double volume_fraction;                 // dimensionless, in (0, 1]
    std::vector<double> number_fractions;   // normalised to sum 1
    RoundingMode rounding_mode;
};

namespace orvanta {

// Largest-remainder correction of rounded per-bin counts towards `total`: bins ordered by the
// residuals expected - counts alone (std::sort, unstable; descending when particles are
// missing, ascending when there are too many); missing particles are handed out cyclically
// over that order, surplus ones are taken back in one single pass that skips empty bins and
// may leave an excess. Exposed for the tests; PYDomain::number_of_particles_per_radius uses it.
std::vector<std::int64_t> largest_remainder_correction(const std::vector<double>& expected,
                                                       std::vector<std::int64_t> counts,
                                                       std::int64_t total);

}  // namespace orvanta
