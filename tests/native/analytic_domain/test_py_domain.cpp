// PYDomain: constructor checks, derived quantities and counts per bin.

#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "analytic_domain/py_domain.hpp"

namespace {

using Mode = PYDomain::RoundingMode;
using Counts = std::vector<std::int64_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 4/3 times pi as a double; particle volumes are checked against this factor times the radius
// cubed.
constexpr double k43Pi = 4.1887902047863905;

// Returns the std::invalid_argument message, or an empty string when construction succeeds; any
// other exception propagates.
std::string construction_error(double size, std::vector<double> radii, double volume_fraction,
                               std::vector<double> fractions) {
    try {
        PYDomain domain(size, radii, volume_fraction, fractions, Mode::floor);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

PYDomain worked_example(Mode mode) {
    return PYDomain(1e-5, {1e-6, 2e-6, 3e-6}, 0.3, {5, 3, 2}, mode);
}

// n bins of radius 1 m, equal fractions, in a cube whose expected total is `expected_total`.
PYDomain equal_bins(std::size_t n, double expected_total, Mode mode) {
    // The expected total is volume_fraction * size^3 / (k43Pi * r^3) with r = 1 and fraction 0.5,
    // so size^3 = 2 * expected_total * k43Pi.
    const double size = std::cbrt(2.0 * expected_total * k43Pi);
    return PYDomain(size, std::vector<double>(n, 1.0), 0.5, std::vector<double>(n, 1.0), mode);
}

}  // namespace

// Each case breaks several rules at once. Fractions are checked element by element, so the first
// bad element decides between sign and finiteness, and a non-finite value such as -inf reports
// finiteness even though it is also negative.
TEST_CASE("the constructor reports the first failing check") {
    const std::string size = "size must be positive.";
    const std::string fraction = "volume_fraction must be in (0, 1].";
    const std::string empty = "radii must not be empty.";
    const std::string radius = "radii must be strictly positive and finite.";
    const std::string length = "number_fractions must have the same length as radii.";
    const std::string sum = "number_fractions must sum to a positive value.";
    const std::string finite = "number_fractions must be finite.";
    const std::string sign = "number_fractions must be non negative.";

    struct Case {
        double size;
        std::vector<double> radii;
        double volume_fraction;
        std::vector<double> fractions;
        std::string message;
    };
    // The smallest double above 1, just outside (0, 1].
    const double above_one = std::nextafter(1.0, 2.0);
    const std::vector<Case> cases = {
        {0.0, {1.0}, 0.5, {1.0}, size},
        {-1.0, {1.0}, 0.5, {1.0}, size},
        {kNaN, {1.0}, 0.5, {1.0}, size},
        {kInf, {1.0}, 0.5, {1.0}, size},
        {-1.0, {}, 2.0, {}, size},  // size comes first
        {1.0, {1.0}, above_one, {1.0}, fraction},
        {1.0, {1.0}, 0.0, {1.0}, fraction},
        {1.0, {1.0}, kNaN, {1.0}, fraction},
        {1.0, {}, kInf, {}, fraction},
        {1.0, {}, 0.5, {}, empty},  // radii are checked before any fraction
        {1.0, {1.0, 0.0}, 0.5, {1.0}, radius},  // before the length
        {1.0, {1.0, -1.0, kNaN}, 0.5, {1.0}, radius},
        {1.0, {kInf}, 0.5, {1.0}, radius},
        {1.0, {1.0, 2.0}, 0.5, {1.0}, length},
        {1.0, {1.0}, 0.5, {1.0, 1.0}, length},
        {1.0, {1.0, 2.0}, 0.5, {-1.0, kNaN}, sign},
        {1.0, {1.0, 2.0}, 0.5, {kNaN, -1.0}, finite},
        {1.0, {1.0, 2.0}, 0.5, {1.0, -kInf}, finite},
        {1.0, {1.0, 2.0}, 0.5, {0.0, 0.0}, sum},
        {1.0, {1.0, 2.0}, 0.5, {-0.0, -0.0}, sum},
    };
    for (const Case& c : cases) {
        CAPTURE(c.message);
        CHECK(construction_error(c.size, c.radii, c.volume_fraction, c.fractions) == c.message);
    }
    CHECK(construction_error(1.0, {1.0}, 1.0, {1.0}).empty());  // volume_fraction 1 is allowed
}

TEST_CASE("normalisation of the number fractions") {
    std::vector<double> empty;
    // An empty vector sums to 0, so normalisation throws rather than dividing by zero.
    CHECK_THROWS_WITH_AS(PYDomain::normalize_number_fractions(empty, 0),
                         "number_fractions must sum to a positive value.", std::invalid_argument);

    PYDomain halves(1.0, {1.0, 2.0}, 0.5, {2.0, 2.0}, Mode::floor);
    CHECK(halves.number_fractions == std::vector<double>{0.5, 0.5});

    // Finite fractions whose sum overflows keep their ratios.
    PYDomain overflow(1.0, {1.0, 2.0}, 0.5, {1e308, 1e308}, Mode::floor);
    // 1e308 + 1e308 overflows, yet the result is equal halves with the same counts as the two-bin
    // example above.
    CHECK(overflow.number_fractions == std::vector<double>{0.5, 0.5});
    CHECK(overflow.number_of_particles_per_radius() == halves.number_of_particles_per_radius());
    const double big = std::numeric_limits<double>::max();
    PYDomain three(1.0, {1.0, 2.0, 3.0}, 0.5, {big, 1.0, big}, Mode::floor);
    CHECK(three.number_fractions == std::vector<double>{0.5, 0.5 / big, 0.5});
}

TEST_CASE("worked example: derived quantities in both rounding modes") {
    const PYDomain floor = worked_example(Mode::floor);
    CHECK(floor.number_fractions == std::vector<double>{0.5, 0.3, 0.2});
    // Exact equality pins the multiplication order (s * s) * s; a different order could round
    // differently.
    CHECK(floor.volume() == (1e-5 * 1e-5) * 1e-5);
    const std::vector<double> volumes = floor.particle_volumes();
    REQUIRE(volumes.size() == 3);
    CHECK(volumes[0] == ((k43Pi * 1e-6) * 1e-6) * 1e-6);
    CHECK(volumes[2] == ((k43Pi * 3e-6) * 3e-6) * 3e-6);
    CHECK(floor.total_particle_volume() == ((1e-5 * 1e-5) * 1e-5) * 0.3);
    // (0.5 * 1 + 0.3 * 8 + 0.2 * 27) * 4/3 pi * 1e-18
    CHECK(floor.mean_particle_volume_number_weighted() == doctest::Approx(8.3 * k43Pi * 1e-18));

    // 0.3e-15 / (8.3 * k43Pi * 1e-18) is about 8.63, so floor gives 8 and round gives 9.
    CHECK(floor.number_of_particles_total() == 8);
    // Per bin 8 * (0.5, 0.3, 0.2) = (4, 2.4, 1.6) floors to (4, 2, 1); the one missing particle
    // goes to the largest residual, 0.6 in bin 2.
    CHECK(floor.number_of_particles_per_radius() == Counts{4, 2, 2});
    const std::vector<double> densities = floor.particle_densities_per_radius();
    // Count over the 1e-15 m^3 cube: 4 / 1e-15 = 4e15.
    CHECK(densities[0] == doctest::Approx(4e15).epsilon(1e-12));
    CHECK(densities[1] == doctest::Approx(2e15).epsilon(1e-12));
    CHECK(densities[2] == doctest::Approx(2e15).epsilon(1e-12));
    CHECK(floor.particle_density_total() == doctest::Approx(8e15).epsilon(1e-12));
    CHECK(floor.volume_fraction_per_radius()[0] == doctest::Approx(0.0167552).epsilon(1e-6));

    const PYDomain round = worked_example(Mode::round);
    CHECK(round.number_of_particles_total() == 9);
    // 9 * (0.5, 0.3, 0.2) = (4.5, 2.7, 1.8) rounds to (5, 3, 2), one too many; bin 0 has the
    // smallest residual, -0.5, and gives one back.
    CHECK(round.number_of_particles_per_radius() == Counts{4, 3, 2});
}

TEST_CASE("rounding of single counts") {
    const PYDomain floor = worked_example(Mode::floor);
    const PYDomain round = worked_example(Mode::round);
    // A mode that is neither floor nor round behaves as round.
    const PYDomain other(1e-5, {1e-6}, 0.3, {1.0}, static_cast<Mode>(7));  // rounds to nearest
    CHECK(floor.round_count(2.9) == 2);
    CHECK(floor.round_count(-0.5) == -1);  // no clamping here
    CHECK(round.round_count(2.5) == 3);
    CHECK(round.round_count(2.4) == 2);
    CHECK(round.round_count(-2.5) == -3);
    CHECK(other.round_count(2.5) == 3);
    // round_counts clamps negatives to 0, unlike round_count: -0.5 gives 0 and 1.5 floors to 1.
    CHECK(floor.round_counts({-0.5, 1.5}) == Counts{0, 1});
    CHECK(round.round_counts({-0.6, 1.5}) == Counts{0, 2});
}

TEST_CASE("largest-remainder correction through the domain, both signs in both modes") {
    SUBCASE("floor, missing particles: ties keep index order with few bins") {
        // 71 / 3 floors to 23 in each bin, 69 in all; the two missing go to bins 0 and 1 because
        // equal residuals keep index order.
        const PYDomain d = equal_bins(3, 71.5, Mode::floor);  // 23.67 each
        CHECK(d.number_of_particles_total() == 71);
        CHECK(d.number_of_particles_per_radius() == Counts{24, 24, 23});
    }
    SUBCASE("round, surplus: bin 0 gives back first among equal residuals") {
        // 36.5 rounds up to 37 in both bins, giving 74; one is taken back from bin 0.
        const PYDomain d = equal_bins(2, 73.0, Mode::round);  // 36.5 each round up
        CHECK(d.number_of_particles_total() == 73);
        CHECK(d.number_of_particles_per_radius() == Counts{36, 37});
    }
    SUBCASE("round, missing particles") {
        // 23.33 rounds down to 23 in each bin, 69 in all; the one missing goes to bin 0.
        const PYDomain d = equal_bins(3, 70.0, Mode::round);  // 23.33 each round down
        CHECK(d.number_of_particles_total() == 70);
        CHECK(d.number_of_particles_per_radius() == Counts{24, 23, 23});
    }
    SUBCASE("floor, surplus from rounding in the products, one pass leaves an excess") {
        // N = 805721899402720256; 0.4 * N and 0.2 * N round up, the floors add up to N + 64.
        // Every residual is 0, so the pass takes one from each bin and 61 too many remain.
        const PYDomain d(1.5e6, {1.0, 1.0, 1.0}, 1.0, {2.0, 1.0, 2.0}, Mode::floor);
        const std::int64_t total = d.number_of_particles_total();
        CHECK(total == 805721899402720256);
        const Counts counts = d.number_of_particles_per_radius();
        CHECK(counts == Counts{322288759761088127, 161144379880544063, 322288759761088127});
        // The correction makes a single pass, so the excess it cannot remove stays in the counts.
        CHECK(counts[0] + counts[1] + counts[2] - total == 61);
    }
    SUBCASE("more than 16 bins: equal residuals in the order std::sort leaves them") {
        // 20 equal bins, N = 63: 3.15 each, 3 missing. std::sort with this comparator moves
        // the middle index to the front and reverses the rest of the equal keys.
        const PYDomain d = equal_bins(20, 63.5, Mode::floor);
        CHECK(d.number_of_particles_total() == 63);
        Counts expected(20, 3);
        // The three missing particles go to the first three indices after sorting: 10, 19 and 18.
        expected[10] = expected[19] = expected[18] = 4;
        CHECK(d.number_of_particles_per_radius() == expected);
    }
    SUBCASE("one bin needs no correction") {
        const PYDomain d(1e-5, {1e-6}, 0.3, {4.0}, Mode::round);
        // With one bin the count is the total, whatever the rounding mode.
        CHECK(d.number_of_particles_per_radius() == Counts{d.number_of_particles_total()});
    }
    SUBCASE("a bin of fraction 0 comes after every larger residual") {
        // Expected (1.67, 0, 1.67, 1.67) floor to (1, 0, 1, 1): the 2 missing go to bins 0 and 2.
        const PYDomain d(std::cbrt(2.0 * 5.5 * k43Pi), {1.0, 1.0, 1.0, 1.0}, 0.5,
                         {1.0, 0.0, 1.0, 1.0}, Mode::floor);
        CHECK(d.number_of_particles_total() == 5);
        CHECK(d.number_of_particles_per_radius() == Counts{2, 0, 2, 1});
    }
}

TEST_CASE("largest-remainder correction on given counts") {
    using orvanta::largest_remainder_correction;
    // Cyclic hand-out when the difference exceeds the number of bins: order (1, 0).
    CHECK(largest_remainder_correction({0.2, 0.9}, {0, 0}, 5) == Counts{2, 3});
    // Surplus: smallest residual first, empty bins skipped, a single pass.
    CHECK(largest_remainder_correction({5.0, 0.0, 5.0}, {5, 0, 5}, 7) == Counts{4, 0, 4});
    // Residuals are -0.1, 0.2 and -0.4, one too many; bin 2, with the smallest, gives one back.
    CHECK(largest_remainder_correction({2.9, 1.2, 2.6}, {3, 1, 3}, 6) == Counts{3, 1, 2});
    // Two too many: bin 2 gives one back, then bin 0.
    CHECK(largest_remainder_correction({2.9, 1.2, 2.6}, {3, 1, 3}, 5) == Counts{2, 1, 2});
    // The counts already sum to the target, so nothing changes.
    CHECK(largest_remainder_correction({1.0, 2.0}, {1, 2}, 3) == Counts{1, 2});
    CHECK(largest_remainder_correction({}, {}, 4).empty());
}

TEST_CASE("counts of 2^63 or more are rejected, not clamped to 0") {
    const std::string message =
        "expected particle count does not fit a signed 64-bit integer (it must be finite and "
        "below 2^63).";
    for (Mode mode : {Mode::floor, Mode::round}) {
        CAPTURE(static_cast<int>(mode));
        // A 1 m cube of nanometre particles: about 2.4e26 particles.
        const PYDomain nano(1.0, {1e-9}, 1.0, {1.0}, mode);
        CHECK_THROWS_WITH_AS(nano.number_of_particles_total(), message.c_str(),
                             std::invalid_argument);
        CHECK_THROWS_WITH_AS(nano.number_of_particles_per_radius(), message.c_str(),
                             std::invalid_argument);
        CHECK_THROWS_WITH_AS(nano.bins_table(6), message.c_str(), std::invalid_argument);
        // The cube volume overflows to infinity.
        const PYDomain huge(1e200, {1.0}, 0.5, {1.0}, mode);
        CHECK_THROWS_WITH_AS(huge.particle_density_total(), message.c_str(),
                             std::invalid_argument);
        // Infinite cube over infinite particle volume: no count at all.
        const PYDomain undefined(1e200, {1e200}, 0.5, {1.0}, mode);
        CHECK_THROWS_WITH_AS(undefined.number_of_particles_total(), message.c_str(),
                             std::invalid_argument);
        // Exactly 2^63 is rejected.
        CHECK_THROWS_WITH_AS(nano.round_count(9223372036854775808.0), message.c_str(),
                             std::invalid_argument);
    }
    const PYDomain floor = worked_example(Mode::floor);
    // The largest double below 2^63 is 2^63 - 1024 and converts exactly.
    CHECK(floor.round_count(9223372036854774784.0) == 9223372036854774784);  // largest below
    // A sum of counts beyond 64 bits cannot be corrected either.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max() - 1;
    // big + big overflows int64, so the correction throws the same message.
    CHECK_THROWS_WITH_AS(orvanta::largest_remainder_correction({0.0, 0.0}, {big, big}, big),
                         message.c_str(), std::invalid_argument);
    // Particles of infinite volume make the cube's count 0, which is representable.
    const PYDomain empty(1.0, {1e200}, 0.5, {1.0}, Mode::floor);
    CHECK(empty.number_of_particles_total() == 0);
    CHECK(empty.number_of_particles_per_radius() == Counts{0});
}
