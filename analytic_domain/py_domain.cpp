/*
 * Implements PYDomain. The constructor stores its arguments, checks them in a fixed order and
 * normalises the number fractions, and nothing changes the fields after that. Every query
 * recomputes from those fields. Sphere volumes give the number-weighted mean volume, and that mean
 * divides the occupied volume into a rounded total count. The total is spread over the bins by
 * fraction, rounded, and reconciled by largest_remainder_correction. Densities and per-bin volume
 * fractions call the per-bin count chain again, so each of them repeats the whole computation.
 */
#include "analytic_domain/py_domain.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "engine/sphere_volume.hpp"

namespace {

// True for a double that is neither NaN nor infinite.
bool is_finite(double x) { return std::fabs(x) <= DBL_MAX; }

// Shared by round_count and largest_remainder_correction, so both overflow cases raise the same
// message.
constexpr char kCountNotRepresentable[] =
    "expected particle count does not fit a signed 64-bit integer (it must be finite and below "
    "2^63).";

}  // namespace

PYDomain::PYDomain(double size, std::vector<double> radii, double volume_fraction,
                   std::vector<double> number_fractions, RoundingMode rounding_mode)
    : size(size),
      radii(std::move(radii)),
      volume_fraction(volume_fraction),
      number_fractions(std::move(number_fractions)),
      rounding_mode(rounding_mode) {
    // Validation runs on the stored fields, in this order.
    if (!(is_finite(this->size) && this->size > 0.0)) {
        // NaN fails is_finite and every comparison, so it lands here too.
        throw std::invalid_argument("size must be positive.");
    }
    // 0 is rejected and 1.0 accepted; a NaN fraction also fails the test.
    if (!(is_finite(this->volume_fraction) && this->volume_fraction > 0.0 &&
          this->volume_fraction <= 1.0)) {
        throw std::invalid_argument("volume_fraction must be in (0, 1].");
    }
    if (this->radii.empty()) {
        throw std::invalid_argument("radii must not be empty.");
    }
    // Every radius must pass, and the first bad one stops construction.
    for (double r : this->radii) {
        if (!(is_finite(r) && r > 0.0)) {
            throw std::invalid_argument("radii must be strictly positive and finite.");
        }
    }
    // Runs last, so a fraction error is reported only when size, volume_fraction and radii are all
    // valid. The length it compares against is that of the validated radii.
    normalize_number_fractions(this->number_fractions, this->radii.size());
}

void PYDomain::normalize_number_fractions(std::vector<double>& number_fractions,
                                          std::size_t expected_length) {
    if (number_fractions.size() != expected_length) {
        throw std::invalid_argument("number_fractions must have the same length as radii.");
    }
    // Reachable only from a direct call with expected_length 0, since the constructor has already
    // rejected empty radii.
    if (number_fractions.empty()) {
        throw std::invalid_argument("number_fractions must sum to a positive value.");
    }
    double sum = 0.0;
    for (double f : number_fractions) {
        if (!is_finite(f)) {
            throw std::invalid_argument("number_fractions must be finite.");
        }
        if (f < 0.0) {
            throw std::invalid_argument("number_fractions must be non negative.");
        }
        sum += f;
    }
    // For example, [DBL_MAX, DBL_MAX] sums to infinity although each entry is finite.
    if (std::isinf(sum)) {
        // Finite entries whose sum overflows: scale them all by 2^-(bits of n + 1), after which n
        // entries of at most DBL_MAX add up to less than DBL_MAX / 2. The scaling is exact (but for
        // entries too small to change any ratio), so the quotients below are the caller's ratios.
        int shift = 1;
        // shift is 1 plus the bit length of n. For n = 2 the loop runs twice, so shift = 3, each
        // entry shrinks by 8 and the sum is at most DBL_MAX / 4.
        for (std::size_t n = number_fractions.size(); n != 0; n >>= 1) {
            ++shift;
        }
        sum = 0.0;
        for (double& f : number_fractions) {
            f = std::ldexp(f, -shift);
            sum += f;
        }
    }
    // All-zero fractions such as [0, 0] end here, as does a NaN sum.
    if (!(sum > 0.0)) {
        throw std::invalid_argument("number_fractions must sum to a positive value.");
    }
    for (double& f : number_fractions) {
        f /= sum;
    }
}

// The same parenthesised product is written out again elsewhere in this file, so every cube volume
// is the same double.
double PYDomain::volume() const { return (size * size) * size; }

std::vector<double> PYDomain::particle_volumes() const {
    std::vector<double> volumes(radii.size());
    for (std::size_t i = 0; i < radii.size(); ++i) {
        volumes[i] = orvanta::sphere_volume(radii[i]);
    }
    return volumes;
}

double PYDomain::total_particle_volume() const { return volume() * volume_fraction; }

// The fractions already sum to 1, so the weighted sum needs no division.
double PYDomain::mean_particle_volume_number_weighted() const {
    const std::vector<double> volumes = particle_volumes();
    double mean = 0.0;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        mean += number_fractions[i] * volumes[i];
    }
    return mean;
}

std::int64_t PYDomain::round_count(double expected) const {
    // Outside [-2^63, 2^63) (or NaN) the conversion to 64 bits has no meaningful result.
    constexpr double two_to_63 = 9223372036854775808.0;
    // NaN fails both comparisons, and 2^63 itself is excluded because the largest int64 is 2^63 -
    // 1.
    if (!(expected < two_to_63 && expected >= -two_to_63)) {
        throw std::invalid_argument(kCountNotRepresentable);
    }
    if (rounding_mode == RoundingMode::floor) {
        // floor turns 23.87 into 23; the round branch gives 24, and 2.5 rounds to 3.
        return static_cast<std::int64_t>(std::floor(expected));
    }
    return static_cast<std::int64_t>(std::llround(expected));
}

std::vector<std::int64_t> PYDomain::round_counts(const std::vector<double>& expected) const {
    std::vector<std::int64_t> counts(expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // A negative rounded value becomes a count of 0 rather than a negative count.
        counts[i] = std::max<std::int64_t>(round_count(expected[i]), 0);
    }
    return counts;
}

std::int64_t PYDomain::number_of_particles_total() const {
    const double mean = mean_particle_volume_number_weighted();
    // A NaN mean fails this test as well as a zero one.
    if (!(mean > 0.0)) {
        throw std::invalid_argument("mean particle volume must be positive.");
    }
    // Example: a 1 mm cube at fraction 0.1 holds 1e-10 m^3; with a mean volume of 4.19e-12 m^3
    // that is 23.87 particles, which floor makes 23.
    const std::int64_t total = round_count(volume_fraction * ((size * size) * size) / mean);
    return std::max<std::int64_t>(total, 0);
}

std::vector<std::int64_t> PYDomain::number_of_particles_per_radius() const {
    const std::int64_t total = number_of_particles_total();
    // Totals above 2^53 are not exact as a double, so the expected values are approximate there.
    const double total_as_double = static_cast<double>(total);
    std::vector<double> expected(number_fractions.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = number_fractions[i] * total_as_double;
    }
    // Each bin is first rounded by the mode and clamped at 0, then the counts are corrected
    // towards total.
    return orvanta::largest_remainder_correction(expected, round_counts(expected), total);
}

std::vector<double> PYDomain::particle_densities_per_radius() const {
    const std::vector<std::int64_t> counts = number_of_particles_per_radius();
    const double cube = (size * size) * size;
    std::vector<double> densities(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        densities[i] = static_cast<double>(counts[i]) / cube;
    }
    return densities;
}

double PYDomain::particle_density_total() const {
    // Uses the rounded total rather than the per-bin sum, so it can differ from the sum of the
    // per-bin densities.
    return static_cast<double>(number_of_particles_total()) / ((size * size) * size);
}

std::vector<double> PYDomain::volume_fraction_per_radius() const {
    const std::vector<std::int64_t> counts = number_of_particles_per_radius();
    const std::vector<double> volumes = particle_volumes();
    const double cube = (size * size) * size;
    std::vector<double> fractions(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // Built from the integer counts, not the expected values, so the entries need not sum to
        // volume_fraction.
        fractions[i] = (static_cast<double>(counts[i]) * volumes[i]) / cube;
    }
    return fractions;
}

namespace orvanta {

std::vector<std::int64_t> largest_remainder_correction(const std::vector<double>& expected,
                                                       std::vector<std::int64_t> counts,
                                                       std::int64_t total) {
    // The counts are non-negative; a sum beyond 64 bits cannot be corrected meaningfully.
    std::int64_t sum = 0;
    for (std::int64_t c : counts) {
        // Checked before adding, so the running sum itself never overflows.
        if (c > std::numeric_limits<std::int64_t>::max() - sum) {
            throw std::invalid_argument(kCountNotRepresentable);
        }
        sum += c;
    }
    const std::int64_t difference = total - sum;
    if (difference == 0) {
        return counts;
    }

    const std::size_t n = counts.size();
    // With no bins there is nothing to adjust, even when total differs from 0.
    if (n == 0) {
        return counts;
    }
    std::vector<double> residuals(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A positive residual means the bin was rounded down, which puts it first in line for an
        // extra particle.
        residuals[i] = expected[i] - static_cast<double>(counts[i]);
    }
    // Keyed by the residuals alone: ties keep whatever order std::sort gives them.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (difference > 0) {
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return residuals[a] > residuals[b]; });
        // Largest residuals gain first; a difference beyond n wraps around the order.
        for (std::int64_t j = 0; j < difference; ++j) {
            // Example: expected [1.6, 1.3, 0.1], counts [1, 1, 0], total 3. The residuals are 0.6,
            // 0.3 and 0.1, so bin 0 gains one particle, giving [2, 1, 0].
            counts[order[static_cast<std::size_t>(j) % n]] += 1;
        }
    } else {
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return residuals[a] < residuals[b]; });
        // One pass only: empty bins are skipped, and what cannot be removed stays.
        const std::int64_t to_remove = sum - total;
        std::int64_t removed = 0;
        // Example: expected [1.5, 1.5] under round gives counts [2, 2] for a total of 3. Both
        // residuals are -0.5, so whichever bin the sort puts first loses one particle.
        for (std::size_t bin : order) {
            if (removed >= to_remove) {
                break;
            }
            if (counts[bin] > 0) {
                counts[bin] -= 1;
                ++removed;
            }
        }
    }
    return counts;
}

}  // namespace orvanta
