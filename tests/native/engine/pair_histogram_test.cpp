// Every pair histogram kernel against a plain pair walk: same counts to the bit, same pairs examined.

#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/pair_histogram_kernels.hpp"
#include "engine/random_draw.hpp"
#include "support.hpp"

using engine_test::make_box;
using namespace orvanta::pair_histogram;

namespace {

struct Case {
    std::shared_ptr<MCDomain> box;
    SphereConfiguration spheres;
    std::size_t classes;
};

// Whether the pair at `position` of the traversal order is examined by a walk capped at `limit`
// of `total` pairs: it is when position = floor(m total / limit) for some m, here in 128-bit
// arithmetic. Calls must come in increasing position; `m` keeps the next examined index.
bool examined_at(std::uint64_t position, std::uint64_t total, std::uint64_t limit, std::uint64_t& m) {
    if (limit >= total) {
        return true;
    }
    if (m < limit && static_cast<unsigned __int128>(m) * total / limit == position) {
        ++m;
        return true;
    }
    return false;
}

// The histogram as written out: every pair in order, those examined under `limit`, distance, bin,
// two counts.
std::vector<std::uint64_t> plain_counts(const Case& c, std::size_t bins, double r_max, double bin_width,
                                        std::uint64_t limit, std::uint64_t& visited) {
    const auto& p = c.spheres.center_positions;
    const auto& cls = c.spheres.class_index_values;
    const std::uint64_t total = static_cast<std::uint64_t>(p.size()) * (p.size() - 1) / 2;
    std::vector<std::uint64_t> counts(c.classes * c.classes * bins, 0);
    visited = 0;
    std::uint64_t position = 0;
    std::uint64_t m = 0;
    for (std::size_t a = 0; a < p.size(); ++a) {
        for (std::size_t b = a + 1; b < p.size(); ++b, ++position) {
            if (!examined_at(position, total, limit, m)) {
                continue;
            }
            ++visited;
            const double dx = c.box->minimum_image(p[b][0] - p[a][0], c.box->length_x);
            const double dy = c.box->minimum_image(p[b][1] - p[a][1], c.box->length_y);
            const double dz = c.box->minimum_image(p[b][2] - p[a][2], c.box->length_z);
            const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
            if (d < r_max) {
                const auto k = static_cast<std::uint64_t>(d / bin_width);
                if (k < bins) {
                    const auto ca = static_cast<std::size_t>(cls[a]);
                    const auto cb = static_cast<std::size_t>(cls[b]);
                    counts[(ca * c.classes + cb) * bins + k] += 1;
                    counts[(cb * c.classes + ca) * bins + k] += 1;
                }
            }
        }
    }
    return counts;
}

Case random_case(bool periodic, std::size_t n, std::size_t classes, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    Case c{make_box(1.0, 1.2, 0.9, periodic), {}, classes};
    for (std::size_t i = 0; i < n; ++i) {
        c.spheres.center_positions.push_back(c.box->random_position(engine, 0.0));
        c.spheres.class_index_values.push_back(static_cast<std::int32_t>(engine() % classes));
    }
    return c;
}

// Spheres on the axes through the origin at chosen distances from it (sqrt(x * x) == x, so the
// pairs with the first sphere lie exactly at these distances), in a box of the given edge.
Case axis_case(bool periodic, double edge, const std::vector<double>& distances) {
    Case c{make_box(edge, edge, edge, periodic), {}, 2};
    c.spheres.center_positions.push_back({0.0, 0.0, 0.0});
    for (const double d : distances) {
        c.spheres.center_positions.push_back({d, 0.0, 0.0});
        c.spheres.center_positions.push_back({0.0, -d, 0.0});
        c.spheres.center_positions.push_back({0.0, 0.0, d});
    }
    for (std::size_t i = 0; i < c.spheres.center_positions.size(); ++i) {
        c.spheres.class_index_values.push_back(static_cast<std::int32_t>(i % 2));
    }
    return c;
}

double below(double x) { return std::nextafter(x, 0.0); }

// Every kernel, with and without a pair limit, against the plain walk. A limit of 0 stands for
// every pair, as the callers' pair limit has it.
void check_every_kernel(const Case& c, std::size_t bins, const std::vector<std::uint64_t>& limits) {
    const double r_max = 0.5 * std::min({c.box->length_x, c.box->length_y, c.box->length_z});
    const double bin_width = r_max / static_cast<double>(bins);
    const std::size_t n = c.spheres.center_positions.size();
    const std::uint64_t total = (static_cast<std::uint64_t>(n) - 1) * n / 2;
    for (const std::uint64_t limit : limits) {
        const std::uint64_t cap = (limit == 0 || limit >= total) ? total : limit;  // 0: every pair
        std::uint64_t plain_visited = 0;
        const std::vector<std::uint64_t> plain = plain_counts(c, bins, r_max, bin_width, cap, plain_visited);
        for (const PairKernel& kernel : available_pair_kernels()) {
            CAPTURE(std::string(kernel.name));
            CAPTURE(c.box->periodic);
            CAPTURE(bins);
            CAPTURE(limit);
            std::vector<std::uint64_t> counts;
            CHECK(walk_pair_histogram(kernel, *c.box, c.spheres, c.classes, bins, r_max, bin_width, cap, counts) ==
                  plain_visited);
            CHECK(counts == plain);
        }
    }
}

}  // namespace

TEST_CASE("the squared-distance bound decides exactly as the root does") {
    std::mt19937_64 engine(5);
    std::vector<double> radii{1.0, 0.5, 5.0, 1.0 / 3.0, 0.1, 0.6, 1e-160, 1e-300, 5e-324, 1e200,
                              std::numeric_limits<double>::max()};
    for (int i = 0; i < 200; ++i) {
        radii.push_back(std::ldexp(orvanta::uniform_unit(engine) + 0.5, static_cast<int>(engine() % 40) - 20));
    }
    for (const double r : radii) {
        CAPTURE(r);
        const double bound = squared_distance_bound(r);
        CHECK(std::sqrt(bound) >= r);
        CHECK(std::sqrt(below(bound)) < r);
        // Squares near r * r: kept below the bound exactly when their root is below r.
        double s = r * r;
        for (int step = 0; step < 8; ++step) {
            s = below(s);
        }
        for (int step = 0; step < 16 && s < std::numeric_limits<double>::infinity(); ++step) {
            CHECK((s < bound) == (std::sqrt(s) < r));
            s = std::nextafter(s, std::numeric_limits<double>::infinity());
        }
    }
    CHECK(squared_distance_bound(std::numeric_limits<double>::infinity()) == std::numeric_limits<double>::infinity());
    for (const double r : {0.0, -0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        CHECK(squared_distance_bound(r) == 0.0);
    }
}

TEST_CASE("a capped walk examines the pairs at positions floor(m T / L)") {
    // The pair at a position of the traversal order, by bisection over the row starts
    // a (2n - a - 1) / 2, in 128-bit arithmetic: independent of the stepping under test.
    const auto pair_at = [](std::uint64_t n, std::uint64_t position) {
        using Wide = unsigned __int128;
        const auto row_start = [n](std::uint64_t a) { return static_cast<Wide>(a) * (2 * static_cast<Wide>(n) - a - 1) / 2; };
        std::uint64_t low = 0;  // row_start(low) <= position < row_start(high)
        std::uint64_t high = n - 1;
        while (high - low > 1) {
            const std::uint64_t middle = low + (high - low) / 2;
            (row_start(middle) <= position ? low : high) = middle;
        }
        return std::pair<std::uint64_t, std::uint64_t>{low, low + 1 + static_cast<std::uint64_t>(position - row_start(low))};
    };
    struct Sampled {
        std::uint64_t n;
        std::uint64_t limit;
    };
    // T/L whole and not, L = 1, L = T - 1, L = T, strides longer than rows (n = 50: T = 1225, rows
    // of at most 49 pairs), and half a billion spheres (T above 2^56) with a prime limit.
    const std::vector<Sampled> cases{{2, 1},   {3, 1},    {3, 2},     {5, 5},     {5, 3},      {50, 1},
                                     {50, 7},  {50, 25},  {50, 612},  {50, 1224}, {1201, 4321}, {1201, 720599},
                                     {500000000ULL, 9973}};
    for (const Sampled& c : cases) {
        CAPTURE(c.n);
        CAPTURE(c.limit);
        const std::uint64_t total = pair_total(c.n);
        REQUIRE(total == c.n * (c.n - 1) / 2);
        REQUIRE(c.limit <= total);
        EvenPairSample sample(c.n, total, c.limit);
        std::size_t a = 0;
        std::size_t b = 0;
        std::uint64_t m = 0;
        bool same = true;
        for (; sample.next(a, b); ++m) {
            const std::uint64_t position =
                static_cast<std::uint64_t>(static_cast<unsigned __int128>(m) * total / c.limit);
            const auto expected = pair_at(c.n, position);
            same = same && m < c.limit && a == expected.first && b == expected.second;
        }
        CHECK(same);
        CHECK(m == c.limit);
        CHECK_FALSE(sample.next(a, b));
    }
    // L = 1 examines (0, 1) only, however many pairs there are.
    EvenPairSample one(1000, pair_total(1000), 1);
    std::size_t a = 9;
    std::size_t b = 9;
    CHECK(one.next(a, b));
    CHECK((a == 0 && b == 1));
    CHECK_FALSE(one.next(a, b));
}

TEST_CASE("every pair histogram kernel counts as a plain pair walk") {
    const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const PairKernel& kernel : available_pair_kernels()) {
            out.emplace_back(kernel.name);
        }
        return out;
    }();
    CHECK(names.front() == "scalar");
    MESSAGE("pair histogram kernels: " << names.size() << ", default " << std::string(default_pair_kernel().name));

    for (const bool periodic : {true, false}) {
        SUBCASE("random spheres, limits ending inside rows, blocks and vectors") {
            // 1201 spheres: rows longer than one kernel block, lengths not a multiple of the lanes.
            const Case c = random_case(periodic, 1201, 3, periodic ? 11 : 12);
            // T = 720600: limits that divide it and that do not, strides longer than a row (1, 3, 9,
            // 359), one pair short of T, T itself and more.
            check_every_kernel(c, 7, {0, 1, 3, 9, 359, 1199, 1200, 1201, 1700, 4321, 719400, 719999, 720599, 720600,
                                      1u << 30});
            check_every_kernel(c, 1000, {0, 55555});
        }
        SUBCASE("distances on bin edges, at and just below r_max, across the periodic half edge") {
            // Edge 10 m, B = 5: r_max 5 m, bin width 1 m. Pairs with the first sphere at 1, 2, 3
            // and 4 m open a bin; 5 m is r_max and not counted; just below it goes to bin 4. In the
            // periodic box 9.5 m wraps to 0.5 m; exactly 5 m (half the edge) is not wrapped.
            const Case tens = axis_case(periodic, 10.0, {1.0, 2.0, 3.0, 4.0, 5.0, below(5.0), below(1.0), 9.5, 0.0});
            check_every_kernel(tens, 5, {0, 2, 27});
            // Edge 2 m, B = 3: r_max 1 m, bin width the double nearest 1/3. Distances that are
            // whole multiples of that width, and 1 m less one ulp, whose quotient rounds up to 3.
            const double w = 1.0 / 3.0;
            const Case thirds = axis_case(periodic, 2.0, {w, 2.0 * w, 3.0 * w, below(w), below(1.0), 1.0, below(2.0 * w)});
            check_every_kernel(thirds, 3, {0});
            // B = 93: r_max / bin_width = 92.99999999999999 < B, so a pair at exactly r_max would
            // land in the last bin if the distance test let it through.
            REQUIRE(1.0 / (1.0 / 93.0) < 93.0);
            check_every_kernel(axis_case(periodic, 2.0, {1.0, below(1.0), 1.0 - 1.0 / 93.0}), 93, {0});
        }
        SUBCASE("one class, many bins") {
            Case c = random_case(periodic, 300, 1, 3);
            check_every_kernel(c, 4096, {0});
        }
    }
}

TEST_CASE("the edge cases count where they belong") {
    // Independent of the plain walk: the first sphere's pairs of the 10 m box, counted by hand. They
    // are the counts of every pair less those of the same spheres without the first.
    const Case c = axis_case(false, 10.0, {1.0, 4.0, 5.0, below(5.0)});
    Case rest = c;
    rest.spheres.center_positions.erase(rest.spheres.center_positions.begin());
    rest.spheres.class_index_values.erase(rest.spheres.class_index_values.begin());
    for (const PairKernel& kernel : available_pair_kernels()) {
        CAPTURE(std::string(kernel.name));
        std::vector<std::uint64_t> counts;
        std::vector<std::uint64_t> rest_counts;
        CHECK(walk_pair_histogram(kernel, *c.box, c.spheres, 2, 5, 5.0, 1.0, 78, counts) == 78);
        CHECK(walk_pair_histogram(kernel, *c.box, rest.spheres, 2, 5, 5.0, 1.0, 66, rest_counts) == 66);
        for (std::size_t i = 0; i < counts.size(); ++i) {
            counts[i] -= rest_counts[i];
        }
        // Spheres 1..12 alternate classes 1, 0, 1, ...; sphere 0 is class 0. Per distance three
        // spheres: classes (1, 0, 1), (0, 1, 0), (1, 0, 1), (0, 1, 0) for 1, 4, 5, below(5) m.
        const auto at = [&](std::size_t i, std::size_t j, std::size_t k) { return counts[(i * 2 + j) * 5 + k]; };
        CHECK(at(0, 0, 1) == 2);  // 1 m: one class-0 partner, counted twice
        CHECK(at(0, 1, 1) == 2);
        CHECK(at(1, 0, 1) == 2);
        CHECK(at(0, 0, 4) == 4 + 4);  // 4 m and just below 5 m; 5 m itself is not counted
        CHECK(at(0, 1, 4) == 1 + 1);
        CHECK(at(1, 0, 4) == 1 + 1);
        std::uint64_t sum = 0;
        for (const std::uint64_t v : counts) {
            sum += v;
        }
        CHECK(sum == 2 * 9);
    }
}
