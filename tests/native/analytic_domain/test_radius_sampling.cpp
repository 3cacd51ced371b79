// Radius sampling by number fraction.

#include <doctest/doctest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "analytic_domain/py_domain.hpp"

namespace {

PYDomain worked_example() {
    return PYDomain(1e-5, {1e-6, 2e-6, 3e-6}, 0.3, {5, 3, 2}, PYDomain::RoundingMode::floor);
}

}  // namespace

TEST_CASE("the worked draw with the engine's default seed") {
    // The first output of mt19937_64 seeded with 5489 gives u = 0.78682..., i.e. bin 1.
    CHECK(worked_example().sample_radii(8, 5489) ==
          std::vector<double>{2e-6, 1e-6, 2e-6, 3e-6, 1e-6, 1e-6, 1e-6, 1e-6});
}

// Replaying seed 12345 through std::discrete_distribution on the same weights must give the same
// bin for each of the 20000 draws, so sample_radii turns each engine output into a bin just as
// that distribution does.
TEST_CASE("the draw agrees with std::discrete_distribution over one engine output") {
    const PYDomain domain(1.0, {1.0, 2.0, 3.0, 4.0}, 0.5, {0.1, 0.0, 0.7, 0.2},
                          PYDomain::RoundingMode::floor);
    const std::vector<double> radii = domain.sample_radii(20000, 12345);
    std::mt19937_64 engine(12345);
    std::discrete_distribution<int> distribution(domain.number_fractions.begin(),
                                                 domain.number_fractions.end());
    std::vector<int> histogram(4, 0);
    for (double radius : radii) {
        const int bin = distribution(engine);
        REQUIRE(radius == domain.radii[bin]);
        ++histogram[bin];
    }
    CHECK(histogram[1] == 0);  // a bin of fraction 0 is not drawn
    // The 0.7 bin expects 0.7 × 20000 = 14000 draws, within a relative 3%, which is about ±420.
    CHECK(histogram[2] == doctest::Approx(14000).epsilon(0.03));
}

TEST_CASE("reproducibility, prefixes, a single bin and the count check") {
    const PYDomain domain = worked_example();
    const std::vector<double> ten = domain.sample_radii(10, 7);
    CHECK(domain.sample_radii(10, 7) == ten);
    // The first three of ten draws equal three draws on the same seed, so each draw depends only
    // on the engine state and not on the count asked for.
    const std::vector<double> three = domain.sample_radii(3, 7);
    CHECK(std::vector<double>(ten.begin(), ten.begin() + 3) == three);

    const PYDomain one(1e-5, {2.5e-6}, 0.3, {1.0}, PYDomain::RoundingMode::round);
    for (unsigned long long seed : {0ULL, 1ULL, 5489ULL, ~0ULL}) {
        CHECK(one.sample_radii(4, seed) == std::vector<double>(4, 2.5e-6));
    }

    CHECK_THROWS_WITH_AS(domain.sample_radii(0, 1), "number_of_samples must be > 0.",
                         std::invalid_argument);
    CHECK_THROWS_WITH_AS(domain.sample_radii(-5, 1), "number_of_samples must be > 0.",
                         std::invalid_argument);
    // A huge count passes the positivity check and then fails when the result vector is sized.
    CHECK_THROWS_WITH_AS(domain.sample_radii(INT64_MAX, 1),
                         "cannot create std::vector larger than max_size()", std::length_error);
}
