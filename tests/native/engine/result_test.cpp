// Result construction, partial volumes, distance bins, pair distances and g_ij(r).

#include <doctest/doctest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/random_draw.hpp"
#include "engine/result.hpp"
#include "support.hpp"

using engine_test::make_box;
using engine_test::make_cube;

namespace {

// Builds a Result from its own new SphereConfiguration with default Statistics. When no radii are
// given, each sphere gets radius 0.1, so the three vectors keep equal lengths and the
// constructor's length checks pass.
Result make_result(std::shared_ptr<MCDomain> box, std::vector<Position> positions, std::vector<std::int32_t> classes,
                   std::size_t number_of_classes, std::vector<double> radii = {}) {
    auto configuration = std::make_shared<SphereConfiguration>();
    if (radii.empty()) {
        radii.assign(positions.size(), 0.1);
    }
    configuration->center_positions = std::move(positions);
    configuration->radii_values = std::move(radii);
    configuration->class_index_values = std::move(classes);
    return Result(std::move(box), configuration, number_of_classes, Statistics{});
}

}  // namespace

TEST_CASE("partial volumes per class and their fractions of the box volume") {
    auto box = make_cube(10.0, false);
    // Class 0 holds two spheres of radius 1 and class 1 holds one of radius 2, which has eight
    // times the volume of a radius-1 sphere. The fractions are these volumes over the box volume
    // of 1000; equality is exact, so the sums must round as these literals do.
    const Result result = make_result(box, {{1, 1, 1}, {2, 2, 2}, {5, 5, 5}}, {0, 0, 1}, 2, {1.0, 1.0, 2.0});
    CHECK(result.partial_volumes == std::vector<double>{8.377580409572781, 33.510321638291124});
    CHECK(result.partial_volume_fractions == std::vector<double>{0.008377580409572781, 0.033510321638291124});

    // With no spheres each class still gets an entry of 0, and with no classes both vectors are
    // empty.
    const Result empty = make_result(box, {}, {}, 3);
    CHECK(empty.partial_volumes == std::vector<double>(3, 0.0));
    CHECK(empty.partial_volume_fractions == std::vector<double>(3, 0.0));
    const Result none = make_result(box, {}, {}, 0);
    CHECK(none.partial_volumes.empty());
    CHECK(none.partial_volume_fractions.empty());
}

TEST_CASE("Result construction refuses inconsistent configurations") {
    auto box = make_cube(10.0, false);
    auto configuration = std::make_shared<SphereConfiguration>();
    configuration->center_positions = {{1, 1, 1}, {2, 2, 2}};
    // Two positions against one radius: the first length check fires.
    configuration->radii_values = {1.0};
    CHECK_THROWS_WITH_AS(Result(box, configuration, 1, Statistics{}), "positions and radii must have same length.",
                         std::invalid_argument);
    configuration->radii_values = {1.0, 1.0};
    // Radii now match, but one class index for two positions is refused with invalid_argument.
    configuration->class_index_values = {0};
    CHECK_THROWS_WITH_AS(Result(box, configuration, 1, Statistics{}),
                         "classes must have same length as positions.", std::invalid_argument);
    // An empty class list passes the positions check and is caught by a later check of classes
    // against radii, which throws runtime_error instead.
    configuration->class_index_values = {};
    CHECK_THROWS_WITH_AS(Result(box, configuration, 1, Statistics{}),
                         "class_index_values and radii_values must have the same length.", std::runtime_error);
    // A null domain is refused with its own message; a null configuration is checked by exception
    // type only.
    CHECK_THROWS_WITH_AS(Result(nullptr, configuration, 1, Statistics{}), "domain must be valid.",
                         std::invalid_argument);
    CHECK_THROWS_AS(Result(box, nullptr, 1, Statistics{}), std::invalid_argument);

    // A class index outside [0, number_of_classes) is refused before anything is written.
    for (const std::int32_t bad : {2, -1}) {
        // Index 2 equals number_of_classes and -1 is below zero; both are refused.
        configuration->class_index_values = {0, bad};
        CHECK_THROWS_WITH_AS(Result(box, configuration, 2, Statistics{}),
                             "Invalid class index in class_index_values.", std::runtime_error);
    }
}

TEST_CASE("class counts") {
    // Classes {1, 0, 1} over three classes count one sphere in class 0, two in class 1 and none in
    // class 2.
    Result result = make_result(make_cube(10.0, false), {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, {1, 0, 1}, 3);
    CHECK(result.class_counts() == std::vector<std::size_t>{1, 2, 0});
    // Counts are taken from the configuration at each call, so an index edited after construction
    // makes class_counts throw for 3, past the last class, and for -1.
    for (const std::int32_t bad : {3, -1}) {
        result.sphere_configuration->class_index_values[2] = bad;
        CHECK_THROWS_WITH_AS(result.class_counts(), "Invalid class index in class_index_values.", std::runtime_error);
    }
}

TEST_CASE("distance bins of a 2 x 3 x 4 box") {
    // The shortest edge is 2, so r_max is 1 and four bins are 0.25 wide, with centres mid-bin.
    const Result result = make_result(make_box(2.0, 3.0, 4.0, false), {}, {}, 1);
    const DistanceBins bins(result, 4);
    CHECK(bins.r_max == 1.0);
    CHECK(bins.bin_width == 0.25);
    CHECK(bins.centers == std::vector<double>{0.125, 0.375, 0.625, 0.875});
    // Each shell volume is the difference of the ball volumes at its two edges: the first is the
    // ball of radius 0.25, the second the ball of 0.5 less the ball of 0.25, about 0.458.
    CHECK(bins.shell_volumes ==
          std::vector<double>{0.06544984694978735, 0.4581489286485115, 1.2435470920459597, 2.421644337142132});
}

TEST_CASE("pair distances below half the shortest edge") {
    SUBCASE("minimum image in a periodic box only") {
        // The centres are 9 apart along x in a box of 10 with r_max 5. The periodic box sees them
        // 1 apart through the boundary; the walled box sees 9 and keeps nothing.
        const Result periodic = make_result(make_cube(10.0, true), {{0.5, 1, 1}, {9.5, 1, 1}}, {0, 0}, 1);
        const auto [d, ci, cj] = periodic.compute_partial_pair_distances(0);
        CHECK(d == std::vector<double>{1.0});
        const Result closed = make_result(make_cube(10.0, false), {{0.5, 1, 1}, {9.5, 1, 1}}, {0, 0}, 1);
        CHECK(std::get<0>(closed.compute_partial_pair_distances(0)).empty());
    }
    SUBCASE("exactly r_max is not retained, just below is") {
        // Centres exactly 5 apart equal r_max and are dropped, so the test is strictly less than;
        // 4.999 apart is kept.
        const Result at = make_result(make_cube(10.0, false), {{1, 1, 1}, {6, 1, 1}}, {0, 0}, 1);
        CHECK(std::get<0>(at.compute_partial_pair_distances(0)).empty());
        const Result below = make_result(make_cube(10.0, false), {{1, 1, 1}, {5.999, 1, 1}}, {0, 0}, 1);
        CHECK(std::get<0>(below.compute_partial_pair_distances(0)).size() == 1);
    }
    SUBCASE("traversal order, class order and the retained-pair limit") {
        // Only (0, 3) and (1, 2) are nearer than r_max = 5 m.
        const Result result =
            make_result(make_cube(10.0, false), {{0, 0, 0}, {9, 9, 9}, {9, 9, 8}, {1, 0, 0}}, {2, 1, 0, 1}, 3);
        // Pairs are walked as (0,1), (0,2), (0,3), (1,2), (1,3), (2,3). The two kept are (0,3) and
        // (1,2), the first class taken from the lower index: 2 then 1, and 1 then 0.
        const auto all = result.compute_partial_pair_distances(0);
        CHECK(std::get<0>(all) == std::vector<double>{1.0, 1.0});
        CHECK(std::get<1>(all) == std::vector<int>{2, 1});
        CHECK(std::get<2>(all) == std::vector<int>{1, 0});
        // A limit of 6, the number of pairs of four spheres, gives the same as no limit (0).
        CHECK(result.compute_partial_pair_distances(6) == all);
        // With limit 1 the result holds classes 2 and 1 of pair (0, 3), the first pair within
        // r_max. Pair (0, 1) has the same classes but lies about 15.6 apart, so the limit counts
        // kept pairs.
        const auto first = result.compute_partial_pair_distances(1);
        CHECK(std::get<1>(first) == std::vector<int>{2});
        CHECK(std::get<2>(first) == std::vector<int>{1});
    }
    SUBCASE("fewer than two spheres, then the class checks") {
        // With one sphere the call returns empty before the class list is checked, even though
        // that list has three entries.
        Result one = make_result(make_cube(10.0, false), {{1, 1, 1}}, {0}, 1);
        one.sphere_configuration->class_index_values = {0, 0, 0};
        CHECK(std::get<0>(one.compute_partial_pair_distances(0)).empty());
        Result two = make_result(make_cube(10.0, false), {{1, 1, 1}, {2, 2, 2}}, {0, 0}, 1);
        // With two spheres, an empty class list and then a list of the wrong length each raise
        // their own error.
        two.sphere_configuration->class_index_values.clear();
        CHECK_THROWS_WITH_AS(two.compute_partial_pair_distances(0),
                             "compute_partial_pair_distances requires sphere_configuration->class_index_values to be set.",
                             std::runtime_error);
        two.sphere_configuration->class_index_values = {0};
        CHECK_THROWS_WITH_AS(two.compute_partial_pair_distances(0),
                             "class_index_values and center_positions must have the same length.",
                             std::runtime_error);
    }
}

TEST_CASE("free pair helpers") {
    const auto closed = make_cube(1.0, false);
    // In the closed unit cube, 0.5 and -0.5 (half an edge either way) are left as they are, while
    // 0.7 becomes 0.7 - 1; Approx allows for the rounding of that difference.
    CHECK(minimum_image_displacement(closed, {0.5, -0.5, 0.7})[0] == 0.5);
    CHECK(minimum_image_displacement(closed, {0.5, -0.5, 0.7})[1] == -0.5);
    CHECK(minimum_image_displacement(closed, {0.5, -0.5, 0.7})[2] == doctest::Approx(-0.3));

    // The scale is the pair count over the limit. Three spheres give 3 pairs, so limit 1 scales by
    // 3; 100 spheres give 4950 pairs over 99. A limit of 0, or one equal to the pair count, means
    // every pair and scale 1.
    CHECK(pair_sampling_scale(3, 1) == 3.0);
    CHECK(pair_sampling_scale(100, 99) == 4950.0 / 99.0);
    CHECK(pair_sampling_scale(3, 0) == 1.0);
    CHECK(pair_sampling_scale(3, 3) == 1.0);

    // n = 3: an index is the high word of output x 3 (the rejection needs a low word of 0).
    const std::vector<Position> positions{{0, 0, 0}, {0.1, 0, 0}, {0, 0.3, 0}, {9, 9, 9}};
    // Two engines from the same seed: one feeds the function, the other replays the draws the
    // function is expected to make.
    std::mt19937_64 engine(8);
    std::mt19937_64 copy(8);
    const double d = random_pair_distance(closed, 3, positions, engine);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // Each index is the high 64 bits of a draw times 3, so it lies in [0, 3), and both are redrawn
    // together until they differ. Only the first three positions can be picked, so the far fourth
    // one is never used.
    do {
        a = static_cast<std::uint64_t>((static_cast<unsigned __int128>(copy()) * 3) >> 64);
        b = static_cast<std::uint64_t>((static_cast<unsigned __int128>(copy()) * 3) >> 64);
    } while (a == b);
    CHECK(d == std::sqrt(distance_squared(positions[a], positions[b])));
    // Equal engine states show the function made exactly these draws and no more.
    CHECK((engine == copy));
    // A count below 2, or above the four positions given, is refused.
    CHECK_THROWS_AS(random_pair_distance(closed, 1, positions, engine), std::invalid_argument);
    CHECK_THROWS_AS(random_pair_distance(closed, 5, positions, engine), std::invalid_argument);
}

TEST_CASE("g of two spheres 1.5 m apart in a 10 m box") {
    auto box = make_cube(10.0, false);
    SUBCASE("one class") {
        // The centres are 1.5 apart, in bin 1 of five 1 m bins up to r_max 5. The single pair is
        // counted from each end, so the bin holds 2.
        const Result result = make_result(box, {{1, 1, 1}, {2.5, 1, 1}}, {0, 0}, 1);
        std::uint64_t visited = 0;
        const PairCountTensor counts = result.histogram_partial_pairs(5, 5.0, 1.0, 0, visited);
        CHECK(visited == 1);
        CHECK(counts == PairCountTensor{{{0, 2, 0, 0, 0}}});
        const auto expected = result.expected_partial_pair_counts(5);
        // This equals 2 x 1 / 1000 times the volume between radii 1 and 2, about 29.32, the other
        // count being one less because both spheres share the class.
        CHECK(std::get<1>(expected)[0][0][1] == 0.05864306286700947);
        const auto [centers, g] = result.compute_partial_pair_correlation_function(5, 0);
        CHECK(centers == std::vector<double>{0.5, 1.5, 2.5, 3.5, 4.5});
        // g is the count over the expected count: 2 / 0.0586... is about 34.1.
        CHECK(g == PartialTensor{{{0.0, 34.104630662549006, 0.0, 0.0, 0.0}}});
    }
    SUBCASE("one sphere in each of two classes, and an empty third class") {
        // Across classes each direction has one count and expects 1 x 1 / 1000 of the same shell,
        // so both off-diagonal entries give the same peak. The row and column of the empty third
        // class stay 0.
        const Result result = make_result(box, {{1, 1, 1}, {2.5, 1, 1}}, {0, 1}, 3);
        const auto g = std::get<1>(result.compute_partial_pair_correlation_function(5, 0));
        const std::vector<double> zero(5, 0.0);
        const std::vector<double> peak{0.0, 34.104630662549006, 0.0, 0.0, 0.0};
        CHECK(g == PartialTensor{{zero, peak, zero}, {peak, zero, zero}, {zero, zero, zero}});
    }
    SUBCASE("exactly r_max apart counts nothing; the shape stays complete") {
        // Two classes are declared but only class 0 is used. With the only pair at exactly r_max,
        // g is the full 2 x 2 x 5 tensor of zeros.
        const Result result = make_result(box, {{1, 1, 1}, {6, 1, 1}}, {0, 0}, 2);
        const auto g = std::get<1>(result.compute_partial_pair_correlation_function(5, 0));
        CHECK(g == make_partial_tensor(2, 5));
    }
}

TEST_CASE("a pair limit of 1 examines the pair (0, 1) and scales the counts by T") {
    // Three spheres, limit 1: only (0, 1) is examined and counted 3 times over.
    const Result result = make_result(make_cube(10.0, false), {{1, 1, 1}, {2.5, 1, 1}, {1, 2.5, 1}}, {0, 0, 0}, 1);
    std::uint64_t visited = 0;
    const PairCountTensor counts = result.histogram_partial_pairs(5, 5.0, 1.0, 1, visited);
    CHECK(visited == 1);
    CHECK(counts[0][0][1] == 2);
    const PartialTensor expected = std::get<1>(result.expected_partial_pair_counts(5));
    const PartialTensor g = std::get<1>(result.compute_partial_pair_correlation_function(5, 1));
    // The two counts of pair (0, 1), times the scale of 3, over the expected count.
    CHECK(g[0][0][1] == (2.0 * 3.0) / expected[0][0][1]);
    const PartialTensor every = std::get<1>(result.compute_partial_pair_correlation_function(5, 0));
    // A limit of 3 equals the pair count and matches no limit.
    CHECK(every == std::get<1>(result.compute_partial_pair_correlation_function(5, 3)));
    CHECK(every[0][0][1] == 4.0 / expected[0][0][1]);  // two pairs at 1.5 m, one at 2.12 m
    CHECK(every[0][0][2] == 2.0 / expected[0][0][2]);
}

TEST_CASE("the histogram matches a plain pair walk to the bit") {
    std::mt19937_64 engine(99);
    // Each box gets its own 300 positions and classes 0 to 2 from the one engine; the box is 1 x
    // 1.2 x 0.9.
    for (const bool periodic : {true, false}) {
        auto box = make_box(1.0, 1.2, 0.9, periodic);
        std::vector<Position> positions;
        std::vector<std::int32_t> classes;
        for (int i = 0; i < 300; ++i) {
            positions.push_back(box->random_position(engine, 0.0));
            classes.push_back(static_cast<std::int32_t>(engine() % 3));
        }
        const Result result = make_result(box, positions, classes, 3);
        const std::size_t bins = 7;
        const DistanceBins edges(result, bins);
        // 300 spheres give 300 x 299 / 2 = 44850 pairs; the limits cover no limit, two partial
        // caps and exactly all.
        for (const std::size_t limit : {std::size_t{0}, std::size_t{1000}, std::size_t{12345}, std::size_t{44850}}) {
            CAPTURE(periodic);
            CAPTURE(limit);
            PairCountTensor plain(3, std::vector<std::vector<std::uint64_t>>(3, std::vector<std::uint64_t>(bins, 0)));
            // A cap L < T examines the pairs at positions floor(m T / L) of the traversal order.
            const std::uint64_t cap = (limit == 0 || limit >= 44850) ? 44850 : limit;
            std::uint64_t position = 0;
            std::uint64_t m = 0;
            for (std::size_t a = 0; a < 300; ++a) {
                for (std::size_t b = a + 1; b < 300; ++b, ++position) {
                    // For cap 1000 the examined positions are 0, 44, 89, 134 and so on. As 44850 /
                    // cap is at least 1 they rise strictly, so m ends equal to cap.
                    if (m * 44850 / cap != position) {
                        continue;
                    }
                    ++m;
                    const double dx = box->minimum_image(positions[b][0] - positions[a][0], box->length_x);
                    const double dy = box->minimum_image(positions[b][1] - positions[a][1], box->length_y);
                    const double dz = box->minimum_image(positions[b][2] - positions[a][2], box->length_z);
                    // Grouped as written, because the comparison with the histogram is exact and a
                    // differently rounded distance could land in another bin.
                    const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
                    if (d < edges.r_max) {
                        // k is checked against the bin count before counting, so a quotient that
                        // reaches the bin count is dropped.
                        const auto k = static_cast<std::uint64_t>(d / edges.bin_width);
                        if (k < bins) {
                            // Each pair counts once under (class a, class b) and once under (class
                            // b, class a), so the tensor is symmetric.
                            plain[classes[a]][classes[b]][k] += 1;
                            plain[classes[b]][classes[a]][k] += 1;
                        }
                    }
                }
            }
            std::uint64_t visited = 0;
            CHECK(result.histogram_partial_pairs(bins, edges.r_max, edges.bin_width, limit, visited) == plain);
            // visited is the number of pairs examined, and the mirror loop examined the same
            // number.
            CHECK(visited == cap);
            CHECK(m == cap);
            // Counts are scaled up by pairs over cap only when part of the pairs was examined.
            const double scale = cap < 44850 ? 44850.0 / static_cast<double>(cap) : 1.0;
            const PartialTensor expected = std::get<1>(result.expected_partial_pair_counts(bins));
            CHECK(std::get<1>(result.compute_partial_pair_correlation_function(bins, limit)) ==
                  normalize_partial_histogram(plain, expected, scale));
        }
    }
}

TEST_CASE("pair correlation failures, in order") {
    auto box = make_cube(10.0, false);
    Result one = make_result(box, {{1, 1, 1}}, {0}, 1);
    // One sphere fails first, before the zero bin count is looked at.
    CHECK_THROWS_WITH_AS(one.compute_partial_pair_correlation_function(0, 0),
                         "Need at least two particles to compute partial pair correlation.", std::runtime_error);
    Result result = make_result(box, {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}}, {0, 0, 0, 0}, 1);
    CHECK_THROWS_WITH_AS(result.compute_partial_pair_correlation_function(0, 0),
                         "number_of_distance_bins must be > 0.", std::runtime_error);
    auto& classes = result.sphere_configuration->class_index_values;
    classes.clear();
    // After the bin count comes an empty class list, then a list of the wrong length, whose
    // message gives both sizes.
    CHECK_THROWS_WITH_AS(result.compute_partial_pair_correlation_function(3, 0),
                         "class_index_values must be set for partial pair correlation.", std::runtime_error);
    classes = {0, 0, 0};
    CHECK_THROWS_WITH_AS(result.compute_partial_pair_correlation_function(3, 0),
                         "class_index_values {3} and center_positions {4} must have the same length.",
                         std::runtime_error);
    classes = {0, 0, 0, 0};
    // number_of_classes is read at the call, as is the domain volume, which the test changes
    // through the shared box.
    result.number_of_classes = 0;
    CHECK_THROWS_WITH_AS(result.compute_partial_pair_correlation_function(3, 0), "number_of_classes must be > 0.",
                         std::runtime_error);
    result.number_of_classes = 1;
    box->volume = 0.0;
    CHECK_THROWS_WITH_AS(result.compute_partial_pair_correlation_function(3, 0), "domain->volume must be > 0.",
                         std::runtime_error);
    box->volume = 1000.0;
    // With one class, 1 is past the end and -2 is below zero; the histogram alone refuses them
    // too.
    for (const std::int32_t bad : {1, -2}) {
        classes = {0, bad, 0, 0};
        CHECK_THROWS_WITH_AS(result.compute_partial_pair_correlation_function(3, 0),
                             "Invalid class index in class_index_values.", std::runtime_error);
        std::uint64_t visited = 0;
        CHECK_THROWS_AS(result.histogram_partial_pairs(3, 5.0, 5.0 / 3.0, 0, visited), std::runtime_error);
    }
}

TEST_CASE("the bytes of nested K x K x B tensors") {
    // K = 2, B = 3: four rows of 3 values (24 + 16 bytes each) and three tables of two 24-byte
    // headers (48 + 16 bytes each).
    std::uint64_t bytes = 0;
    // K = 2, B = 3, one tensor: 4 x 40 + 3 x 64 = 352 bytes, and a count of 3 triples it.
    CHECK(orvanta::nested_tensor_bytes(2, 3, 1, bytes));
    CHECK(bytes == 4 * 40 + 3 * 64);
    CHECK(orvanta::nested_tensor_bytes(2, 3, 3, bytes));
    CHECK(bytes == 3 * (4 * 40 + 3 * 64));
    CHECK(orvanta::nested_tensor_bytes(2, 0, 1, bytes));  // rows without values allocate nothing
    CHECK(bytes == 3 * 64);
    // K = 100000 and B = 4 give 10^10 rows of 4 x 8 + 16 = 48 bytes, plus 100001 tables of 100000
    // headers of 24 bytes and 16 more, all times 3.
    CHECK(orvanta::nested_tensor_bytes(100000, 4, 3, bytes));
    CHECK(bytes == 3 * (10000000000ULL * 48 + 100001ULL * (100000 * 24 + 16)));
    // Past 64 bits, in any factor.
    CHECK_FALSE(orvanta::nested_tensor_bytes(std::size_t{1} << 32, 1, 1, bytes));
    CHECK_FALSE(orvanta::nested_tensor_bytes(1, std::size_t{1} << 61, 1, bytes));
    CHECK_FALSE(orvanta::nested_tensor_bytes(10000, 1000000000000ULL, 1, bytes));
    CHECK_FALSE(orvanta::nested_tensor_bytes(100000, 4, std::size_t{1} << 62, bytes));
}

TEST_CASE("the memory a process can have follows its address-space and data limits") {
    // Physical memory as the page count times the page size.
    const std::uint64_t physical = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                   static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE));
    CHECK(orvanta::process_memory_limit() <= physical);
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        CAPTURE(resource);
        rlimit saved{};
        REQUIRE(getrlimit(resource, &saved) == 0);
        rlimit lowered = saved;
        // Only the soft limit is lowered, never raised, to at most half of physical memory. It is
        // put back right after the reading, so the rest of the run keeps its limits.
        lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, physical / 2);
        REQUIRE(setrlimit(resource, &lowered) == 0);
        const std::uint64_t limit = orvanta::process_memory_limit();
        REQUIRE(setrlimit(resource, &saved) == 0);
        // The reported limit follows the lowered resource.
        CHECK(limit <= physical / 2);
    }
}

TEST_CASE("a pair correlation whose tensors cannot fit is refused at once") {
    // The message of the std::bad_alloc a call throws, less the process's limit, which varies.
    const auto refusal = [](const auto& call) -> std::string {
        // The message is accepted only if the closing phrase, 29 characters, ends it and the size
        // between it and "more than the " is not empty. That size is replaced by "...". Other
        // outcomes return text that fails the CHECK and shows itself, and an exception of another
        // type passes through.
        try {
            call();
        } catch (const std::bad_alloc& error) {
            const std::string message = error.what();
            const std::string limit = "more than the ";
            const std::size_t at = message.find(limit);
            const std::size_t end = message.find(" bytes this process can have.", at);
            if (at == std::string::npos || end == std::string::npos ||
                end + 29 != message.size() || end == at + limit.size()) {
                return "unexpected message: " + message;
            }
            return message.substr(0, at + limit.size()) + "..." + message.substr(end);
        }
        return "no std::bad_alloc";
    };
    // 100,000 classes: three 100000 x 100000 x 4 tensors of 2.2e12 bytes in all.
    REQUIRE(orvanta::process_memory_limit() < 2000000000000ULL);
    const Result result = make_result(make_cube(10.0, false), {{1, 1, 1}, {2, 1, 1}}, {0, 1}, 100000);
    CHECK(refusal([&] { result.compute_partial_pair_correlation_function(4, 0); }) ==
          "partial pair correlation needs 2.2e+12 bytes for its 100000 x 100000 x 4 tensors, more than the ... "
          "bytes this process can have.");
    // With a pair limit of 1 the same sizes are refused, as TensorMemoryError.
    CHECK_THROWS_AS(result.compute_partial_pair_correlation_function(4, 1), orvanta::TensorMemoryError);
    // The checks of the configuration come first.
    CHECK_THROWS_WITH_AS(result.compute_partial_pair_correlation_function(0, 0),
                         "number_of_distance_bins must be > 0.", std::runtime_error);

    // Counts past 64 bits are refused, with their size in floating point.
    CHECK(refusal([] { orvanta::require_tensor_memory("a test", std::size_t{1} << 32, std::size_t{1} << 32, 3); }) ==
          "a test needs 1.9e+30 bytes for its 4294967296 x 4294967296 x 4294967296 tensors, more than the ... "
          "bytes this process can have.");
    // One class and 2^59 bins is refused; 2^61 bins, more than a vector can hold, keep the vector's
    // own length_error.
    const Result one = make_result(make_cube(10.0, false), {{1, 1, 1}, {2, 1, 1}}, {0, 0}, 1);
    // 2^59 bins of 8 bytes, 2^62 bytes, fit in 64 bits and are refused by the memory check; with
    // 2^61 bins the vector's length_error comes out instead.
    CHECK_THROWS_AS(one.compute_partial_pair_correlation_function(std::size_t{1} << 59, 0), orvanta::TensorMemoryError);
    CHECK_THROWS_AS(one.compute_partial_pair_correlation_function(std::size_t{1} << 61, 0), std::length_error);
    // K = 100 and B = 100, three times, is about 25 million bytes and is expected to fit.
    CHECK_NOTHROW(orvanta::require_tensor_memory("a test", 100, 100, 3));
}
