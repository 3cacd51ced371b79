// Cost of random sequential addition where the spatial grid decides it: huge boxes, separation
// additions wider than the spheres, periodic boxes one cell wide, and the cost of a trial as the
// packing grows. Each figure compares two runs measured here, in this one process; nothing is
// asserted. Arguments (optional): the numbers of the figures to run, e.g. `grid_benchmark 1 4`.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "engine/simulator.hpp"
#include "stand_in/domain_sampler/samplers.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orvanta::stand_in::ConstantRadiusSampler;
using orvanta::stand_in::UniformRadiusSampler;

std::string processor_name() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string name = "unknown";
    bool avx2 = false;
    bool avx512 = false;
    while (std::getline(cpuinfo, line)) {
        if (name == "unknown" && line.rfind("model name", 0) == 0) {
            name = line.substr(line.find(':') + 2);
        }
        if (line.rfind("flags", 0) == 0) {
            avx2 = line.find(" avx2") != std::string::npos;
            avx512 = line.find(" avx512f") != std::string::npos;
        }
    }
    return name + (avx2 ? ", AVX2" : ", no AVX2") + (avx512 ? ", AVX-512" : ", no AVX-512");
}

struct Packing {
    double edge;  // of the cubic box, metres
    bool periodic;
    std::shared_ptr<RadiusSampler> sampler;
    double addition;  // minimum_center_separation_addition
    double cell;      // spatial_grid_cell_size; 0: automatic
    std::uint64_t trials;
};

struct Timing {
    double seconds;
    std::shared_ptr<SphereConfiguration> configuration;
    double cell;
};

// One run of exactly `trials` trial insertions (a new radius each), seed fixed.
Timing time_run(const Packing& p) {
    auto box = std::make_shared<MCDomain>();
    box->length_x = box->length_y = box->length_z = p.edge;
    box->volume = p.edge * p.edge * p.edge;
    box->periodic = p.periodic;
    auto options = std::make_shared<Options>();
    options->random_seed = 2024;
    options->enforce_radii_distribution = false;
    options->maximum_attempts = p.trials;
    options->maximum_consecutive_rejections = 0;
    options->minimum_center_separation_addition = p.addition;
    options->spatial_grid_cell_size = p.cell;
    Simulator sim(box, p.sampler, options);
    const auto start = Clock::now();
    const Result result = sim.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return Timing{seconds, result.sphere_configuration, sim.grid ? sim.grid->cell_size : 0.0};
}

bool same_packing(const Timing& a, const Timing& b) {
    return a.configuration->center_positions == b.configuration->center_positions &&
           a.configuration->radii_values == b.configuration->radii_values;
}

// The faster of two timings of the same packing.
Timing faster(Timing a, const Timing& b) {
    if (b.seconds < a.seconds) {
        a.seconds = b.seconds;
    }
    return a;
}

// Runs both packings in turn (three times each when they are short, else twice, keeping the
// fastest: the machine may be shared), prints their times, the ratio first / second and
// whether they agree.
void compare(const char* first_name, const Packing& first, const char* second_name, const Packing& second,
             bool expect_same, double target) {
    Timing a = time_run(first);
    Timing b = time_run(second);
    const int repeats = a.seconds + b.seconds < 2.0 ? 3 : 2;
    for (int r = 1; r < repeats; ++r) {
        a = faster(a, time_run(first));
        b = faster(b, time_run(second));
    }
    std::printf("  %-34s %9.3f s  (%zu spheres, cell %.6g m)\n", first_name, a.seconds,
                a.configuration->radii_values.size(), a.cell);
    std::printf("  %-34s %9.3f s  (%zu spheres, cell %.6g m)\n", second_name, b.seconds,
                b.configuration->radii_values.size(), b.cell);
    std::printf("  ratio %-28s %9.2f   (target <= %.1f)%s\n", "", a.seconds / b.seconds, target,
                expect_same ? (same_packing(a, b) ? "  identical packings" : "  PACKINGS DIFFER") : "");
}

void big_box() {
    std::puts("1. Box of more than 2^21 automatic cells: periodic 2.9 m box, radius 0.01 m, 1.5 million trials");
    const auto sampler = std::make_shared<ConstantRadiusSampler>(0.01);
    compare("automatic cell (145^3 cells)", {2.9, true, sampler, 0.0, 0.0, 1500000}, "fixed cell 2.9/127 m (127^3 cells)",
            {2.9, true, sampler, 0.0, 2.9 / 127.0, 1500000}, true, 1.3);
}

void wide_addition() {
    const auto sampler = std::make_shared<ConstantRadiusSampler>(0.001);
    std::puts("2. Separation addition 0.098 m, radius 0.001 m, periodic box");
    std::puts("   3 m box, 60,000 trials:");
    compare("automatic cell", {3.0, true, sampler, 0.098, 0.0, 60000}, "fixed cell 0.1 m",
            {3.0, true, sampler, 0.098, 0.1, 60000}, true, 1.5);
    std::puts("   6 m box, 300,000 trials:");
    compare("automatic cell", {6.0, true, sampler, 0.098, 0.0, 300000}, "fixed cell 0.1 m",
            {6.0, true, sampler, 0.098, 0.1, 300000}, true, 1.5);
}

void one_cell_box() {
    std::puts("3. Unit box one cell wide: UniformRadiusSampler(0.002, 0.3, 4), 100,000 trials");
    const auto sampler = std::make_shared<UniformRadiusSampler>(0.002, 0.3, 4);
    compare("periodic", {1.0, true, sampler, 0.0, 0.0, 100000}, "walled", {1.0, false, sampler, 0.0, 0.0, 100000},
            false, 2.0);
}

void large_packings() {
    std::puts("4. Mean trial cost against the number of spheres: periodic unit box, one radius");
    struct Size {
        double radius;
        std::uint64_t trials;
    };
    // 5k: the small reference; the others at about 16 trials per sphere of the jammed packing.
    // Every size runs twice, in two rounds, keeping the faster: the machine may be shared.
    const Size sizes[] = {{0.025, 1000000}, {0.0097, 1600000}, {0.0065, 5300000}, {0.0045, 16000000}};
    Timing timings[4];
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < 4; ++k) {
            const Timing t = time_run(
                {1.0, true, std::make_shared<ConstantRadiusSampler>(sizes[k].radius), 0.0, 0.0, sizes[k].trials});
            timings[k] = round == 0 ? t : faster(timings[k], t);
        }
    }
    const double reference = timings[0].seconds * 1e9 / static_cast<double>(sizes[0].trials);
    for (int k = 0; k < 4; ++k) {
        const double ns = timings[k].seconds * 1e9 / static_cast<double>(sizes[k].trials);
        std::printf("  radius %-7g %9llu trials %8zu spheres %8.1f ns per trial  ratio to the first %5.2f\n",
                    sizes[k].radius, static_cast<unsigned long long>(sizes[k].trials),
                    timings[k].configuration->radii_values.size(), ns, ns / reference);
    }
    std::puts("  (target: 750k spheres at most 2.5 x the 5k figure)");
}

}  // namespace

int main(int argc, char** argv) {
    std::set<int> chosen;
    for (int i = 1; i < argc; ++i) {
        chosen.insert(std::atoi(argv[i]));
    }
    const auto wanted = [&chosen](int figure) { return chosen.empty() || chosen.count(figure) != 0; };
    std::printf("Processor: %s\n", processor_name().c_str());
    if (wanted(1)) {
        big_box();
    }
    if (wanted(2)) {
        wide_addition();
    }
    if (wanted(3)) {
        one_cell_box();
    }
    if (wanted(4)) {
        large_packings();
    }
    return 0;
}
