// The statistics table and the run timer.

#include <doctest/doctest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "engine/statistics.hpp"

namespace {

// Captures what print writes to std::cout by swapping in a string stream's buffer. The previous
// buffer is put back before returning, so later tests and doctest's own output reach the console
// again.
std::string printed(const Statistics& statistics) {
    std::ostringstream captured;
    std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
    statistics.print();
    std::cout.rdbuf(previous);
    return captured.str();
}

}  // namespace

TEST_CASE("a zeroed record prints rows exactly as wide as the border") {
    // Every row must match this border character for character.
    const std::string border = "+--------------------------------+-----------------+\n";
    // Counters print as plain integers and doubles with six decimals, right-aligned in the value
    // column. The table closes with the border and one empty line.
    const std::string expected = border +
                                 "| sphere count                   |               0 |\n"
                                 "| packing fraction geometry      |        0.000000 |\n"
                                 "| packing fraction simulator     |        0.000000 |\n"
                                 "| attempted insertions           |               0 |\n"
                                 "| accepted insertions            |               0 |\n"
                                 "| rejected insertions            |               0 |\n"
                                 "| consecutive rejections         |               0 |\n"
                                 "| radius min                     |        0.000000 |\n"
                                 "| radius max                     |        0.000000 |\n"
                                 "| radius mean                    |        0.000000 |\n"
                                 "| radius median                  |        0.000000 |\n"
                                 "| radius std                     |        0.000000 |\n"
                                 "| total_runtime [seconds]        |        0.000000 |\n" +
                                 border + "\n";
    CHECK(printed(Statistics{}) == expected);
    // After print, the adjustfield bits of std::cout must read right, so a left alignment used for
    // the label column is not left set on the shared stream.
    CHECK((std::cout.flags() & std::ios::adjustfield) == std::ios::right);
}

TEST_CASE("values: counters in digits, doubles as %f, long values widen their row") {
    Statistics statistics;
    statistics.sphere_count = 3;
    statistics.packing_fraction_geometry = 0.6345123;
    // The value field is 15 characters wide. 123456789.500000 has 16, so the row grows by one
    // character instead of being cut short.
    statistics.radius_max = 123456789.5;
    statistics.start_time_seconds = 42.0;  // not printed
    const std::string text = printed(statistics);
    CHECK(text.find("| sphere count                   |               3 |\n") != std::string::npos);
    // 0.6345123 rounds to six decimals, giving 0.634512.
    CHECK(text.find("|        0.634512 |\n") != std::string::npos);
    CHECK(text.find("| radius max                     | 123456789.500000 |\n") != std::string::npos);
    // 42.0 would show up inside 42.000000 if the start time were printed, so its absence shows the
    // field stays out of the table.
    CHECK(text.find("42.0") == std::string::npos);
}

TEST_CASE("the timer records wall-clock seconds and their difference") {
    Statistics statistics;
    statistics.start_timer();
    // The timer stores wall-clock seconds since the epoch, so the value exceeds 1.5e9 and is not a
    // run-relative zero.
    CHECK(statistics.start_time_seconds > 1.5e9);  // after 2017
    statistics.stop_timer();
    // Exact equality requires stop_timer to store the plain difference of the two stored times,
    // with no second clock reading in between.
    CHECK(statistics.total_runtime_seconds == statistics.end_time_seconds - statistics.start_time_seconds);
}
