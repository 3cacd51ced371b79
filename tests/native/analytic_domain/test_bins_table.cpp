// The bins table: layout and number formatting, byte for byte.

#include <doctest/doctest.h>

#include <cmath>
#include <ios>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "analytic_domain/bins_table.hpp"
#include "analytic_domain/py_domain.hpp"

namespace {

// Edge 1e-5 m, volume fraction 0.3, radii 1e-6, 2e-6 and 3e-6 m in number ratio 5:3:2, floor
// rounding; the counts come out as 4, 2 and 2.
PYDomain worked_example() {
    return PYDomain(1e-5, {1e-6, 2e-6, 3e-6}, 0.3, {5, 3, 2}, PYDomain::RoundingMode::floor);
}

// std::getline leaves no empty entry after the final newline, so a table of n bins yields n + 4
// lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Values are right-aligned, and each column is as wide as the wider of its header and its longest
// value.
const char* const kWorkedTable =
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
    "| bin | radius (m) | particle_volume (m^3) | number_fraction | volume_fraction | particle_count | number_density (1/m^3) |\n"
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
    "|   0 |      1e-06 |           4.18879e-18 |             0.5 |       0.0167552 |              4 |                  4e+15 |\n"
    "|   1 |      2e-06 |           3.35103e-17 |             0.3 |       0.0670206 |              2 |                  2e+15 |\n"
    "|   2 |      3e-06 |           1.13097e-16 |             0.2 |        0.226195 |              2 |                  2e+15 |\n"
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n";

// At one significant digit 0.0167552 becomes 0.02; the headers keep every column as wide as at
// precision 6.
const char* const kWorkedTablePrecision0 =
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
    "| bin | radius (m) | particle_volume (m^3) | number_fraction | volume_fraction | particle_count | number_density (1/m^3) |\n"
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
    "|   0 |      1e-06 |                 4e-18 |             0.5 |            0.02 |              4 |                  4e+15 |\n"
    "|   1 |      2e-06 |                 3e-17 |             0.3 |            0.07 |              2 |                  2e+15 |\n"
    "|   2 |      3e-06 |                 1e-16 |             0.2 |             0.2 |              2 |                  2e+15 |\n"
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n";

}  // namespace

// Pins that a negative precision prints as 6, that 0 prints as 1, and that repeated calls give the
// same text.
TEST_CASE("worked table at precision 6, 0, 1 and negative") {
    const PYDomain domain = worked_example();
    CHECK(domain.bins_table(6) == kWorkedTable);
    CHECK(domain.bins_table(6) == domain.bins_table(6));
    CHECK(domain.bins_table(-1) == kWorkedTable);
    CHECK(domain.bins_table(-100) == kWorkedTable);
    CHECK(domain.bins_table(0) == kWorkedTablePrecision0);
    CHECK(domain.bins_table(1) == kWorkedTablePrecision0);
}

TEST_CASE("precision 17 widens columns and the header and separators follow") {
    const std::vector<std::string> lines = lines_of(worked_example().bins_table(17));
    // Three borders, one header row and three bins.
    REQUIRE(lines.size() == 7);
    for (const std::string& line : lines) {
        CHECK(line.size() == lines[0].size());
    }
    CHECK(lines[0] == lines[2]);
    CHECK(lines[0] == lines[6]);
    // Radius column: 9.9999999999999995e-07 is 22 characters, wider than "radius (m)".
    CHECK(lines[0].rfind("+-----+------------------------+", 0) == 0);
    // Headers are left-aligned and padded out to the width of the widest value below them.
    CHECK(lines[1].rfind("| bin | radius (m)             | particle_volume (m^3)  |", 0) == 0);
    CHECK(lines[3].rfind("|   0 | 9.9999999999999995e-07 |", 0) == 0);
    CHECK(lines[3].find("| 0.016755160819145559 |") != std::string::npos);
    CHECK(lines[1].find("| volume_fraction      |") != std::string::npos);
}

TEST_CASE("single bin, wide counts and two-digit bin numbers") {
    SUBCASE("one bin gives five lines") {
        const PYDomain one(1e-5, {1e-6}, 0.3, {1.0}, PYDomain::RoundingMode::floor);
        const std::string table = one.bins_table(6);
        const std::vector<std::string> lines = lines_of(table);
        CHECK(lines.size() == 5);
        // The last line is terminated too, which lines_of does not show.
        CHECK(table.back() == '\n');
        // 0.3e-15 / 4.18879e-18 = 71.6...
        CHECK(lines[3] ==
              "|   0 |      1e-06 |           4.18879e-18 |               1 |        0.297404 |"
              "             71 |                7.1e+16 |");
    }
    SUBCASE("eleven bins with counts longer than the header") {
        // 1 m cube of micrometre particles, 11 equal bins: about 2.2e16 particles each.
        const PYDomain many(1.0, std::vector<double>(11, 1e-6), 1.0, std::vector<double>(11, 1.0),
                            PYDomain::RoundingMode::floor);
        // The count is taken from the domain rather than written out, so the check follows
        // whatever rounding gives.
        const std::vector<std::int64_t> counts = many.number_of_particles_per_radius();
        const std::string count = std::to_string(counts[0]);
        REQUIRE(count.size() > std::string("particle_count").size());
        const std::vector<std::string> lines = lines_of(many.bins_table(6));
        REQUIRE(lines.size() == 15);
        // "particle_count" is 14 characters, so the header carries count.size() - 14 extra spaces
        // before the closing bar.
        CHECK(lines[1].find("| particle_count" + std::string(count.size() - 14, ' ') + " |") !=
              std::string::npos);
        CHECK(lines[3].rfind("|   0 |", 0) == 0);
        CHECK(lines[12].rfind("|   9 |", 0) == 0);
        CHECK(lines[13].rfind("|  10 |", 0) == 0);
        CHECK(lines[3].find("| " + count + " |") != std::string::npos);
    }
}

namespace {

// The formatter as it is without a bound on the precision.
std::string unbounded_format(double value, int precision) {
    std::ostringstream stream;
    // The classic locale gives '.' as decimal point and no digit grouping; clearing floatfield
    // selects the general, %g-like format.
    stream.imbue(std::locale::classic());
    stream.precision(precision);
    stream.unsetf(std::ios_base::floatfield);
    stream << value;
    return stream.str();
}

}  // namespace

TEST_CASE("numbers print as without a bound on the precision, and huge precisions at once") {
    using orvanta::analytic_domain::format_number;
    using orvanta::analytic_domain::kDoubleExactDigits;
    using limits = std::numeric_limits<double>;
    const double largest_subnormal = limits::min() - limits::denorm_min();
    const std::vector<double> values = {
        0.0335, 1e300, -1e300, limits::max(), limits::min(), limits::denorm_min(), largest_subnormal,
        std::nextafter(limits::min(), 1.0), 0.1, 1.0 / 3.0, -0.0, 0.0, 1e-5, 123456789012345678.0,
        4.1887902047863905e-18, std::ldexp(1.0, -1000), limits::infinity(), -limits::infinity(),
        limits::quiet_NaN(),
    };
    for (double value : values) {
        CAPTURE(value);
        // Every precision up to past the bound, then a sample up to a few thousand.
        for (int precision = -3; precision <= 4000; precision += precision < 1000 ? 1 : 37) {
            CAPTURE(precision);
            // REQUIRE ends the test case at the first mismatch, so CAPTURE reports the first
            // failing value and precision.
            REQUIRE(format_number(value, precision) == unbounded_format(value, precision));
        }
        // An INT_MAX precision must print as if kDoubleExactDigits had been asked for, so
        // format_number caps large precisions at that bound.
        CHECK(format_number(value, std::numeric_limits<int>::max()) == unbounded_format(value, kDoubleExactDigits));
    }
    // The bound is tight: one digit fewer rounds the largest subnormal.
    CHECK(unbounded_format(largest_subnormal, kDoubleExactDigits - 1) !=
          unbounded_format(largest_subnormal, kDoubleExactDigits));
    // Pins its length at 773 characters.
    CHECK(unbounded_format(largest_subnormal, kDoubleExactDigits).size() == std::string("2.e-308").size() + 766);

    const PYDomain domain = worked_example();
    // bins_table passes its precision on to the formatter, so INT_MAX, 5000 and the bound all give
    // the same table.
    CHECK(domain.bins_table(std::numeric_limits<int>::max()) == domain.bins_table(kDoubleExactDigits));
    CHECK(domain.bins_table(std::numeric_limits<int>::max()) == domain.bins_table(5000));
}
