// Samples per second of Estimator::estimate for a realistic case, against the same runs and pair
// analyses done by hand (the difference is the estimator's own per-sample work). Prints the
// figures; asserts nothing.

#include <chrono>
#include <cstdio>
#include <memory>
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
    return 0;
}
