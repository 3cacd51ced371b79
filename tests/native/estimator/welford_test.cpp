// The single-pass mean and standard deviation, the shape checks of the samples, the zero tensor
// of a given nesting and the rectangular shape of the numpy conversion.

#include <doctest/doctest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "estimator/estimator.hpp"

using orvanta::estimator::WelfordAccumulator;

namespace {

// One bin at centre 0.5 and a 1x1x1 tensor, so each value becomes the single element of g.
PartialPairCorrelation scalar_sample(double value) {
    return PartialPairCorrelation(std::vector<double>{0.5}, PartialTensor{{{value}}});
}

// Bitwise equality, so -0.0 and 0.0 differ and a NaN is caught.
bool same_bits(double a, double b) {
    // Comparing the object bytes makes -0.0 and 0.0 unequal, and lets a NaN equal only the
    // identical NaN.
    return std::memcmp(&a, &b, sizeof(double)) == 0;
}

// finish receives no domain because these tests never read it.
EstimateResult accumulate(const std::vector<double>& values) {
    WelfordAccumulator acc;
    for (double v : values) {
        acc.add(scalar_sample(v));
    }
    return acc.finish(nullptr);
}

// Returns the runtime_error message the accumulator gives for its first sample, or an empty string
// when the sample is accepted.
std::string first_sample_error(PartialPairCorrelation sample) {
    WelfordAccumulator acc;
    try {
        acc.add(std::move(sample));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The first sample fixes three centres and a 2 x 2 x 3 shape; every later sample is compared with
// it.
std::string later_sample_error(PartialPairCorrelation sample) {
    WelfordAccumulator acc;
    // First sample: K = 2, B = 3.
    acc.add(PartialPairCorrelation({0.1, 0.2, 0.3}, PartialTensor(2, std::vector<std::vector<double>>(
                                                                           2, std::vector<double>(3, 1.0)))));
    try {
        acc.add(std::move(sample));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Returns the runtime_error message of the shape check, or an empty string if the tensor is
// rectangular.
std::string shape_error(const PartialTensor& tensor) {
    try {
        orvanta::estimator::rectangular_tensor_shape(tensor);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

using Plane = std::vector<std::vector<double>>;
// Plane(2, kRow3) is a 2 x 3 plane matching the first sample in later_sample_error.
const std::vector<double> kRow3(3, 2.0);

}  // namespace

// The expected values are exact bit patterns, so any change to the order of the running update
// shows up here.
TEST_CASE("Welford mean and standard deviation of one element, bit for bit") {
    struct Case {
        std::vector<double> values;
        double mean;
        double std;
    };
    // The deviation uses the n - 1 divisor. For {1, 3}: mean 2, squared deviations 1 + 1 = 2,
    // divided by 1 gives 2, whose root is 1.4142135623730951. For {1, 2, 4}: mean 7/3, sum of
    // squared deviations 42/9, divided by 2 and square-rooted gives 1.5275.
    const Case cases[] = {
        {{1.0, 2.0, 4.0}, 2.333333333333333, 1.5275252316519468},
        {{1.0, 3.0}, 2.0, 1.4142135623730951},
        {{0.75}, 0.75, 0.0},
        {{1.25, 1.25, 1.25, 1.25}, 1.25, 0.0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.values.size());
        const EstimateResult r = accumulate(c.values);
        // The expected mean is what the running update produces, which can differ in the last bit
        // from summing and then dividing.
        CHECK(same_bits(r.mean_g[0][0][0], c.mean));
        CHECK(same_bits(r.std_g[0][0][0], c.std));
        CHECK(r.number_of_species == 1);
        CHECK(r.number_of_bins == 1);
    }
    // The order of operations matters: the plain sum over 3 rounds differently.
    CHECK((1.0 + 2.0 + 4.0) / 3.0 == 2.3333333333333335);
}

TEST_CASE("every element is accumulated on its own") {
    // Element (i, j, k) of sample s holds s * (1 + i + 2j + 4k); its mean is 2 * base, its
    // standard deviation base (samples 1, 2, 3 times base).
    WelfordAccumulator acc;
    // With the n - 1 divisor, deviations of -base, 0 and base give 2 base² / 2, so the deviation
    // is exactly base.
    for (int s = 1; s <= 3; ++s) {
        PartialTensor g(2, Plane(2, std::vector<double>(3)));
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                for (int k = 0; k < 3; ++k) {
                    g[i][j][k] = s * (1.0 + i + 2.0 * j + 4.0 * k);
                }
            }
        }
        // The centres change from sample to sample. Later samples are checked only for their
        // number of centres, and the values of the first are kept.
        acc.add(PartialPairCorrelation({0.1 * s, 0.2, 0.3}, std::move(g)));
        // count() rises by one with each accepted sample.
        CHECK(acc.count() == static_cast<std::size_t>(s));
    }
    const EstimateResult r = acc.finish(nullptr);
    CHECK(r.centers == std::vector<double>{0.1, 0.2, 0.3});  // the first sample's
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            for (int k = 0; k < 3; ++k) {
                const double base = 1.0 + i + 2.0 * j + 4.0 * k;
                CHECK(r.mean_g[i][j][k] == doctest::Approx(2.0 * base).epsilon(1e-15));
                CHECK(r.std_g[i][j][k] == doctest::Approx(base).epsilon(1e-15));
            }
        }
    }
}

// The first sample is moved in, not copied: the result's centres and the mean's rows keep the same
// storage.
TEST_CASE("the first sample is moved in and a single sample gives zeros") {
    std::vector<double> centers{0.1, 0.2};
    PartialTensor g{{{3.0, -1.0}}};
    const double* centers_storage = centers.data();
    const double* row_storage = g[0][0].data();
    WelfordAccumulator acc;
    acc.add(PartialPairCorrelation(std::move(centers), std::move(g)));
    const EstimateResult r = acc.finish(nullptr);
    CHECK(r.centers.data() == centers_storage);
    CHECK(r.mean_g[0][0].data() == row_storage);
    CHECK(r.mean_g == PartialTensor{{{3.0, -1.0}}});
    CHECK(r.std_g == PartialTensor{{{0.0, 0.0}}});
    // The zero deviation is +0.0, not -0.0.
    CHECK_FALSE(std::signbit(r.std_g[0][0][1]));
}

// Checks go: empty centres, then empty g, then plane by plane each plane's row count followed by
// its row lengths, before moving to the next plane.
TEST_CASE("shape checks of the first sample, in order") {
    struct Case {
        const char* name;
        std::vector<double> centers;
        PartialTensor g;
        const char* message;
    };
    // In "plane 0 row too long, plane 1 short", plane 0's long row is reported before plane 1's
    // missing row. This shows that the rows of one plane are checked before the row count of the
    // next.
    const std::vector<Case> cases = {
        {"no centres (and no planes)", {}, {}, "compute_partial_pair_correlation_function returned empty centers"},
        {"no centres", {}, {{{}}}, "compute_partial_pair_correlation_function returned empty centers"},
        {"no planes", {0.1}, {}, "compute_partial_pair_correlation_function returned empty g_matrix"},
        {"plane 0 short of rows", {0.1}, {{{1.0}}, {{1.0}}},
         "g_matrix is not K x K along the first two dimensions"},
        {"row count before row length", {0.1}, {{{1.0}, {1.0}}, {{1.0, 2.0}}},
         "g_matrix is not K x K along the first two dimensions"},
        {"plane 0 row too long, plane 1 short", {0.1}, {{{1.0}, {1.0, 2.0}}, {{1.0}}},
         "g_matrix bin dimension does not match centers size"},
        {"empty row", {0.1, 0.2}, {{{}}}, "g_matrix bin dimension does not match centers size"},
        {"last row short", {0.1, 0.2}, {{{1.0, 2.0}, {1.0, 2.0}}, {{1.0, 2.0}, {1.0}}},
         "g_matrix bin dimension does not match centers size"},
        {"rectangular", {0.1, 0.2}, {{{1.0, 2.0}}}, ""},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        // An empty expected message means the sample must be accepted.
        CHECK(first_sample_error(PartialPairCorrelation(c.centers, c.g)) == c.message);
    }
}

// Checks go: centre count, then plane count, then plane by plane each plane's row count and then
// its row lengths. Centre values are never compared.
TEST_CASE("shape checks of later samples against the first, in order") {
    struct Case {
        const char* name;
        std::vector<double> centers;
        PartialTensor g;
        const char* message;
    };
    // In "centres before planes", an empty g with one centre is reported as a centre-count change,
    // because that check comes first.
    const std::vector<Case> cases = {
        {"fewer centres", {0.1, 0.2}, {Plane(2, kRow3), Plane(2, kRow3)}, "centers size changed across samples"},
        {"centres before planes", {0.1}, {}, "centers size changed across samples"},
        {"one plane", {0.1, 0.2, 0.3}, {Plane(2, kRow3)}, "g_matrix K dimension changed across samples"},
        {"three planes", {0.1, 0.2, 0.3}, {Plane(2, kRow3), Plane(2, kRow3), Plane(2, kRow3)},
         "g_matrix K dimension changed across samples"},
        {"plane 1 with three rows", {0.1, 0.2, 0.3}, {Plane(2, kRow3), Plane(3, kRow3)},
         "g_matrix second dimension changed across samples"},
        {"plane 0 row short before plane 1 row count", {0.1, 0.2, 0.3},
         {Plane{kRow3, {1.0}}, Plane(1, kRow3)}, "g_matrix bin dimension changed across samples"},
        {"plane 0 row count before its rows", {0.1, 0.2, 0.3}, {Plane{{1.0}}, Plane(2, kRow3)},
         "g_matrix second dimension changed across samples"},
        {"last row long", {0.1, 0.2, 0.3}, {Plane(2, kRow3), Plane{kRow3, {1.0, 2.0, 3.0, 4.0}}},
         "g_matrix bin dimension changed across samples"},
        {"other centre values are fine", {9.0, 8.0, 7.0}, {Plane(2, kRow3), Plane(2, kRow3)}, ""},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CHECK(later_sample_error(PartialPairCorrelation(c.centers, c.g)) == c.message);
    }
}

TEST_CASE("finishing without samples is refused") {
    WelfordAccumulator acc;
    // At least one sample is needed before finish; otherwise it throws logic_error.
    CHECK_THROWS_AS(acc.finish(nullptr), std::logic_error);
}

// Empty planes and rows of different lengths are reproduced as they are, with every double set to
// 0.
TEST_CASE("make_zero_tensor_like copies the nesting, ragged or not") {
    const PartialTensor cases[] = {
        {},
        {{}},
        {{}, {{}}},
        {{{1.0, 2.0}, {}, {3.0}}, {{4.0}}, {}},
        {{{1.5, -2.0, 7.0}, {1.0, 1.0, 1.0}}, {{0.0, 0.0, 0.0}, {9.0, 9.0, 9.0}}},
    };
    for (const PartialTensor& like : cases) {
        const PartialTensor zeros = make_zero_tensor_like(like);
        REQUIRE(zeros.size() == like.size());
        for (std::size_t i = 0; i < like.size(); ++i) {
            REQUIRE(zeros[i].size() == like[i].size());
            for (std::size_t j = 0; j < like[i].size(); ++j) {
                CHECK(zeros[i][j] == std::vector<double>(like[i][j].size(), 0.0));
            }
        }
    }
}

// The shape is {planes, rows, columns}, taken from the first plane and its first row; every other
// plane and row must match them.
TEST_CASE("rectangular shape of a tensor for the numpy conversion") {
    const std::string rows = "vector_vector_vector_double_to_numpy_plane_row_views: non rectangular tensor (rows differ).";
    const std::string columns =
        "vector_vector_vector_double_to_numpy_plane_row_views: non rectangular tensor (columns differ).";
    using Shape = std::array<std::size_t, 3>;
    CHECK(orvanta::estimator::rectangular_tensor_shape({}) == Shape{0, 0, 0});
    // Planes without rows give 0 rows and 0 columns, since there is no row to take a length from.
    CHECK(orvanta::estimator::rectangular_tensor_shape({{}, {}, {}}) == Shape{3, 0, 0});
    CHECK(orvanta::estimator::rectangular_tensor_shape({{{}, {}}}) == Shape{1, 2, 0});
    CHECK(orvanta::estimator::rectangular_tensor_shape({Plane(3, kRow3), Plane(3, kRow3)}) == Shape{2, 3, 3});

    // Plane 0 has no rows but plane 1 has one, so the row counts differ.
    CHECK(shape_error({{}, {{}}}) == rows);
    CHECK(shape_error({Plane(2, kRow3), Plane(1, kRow3)}) == rows);
    CHECK(shape_error({{{1.0}, {}}}) == columns);
    CHECK(shape_error({{{}, {1.0}}}) == columns);
    // Plane by plane: a row of plane 0 is checked before the row count of plane 1.
    CHECK(shape_error({Plane{kRow3, {1.0}}, Plane(1, kRow3)}) == columns);
    CHECK(shape_error({Plane{kRow3, kRow3}, Plane{kRow3}}) == rows);
}
