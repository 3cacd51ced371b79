// Box geometry and the spatial grid.

#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/mc_domain.hpp"
#include "engine/random_draw.hpp"
#include "engine/spatial_grid.hpp"
#include "support.hpp"

using engine_test::make_box;
using engine_test::make_cube;

// The all-ones output lands on the largest double below 1 rather than rounding up to 1.0, so the
// top of the range stays below 1.
TEST_CASE("uniform draw: one engine output scaled by 2^-64, never reaching 1") {
    CHECK(orvanta::uniform_unit(std::uint64_t{0}) == 0.0);
    CHECK(orvanta::uniform_unit(std::uint64_t{1} << 63) == 0.5);
    CHECK(orvanta::uniform_unit(~std::uint64_t{0}) == 0.9999999999999999);
    CHECK(orvanta::uniform_unit(~std::uint64_t{0}) < 1.0);
}

// The copy is seeded alike and replays the outputs that random_position should take from the
// caller's engine.
TEST_CASE("random_position draws x, y, z from the caller's engine within the margin") {
    std::mt19937_64 engine(42);
    std::mt19937_64 copy(42);
    const auto closed = make_cube(1.0, false);

    // On the unit cube a margin m leaves [m, 1 - m) on each axis. Here each coordinate is 0.0002 u
    // + 0.4999, with u from one engine output, taken x then y then z. The engines compare equal
    // after exactly three outputs.
    SUBCASE("margin 0.4999 gives [0.4999, 0.5001), one output per axis in order") {
        const Position p = closed->random_position(engine, 0.4999);
        for (int axis = 0; axis < 3; ++axis) {
            const double u = orvanta::uniform_unit(copy());
            CHECK(p[axis] == (0.5001 - 0.4999) * u + 0.4999);
            CHECK(p[axis] >= 0.4999);
            CHECK(p[axis] < 0.5001);
        }
        CHECK((engine == copy));
    }
    // Margin 0.5 leaves zero width and 0.7 a negative one; both throw before any output is drawn,
    // since the engine still matches its untouched copy. A zero width on one axis alone, z here
    // (0.2 - 2 × 0.1), also throws.
    SUBCASE("a margin that leaves no room throws and consumes nothing") {
        for (double margin : {0.5, 0.7}) {
            CHECK_THROWS_WITH_AS(closed->random_position(engine, margin),
                                 "Margin is too large for the domain size.", std::invalid_argument);
        }
        CHECK((engine == copy));
        CHECK_THROWS_AS(make_box(1.0, 1.0, 0.2, false)->random_position(engine, 0.1), std::invalid_argument);
    }
    // x equals the raw uniform, as it would with margin 0; discard(2) skips the y and z outputs so
    // the copy stays in step for the next margin.
    SUBCASE("negative and NaN margins act as 0") {
        for (double margin : {-3.0, std::nan("")}) {
            const Position p = closed->random_position(engine, margin);
            CHECK(p[0] == orvanta::uniform_unit(copy()));
            copy.discard(2);
        }
    }
    // Each coordinate is the box length times its own output, so margin 100 has no effect.
    SUBCASE("a periodic box ignores the margin and wraps into [0, L)") {
        const auto box = make_box(2.0, 3.0, 4.0, true);
        const Position p = box->random_position(engine, 100.0);
        CHECK(p[0] == 2.0 * orvanta::uniform_unit(copy()));
        CHECK(p[1] == 3.0 * orvanta::uniform_unit(copy()));
        CHECK(p[2] == 4.0 * orvanta::uniform_unit(copy()));
    }
}

// Periodic wrapping sends 1.0 to 0.0 and -0.25 to 0.75; the closed box leaves even outside points
// as they are.
TEST_CASE("wrap_position, minimum_image and squared distances") {
    const auto periodic = make_cube(1.0, true);
    const auto closed = make_cube(1.0, false);
    CHECK(periodic->wrap_position({1.0, -0.25, 0.5}) == Position{0.0, 0.75, 0.5});
    CHECK(closed->wrap_position({1.5, -0.25, 0.5}) == Position{1.5, -0.25, 0.5});

    // A displacement past half the length moves by one length (0.7 becomes -0.3), while exactly
    // ±0.5 stays. 1.7 gets a single subtraction, so the result is the nearest image only for
    // displacements within one length.
    CHECK(periodic->minimum_image(0.7, 1.0) == doctest::Approx(-0.3));
    CHECK(periodic->minimum_image(-0.7, 1.0) == doctest::Approx(0.3));
    CHECK(periodic->minimum_image(0.5, 1.0) == 0.5);
    CHECK(periodic->minimum_image(-0.5, 1.0) == -0.5);
    CHECK(periodic->minimum_image(1.7, 1.0) == doctest::Approx(0.7));  // one correction only
    CHECK(closed->minimum_image(0.7, 1.0) == 0.7);

    // 0.95 - 0.05 = 0.9 wraps to -0.1, squared 0.01; unwrapped it squares to 0.81. The plain
    // distance below is 1 + 4 + 9 = 14.
    CHECK(periodic_distance_squared(periodic, {0.05, 0.0, 0.0}, {0.95, 0.0, 0.0}) == doctest::Approx(0.01));
    CHECK(periodic_distance_squared(closed, {0.05, 0.0, 0.0}, {0.95, 0.0, 0.0}) == doctest::Approx(0.81));
    CHECK(distance_squared({1.0, 2.0, 3.0}, {2.0, 4.0, 6.0}) == 14.0);
}

// Every grid test runs with the dense record array and with the table of occupied cells.
static const bool kDenseAllowed[] = {true, false};

// Cells per axis are the length over the cell size, taken down: 1.0 / 0.05 gives 20, and 0.12 /
// 0.05 = 2.4 gives 2. A 3.0 cell on a unit box still gives 1.
TEST_CASE("grid sizing, cell_of and failures") {
    for (const bool dense : kDenseAllowed) {
        CAPTURE(dense);
        const SpatialGrid flat(0.05, *make_box(1.0, 1.0, 0.12, false), dense);
        CHECK(flat.number_of_cells_x == 20);
        CHECK(flat.number_of_cells_y == 20);
        CHECK(flat.number_of_cells_z == 2);
        // Both layouts are tried on every grid here, and a grid this small takes the one the flag
        // asks for.
        CHECK(flat.uses_dense_cells() == dense);

        const SpatialGrid big(3.0, *make_cube(1.0, true), dense);
        CHECK(big.number_of_cells_x == 1);

        const SpatialGrid periodic(0.2, *make_cube(1.0, true), dense);
        const SpatialGrid closed(0.2, *make_cube(1.0, false), dense);
        CHECK(periodic.number_of_cells_x == 5);
        // With 0.2 cells, -0.3 / 0.2 = -1.5 floors to -2, which wraps to 3 periodically or clamps
        // to 0 when closed; 0.999 gives 4. Closed, 7.0 and 1.0 clamp to the last cell 4, and 0.2
        // falls in cell 1.
        CHECK(periodic.cell_of({-0.3, 0.0, 0.999}) == CellKey{3, 0, 4});
        CHECK(closed.cell_of({-0.3, 0.0, 0.999}) == CellKey{0, 0, 4});
        CHECK(closed.cell_of({7.0, 1.0, 0.2}) == CellKey{4, 4, 1});

        // A zero or negative cell size, or any zero box length, is rejected in the constructor.
        CHECK_THROWS_WITH_AS(SpatialGrid(0.0, *make_cube(1.0, true), dense), "cell_size must be positive.",
                             std::invalid_argument);
        CHECK_THROWS_WITH_AS(SpatialGrid(-1.0, *make_cube(1.0, true), dense), "cell_size must be positive.",
                             std::invalid_argument);
        CHECK_THROWS_WITH_AS(SpatialGrid(0.1, *make_box(1.0, 0.0, 1.0, true), dense),
                             "Box lengths must be positive.", std::invalid_argument);
    }
}

TEST_CASE("grid queries list stored indices cell by cell, x outermost, with repeats") {
    for (const bool dense : kDenseAllowed) {
        CAPTURE(dense);
        // One 2.0 cell covers the whole box, so range 1 yields 27 offsets that all wrap to that
        // cell. Both stored indices appear 27 times, 54 in all, alternating 0, 1 in insertion
        // order and appended after the existing 99.
        SUBCASE("a cell larger than a periodic box is visited 27 times") {
            SpatialGrid grid(2.0, *make_cube(1.0, true), dense);
            grid.insert(0, {0.1, 0.1, 0.1});
            grid.insert(1, {0.9, 0.9, 0.9});
            std::vector<std::size_t> out{99};
            grid.collect_neighbor_indices({0.5, 0.5, 0.5}, 1, out);
            REQUIRE(out.size() == 1 + 54);
            CHECK(out[0] == 99);  // not cleared
            for (std::size_t i = 1; i < out.size(); ++i) {
                CHECK(out[i] == (i - 1) % 2);
            }
        }
        SUBCASE("order and reach in a 5 x 5 x 5 grid") {
            SpatialGrid periodic(0.2, *make_cube(1.0, true), dense);
            SpatialGrid closed(0.2, *make_cube(1.0, false), dense);
            // With 0.2 cells, points 0 and 5 fall in (0,0,0), 1 in (4,0,0), 2 in (1,0,0), 3 in
            // (0,0,1) and 4 in (0,0,2).
            const Position points[] = {{0.1, 0.1, 0.1}, {0.9, 0.1, 0.1}, {0.3, 0.1, 0.1}, {0.1, 0.1, 0.3},
                                       {0.1, 0.1, 0.5}, {0.1, 0.1, 0.12}};
            for (std::size_t i = 0; i < 6; ++i) {
                periodic.insert(i, points[i]);
                closed.insert(i, points[i]);
            }
            // A cell lists its indices in insertion order. Key (5,0,0) lies outside 0..4, is not
            // wrapped by cell_indices and finds nothing.
            CHECK(periodic.cell_indices({0, 0, 0}) == std::vector<std::size_t>{0, 5});
            CHECK(periodic.cell_indices({1, 1, 1}).empty());
            CHECK(periodic.cell_indices({5, 0, 0}).empty());

            std::vector<std::size_t> out;
            periodic.collect_neighbor_indices({0.1, 0.1, 0.1}, 1, out);
            // x = -1 (wrapped to 4) first, then x = 0 with z = 0 before z = 1, then x = 1.
            CHECK(out == std::vector<std::size_t>{1, 0, 5, 3, 2});
            out.clear();
            closed.collect_neighbor_indices({0.1, 0.1, 0.1}, 1, out);
            // In the closed grid x = -1 does not exist, so sphere 1 drops out. Range 2 reaches z =
            // 2 and adds sphere 4 before the x = 1 cell, and a negative range visits no cell.
            CHECK(out == std::vector<std::size_t>{0, 5, 3, 2});
            out.clear();
            closed.collect_neighbor_indices({0.1, 0.1, 0.1}, 2, out);
            CHECK(out == std::vector<std::size_t>{0, 5, 3, 4, 2});
            out.clear();
            closed.collect_neighbor_indices({0.1, 0.1, 0.1}, -1, out);
            CHECK(out.empty());
        }
    }
}

TEST_CASE("cell_of takes the floor of coordinate / cell size on every side of zero") {
    // Reference: floor, then the periodic reduction or the clamp, written out plainly.
    const auto reference = [](double q, std::int64_t count, bool periodic) {
        auto c = static_cast<std::int64_t>(std::floor(q));
        if (periodic) {
            // Adding count after the remainder brings negatives into range. A quotient of -1.5
            // floors to -2; -2 % 10 = -2, plus 10 gives 8, and the final % 10 maps an exact
            // multiple back to 0.
            return ((c % count) + count) % count;
        }
        // Closed axes clamp to 0 or count - 1 instead of wrapping.
        return c < 0 ? std::int64_t{0} : (c > count - 1 ? count - 1 : c);
    };
    for (const bool periodic : {true, false}) {
        CAPTURE(periodic);
        const SpatialGrid grid(0.1, *make_cube(1.0, periodic));
        REQUIRE(grid.number_of_cells_x == 10);  // 1.0 / 0.1 rounds to 10
        for (const double x : {0.0, -0.0, 0.1, 0.3, 0.29999999999999999, 0.7, 0.9999999999999999, 1.0, 1.05,
                               -1e-300, -0.1, -0.30000000000000004, -0.95, -3.7, 25.0, -25.0}) {
            CAPTURE(x);
            // The reference floors the same quotient x / 0.1, so 0.3 / 0.1 = 2.9999999999999996
            // must give cell 2, not 3. -1e-300 floors to -1, giving cell 9 periodically and 0 when
            // closed rather than truncating toward zero.
            CHECK(grid.cell_of({x, 0.5, 0.5}).i == reference(x / 0.1, 10, periodic));
        }
    }
}

// 1e7 / 1e-12 = 1e19 cells exceeds the int64 maximum of about 9.2e18, so the count is clamped and
// the grid keeps the table of occupied cells. A far point still maps to a key in [0, count) and
// can be inserted and found again.
TEST_CASE("a cell count beyond int64 is clamped; huge cell coordinates stay valid") {
    // 1e7 m / 1e-12 m = 1e19 cells per axis does not fit an int64.
    SpatialGrid grid(1e-12, *make_cube(1e7, true));
    CHECK(grid.number_of_cells_x == SpatialGrid::kMaxCellIndex);
    CHECK_FALSE(grid.uses_dense_cells());
    const Position far{9.9e6, 5e6, 1.0};
    grid.insert(7, far);
    const CellKey key = grid.cell_of(far);
    CHECK(key.i >= 0);
    CHECK(key.i < grid.number_of_cells_x);
    std::vector<std::size_t> out;
    grid.collect_neighbor_indices(far, 1, out);
    CHECK(out == std::vector<std::size_t>{7});

    SpatialGrid closed(1e-12, *make_cube(1e7, false));
    // When closed, 1e7 clamps to the last cell and -1e7 to 0; the z coordinate is NaN, and only i
    // and j are checked.
    CHECK(closed.cell_of({1e7, -1e7, std::nan("")}).i == SpatialGrid::kMaxCellIndex - 1);
    CHECK(closed.cell_of({1e7, -1e7, std::nan("")}).j == 0);
}

namespace {

// Whether cells a and b of an axis of `count` cells lie at most `range` apart (the shorter way
// round on a periodic axis).
bool within(std::int64_t a, std::int64_t b, std::int64_t count, bool periodic, std::int64_t range) {
    // For example, with count 5 and cells 0 and 4, d = 4, but periodically 5 - 4 = 1 is shorter,
    // so the cells are within range 1.
    std::int64_t d = a > b ? a - b : b - a;
    if (periodic && count - d < d) {
        d = count - d;
    }
    return d <= range;
}

}  // namespace

TEST_CASE("the overlap visit sees each sphere within range once") {
    // Reference: the cells whose distance from the point's cell (the shorter way round on a
    // periodic axis) is at most `range` along every axis must all be seen; besides them only
    // spheres of the same bricks (kBrickCells cells along z) may be, and none twice.
    constexpr std::int64_t brick = SpatialGrid::kBrickCells;
    struct Case {
        const char* name;
        double lx, ly, lz, cell;
        std::size_t points;
    };
    // 600 points in one cell crowd its brick beyond what its record can split by cell, and so do
    // 3000 in 36 cells for the first of two bricks along z but not the second; 140,000 points
    // make a packing large enough that a query asks for the memory of all its rows first.
    const Case cases[] = {{"one cell wide", 1.0, 1.0, 1.0, 2.0, 600},
                          {"two cells wide", 1.0, 1.0, 1.0, 0.5, 80},
                          {"4 x 2 x 1 cells", 1.0, 0.5, 0.3, 0.25, 80},
                          {"7 x 6 x 5 cells", 0.7, 0.6, 0.5, 0.1, 80},
                          {"5 x 4 x 13 cells", 0.5, 0.4, 1.3, 0.1, 300},
                          {"3 x 2 x 6 cells, crowded and not", 0.35, 0.25, 0.65, 0.1, 3000},
                          {"50 x 50 x 9 cells, 140,000 points", 1.0, 1.0, 0.185, 0.02, 140000}};
    // One engine feeds every layout, case and boundary in turn, so each combination gets different
    // points while the whole test stays reproducible.
    std::mt19937_64 engine(8);
    for (const bool dense : kDenseAllowed) {
        for (const Case& k : cases) {
            for (const bool periodic : {true, false}) {
                CAPTURE(dense);
                CAPTURE(k.name);
                CAPTURE(periodic);
                const auto box = make_box(k.lx, k.ly, k.lz, periodic);
                SpatialGrid grid(k.cell, *box, dense);
                const std::int64_t nz = grid.number_of_cells_z;
                std::vector<Position> points;
                for (std::size_t n = 0; n < k.points; ++n) {
                    points.push_back(box->random_position(engine, 0.0));
                    grid.insert(n, points.back());
                }
                for (std::int64_t range : {0, 1, 2}) {
                    for (int q = 0; q < 6; ++q) {
                        const Position p = box->random_position(engine, 0.0);
                        const CellKey c = grid.cell_of(p);
                        std::vector<std::size_t> seen;
                        // Each visited index is recorded; duplicates are then found by sorting and
                        // looking for equal neighbours.
                        grid.visit_distinct(p, range, [&seen](const SpatialGrid::Compact&, const SpatialGrid::Entry&,
                                                              std::size_t index) {
                            seen.push_back(index);
                            return false;
                        });
                        std::vector<std::size_t> expected;
                        std::vector<std::size_t> allowed;
                        for (std::size_t n = 0; n < points.size(); ++n) {
                            const CellKey d = grid.cell_of(points[n]);
                            const bool near_xy = within(c.i, d.i, grid.number_of_cells_x, periodic, range) &&
                                                 within(c.j, d.j, grid.number_of_cells_y, periodic, range);
                            // A sphere's brick is the run of kBrickCells z cells holding its cell
                            // (d.k / brick). It counts as in range when any z cell of that brick
                            // is within range of the query's z cell.
                            bool brick_in_range = false;
                            for (std::int64_t z = 0; z < nz; ++z) {
                                brick_in_range |= z / brick == d.k / brick && within(c.k, z, nz, periodic, range);
                            }
                            // Expected spheres lie within range on all three axes. Allowed ones
                            // need only x and y in range and their brick touching the z range, so
                            // expected is a subset of allowed.
                            if (near_xy && within(c.k, d.k, nz, periodic, range)) {
                                expected.push_back(n);
                            }
                            if (near_xy && brick_in_range) {
                                allowed.push_back(n);
                            }
                        }
                        // std::includes needs sorted ranges; expected and allowed are already
                        // sorted, being built in increasing n.
                        std::sort(seen.begin(), seen.end());
                        CHECK(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
                        CHECK(std::includes(seen.begin(), seen.end(), expected.begin(), expected.end()));
                        CHECK(std::includes(allowed.begin(), allowed.end(), seen.begin(), seen.end()));
                    }
                }
            }
        }
    }
}

TEST_CASE("a table of occupied bricks turns dense as it fills and keeps every answer") {
    // 130 x 130 x 520 cells: 130^3 bricks, more than start dense; the table gives way once it
    // holds a sphere for every kDenseBricksPerSphere bricks. Queries are checked against a plain
    // list of (cell, index) pairs sorted by cell, each cell's indices in insertion order.
    const auto box = make_box(1.3, 1.3, 5.2, true);
    // 5.2 / 0.01 gives 520 z cells, and the brick count below takes each brick as four of them.
    SpatialGrid grid(0.01, *box);
    REQUIRE(grid.number_of_cells_z == 520);
    const std::size_t bricks = 130 * 130 * 130;
    REQUIRE(bricks > SpatialGrid::kDenseBrickLimit);
    // The count runs 1000 spheres past one per kDenseBricksPerSphere bricks, so the switch to the
    // dense layout happens before the loop ends.
    const std::size_t spheres = bricks / SpatialGrid::kDenseBricksPerSphere + 1000;
    // The index runs x outermost and z innermost, the order in which queries list cells. Pairs
    // sort by cell, then by index, and indices grow with insertion, so each cell's list keeps
    // insertion order.
    const auto linear = [](const CellKey& c) { return (c.i * 130 + c.j) * 520 + c.k; };
    std::vector<std::pair<std::int64_t, std::size_t>> stored;
    std::mt19937_64 engine(21);
    const auto check_queries = [&]() {
        std::vector<std::pair<std::int64_t, std::size_t>> sorted(stored);
        std::sort(sorted.begin(), sorted.end());
        const auto in_cell = [&sorted](std::int64_t cell) {
            std::vector<std::size_t> indices;
            // Index 0 is the smallest, so lower_bound lands on the first pair of the cell.
            auto it = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(cell, std::size_t{0}));
            for (; it != sorted.end() && it->first == cell; ++it) {
                indices.push_back(it->second);
            }
            return indices;
        };
        for (int q = 0; q < 300; ++q) {
            const Position p = box->random_position(engine, 0.0);
            const std::int64_t range = q % 3;
            const CellKey c = grid.cell_of(p);
            std::vector<std::size_t> expected;
            // Offsets run x, then y, then z, as the grid visits them. The range is at most 2, so
            // adding the count once before the remainder wraps every offset.
            for (std::int64_t x = c.i - range; x <= c.i + range; ++x) {
                for (std::int64_t y = c.j - range; y <= c.j + range; ++y) {
                    for (std::int64_t z = c.k - range; z <= c.k + range; ++z) {
                        const std::vector<std::size_t> cell =
                            in_cell(linear(CellKey{(x + 130) % 130, (y + 130) % 130, (z + 520) % 520}));
                        expected.insert(expected.end(), cell.begin(), cell.end());
                    }
                }
            }
            std::vector<std::size_t> out;
            grid.collect_neighbor_indices(p, range, out);
            // Equality is exact: the same indices, in the same cell order, with the same repeats.
            REQUIRE(out == expected);
            CHECK(grid.cell_indices(c) == in_cell(linear(c)));
        }
    };
    for (std::size_t n = 0; n < spheres; ++n) {
        const Position p = box->random_position(engine, 0.0);
        grid.insert(n, p);
        stored.emplace_back(linear(grid.cell_of(p)), n);
        // After 5001 insertions the grid still uses the table, holding fewer than four records per
        // sphere inserted so far.
        if (n == 5000) {
            CHECK_FALSE(grid.uses_dense_cells());
            CHECK(grid.record_count() < 4 * 5001);
            check_queries();
        }
    }
    // At the end the dense layout holds exactly one record per brick.
    CHECK(grid.uses_dense_cells());
    CHECK(grid.record_count() == bricks);
    check_queries();
}

TEST_CASE("the overlap visit covers its range on boxes of 1 to 14 cells, ranges to 7, chains live") {
    // Random box shapes (with and without a strip beyond the last cell), points on cell corners,
    // outside a closed box and just below its far walls, crowded bricks, queries between
    // insertions (spheres still waiting in chains), both layouts, ranges 0 to 7.
    std::mt19937_64 engine(17);
    const auto u = [&engine] { return orvanta::uniform_unit(engine); };
    constexpr double cell = 0.1;
    // Trials alternate periodic and closed boxes, use the table on every third, crowd on t % 4 ==
    // 1, and insert 700 spheres on every fifth (60 otherwise).
    for (int t = 0; t < 600; ++t) {
        const bool periodic = t % 2 == 0;
        const bool dense = t % 3 != 0;
        const auto length = [&] {
            // Each length is 1 to 14 whole cells. One time in three the box ends on a cell
            // boundary; otherwise it adds up to 0.999 of a cell as a strip.
            const double n = 1.0 + static_cast<double>(engine() % 14);
            return engine() % 3 == 0 ? n * cell : (n + 0.999 * u()) * cell;
        };
        const auto box = make_box(length(), length(), length(), periodic);
        SpatialGrid grid(cell, *box, dense);
        const std::int64_t counts[3] = {grid.number_of_cells_x, grid.number_of_cells_y, grid.number_of_cells_z};
        const bool crowded = t % 4 == 1;
        const auto point = [&]() -> Position {
            // Crowded points have x and y within [0.02, 0.07), all inside the first 0.1 cell
            // column, and are spread along z.
            if (crowded) {
                return {0.02 + 0.05 * u(), 0.02 + 0.05 * u(), box->length_z * u()};
            }
            switch (engine() % 5) {
            // Case 0 puts points on cell corners, case 1 up to half a length outside each side,
            // and case 2 one ulp below the far walls.
            case 0:
                return {std::floor(u() * counts[0]) * cell, std::floor(u() * counts[1]) * cell,
                        std::floor(u() * counts[2]) * cell};
            case 1:
                return {box->length_x * (2 * u() - 0.5), box->length_y * (2 * u() - 0.5),
                        box->length_z * (2 * u() - 0.5)};
            case 2:
                return {std::nextafter(box->length_x, 0.0), std::nextafter(box->length_y, 0.0),
                        std::nextafter(box->length_z, 0.0)};
            default:
                return box->random_position(engine, 0.0);
            }
        };
        std::vector<Position> points;
        const int total = t % 5 == 0 ? 700 : 60;
        for (int n = 0; n < total; ++n) {
            // Periodic boxes wrap the point back in; closed ones keep it outside, leaving cell_of
            // to clamp it.
            points.push_back(box->wrap_position(point()));
            grid.insert(n, points.back());
            // A query follows every 23rd insertion and the last one, so queries run between
            // insertions and not only on a full grid.
            if (n % 23 != 22 && n != total - 1) {
                continue;
            }
            // Ranges up to 7 exceed short axes: on a one-cell periodic axis the 15 offsets all hit
            // the same cell, yet no sphere may be seen twice.
            const std::int64_t range = static_cast<std::int64_t>(engine() % 8);
            const Position p = box->wrap_position(point());
            const CellKey c = grid.cell_of(p);
            std::vector<std::size_t> seen;
            const auto note = [&seen](const SpatialGrid::Compact&, const SpatialGrid::Entry&, std::size_t i) {
                seen.push_back(i);
                return false;
            };
            grid.visit_distinct(p, range, note);
            std::vector<std::size_t> expected;
            for (std::size_t k = 0; k < points.size(); ++k) {
                const CellKey d = grid.cell_of(points[k]);
                if (within(c.i, d.i, counts[0], periodic, range) && within(c.j, d.j, counts[1], periodic, range) &&
                    within(c.k, d.k, counts[2], periodic, range)) {
                    expected.push_back(k);
                }
            }
            std::sort(seen.begin(), seen.end());
            CAPTURE(t);
            CAPTURE(range);
            // Only the absence of duplicates and full coverage are checked here; extra spheres are
            // not limited.
            CHECK(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
            CHECK(std::includes(seen.begin(), seen.end(), expected.begin(), expected.end()));
        }
    }
}
