// Times a trial insertion against three engine draws, and the pair histogram per examined pair.
// Prints the figures; asserts nothing.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "engine/pair_histogram_kernels.hpp"
#include "engine/random_draw.hpp"
#include "engine/result.hpp"
#include "engine/simulator.hpp"
#include "stand_in/domain_sampler/samplers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time in seconds, measured on the steady clock so that changes to the system clock do not
// distort it.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A cube of edge 1 m. The volume is set by hand to match the edges, because MCDomain uses it as
// given.
std::shared_ptr<MCDomain> unit_box(bool periodic) {
    auto box = std::make_shared<MCDomain>();
    box->length_x = box->length_y = box->length_z = 1.0;
    box->volume = 1.0;
    box->periodic = periodic;
    return box;
}

// Seconds for `draws` outputs of std::mt19937_64 (folded into a sink so none is optimised away).
double time_draws(std::uint64_t draws, std::uint64_t& sink) {
    // A fixed seed gives every call the same stream of draws, so all repeats time identical work.
    std::mt19937_64 engine(12345);
    const auto start = Clock::now();
    std::uint64_t fold = 0;
    for (std::uint64_t i = 0; i < draws; ++i) {
        fold ^= engine();
    }
    const double elapsed = seconds_since(start);
    sink ^= fold;
    return elapsed;
}

void trial_benchmark() {
    constexpr std::uint64_t kTrials = 2000000;
    std::uint64_t sink = 0;
    // Only the shortest of the three repeats counts, for the run and for the draws alike. This
    // lessens the effect of other load on the machine.
    double best_run = 1e300;
    double best_draws = 1e300;
    // `keep` points into `last`, which owns the Result of the final repeat. It is valid only while
    // `last` lives.
    Result* keep = nullptr;
    std::unique_ptr<Result> last;
    std::uint64_t spheres = 0;
    for (int repeat = 0; repeat < 3; ++repeat) {
        auto options = std::make_shared<Options>();
        options->random_seed = 2024;
        // Drawn radii are not retried, and the rejection limit is off. With the defaults for
        // spheres and packing fraction, the run is then bounded by the kTrials attempts.
        options->enforce_radii_distribution = false;
        options->maximum_attempts = kTrials;
        options->maximum_consecutive_rejections = 0;
        Simulator sim(unit_box(true), std::make_shared<orvanta::stand_in::ConstantRadiusSampler>(0.01), options);
        const auto start = Clock::now();
        last = std::make_unique<Result>(sim.run());
        const double elapsed = seconds_since(start);
        best_run = elapsed < best_run ? elapsed : best_run;
        spheres = last->statistics.sphere_count;
        // The draws are timed inside the same repeat as the run, so both are measured under the
        // same load. There are three per trial, 6,000,000 in all.
        const double draws = time_draws(3 * kTrials, sink);
        best_draws = draws < best_draws ? draws : best_draws;
    }
    keep = last.get();
    // `best_draws` covers 3 * kTrials draws, so dividing it by kTrials gives the cost of three
    // draws. For example, 0.012 s gives 6 ns.
    const double per_trial = best_run / static_cast<double>(kTrials);
    const double per_three_draws = best_draws / static_cast<double>(kTrials);
    std::printf("Trial insertion (periodic unit box, radius 0.01, %llu trials, %llu spheres placed, "
                "packing fraction %.6f)\n",
                static_cast<unsigned long long>(kTrials), static_cast<unsigned long long>(spheres),
                keep->statistics.packing_fraction_geometry);
    std::printf("  mean trial:            %8.2f ns\n", per_trial * 1e9);
    std::printf("  three mt19937_64 draws:%8.2f ns\n", per_three_draws * 1e9);
    // The ratio compares the cost of one trial insertion with the cost of three raw engine draws.
    std::printf("  ratio trial / 3 draws: %8.2f   (target <= 10)\n", per_trial / per_three_draws);
    std::printf("  trials per second:     %8.3g\n", static_cast<double>(kTrials) / best_run);
    // Printing one bit of the sink makes the folded draws observable, so the draw loop cannot be
    // dropped.
    std::printf("  (sink %llu)\n", static_cast<unsigned long long>(sink & 1));
}

void histogram_benchmark(bool periodic) {
    constexpr std::size_t kSpheres = 10000;
    constexpr std::size_t kBins = 100;
    std::mt19937_64 engine(7);
    auto box = unit_box(periodic);
    auto configuration = std::make_shared<SphereConfiguration>();
    for (std::size_t i = 0; i < kSpheres; ++i) {
        // A margin of 0: a closed box then draws centres over the whole edge. Every radius is
        // 0.001, and classes follow the index in turn: 0, 1, 2, 0, ...
        configuration->center_positions.push_back(box->random_position(engine, 0.0));
        configuration->radii_values.push_back(0.001);
        configuration->class_index_values.push_back(static_cast<std::int32_t>(i % 3));
    }
    // A Result over the shared box and configuration, with 3 classes and empty statistics. Only
    // its pair histogram is timed.
    const Result result(box, configuration, 3, Statistics{});
    // The histogram range `r_max` and the `bin_width` for kBins bins are taken from this result.
    const DistanceBins bins(result, kBins);
    double best = 1e300;
    std::uint64_t visited = 0;
    std::uint64_t counted = 0;
    for (int repeat = 0; repeat < 3; ++repeat) {
        const auto start = Clock::now();
        // A pair cap of 0 examines every pair, as the heading states: 10,000 * 9,999 / 2 =
        // 49,995,000 pairs. The count is returned in `visited`.
        const PairCountTensor counts = result.histogram_partial_pairs(kBins, bins.r_max, bins.bin_width, 0, visited);
        const double elapsed = seconds_since(start);
        best = elapsed < best ? elapsed : best;
        // Reset on each repeat, so the printed total belongs to one histogram and not to three.
        counted = 0;
        // The counts nest three levels deep: class, class and bin. Their sum is the number of
        // pairs that fell into a bin.
        for (const auto& row : counts) {
            for (const auto& cell : row) {
                for (const std::uint64_t c : cell) {
                    counted += c;
                }
            }
        }
    }
    std::printf("Pair histogram (%s unit box, %zu spheres, 3 classes, %zu bins, every pair)\n",
                periodic ? "periodic" : "closed", kSpheres, kBins);
    std::printf("  pairs examined:        %llu (%llu counts)\n", static_cast<unsigned long long>(visited),
                static_cast<unsigned long long>(counted));
    // The shortest time divided by the pairs examined, in nanoseconds per pair.
    std::printf("  per examined pair:     %8.3f ns   (target <= 4)\n", best * 1e9 / static_cast<double>(visited));
    std::printf("  pairs per second:      %8.3g\n", static_cast<double>(visited) / best);
    // The same walk with each kernel the processor supports (the default is the last).
    for (const auto& kernel : orvanta::pair_histogram::available_pair_kernels()) {
        // `flat` is reused across repeats, and `visited` is overwritten by each walk before it
        // divides the time below.
        double fastest = 1e300;
        std::vector<std::uint64_t> flat;
        for (int repeat = 0; repeat < 3; ++repeat) {
            const auto start = Clock::now();
            // The same box, spheres, 3 classes and bin settings as above, so each kernel times the
            // same walk.
            orvanta::pair_histogram::walk_pair_histogram(kernel, *box, *configuration, 3, kBins, bins.r_max,
                                                         bins.bin_width, visited, flat);
            const double elapsed = seconds_since(start);
            fastest = elapsed < fastest ? elapsed : fastest;
        }
        std::printf("  kernel %-8s          %8.3f ns per pair\n", kernel.name,
                    fastest * 1e9 / static_cast<double>(visited));
    }
}

}  // namespace

int main() {
    trial_benchmark();
    histogram_benchmark(true);
    histogram_benchmark(false);
    return 0;
}
