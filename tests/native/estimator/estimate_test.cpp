// Estimator::estimate against the simulator it drives: seeding once per call, successive runs as
// samples, argument refusals and the errors of the engine passed through.

#include <doctest/doctest.h>

#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/simulator.hpp"
#include "estimator/estimator.hpp"
#include "stand_in/domain_sampler/samplers.hpp"

namespace {

// A periodic cube of edge 1. The volume is set by hand because the domain does not derive it.
std::shared_ptr<MCDomain> unit_box() {
    auto box = std::make_shared<MCDomain>();
    box->length_x = box->length_y = box->length_z = 1.0;
    box->volume = 1.0;
    box->periodic = true;
    return box;
}

// Radii 0.03 and 0.05 drawn with weights 0.6 and 0.4, so every result has two species.
std::shared_ptr<RadiusSampler> two_classes() {
    return std::make_shared<orvanta::stand_in::DiscreteRadiusSampler>(std::vector<double>{0.03, 0.05},
                                                                      std::vector<double>{0.6, 0.4});
}

// Only the seed and the sphere cap are set; every other option keeps its default.
std::shared_ptr<Options> seeded(std::uint64_t seed, std::uint64_t spheres) {
    auto options = std::make_shared<Options>();
    options->random_seed = seed;
    options->maximum_spheres = spheres;
    return options;
}

// The estimate computed by hand: `samples` successive runs of one simulator.
EstimateResult by_hand(const Estimator& e, std::size_t samples, std::size_t maximum_pairs) {
    // A single simulator built from the estimator's own shared objects is reset before each run.
    // The samples are successive runs of that simulator, not reseeded copies, and the test expects
    // them to differ.
    Simulator simulator(e.domain, e.radius_sampler, e.options);
    orvanta::estimator::WelfordAccumulator acc;
    for (std::size_t s = 0; s < samples; ++s) {
        simulator.reset();
        acc.add(simulator.run().compute_partial_pair_correlation_function(e.number_of_bins, maximum_pairs));
    }
    // The domain is passed in only so the result can carry it.
    return acc.finish(e.domain);
}

// Calls estimate with maximum_pairs 0 and returns the message of the named exception type, or an
// empty string if nothing is thrown. Exceptions of any other type propagate and fail the test.
template <typename Exception>
std::string error_of(const Estimator& e, std::size_t samples) {
    try {
        e.estimate(samples, 0);
    } catch (const Exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST_CASE("refusals before any run") {
    // Every argument is null and the bin count is 0. The sample count is refused first; with one
    // sample the domain is refused next.
    const Estimator empty(nullptr, nullptr, nullptr, 0);
    CHECK(error_of<std::invalid_argument>(empty, 0) == "number_of_samples must be > 0");
    CHECK(error_of<std::invalid_argument>(empty, 1) == "domain must be valid.");
    CHECK(error_of<std::invalid_argument>(Estimator(unit_box(), two_classes(), nullptr, 8), 1) ==
          "options must be valid.");
    CHECK(error_of<std::invalid_argument>(Estimator(unit_box(), nullptr, seeded(1, 10), 8), 1) ==
          "radius_sampler must be valid.");
}

TEST_CASE("errors of the run and of the pair analysis pass through, and nothing is kept") {
    auto box = unit_box();
    auto options = seeded(3, 1);
    // With maximum_spheres 1 a run holds a single particle, and the bin count is 0 as well.
    const Estimator one_sphere(box, two_classes(), options, 0);
    // Fewer than two spheres is tested before the bin count.
    CHECK(error_of<std::runtime_error>(one_sphere, 2) == "Need at least two particles to compute partial pair correlation.");
    // Twenty spheres pass the particle check, so the zero bin count is now the first failure.
    options->maximum_spheres = 20;
    CHECK(error_of<std::runtime_error>(one_sphere, 2) == "number_of_distance_bins must be > 0.");
    // The call's simulator is gone: only the caller and the estimator own the objects.
    CHECK(options.use_count() == 2);
    CHECK(box.use_count() == 2);
}

TEST_CASE("one sample is the seeded run's own g, successive samples are successive runs") {
    const Estimator e(unit_box(), two_classes(), seeded(20240611, 150), 24);
    for (std::size_t maximum_pairs : {std::size_t{0}, std::size_t{300}}) {
        CAPTURE(maximum_pairs);
        // A fresh simulator from the same options reproduces the first run of an estimate, because
        // estimate seeds once per call.
        Simulator simulator(e.domain, e.radius_sampler, e.options);
        const auto [centers, g] = simulator.run().compute_partial_pair_correlation_function(24, maximum_pairs);
        const EstimateResult one = e.estimate(1, maximum_pairs);
        CHECK(one.centers == centers);
        CHECK(one.mean_g == g);
        // With a single sample the deviation is a zero tensor with g's nesting.
        CHECK(one.std_g == make_zero_tensor_like(g));
        CHECK(one.number_of_species == 2);
        CHECK(one.number_of_bins == 24);
        // The result shares the estimator's domain object rather than holding a copy.
        CHECK(one.domain.get() == e.domain.get());

        for (std::size_t samples : {std::size_t{2}, std::size_t{5}}) {
            CAPTURE(samples);
            const EstimateResult many = e.estimate(samples, maximum_pairs);
            const EstimateResult expected = by_hand(e, samples, maximum_pairs);
            CHECK(many.centers == expected.centers);
            CHECK(many.mean_g == expected.mean_g);
            CHECK(many.std_g == expected.std_g);
            // Runs after the first differ, so averaging two or five of them moves the mean away
            // from the single-sample g.
            CHECK(many.mean_g != one.mean_g);  // the later runs differ from the first
        }
    }
}

TEST_CASE("a fixed seed repeats, and option edits between calls take effect") {
    auto options = seeded(99, 120);
    const Estimator e(unit_box(), two_classes(), options, 16);
    // Two calls with the same seed agree exactly, so estimate carries no random state from one
    // call to the next.
    const EstimateResult first = e.estimate(3, 0);
    const EstimateResult again = e.estimate(3, 0);
    CHECK(again.mean_g == first.mean_g);
    CHECK(again.std_g == first.std_g);
    CHECK(again.centers == first.centers);

    // Options are shared by pointer, so each edit is seen by the next call without rebuilding the
    // estimator.
    options->random_seed = 100;
    CHECK(e.estimate(3, 0).mean_g != first.mean_g);
    options->random_seed = 99;
    options->maximum_spheres = 60;
    CHECK(e.estimate(3, 0).mean_g != first.mean_g);
    // Putting the sphere cap back to 120 restores the first result exactly.
    options->maximum_spheres = 120;
    CHECK(e.estimate(3, 0).mean_g == first.mean_g);
    CHECK(e.number_of_bins == 16);
}

TEST_CASE("an estimate whose tensors cannot fit is refused before any run") {
    // 100,000 radius classes; the sampler counts its draws.
    struct Counting : RadiusSampler {
        Counting() : RadiusSampler(100000) {}
        double sample(std::mt19937_64&) override {
            ++draws;
            return 0.01;
        }
        double maximum_radius() const override { return 0.01; }
        int class_index(double) const override { return 0; }
        std::size_t draws = 0;
    };
    auto sampler = std::make_shared<Counting>();
    const Estimator e(unit_box(), sampler, seeded(5, 50), 4);
    // The memory limit must be below 3e12 bytes so that the estimate's request exceeds it;
    // otherwise REQUIRE stops the test here.
    REQUIRE(orvanta::process_memory_limit() < 3000000000000ULL);
    const std::string message = error_of<std::bad_alloc>(e, 1);
    // Five 100000 x 100000 x 4 tensors at the peak: the running mean and m2, and a sample's three.
    CHECK(message.rfind("the estimate needs 3.6e+12 bytes for its 100000 x 100000 x 4 tensors, more than the ", 0) == 0);
    // No radius was drawn, so the size check runs before the simulator samples anything.
    CHECK(sampler->draws == 0);
    // The refusal also holds for three samples with a pair cap, since the tensor size does not
    // depend on either.
    CHECK_THROWS_AS(e.estimate(3, 100), orvanta::TensorMemoryError);
    // The refusals of the arguments come first.
    CHECK(error_of<std::invalid_argument>(e, 0) == "number_of_samples must be > 0");
}
