// The radius samplers that every packing test relies on: draw rules, classes and validation.

#include <doctest/doctest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/random_draw.hpp"
#include "stand_in/domain_sampler/samplers.hpp"

using namespace orvanta::stand_in;

namespace {
// Two engines of this type compare equal only when their whole internal state matches, so engines
// seeded alike are equal only after the same number of outputs have been drawn from each.
bool same_state(const std::mt19937_64& a, const std::mt19937_64& b) { return a == b; }
}  // namespace

TEST_CASE("uniform_unit maps engine outputs into [0, 1)") {
    CHECK(orvanta::uniform_unit(std::uint64_t{0}) == 0.0);
    // 2^63 is half of 2^64, so the mapping divides the engine output by 2^64 here, giving exactly
    // 0.5.
    CHECK(orvanta::uniform_unit(std::uint64_t{1} << 63) == 0.5);
    // 2^64 - 1 rounds to 2^64 as a double, so it is replaced by the largest double below 1.
    CHECK(orvanta::uniform_unit(std::numeric_limits<std::uint64_t>::max()) == 0.9999999999999999);
    CHECK(0.9999999999999999 < 1.0);
}

TEST_CASE("constant sampler draws nothing and has one class") {
    ConstantRadiusSampler sampler(0.25);
    std::mt19937_64 engine(7), reference(7);
    CHECK(sampler.sample(engine) == 0.25);
    // Still equal to the untouched reference, so a constant draw takes no engine output.
    CHECK(same_state(engine, reference));
    CHECK(sampler.maximum_radius() == 0.25);
    CHECK(sampler.class_index(0.25) == 0);
    CHECK(sampler.number_of_classes == 1);
}

TEST_CASE("discrete sampler: worked draw with the engine's default seed") {
    // Table (0.5, 0.8, 1.0); seed 5489 picks bins 1, 0, 1, 2, 0, 0, 0, 0.
    DiscreteRadiusSampler sampler({1e-6, 2e-6, 3e-6}, {0.5, 0.3, 0.2});
    std::mt19937_64 engine(5489);
    const std::vector<double> expected = {2e-6, 1e-6, 2e-6, 3e-6, 1e-6, 1e-6, 1e-6, 1e-6};
    for (double radius : expected) {
        CHECK(sampler.sample(engine) == radius);
    }
    // The weights (0.5, 0.3, 0.2) are turned into a running sum whose last entry must be exactly
    // 1.0.
    CHECK(sampler.cumulative().back() == 1.0);
    CHECK(sampler.class_index(3e-6) == 2);
    CHECK(sampler.maximum_radius() == 3e-6);
    // A radius that is not in the table has no class and throws instead of being mapped to a
    // neighbour.
    CHECK_THROWS_AS(sampler.class_index(4e-6), std::invalid_argument);
}

TEST_CASE("discrete sampler: one engine output per draw, none for a single class") {
    DiscreteRadiusSampler many({1.0, 2.0}, {1.0, 1.0});
    std::mt19937_64 engine(11), reference(11);
    many.sample(engine);
    // Advancing the reference by one output shows that a two-class draw took exactly one value
    // from the engine.
    reference.discard(1);
    CHECK(same_state(engine, reference));

    DiscreteRadiusSampler single({1.5}, {3.0});
    single.sample(engine);
    // The reference is still equal after the single-class draw, so with one radius the sampler
    // returns it without touching the engine.
    CHECK(same_state(engine, reference));
}

TEST_CASE("discrete sampler: a zero weight is never drawn") {
    DiscreteRadiusSampler sampler({1.0, 2.0, 3.0}, {1.0, 0.0, 1.0});
    std::mt19937_64 engine(3);
    // Two thousand draws with the middle weight at zero give no radius of 2.0.
    for (int k = 0; k < 2000; ++k) {
        CHECK(sampler.sample(engine) != 2.0);
    }
}

TEST_CASE("uniform sampler: one output per radius, classes are equal-width bins") {
    UniformRadiusSampler sampler(1.0, 2.0, 4);
    std::mt19937_64 engine(42), reference(42);
    const double r = sampler.sample(engine);
    // The radius is min + (max - min) * u, where u comes from one engine output, the same one the
    // reference yields.
    CHECK(r == (2.0 - 1.0) * orvanta::uniform_unit(reference()) + 1.0);
    CHECK(sampler.class_index(1.0) == 0);
    // Four bins of width (2 - 1) / 4 = 0.25 are used; 1.26 is 0.26 above the minimum, 0.26 / 0.25
    // = 1.04, and that falls in bin 1.
    CHECK(sampler.class_index(1.26) == 1);
    CHECK(sampler.class_index(1.99) == 3);
    // 2.0 would fall in bin 4, which is past the last one, so it is clamped to 3.
    CHECK(sampler.class_index(2.0) == 3);   // clamped
    CHECK(sampler.class_index(0.5) == 0);   // clamped
    CHECK(sampler.maximum_radius() == 2.0);
}

TEST_CASE("samplers refuse invalid input") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    CHECK_THROWS_AS(ConstantRadiusSampler{0.0}, std::invalid_argument);
    CHECK_THROWS_AS(ConstantRadiusSampler{nan}, std::invalid_argument);
    CHECK_THROWS_AS(DiscreteRadiusSampler({}, {}), std::invalid_argument);
    CHECK_THROWS_AS(DiscreteRadiusSampler({1.0}, {1.0, 2.0}), std::invalid_argument);
    CHECK_THROWS_AS(DiscreteRadiusSampler({1.0, -1.0}, {1.0, 1.0}), std::invalid_argument);
    CHECK_THROWS_AS(DiscreteRadiusSampler({1.0, 2.0}, {1.0, -1.0}), std::invalid_argument);
    // All-zero weights give no distribution to draw from, so they are refused.
    CHECK_THROWS_AS(DiscreteRadiusSampler({1.0, 2.0}, {0.0, 0.0}), std::invalid_argument);
    CHECK_THROWS_AS(DiscreteRadiusSampler({1.0, 2.0}, {inf, 1.0}), std::invalid_argument);
    CHECK_THROWS_AS(UniformRadiusSampler(2.0, 1.0, 2), std::invalid_argument);
    CHECK_THROWS_AS(UniformRadiusSampler(1.0, 2.0, 0), std::invalid_argument);
    // A minimum radius of 0 is refused even when the range is otherwise valid.
    CHECK_THROWS_AS(UniformRadiusSampler(0.0, 2.0, 1), std::invalid_argument);
}

TEST_CASE("the box: lengths and their product finite and > 0") {
    using limits = std::numeric_limits<double>;
    // 1.0 * 2.0 * 0.5 = 1.0.
    const MCDomain box = make_domain(1.0, 2.0, 0.5, true);
    CHECK(box.volume == 1.0);
    CHECK(box.periodic);
    // Largest and smallest products that are still finite and > 0.
    CHECK(make_domain(limits::max(), 1.0, 1.0, false).volume == limits::max());
    CHECK(make_domain(limits::denorm_min(), 1.0, 1.0, false).volume == limits::denorm_min());
    // Each factor is finite and positive, and 1e-300 stays above the smallest denormal, so the
    // product is still accepted.
    CHECK(make_domain(1e-100, 1e-100, 1e-100, false).volume == 1e-100 * 1e-100 * 1e-100);

    const char* const volume_message = "domain volume length_x * length_y * length_z must be finite and > 0.";
    // 1e200 * 1e200 overflows to infinity, so the volume check fails although each length is
    // valid.
    CHECK_THROWS_WITH_AS(make_domain(1e200, 1e200, 1.0, false), volume_message, std::invalid_argument);
    CHECK_THROWS_WITH_AS(make_domain(1e-200, 1e-200, 1e-200, true), volume_message, std::invalid_argument);
    CHECK_THROWS_WITH_AS(make_domain(limits::max(), 2.0, 1.0, false), volume_message, std::invalid_argument);
    // Half the smallest denormal rounds to zero, so the product is no longer > 0.
    CHECK_THROWS_WITH_AS(make_domain(limits::denorm_min(), 0.5, 1.0, false), volume_message, std::invalid_argument);
    // An infinite single length is caught by the per-length check, which gives its own message
    // instead of the volume message.
    CHECK_THROWS_WITH_AS(make_domain(1.0, limits::infinity(), 1.0, false), "domain lengths must be finite and > 0.",
                         std::invalid_argument);
}
