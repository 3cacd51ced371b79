// Samples per second of Estimator::estimate for a realistic case, against the same runs and pair
// analyses done by hand (the difference is the estimator's own per-sample work), and the cost of
// a pair correlation whose pairs are capped, as estimates with maximum_pairs take it. Prints the
// figures; asserts nothing.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "engine/simulator.hpp"
#include "estimator/estimator.hpp"
#include "stand_in/domain_sampler/samplers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Case {
    const char* name;
    double edge;
    std::size_t classes;
    std::size_t spheres;
    std::size_t bins;
    std::size_t samples;
};

void run_case(const Case& c) {
    auto box = std::make_shared<MCDomain>();
    box->length_x = box->length_y = box->length_z = c.edge;
    box->volume = c.edge * c.edge * c.edge;
    box->periodic = true;
    auto sampler = std::make_shared<orvanta::stand_in::UniformRadiusSampler>(0.02, 0.04, c.classes);
    auto options = std::make_shared<Options>();
    options->random_seed = 2024;
    options->maximum_spheres = c.spheres;
    const Estimator estimator(box, sampler, options, c.bins);

    auto start = Clock::now();
    const EstimateResult result = estimator.estimate(c.samples, 0);
    const double estimate_seconds = seconds_since(start);

    // The same runs and analyses without the accumulation.
    start = Clock::now();
    double sink = 0.0;
    double packing = 0.0;  // packing fraction of the last run
    {
        Simulator simulator(box, sampler, options);
        for (std::size_t s = 0; s < c.samples; ++s) {
            simulator.reset();
            const Result run = simulator.run();
            const auto g = run.compute_partial_pair_correlation_function(c.bins, 0);
            sink += std::get<1>(g)[0][0][c.bins - 1];
            packing = 0.0;
            for (double f : run.partial_volume_fractions) {
                packing += f;
            }
        }
    }
    const double by_hand_seconds = seconds_since(start);

    std::printf("%-22s K=%zu B=%zu N=%zu (packing %.3f) samples=%zu: %.2f samples/s (estimate %.3f s, runs+analyses alone %.3f s, "
                "overhead %+.2f %%)  [g00 last bin %.4f, sink %.3g]\n",
                c.name, c.classes, c.bins, c.spheres, packing, c.samples, c.samples / estimate_seconds, estimate_seconds,
                by_hand_seconds, 100.0 * (estimate_seconds - by_hand_seconds) / by_hand_seconds,
                result.mean_g[0][0][c.bins - 1], sink);
}

// g_ij(r) of n random spheres in the periodic unit box with at most `maximum_pairs` pairs
// examined (0: every pair): best of three, in ns per examined pair and per sphere.
void capped_case(std::size_t n, std::size_t maximum_pairs) {
    auto box = std::make_shared<MCDomain>();
    box->length_x = box->length_y = box->length_z = 1.0;
    box->volume = 1.0;
    box->periodic = true;
    std::mt19937_64 engine(7);
    auto configuration = std::make_shared<SphereConfiguration>();
    for (std::size_t i = 0; i < n; ++i) {
        configuration->center_positions.push_back(box->random_position(engine, 0.0));
        configuration->radii_values.push_back(0.001);
        // Classes at random: a class sequence periodic in the sphere index would alias with the
        // even spacing of the capped pairs.
        configuration->class_index_values.push_back(static_cast<std::int32_t>(engine() % 3));
    }
    const Result result(box, configuration, 3, Statistics{});
    const std::uint64_t total = (static_cast<std::uint64_t>(n) - 1) * n / 2;
    const std::uint64_t examined = (maximum_pairs == 0 || maximum_pairs >= total) ? total : maximum_pairs;
    double best = 1e300;
    double sink = 0.0;
    for (int repeat = 0; repeat < 3; ++repeat) {
        const auto start = Clock::now();
        const auto g = result.compute_partial_pair_correlation_function(100, maximum_pairs);
        const double elapsed = seconds_since(start);
        best = elapsed < best ? elapsed : best;
        sink += std::get<1>(g)[0][1][99];
    }
    std::printf("pair correlation  n=%-7zu maximum_pairs=%-8zu pairs examined %-11llu %8.3f ms  %7.3f ns per pair  "
                "%7.2f ns per sphere  [g01 last bin %.3f]\n",
                n, maximum_pairs, static_cast<unsigned long long>(examined), best * 1e3,
                best * 1e9 / static_cast<double>(examined), best * 1e9 / static_cast<double>(n), sink / 3.0);
}

}  // namespace

int main() {
    const Case cases[] = {
        {"unit box", 1.0, 3, 2000, 100, 20},
        {"edge 2 (large runs)", 2.0, 4, 8000, 200, 5},
        {"edge 0.5 (many bins)", 0.5, 10, 300, 1000, 200},
    };
    for (const Case& c : cases) {
        run_case(c);
    }
    // Every pair of a small packing, then the default cap of the Python method on ever larger
    // packings, then ever larger caps on one packing.
    capped_case(10000, 0);
    for (const std::size_t n : {10000, 100000, 1000000}) {
        capped_case(n, 1000000);
    }
    for (const std::size_t cap : {10000, 100000, 10000000}) {
        capped_case(100000, cap);
    }
    return 0;
}
