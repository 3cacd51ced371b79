// Sphere insertion, grid upkeep, the run loop and its stop rules, reproducibility.

#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/random_draw.hpp"
#include "engine/simulator.hpp"
#include "engine/sphere_volume.hpp"
#include "stand_in/domain_sampler/samplers.hpp"
#include "support.hpp"

using engine_test::make_box;
using engine_test::make_cube;
using engine_test::ScriptedSampler;
using orvanta::stand_in::ConstantRadiusSampler;
using orvanta::stand_in::DiscreteRadiusSampler;
using orvanta::stand_in::UniformRadiusSampler;

namespace {

// Options with every field at its default except the seed, from which both the Simulator and the
// plain run below seed their engines.
std::shared_ptr<Options> seeded_options(std::uint64_t seed) {
    auto options = std::make_shared<Options>();
    options->random_seed = seed;
    return options;
}

// Random sequential addition written plainly: every sphere tested, the packing fraction summed
// in full at every acceptance, the running statistics as the rules state them. The engine must
// give the same bits.
struct PlainRun {
    // These are references, not copies: the box, sampler and options must outlive the run, and
    // edits to them show at once.
    const MCDomain& box;
    RadiusSampler& sampler;
    const Options& options;
    // Seeded from options.random_seed as the Simulator's engine is, so the two draw streams start
    // equal.
    std::mt19937_64 engine;
    SphereConfiguration configuration;
    Statistics statistics;
    std::vector<double> packing_fractions;  // after each acceptance

    PlainRun(const MCDomain& b, RadiusSampler& s, const Options& o)
        : box(b), sampler(s), options(o), engine(o.random_seed) {}

    // Runs one trial with radius r and returns whether the sphere was accepted. It counts the
    // attempt, draws the position with margin pad + r, tests walls and overlaps, and on acceptance
    // appends the sphere and updates the statistics.
    bool trial(double r) {
        ++statistics.attempted_insertions;
        auto& c = configuration;
        // Negative padding and separation addition act as 0.
        const double pad = options.containment_padding > 0.0 ? options.containment_padding : 0.0;
        const double add =
            options.minimum_center_separation_addition > 0.0 ? options.minimum_center_separation_addition : 0.0;
        // The position is drawn after the radius, x then y then z, with the margin passed to the
        // box.
        const Position p = box.random_position(engine, pad + r);
        const double h = pad + r;
        // A periodic box never rejects by walls. A walled box keeps centres at least pad + r from
        // every face, with touching the bound allowed.
        bool ok = box.periodic || (p[0] >= h && p[1] >= h && p[2] >= h && p[0] <= box.length_x - h &&
                                   p[1] <= box.length_y - h && p[2] <= box.length_z - h);
        // Spheres are tested in index order, and the loop stops at the first overlap. Overlap
        // means reach^2 > d^2, so touching is accepted; the sum is grouped as written because
        // results are compared bit for bit.
        for (std::size_t j = 0; ok && j < c.radii_values.size(); ++j) {
            const double dx = box.minimum_image(p[0] - c.center_positions[j][0], box.length_x);
            const double dy = box.minimum_image(p[1] - c.center_positions[j][1], box.length_y);
            const double dz = box.minimum_image(p[2] - c.center_positions[j][2], box.length_z);
            const double reach = (c.radii_values[j] + r) + add;
            ok = !(reach * reach > (dx * dx + dy * dy) + dz * dz);
        }
        if (!ok) {
            ++statistics.rejected_insertions;
            ++statistics.consecutive_rejections;
            return false;
        }
        // The stored centre is wrapped into the box, while the tests above used the drawn one.
        c.center_positions.push_back(box.wrap_position(p));
        c.radii_values.push_back(r);
        c.class_index_values.push_back(sampler.class_index(r));
        // The fraction is summed over all spheres anew at each acceptance. The constant and the
        // grouping ((c r) r) r stay as written, because the engine's running value is compared to
        // this sum bit for bit.
        double sum = 0.0;
        for (double ri : c.radii_values) {
            sum += ((4.1887902047863905 * ri) * ri) * ri;
        }
        packing_fractions.push_back(sum / box.volume);
        Statistics& st = statistics;
        ++st.accepted_insertions;
        st.consecutive_rejections = 0;
        st.sphere_count = c.radii_values.size();
        st.packing_fraction_simulator = packing_fractions.back();
        const auto n = static_cast<double>(c.radii_values.size());
        // The first sphere sets min, max and mean; later ones update them, the mean as r / n + (n
        // - 1) mean / n. Radii 1, 2, 3 give means 1, 1.5 and 2.
        if (n == 1.0) {
            st.radius_min = st.radius_max = st.radius_mean = r;
        } else {
            st.radius_min = std::min(st.radius_min, r);
            st.radius_max = std::max(st.radius_max, r);
            st.radius_mean = r / n + ((n - 1.0) * st.radius_mean) / n;
        }
        return true;
    }

    // A limit of 0 on spheres or on consecutive rejections, or a target fraction of 0 or below,
    // switches that rule off.
    bool stop_rule_holds() const {
        return (options.maximum_spheres != 0 && configuration.radii_values.size() >= options.maximum_spheres) ||
               (options.target_packing_fraction > 0.0 &&
                statistics.packing_fraction_simulator >= options.target_packing_fraction) ||
               (options.maximum_consecutive_rejections != 0 &&
                statistics.consecutive_rejections >= options.maximum_consecutive_rejections);
    }

    // The run loop (with a consecutive-rejection limit) and the end-of-run statistics.
    void run() {
        // Each iteration first checks the stop rules, then draws one radius, so maximum_attempts
        // bounds iterations, not trials. With enforcement the same radius is retried until it is
        // accepted or a stop rule holds, and each retry counts as an attempted insertion. That
        // retry loop ends only through a rule, so enforced runs here need a rejection limit or
        // another rule sure to hold.
        for (std::uint64_t i = 0; i < options.maximum_attempts && !stop_rule_holds(); ++i) {
            const double r = sampler.sample(engine);
            if (!options.enforce_radii_distribution) {
                trial(r);
                continue;
            }
            while (!stop_rule_holds() && !trial(r)) {
            }
        }
        // With no spheres the end statistics are left as they were.
        const std::vector<double>& radii = configuration.radii_values;
        const std::size_t n = radii.size();
        if (n == 0) {
            return;
        }
        std::vector<double> sorted(radii);
        std::sort(sorted.begin(), sorted.end());
        // The median is the middle value for odd n, else the mean of the two middle ones; radii 4,
        // 1, 3, 2 sort to 1, 2, 3, 4 and give 2.5.
        statistics.radius_median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2] + sorted[n / 2 - 1]) * 0.5;
        double squares = 0.0;
        double volume = 0.0;
        for (double r : radii) {
            squares += (r - statistics.radius_mean) * (r - statistics.radius_mean);
            volume += ((4.1887902047863905 * r) * r) * r;
        }
        // This is the population deviation, divided by n. For 4, 1, 3, 2 the mean is 2.5, the
        // squares sum to 5, and the result is the root of 1.25.
        statistics.radius_std = std::sqrt(squares / static_cast<double>(n));
        // The geometry fraction is summed from the radii again, apart from the running value.
        statistics.packing_fraction_geometry = volume / box.volume;
    }
};

// Runs trials of one radius each, the radius drawn from the run's own engine before the position;
// no stop rule or enforcement applies.
PlainRun plain_single_insertions(const MCDomain& box, RadiusSampler& sampler, const Options& options,
                                 std::uint64_t trials) {
    PlainRun run(box, sampler, options);
    for (std::uint64_t t = 0; t < trials; ++t) {
        run.trial(sampler.sample(run.engine));
    }
    return run;
}

void require_same_configuration(const SphereConfiguration& a, const SphereConfiguration& b) {
    // REQUIRE comes first, so a length mismatch ends the case before the element checks.
    REQUIRE(a.radii_values.size() == b.radii_values.size());
    CHECK(a.center_positions == b.center_positions);
    CHECK(a.radii_values == b.radii_values);
    CHECK(a.class_index_values == b.class_index_values);
}

// Smallest (r_i + r_j + addition)^2 - d^2 over all pairs: negative means an overlap.
bool any_pair_too_close(const MCDomain& box, const SphereConfiguration& c, double addition) {
    const std::size_t n = c.radii_values.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double dx = box.minimum_image(c.center_positions[i][0] - c.center_positions[j][0], box.length_x);
            const double dy = box.minimum_image(c.center_positions[i][1] - c.center_positions[j][1], box.length_y);
            const double dz = box.minimum_image(c.center_positions[i][2] - c.center_positions[j][2], box.length_z);
            const double reach = (c.radii_values[i] + c.radii_values[j]) + addition;
            // The test is strictly greater, so touching pairs are not too close.
            if (reach * reach > (dx * dx + dy * dy) + dz * dz) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

TEST_CASE("the draw stream is radius, then x, y, z; the first sphere by hand") {
    // In a periodic box with an empty configuration, the first sphere is accepted wherever it
    // lands.
    auto box = make_box(2.0, 3.0, 4.0, true);
    auto sampler = std::make_shared<UniformRadiusSampler>(0.1, 0.2, 4);
    Simulator sim(box, sampler, seeded_options(2024));
    REQUIRE(sim.attempt_single_insertion());
    std::mt19937_64 engine(2024);
    // The radius takes the first draw, scaled between 0.1 and 0.2, and x, y, z the next three,
    // each scaled by its edge.
    const double r = (0.2 - 0.1) * orvanta::uniform_unit(engine()) + 0.1;
    const double x = 2.0 * orvanta::uniform_unit(engine());
    const double y = 3.0 * orvanta::uniform_unit(engine());
    const double z = 4.0 * orvanta::uniform_unit(engine());
    const SphereConfiguration& c = *sim.sphere_configuration;
    CHECK(c.radii_values == std::vector<double>{r});
    CHECK(c.center_positions == std::vector<Position>{{x, y, z}});
    CHECK(c.class_index_values == std::vector<std::int32_t>{sampler->class_index(r)});
    // Equal engines show exactly four draws were made.
    CHECK((sim.engine == engine));
    // The volume over the box volume 2 x 3 x 4 = 24, with the volume grouped as in the plain run.
    CHECK(sim.statistics.packing_fraction_simulator == ((4.1887902047863905 * r) * r) * r / 24.0);
}

TEST_CASE("trial insertions match plain random sequential addition to the bit") {
    // Dense records (radius 0.03: 16^3 cells), a table of occupied cells (radius 0.0015: 333^3
    // cells), a polydisperse walled box with padding and separation addition, and a fixed cell.
    struct Case {
        const char* name;
        std::shared_ptr<MCDomain> box;
        std::shared_ptr<RadiusSampler> sampler;
        // A cell of 0 leaves the cell size to the engine; a positive value is a fixed cell.
        double padding, addition, cell;
        std::uint64_t trials;
    };
    const Case cases[] = {
        {"dense periodic", make_cube(1.0, true), std::make_shared<ConstantRadiusSampler>(0.03), 0, 0, 0, 8000},
        {"table periodic", make_cube(1.0, true), std::make_shared<ConstantRadiusSampler>(0.0015), 0, 0, 0, 8000},
        {"walled polydisperse", make_box(1.0, 0.8, 0.6, false),
         std::make_shared<UniformRadiusSampler>(0.01, 0.05, 3), 0.02, 0.01, 0, 20000},
        {"fixed cell", make_cube(1.0, true), std::make_shared<DiscreteRadiusSampler>(
                                                 std::vector<double>{0.02, 0.04}, std::vector<double>{3, 1}),
         0, 0, 0.1, 20000},
        // The overlap distance spans two cells: the query reaches two cells out.
        {"fixed cell below the overlap distance", make_box(1.0, 0.9, 1.1, false),
         std::make_shared<ConstantRadiusSampler>(0.02), 0, 0, 0.03, 8000},
    };
    for (const Case& k : cases) {
        CAPTURE(k.name);
        auto options = seeded_options(77);
        options->containment_padding = k.padding;
        options->minimum_center_separation_addition = k.addition;
        options->spatial_grid_cell_size = k.cell;
        Simulator sim(k.box, k.sampler, options);
        // Single insertions only, with no stop rules; the plain reference replays the same number
        // of trials from the same seed.
        for (std::uint64_t t = 0; t < k.trials; ++t) {
            sim.attempt_single_insertion();
        }
        const PlainRun plain = plain_single_insertions(*k.box, *k.sampler, *options, k.trials);
        require_same_configuration(*sim.sphere_configuration, plain.configuration);
        CHECK(sim.statistics.packing_fraction_simulator == plain.packing_fractions.back());
        CHECK(sim.statistics.attempted_insertions == k.trials);
        // There is at least one rejection, so the overlap or wall test was exercised. As each
        // trial is either accepted or rejected, rejections equal trials less accepted spheres.
        CHECK(sim.statistics.rejected_insertions > 0);
        CHECK(sim.statistics.accepted_insertions == plain.configuration.radii_values.size());
        CHECK(sim.statistics.rejected_insertions == k.trials - plain.configuration.radii_values.size());
        // Only radius 0.0015, 333 cells a side, keeps a table of occupied cells instead of dense
        // records.
        CHECK(sim.grid->uses_dense_cells() == (std::string(k.name) != "table periodic"));
    }
}

TEST_CASE("runs match the plain run loop to the bit, statistics and engine state included") {
    // Radii drawn from the engine pin the draw order of the loop: one radius per iteration, kept
    // through its retries, none drawn once a stop rule holds.
    struct Case {
        const char* name;
        std::shared_ptr<MCDomain> box;
        std::shared_ptr<RadiusSampler> sampler;
        bool enforce;
        // attempts, rejections and spheres are the limits of the same names, with 0 switching a
        // limit off; target is the packing fraction to stop at.
        std::uint64_t attempts, rejections, spheres;
        double target;
        double addition = 0.0;
    };
    const Case cases[] = {
        {"enforced, uniform radii", make_box(1.0, 0.9, 0.8, true), std::make_shared<UniformRadiusSampler>(0.02, 0.06, 3),
         true, 3000, 500, 0, 0.0},
        {"enforced, walled, sphere limit", make_box(1.0, 1.2, 0.7, false),
         std::make_shared<DiscreteRadiusSampler>(std::vector<double>{0.03, 0.05, 0.08}, std::vector<double>{5, 3, 1}),
         true, 100000, 300, 60, 0.0},
        {"new radius per trial, target fraction", make_cube(1.0, true),
         std::make_shared<UniformRadiusSampler>(0.03, 0.05, 2), false, 100000, 0, 0, 0.2},
        // Cells of 0.6 m: one per axis, then 2 x 1 x 2; small spheres crowd the few cells.
        {"periodic box one cell wide", make_cube(1.0, true), std::make_shared<UniformRadiusSampler>(0.002, 0.3, 4),
         false, 3000, 0, 0, 0.0},
        {"periodic box two cells wide", make_box(1.3, 0.9, 1.25, true),
         std::make_shared<UniformRadiusSampler>(0.01, 0.3, 2), true, 1500, 200, 0, 0.0},
        // 145^3 cells, more than 2^21 (dense records); 362^3 cells, a table of occupied bricks.
        {"big box", make_cube(2.9, true), std::make_shared<ConstantRadiusSampler>(0.01), false, 4000, 0, 0, 0.0},
        {"huge box", make_cube(2.9, true), std::make_shared<ConstantRadiusSampler>(0.004), true, 4000, 100, 0, 0.0},
        // The addition, far wider than the spheres, sizes the automatic cell.
        {"separation addition 20 radii", make_cube(1.0, true), std::make_shared<ConstantRadiusSampler>(0.002), false,
         4000, 0, 0, 0.0, 0.04},
        {"separation addition, walled, radii drawn", make_box(0.9, 1.0, 0.8, false),
         std::make_shared<UniformRadiusSampler>(0.001, 0.01, 3), true, 2000, 300, 0, 0.0, 0.06},
    };
    for (const Case& k : cases) {
        CAPTURE(k.name);
        auto options = seeded_options(99);
        options->enforce_radii_distribution = k.enforce;
        options->maximum_attempts = k.attempts;
        options->maximum_consecutive_rejections = k.rejections;
        options->maximum_spheres = k.spheres;
        options->target_packing_fraction = k.target;
        options->minimum_center_separation_addition = k.addition;
        Simulator sim(k.box, k.sampler, options);
        PlainRun plain(*k.box, *k.sampler, *options);
        // There is no reset between runs. Each run allows maximum_attempts more iterations but
        // keeps the spheres, statistics and engine, and the plain run does the same.
        for (int run = 0; run < 2; ++run) {  // the second run goes on from the first
            const Result result = sim.run();
            plain.run();
            require_same_configuration(*result.sphere_configuration, plain.configuration);
            const Statistics& a = result.statistics;
            const Statistics& b = plain.statistics;
            CHECK(a.attempted_insertions == b.attempted_insertions);
            CHECK(a.accepted_insertions == b.accepted_insertions);
            CHECK(a.rejected_insertions == b.rejected_insertions);
            CHECK(a.consecutive_rejections == b.consecutive_rejections);
            CHECK(a.sphere_count == b.sphere_count);
            CHECK(a.radius_min == b.radius_min);
            CHECK(a.radius_max == b.radius_max);
            CHECK(a.radius_mean == b.radius_mean);
            CHECK(a.radius_median == b.radius_median);
            CHECK(a.radius_std == b.radius_std);
            CHECK(a.packing_fraction_geometry == b.packing_fraction_geometry);
            CHECK(a.packing_fraction_simulator == b.packing_fraction_simulator);
            // Equal engines show that neither loop drew past the point where a stop rule held.
            const bool same_engine_state = sim.engine == plain.engine;
            CHECK(same_engine_state);
        }
        // Only the huge box, radius 0.004 in a 2.9 m cube, keeps a table instead of dense records.
        CHECK(sim.grid->uses_dense_cells() == (std::string(k.name) != "huge box"));
    }
}

TEST_CASE("overlap test: touching is allowed, the boundary is periodic, negatives act as 0") {
    auto options = seeded_options(1);
    options->spatial_grid_cell_size = 3.0;
    // A fixed 3 m cell in a walled cube of 10. The options are shared, so changes made below reach
    // the simulator at its next call.
    Simulator sim(make_cube(10.0, false), std::make_shared<ConstantRadiusSampler>(1.0), options);
    sim.sphere_configuration->center_positions.push_back({5.0, 5.0, 5.0});
    sim.sphere_configuration->radii_values.push_back(1.0);
    sim.sphere_configuration->class_index_values.push_back(0);
    sim.update_spatial_grid(1.0);  // a fixed cell builds the grid with every sphere
    // A reach of 1 + 1 = 2 against a centre 2 away is touching, not an overlap; 1.999 away is an
    // overlap.
    CHECK_FALSE(sim.overlaps_existing({7.0, 5.0, 5.0}, 1.0));
    CHECK(sim.overlaps_existing({6.999, 5.0, 5.0}, 1.0));
    // A negative addition acts as 0, and touching stays allowed; an addition of 0.01 makes the
    // reach 2.01, and the same point overlaps.
    options->minimum_center_separation_addition = -0.5;
    CHECK_FALSE(sim.overlaps_existing({7.0, 5.0, 5.0}, 1.0));
    options->minimum_center_separation_addition = 0.01;
    CHECK(sim.overlaps_existing({7.0, 5.0, 5.0}, 1.0));

    Simulator ring(make_cube(1.0, true), std::make_shared<ConstantRadiusSampler>(0.1), seeded_options(1));
    ring.sphere_configuration->center_positions.push_back({0.05, 0.5, 0.5});
    ring.sphere_configuration->radii_values.push_back(0.1);
    ring.sphere_configuration->class_index_values.push_back(0);
    ring.options->spatial_grid_cell_size = 0.2;
    ring.update_spatial_grid(0.1);
    // The stored centre at x 0.05 is 0.1 from x 0.95 through the boundary, less than the reach
    // 0.2; x 0.75 is 0.3 away either way.
    CHECK(ring.overlaps_existing({0.95, 0.5, 0.5}, 0.1));
    CHECK_FALSE(ring.overlaps_existing({0.75, 0.5, 0.5}, 0.1));

    // This simulator is built with the same options, so the padding set below applies to it.
    const Simulator walled(make_cube(1.0, false), std::make_shared<ConstantRadiusSampler>(0.1), options);
    options->containment_padding = -1.0;
    // Padding -1 acts as 0: with r 0.1 the centre may lie from 0.1 to 0.9 on each axis, ends
    // included.
    CHECK(walled.is_inside_container({0.1, 0.5, 0.9}, 0.1));
    options->containment_padding = 0.125;
    // Padding 0.125 plus r 0.125 keep centres within [0.25, 0.75]: x 0.2 and z 0.8 fail, and the
    // bounds themselves pass.
    CHECK_FALSE(walled.is_inside_container({0.2, 0.5, 0.5}, 0.125));
    CHECK_FALSE(walled.is_inside_container({0.5, 0.5, 0.8}, 0.125));
    CHECK(walled.is_inside_container({0.25, 0.5, 0.75}, 0.125));
    // A NaN coordinate fails every comparison and is refused.
    CHECK_FALSE(walled.is_inside_container({0.5, std::nan(""), 0.5}, 0.1));
}

TEST_CASE("no accepted pair is closer than r_i + r_j + addition") {
    // The neighbour query reaches as far as the overlap distance, also when it exceeds the cell.
    struct Case {
        const char* name;
        double addition, cell;
    };
    // The addition 0.05 exceeds the radii of 0.02 to 0.04; the fixed cell 0.004 is far below the
    // overlap distance of at least 0.04.
    const Case cases[] = {{"separation addition, automatic cell", 0.05, 0.0},
                          {"small fixed cell", 0.0, 0.004},
                          {"both", 0.02, 0.01}};
    for (const Case& k : cases) {
        for (const bool periodic : {true, false}) {
            CAPTURE(k.name);
            CAPTURE(periodic);
            auto options = seeded_options(5);
            options->minimum_center_separation_addition = k.addition;
            options->spatial_grid_cell_size = k.cell;
            options->enforce_radii_distribution = false;
            options->maximum_attempts = 4000;
            auto box = make_cube(1.0, periodic);
            Simulator sim(box, std::make_shared<UniformRadiusSampler>(0.02, 0.04, 2), options);
            sim.run();
            // At least 50 spheres are required, so the pairwise check has something to find.
            CHECK(sim.sphere_configuration->radii_values.size() > 50);
            // Every pair is checked, with the same addition the run used.
            CHECK_FALSE(any_pair_too_close(*box, *sim.sphere_configuration, k.addition));
        }
    }
}

TEST_CASE("the automatic grid grows by more than 1.25 and reinserts in index order") {
    // Every drawn radius would be 0.01, but the test passes its own radii instead.
    auto sampler = std::make_shared<ScriptedSampler>(std::vector<double>{0.01}, 0.0, 1);
    Simulator sim(make_cube(1.0, true), sampler, seeded_options(3));
    // An automatic cell is twice the largest radius: 0.2, giving five cells across the unit cube.
    REQUIRE(sim.attempt_insertion_with_radius(0.1));
    CHECK(sim.grid->cell_size == 0.2);
    CHECK(sim.grid->number_of_cells_x == 5);
    // Radius 0.12 needs 0.24, within 1.25 x 0.2 = 0.25, so the grid is kept. Radius 0.13 needs
    // 0.26, past 0.25, so the grid is rebuilt with cell 0.26, three cells a side.
    sim.attempt_insertion_with_radius(0.12);
    CHECK(sim.grid->cell_size == 0.2);
    sim.attempt_insertion_with_radius(0.13);
    CHECK(sim.grid->cell_size == 0.26);
    CHECK(sim.grid->number_of_cells_x == 3);
    std::vector<std::size_t> all;
    sim.grid->collect_neighbor_indices({0.5, 0.5, 0.5}, 1, all);  // 3 cells: every cell once
    // Every index from 0 to n - 1 found once shows the rebuild put each stored sphere back.
    std::vector<std::size_t> expected(sim.sphere_configuration->radii_values.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = i;
    }
    std::sort(all.begin(), all.end());
    CHECK(all == expected);

    // The automatic cell spans the separation addition too, and grows by the same rule.
    sim.reset();
    sim.options->minimum_center_separation_addition = 0.3;
    // After reset the cell is twice the radius plus the addition: 0.2 + 0.3 = 0.5.
    sim.attempt_insertion_with_radius(0.1);
    CHECK(sim.grid->cell_size == 0.5);
    sim.options->minimum_center_separation_addition = 0.42;  // needed 0.62 <= 1.25 * 0.5
    sim.attempt_insertion_with_radius(0.1);
    CHECK(sim.grid->cell_size == 0.5);
    sim.options->minimum_center_separation_addition = 0.43;  // needed 0.63 > 0.625
    sim.attempt_insertion_with_radius(0.1);
    // The rebuilt cell is compared exactly with 0.2 + 0.43, so it is formed in that order.
    CHECK(sim.grid->cell_size == 0.2 + 0.43);
    sim.options->minimum_center_separation_addition = -1.0;  // acts as 0: the grid is kept
    sim.attempt_insertion_with_radius(0.1);
    CHECK(sim.grid->cell_size == 0.2 + 0.43);
    sim.options->minimum_center_separation_addition = 0.0;

    sim.reset();
    CHECK((sim.grid == nullptr));
    CHECK_FALSE(sim.grid_initialized);
    // A radius of 0 would give a cell of 0; the cell is held at 1e-12 instead.
    sim.attempt_insertion_with_radius(0.0);
    CHECK(sim.grid->cell_size == 1e-12);

    // A fixed cell takes effect at the next reset only.
    sim.options->spatial_grid_cell_size = 0.5;
    // The new fixed cell is ignored while the grid exists.
    sim.attempt_insertion_with_radius(0.0);
    CHECK(sim.grid->cell_size == 1e-12);
    sim.reset();
    // After reset the fixed 0.5 is used, even though radius 0.3 gives an overlap distance of 0.6.
    sim.attempt_insertion_with_radius(0.3);
    CHECK(sim.grid->cell_size == 0.5);
}

TEST_CASE("running radius statistics and counters of either insertion") {
    for (const bool drawn : {true, false}) {
        CAPTURE(drawn);
        // Scripted radii 1, 2, 3 with three classes, giving class indices 0, 1, 2. In a periodic
        // cube of 100 all three are required to be accepted.
        auto sampler = std::make_shared<ScriptedSampler>(std::vector<double>{1.0, 2.0, 3.0}, 3.0, 3);
        Simulator sim(make_cube(100.0, true), sampler, seeded_options(11));
        // The running means after each acceptance are 1, then 2/2 + 1 x 1/2 = 1.5, then 3/3 + 2 x
        // 1.5/3 = 2.
        const double expected_mean[] = {1.0, 1.5, 2.0};
        for (int i = 0; i < 3; ++i) {
            REQUIRE((drawn ? sim.attempt_single_insertion() : sim.attempt_insertion_with_radius(i + 1.0)));
            CHECK(sim.statistics.radius_mean == expected_mean[i]);
            CHECK(sim.statistics.consecutive_rejections == 0);
        }
        CHECK(sim.statistics.radius_min == 1.0);
        CHECK(sim.statistics.radius_max == 3.0);
        CHECK(sim.statistics.sphere_count == 3);
        CHECK(sim.sphere_configuration->class_index_values == std::vector<std::int32_t>{0, 1, 2});
    }
    // A sphere too big for the walled box is rejected by containment; the counters follow.
    auto sampler = std::make_shared<ScriptedSampler>(std::vector<double>{0.4}, 0.4, 1);
    auto options = seeded_options(2);
    options->containment_padding = 0.05;
    // Radius 0.4 with padding 0.05 in a walled unit cube: the first sphere is accepted and the
    // next two trials are rejected.
    Simulator sim(make_cube(1.0, false), sampler, options);
    CHECK(sim.attempt_single_insertion());
    CHECK_FALSE(sim.attempt_single_insertion());
    CHECK_FALSE(sim.attempt_single_insertion());
    // Two rejections in a row follow the one acceptance, for three attempts in all.
    CHECK(sim.statistics.consecutive_rejections == 2);
    CHECK(sim.statistics.rejected_insertions == 2);
    CHECK(sim.statistics.attempted_insertions == 3);
}

TEST_CASE("a trial that cannot draw a position throws after counting") {
    auto sampler = std::make_shared<ScriptedSampler>(std::vector<double>{0.6}, 0.6, 1);
    // Radius 0.6 in a walled unit cube leaves no room for the centre, so drawing the position
    // throws.
    Simulator sim(make_cube(1.0, false), sampler, seeded_options(2));
    CHECK_THROWS_WITH_AS(sim.attempt_single_insertion(), "Margin is too large for the domain size.",
                         std::invalid_argument);
    // The attempt and the largest radius are recorded before the draw fails; no rejection is
    // counted.
    CHECK(sim.statistics.attempted_insertions == 1);
    CHECK(sim.largest_radius == 0.6);
    CHECK(sim.statistics.rejected_insertions == 0);
    // run hits the same throw and stores nothing.
    CHECK_THROWS_AS(sim.run(), std::invalid_argument);
    CHECK(sim.sphere_configuration->radii_values.empty());
}

TEST_CASE("a sampler whose class_index throws leaves the configuration consistent") {
    auto sampler = std::make_shared<ScriptedSampler>(std::vector<double>{0.1}, 0.1, 1);
    sampler->classify = [](double) -> int { throw std::invalid_argument("no class"); };
    Simulator sim(make_cube(1.0, true), sampler, seeded_options(2));
    // The throw leaves no centre and no radius behind, so the configuration's vectors stay the
    // same length.
    CHECK_THROWS_AS(sim.attempt_single_insertion(), std::invalid_argument);
    CHECK(sim.sphere_configuration->center_positions.empty());
    CHECK(sim.sphere_configuration->radii_values.empty());
}

TEST_CASE("constructor refuses empty arguments") {
    auto box = make_cube(1.0, true);
    auto sampler = std::make_shared<ConstantRadiusSampler>(0.1);
    auto options = std::make_shared<Options>();
    // Each null argument is refused on its own, with its own message.
    CHECK_THROWS_WITH_AS(Simulator(nullptr, sampler, options), "domain must be valid.", std::invalid_argument);
    CHECK_THROWS_WITH_AS(Simulator(box, sampler, nullptr), "options must be valid.", std::invalid_argument);
    CHECK_THROWS_WITH_AS(Simulator(box, nullptr, options), "radius_sampler must be valid.",
                         std::invalid_argument);
}

TEST_CASE("stop rules") {
    auto box = make_cube(1.0, true);
    auto sampler = std::make_shared<ConstantRadiusSampler>(0.05);

    SUBCASE("maximum_attempts 0: no trial, still a result") {
        auto options = seeded_options(1);
        options->maximum_attempts = 0;
        Simulator sim(box, sampler, options);
        // With no trials a Result is still built, with its end time set and one partial volume of
        // 0 for the sampler's single class.
        const Result result = sim.run();
        CHECK(result.statistics.attempted_insertions == 0);
        CHECK(result.statistics.end_time_seconds != 0.0);
        CHECK(result.partial_volumes == std::vector<double>{0.0});
    }
    SUBCASE("exactly maximum_attempts trials without enforcement") {
        auto options = seeded_options(1);
        options->maximum_attempts = 10;
        options->enforce_radii_distribution = false;
        Simulator sim(box, sampler, options);
        // The limit applies to each run call, so a second run makes ten more trials.
        sim.run();
        CHECK(sim.statistics.attempted_insertions == 10);
        sim.run();
        CHECK(sim.statistics.attempted_insertions == 20);
    }
    SUBCASE("maximum_spheres") {
        auto options = seeded_options(1);
        options->maximum_spheres = 5;
        Simulator sim(box, sampler, options);
        const Result first = sim.run();
        CHECK(first.sphere_configuration->radii_values.size() == 5);
        const std::uint64_t attempted = sim.statistics.attempted_insertions;
        // The sphere limit already holds when the second run starts, so it makes no trial.
        sim.run();
        CHECK(sim.statistics.attempted_insertions == attempted);
    }
    SUBCASE("target_packing_fraction stops at the first iteration that reaches it") {
        auto options = seeded_options(1);
        options->target_packing_fraction = 0.3;
        options->enforce_radii_distribution = false;
        Simulator sim(box, sampler, options);
        const Result result = sim.run();
        const double last = orvanta::sphere_volume(0.05);
        CHECK(result.statistics.packing_fraction_simulator >= 0.3);
        // The run stops at the first acceptance that reaches 0.3: less the last sphere's volume
        // over the box volume of 1, the fraction was still below 0.3.
        CHECK((result.statistics.packing_fraction_simulator * 1.0 - last) / 1.0 < 0.3);
        // The final sum from the radii equals the running fraction bit for bit.
        CHECK(result.statistics.packing_fraction_geometry == result.statistics.packing_fraction_simulator);
    }
    SUBCASE("maximum_consecutive_rejections; enforced retries do not count as attempts") {
        auto options = seeded_options(1);
        options->maximum_consecutive_rejections = 50;
        options->maximum_attempts = 10;
        // Radius 0.3 in a periodic unit cube: after a few spheres, every retry of the same radius
        // fails.
        Simulator sim(box, std::make_shared<ConstantRadiusSampler>(0.3), options);
        sim.run();
        // The run stops on the 50th consecutive rejection, after more than 10 attempts, so
        // enforced retries are not counted against the 10 iterations.
        CHECK(sim.statistics.consecutive_rejections == 50);
        CHECK(sim.statistics.attempted_insertions > 10);
    }
    SUBCASE("enforced radii without a rejection limit: retries count against maximum_attempts") {
        auto options = seeded_options(1);
        options->maximum_consecutive_rejections = 0;
        options->maximum_attempts = 1000;
        Simulator sim(box, std::make_shared<ConstantRadiusSampler>(0.3), options);
        sim.run();  // the box holds only a few spheres of radius 0.3: retries never succeed
        // With no rejection limit, retries count against maximum_attempts, and the run stops at
        // exactly 1000 attempts.
        CHECK(sim.statistics.attempted_insertions == 1000);
        CHECK(sim.statistics.accepted_insertions < 10);
    }
}

TEST_CASE("final statistics: median, population deviation, geometry fraction") {
    struct Case {
        std::vector<double> radii;
        double median, std;
    };
    // For 1, 2, 3: median 2, mean 2, squares 1 + 0 + 1 over 3. For 4, 1, 3, 2: median 2.5, squares
    // summing to 5 over 4.
    const Case cases[] = {{{1.0, 2.0, 3.0}, 2.0, std::sqrt(2.0 / 3.0)}, {{4.0, 1.0, 3.0, 2.0}, 2.5, std::sqrt(1.25)}};
    for (const Case& k : cases) {
        // Each scripted radius is used in turn, one class per radius; a periodic cube of 1000 m
        // leaves room for all of them.
        auto sampler = std::make_shared<ScriptedSampler>(k.radii, 4.0, k.radii.size());
        auto options = seeded_options(9);
        options->maximum_spheres = k.radii.size();
        Simulator sim(make_cube(1000.0, true), sampler, options);
        const Result result = sim.run();
        CHECK(result.statistics.radius_median == k.median);
        CHECK(result.statistics.radius_std == doctest::Approx(k.std).epsilon(1e-15));
        double volume = 0.0;
        for (double r : k.radii) {
            volume += orvanta::sphere_volume(r);
        }
        // The box volume is 10^9.
        CHECK(result.statistics.packing_fraction_geometry == doctest::Approx(volume / 1e9).epsilon(1e-15));
        // The number of classes comes from the sampler: one per scripted radius.
        CHECK(result.number_of_classes == k.radii.size());
    }
}

TEST_CASE("a fixed seed reproduces the run; the engine continues across resets") {
    auto run_twice = [](std::uint64_t seed) {
        auto options = seeded_options(seed);
        options->maximum_attempts = 3000;
        options->maximum_consecutive_rejections = 1000;
        Simulator sim(make_cube(1.0, false), std::make_shared<UniformRadiusSampler>(0.02, 0.06, 3), options);
        const Result first = sim.run();
        // reset clears the spheres but not the engine, so the second run draws on and differs from
        // the first.
        sim.reset();
        const Result second = sim.run();
        return std::make_pair(first, second);
    };
    const auto a = run_twice(123);
    const auto b = run_twice(123);
    require_same_configuration(*a.first.sphere_configuration, *b.first.sphere_configuration);
    require_same_configuration(*a.second.sphere_configuration, *b.second.sphere_configuration);
    CHECK(a.first.sphere_configuration->center_positions != a.second.sphere_configuration->center_positions);
    CHECK(a.first.partial_volumes == b.first.partial_volumes);

    // Seed 0 gives different configurations in two simulators, so it does not fix the stream.
    const auto c = run_twice(0);
    const auto d = run_twice(0);
    CHECK(c.first.sphere_configuration->center_positions != d.first.sphere_configuration->center_positions);
}

TEST_CASE("a result shares the configuration until the next reset") {
    auto options = seeded_options(4);
    options->maximum_spheres = 3;
    Simulator sim(make_cube(1.0, true), std::make_shared<ConstantRadiusSampler>(0.05), options);
    const Result first = sim.run();
    const double fraction = first.statistics.packing_fraction_simulator;
    options->maximum_spheres = 5;
    // Without reset, the second run adds to the same configuration object. The first Result now
    // sees 5 spheres, while its copied statistics still say 3.
    const Result second = sim.run();
    CHECK((first.sphere_configuration == second.sphere_configuration));
    CHECK(first.sphere_configuration->radii_values.size() == 5);
    CHECK(first.statistics.sphere_count == 3);
    CHECK(first.statistics.packing_fraction_simulator == fraction);
    const double v = orvanta::sphere_volume(0.05);
    // The partial volumes were fixed at construction from 3 spheres, summed from 0 in index order.
    CHECK(first.partial_volumes == std::vector<double>{((0.0 + v) + v) + v});
    // Runs without a reset keep the start time.
    CHECK(second.statistics.start_time_seconds == first.statistics.start_time_seconds);

    sim.reset();
    // reset zeroes the counters, stamps a new start time and gives a new configuration; the old
    // Result keeps its 5 spheres.
    CHECK(sim.statistics.attempted_insertions == 0);
    CHECK(sim.statistics.start_time_seconds > 0.0);
    sim.run();
    CHECK((sim.sphere_configuration != first.sphere_configuration));
    CHECK(first.sphere_configuration->radii_values.size() == 5);
}

TEST_CASE("a sampler with a class outside its classes makes the run fail") {
    auto sampler = std::make_shared<ScriptedSampler>(std::vector<double>{0.1}, 0.1, 1);
    sampler->classify = [](double) { return 5; };
    auto options = seeded_options(4);
    options->maximum_spheres = 2;
    Simulator sim(make_cube(1.0, true), sampler, options);
    // The insertion takes class 5 as given; the run then fails with the class-index message
    // against the sampler's single class.
    CHECK_THROWS_WITH_AS(sim.run(), "Invalid class index in class_index_values.", std::runtime_error);
}

TEST_CASE("radius-0 spheres in a huge box: the 1e-12 m cell does not overflow") {
    auto sampler = std::make_shared<ScriptedSampler>(std::vector<double>{0.0}, 0.0, 1);
    auto options = seeded_options(4);
    options->maximum_attempts = 20;
    // With radius 0 the reach is 0 and never overlaps, so all 20 attempts are accepted.
    Simulator sim(make_cube(2e7, true), sampler, options);
    const Result result = sim.run();
    // The cell floor of 1e-12 over 2e7 m would give 2e19 cells a side, so the count is clamped at
    // kMaxCellIndex.
    CHECK(sim.grid->cell_size == 1e-12);
    CHECK(sim.grid->number_of_cells_x == SpatialGrid::kMaxCellIndex);
    CHECK(result.statistics.sphere_count == 20);
    // At most 64 records for 20 spheres: memory follows the occupied cells, not the clamped cell
    // count.
    CHECK(sim.grid->record_count() <= 64);  // memory for the occupied cells only
}

TEST_CASE("the overlap test decides as testing every sphere, also a hair from touching") {
    // Query points at the overlap distance of a stored sphere, give or take a few units in the
    // last place and a little more, decided against a plain test of every sphere. Rounded copies
    // of the spheres may settle clear cases only; the box of 1e6 m leaves them none.
    struct Case {
        const char* name;
        std::shared_ptr<MCDomain> box;
        double low, high, addition;
    };
    const Case cases[] = {{"periodic unit box", make_cube(1.0, true), 0.01, 0.05, 0.0},
                          {"walled box, addition", make_box(1.0, 0.7, 0.9, false), 0.01, 0.04, 0.003},
                          {"periodic flat box", make_box(3.0, 2.0, 0.2, true), 0.005, 0.03, 0.0},
                          {"periodic box of 1e6 m", make_cube(1e6, true), 0.01, 0.05, 0.0}};
    for (const Case& k : cases) {
        CAPTURE(k.name);
        auto options = seeded_options(31);
        options->minimum_center_separation_addition = k.addition;
        options->enforce_radii_distribution = false;
        options->maximum_attempts = 3000;
        const MCDomain& box = *k.box;
        Simulator sim(k.box, std::make_shared<UniformRadiusSampler>(k.low, k.high, 2), options);
        // 400 spheres of radius 0.05 on a lattice of spacing 0.3, 7 along x and 9 along y, in
        // layers along z with the seventh layer part full. They are placed and inserted by hand,
        // with the largest radius set first so the grid is sized for them.
        if (box.length_x > 100.0) {  // a packing by hand: random positions in a huge box rarely meet
            for (int n = 0; n < 400; ++n) {
                const Position c{box.length_x * 0.5 + 0.3 * (n % 7), box.length_y * 0.25 + 0.3 * (n / 7 % 9),
                                 1.0 + 0.3 * (n / 63)};
                sim.sphere_configuration->center_positions.push_back(c);
                sim.sphere_configuration->radii_values.push_back(0.05);
                sim.sphere_configuration->class_index_values.push_back(0);
            }
            sim.largest_radius = 0.05;
            sim.update_spatial_grid(0.05);
            for (std::size_t n = 0; n < 400; ++n) {
                sim.grid->insert(n, sim.sphere_configuration->center_positions[n], 0.05);
            }
        } else {
            sim.run();
        }
        const SphereConfiguration& c = *sim.sphere_configuration;
        REQUIRE(c.radii_values.size() > 100);
        // The reference test runs over every sphere, with the case's addition, which is never
        // negative here.
        const auto plain = [&](const Position& p, double r) {
            for (std::size_t j = 0; j < c.radii_values.size(); ++j) {
                const double dx = box.minimum_image(p[0] - c.center_positions[j][0], box.length_x);
                const double dy = box.minimum_image(p[1] - c.center_positions[j][1], box.length_y);
                const double dz = box.minimum_image(p[2] - c.center_positions[j][2], box.length_z);
                const double reach = (c.radii_values[j] + r) + k.addition;
                if (reach * reach > (dx * dx + dy * dy) + dz * dz) {
                    return true;
                }
            }
            return false;
        };
        std::mt19937_64 engine(5);
        int overlapping = 0;
        int clear = 0;
        for (int q = 0; q < 3000; ++q) {
            // A stored sphere is picked at random. The query point lies along a random direction
            // from its centre, at the overlap distance scaled by one of the offsets in turn.
            const std::size_t j = engine() % c.radii_values.size();
            // One query in four has a negative radius and reach: only reach^2 counts.
            const double r = q % 4 == 3 ? -c.radii_values[j] - 0.02 : sim.largest_radius * orvanta::uniform_unit(engine);
            double u[3];
            double norm = 0.0;
            for (double& v : u) {
                v = orvanta::uniform_unit(engine) - 0.5;
                norm += v * v;
            }
            const double reach = std::fabs((c.radii_values[j] + r) + k.addition);
            // The offsets are 0, a few units in the last place, and 1e-12 to 1e-5 either way,
            // cycled by q % 11.
            static const double kOffsets[] = {0.0, 0x1p-52, -0x1p-52, 0x1p-50, -0x1p-50, 1e-12, -1e-12, 1e-7, -1e-7, 1e-5, -1e-5};
            const double distance = reach * (1.0 + kOffsets[q % 11]);
            Position p;
            for (int axis = 0; axis < 3; ++axis) {
                p[axis] = c.center_positions[j][axis] + distance * (u[axis] / std::sqrt(norm));
            }
            p = box.wrap_position(p);
            // In a walled box, points outside the box are skipped.
            if (!box.periodic && !sim.is_inside_container(p, 0.0)) {
                continue;
            }
            const bool expected = plain(p, r);
            CHECK(sim.overlaps_existing(p, r) == expected);
            (expected ? overlapping : clear) += 1;
        }
        // Each outcome must occur more than 100 times, so both sides of the decision are tested.
        CHECK(overlapping > 100);
        CHECK(clear > 100);
    }
}

namespace {

// Spheres put in place as accepted ones are (configuration, then grid), without drawing.
void place_spheres(Simulator& sim, const std::vector<Position>& centres, const std::vector<double>& radii) {
    // largest_radius is raised first, and the grid is sized from it and the sampler's maximum
    // before any sphere is inserted.
    SphereConfiguration& c = *sim.sphere_configuration;
    for (double r : radii) {
        sim.largest_radius = std::max(sim.largest_radius, r);
    }
    sim.update_spatial_grid(std::max(sim.radius_sampler->maximum_radius(), sim.largest_radius));
    for (std::size_t n = 0; n < centres.size(); ++n) {
        // Each centre is wrapped, stored with class 0, then inserted into the grid under its new
        // index.
        const Position q = sim.domain->wrap_position(centres[n]);
        c.center_positions.push_back(q);
        c.radii_values.push_back(radii[n]);
        c.class_index_values.push_back(0);
        sim.grid->insert(c.radii_values.size() - 1, q, radii[n]);
    }
}

// The overlap test written plainly over every sphere.
bool overlaps_any(const Simulator& sim, const Position& p, double r) {
    const SphereConfiguration& c = *sim.sphere_configuration;
    const MCDomain& box = *sim.domain;
    const double add = sim.options->minimum_center_separation_addition;
    // A negative addition acts as 0, as in the engine's test above.
    const double a = add > 0.0 ? add : 0.0;
    for (std::size_t j = 0; j < c.radii_values.size(); ++j) {
        const double dx = box.minimum_image(p[0] - c.center_positions[j][0], box.length_x);
        const double dy = box.minimum_image(p[1] - c.center_positions[j][1], box.length_y);
        const double dz = box.minimum_image(p[2] - c.center_positions[j][2], box.length_z);
        const double reach = (c.radii_values[j] + r) + a;
        if (reach * reach > (dx * dx + dy * dy) + dz * dz) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST_CASE("the overlap test reaches spheres beyond r + largest radius and a rounded cell further") {
    for (const bool periodic : {false, true}) {
        CAPTURE(periodic);
        const auto box = make_cube(10.0, periodic);
        SUBCASE("a negative radius: (0.05 - 1)^2 = 0.9025 > 0.9^2, nine cells of 0.1 m away") {
            // The 0.05 radius sets an automatic cell of 0.1, so the search must reach by the size
            // of the reach, not by r plus the largest radius. At 1.1 away, 1.21 > 0.9025, so the
            // point is clear.
            Simulator sim(box, std::make_shared<ConstantRadiusSampler>(0.05), seeded_options(1));
            place_spheres(sim, {{5.0, 5.0, 5.0}}, {0.05});
            CHECK(sim.overlaps_existing({5.9, 5.0, 5.0}, -1.0));
            CHECK_FALSE(sim.overlaps_existing({6.1, 5.0, 5.0}, -1.0));
        }
        SUBCASE("a stored negative radius") {
            Simulator sim(box, std::make_shared<ConstantRadiusSampler>(0.05), seeded_options(1));
            // Here the stored radius is negative; the reach 0.05 - 1 gives the same overlap at
            // 0.9.
            place_spheres(sim, {{5.0, 5.0, 5.0}}, {-1.0});
            CHECK(sim.overlaps_existing({5.9, 5.0, 5.0}, 0.05));
        }
        SUBCASE("cells of rounded quotients three apart, closer than a reach of two cells") {
            // x / cell of the two centres is 7 - 2^-50 and 9 (rounded up across 8), so their
            // cells are 6 and 9, while |dx| < reach <= 2 cells: the query range 2 misses it.
            const double cell = 0.63328218826758731;
            const double r = 1.2665643765351746 / 2;
            const Position stored{4.4329753178731108, 5.0, 5.0};
            const Position query{5.6995396944082852, 5.0, 5.0};
            auto options = seeded_options(1);
            options->spatial_grid_cell_size = cell;
            Simulator sim(box, std::make_shared<ConstantRadiusSampler>(r), options);
            std::vector<Position> centres{stored};
            std::vector<double> radii{r};
            // 200 small spheres along y = 8.7, away from the pair.
            for (int n = 0; n < 200; ++n) {  // far away, so that the grid is worth asking
                centres.push_back({0.3 + 0.04 * n, 8.7, 0.5 + 0.001 * n});
                radii.push_back(0.01);
            }
            place_spheres(sim, centres, radii);
            // The REQUIREs pin the setup: cells 6 and 9, and a reach of two cells by ceiling.
            REQUIRE(sim.grid->cell_of(stored).i == 6);
            REQUIRE(sim.grid->cell_of(query).i == 9);
            REQUIRE(std::ceil((r + r) / cell) == 2.0);
            CHECK(query[0] - stored[0] < r + r);
            // The pair lies closer than 2r, so the test must find the overlap despite the gap of
            // three cells.
            CHECK(sim.overlaps_existing(query, r));
        }
    }
}

TEST_CASE("the overlap test decides as testing every sphere on adversarial inputs") {
    // Near-touching pairs to within ulps and around the rounded test's margin, boxes from 1e-12
    // to 1e30 m, float-subnormal, double-subnormal and zero radii, tiny radii at huge
    // coordinates, fixed cells below the overlap distance.
    std::mt19937_64 engine(11);
    const auto u = [&engine] { return orvanta::uniform_unit(engine); };
    const double exponents[] = {-12, -3, 0, 6, 12, 29, 30};
    int overlapping = 0;
    int clear = 0;
    for (int t = 0; t < 3000; ++t) {
        const bool periodic = t % 2 == 0;
        // The first edge runs from about 10^-12 to 2 x 10^30 m; the other edges are 0.5 to 1.5
        // times the first.
        const double length = std::pow(10.0, exponents[t % 7]) * (1.0 + u());
        const auto box = make_box(length, length * (0.5 + u()), length * (0.5 + u()), periodic);
        const double radii_scale[] = {1e-42, 1e-310, 0.0, length * 1e-2, length * 1e-9, length * 1e-15};
        // The radius scales include float-subnormal, double-subnormal and zero values, as well as
        // fractions of the edge.
        const double radius = radii_scale[engine() % 6] * (1.0 + u());
        auto options = seeded_options(1);
        // Every third case gets an addition; every fifth case with a positive radius gets a fixed
        // cell of 0.3 to 1.3 radii.
        options->minimum_center_separation_addition = t % 3 == 0 ? radius * u() : 0.0;
        if (t % 5 == 0 && radius > 0.0) {
            options->spatial_grid_cell_size = radius * (0.3 + u());
        }
        Simulator sim(box, std::make_shared<ScriptedSampler>(std::vector<double>{radius}, radius, 1), options);
        std::vector<Position> centres;
        std::vector<double> radii;
        for (int k = 0; k < 3; ++k) {
            centres.push_back({box->length_x * u(), box->length_y * u(), box->length_z * u()});
            radii.push_back(radius * (k == 0 ? 1.0 : u()));
        }
        // Sphere 1 sits one unit in the last place above sphere 0 along x, making an almost
        // coincident pair.
        centres[1] = {std::nextafter(centres[0][0], 2 * length), centres[0][1], centres[0][2]};
        // With a fixed cell, enough spheres that the query walks the cells rather than every sphere.
        for (int k = options->spatial_grid_cell_size > 0.0 ? 400 : 0; k > 0; --k) {
            centres.push_back({box->length_x * u(), box->length_y * u(), box->length_z * u()});
            radii.push_back(radius * u());
        }
        place_spheres(sim, centres, radii);
        const double a = options->minimum_center_separation_addition;
        for (int q = 0; q < 20; ++q) {
            const std::size_t j = engine() % radii.size();
            // One query in four draws a smaller radius; the others use the full radius.
            const double r = q % 4 == 0 ? radius * u() : radius;
            const double reach = (radii[j] + r) + a;
            const double margin = 10.0 * length * 0x1p-20;  // about the rounded test's margin
            double distance = reach;
            // The distance is chosen three ways: within four ulps of the reach, reached by
            // nextafter steps; within 1.5 margins either way, clamped at 0; or the reach scaled by
            // a relative offset of size up to 2^-e, with e drawn from 0 to 39.
            if (q % 3 == 0) {
                for (int k = static_cast<int>(engine() % 9) - 4; k != 0; k += k < 0 ? 1 : -1) {
                    distance = std::nextafter(distance, k < 0 ? 0.0 : 2 * length);
                }
            } else if (q % 3 == 1) {
                distance = std::max(0.0, reach + margin * (3.0 * u() - 1.5));
            } else {
                distance = reach * (1.0 + std::ldexp(2.0 * u() - 1.0, -static_cast<int>(engine() % 40)));
            }
            // Values 0 to 2 pick an axis, and 3 picks a random direction.
            const int axis = static_cast<int>(engine() % 4);  // along an axis, or any direction
            double v[3];
            double norm = 0.0;
            for (int k = 0; k < 3; ++k) {
                v[k] = axis == 3 ? u() - 0.5 : (k == axis ? 1.0 : 0.0);
                norm += v[k] * v[k];
            }
            Position p;
            for (int k = 0; k < 3; ++k) {
                p[k] = sim.sphere_configuration->center_positions[j][k] + distance * v[k] / std::sqrt(norm);
            }
            p = box->wrap_position(p);
            const bool expected = overlaps_any(sim, p, r);
            CHECK(sim.overlaps_existing(p, r) == expected);
            (expected ? overlapping : clear) += 1;
        }
    }
    // 3000 boxes of 20 queries make 60000 in all, and each outcome must appear more than 5000
    // times.
    CHECK(overlapping > 5000);
    CHECK(clear > 5000);
}
