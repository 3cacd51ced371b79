// Run timer (wall clock) and the statistics table.

#include "engine/statistics.hpp"

#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <string>
#include <utility>

namespace {

// Wall-clock seconds since the epoch of std::chrono::system_clock.
double now_seconds() {
    // Converting to whole nanoseconds before dividing by 1e9 yields fractional seconds, so start
    // and end differences keep sub-second resolution.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return static_cast<double>(ns) / 1e9;
}

// The border is 52 characters wide, matching a row: 2 + 30 label columns + 3 + 15 value columns +
// 2.
void print_border() { std::cout << "+--------------------------------+-----------------+\n"; }

void print_row(const char* label, const std::string& value) {
    // setw pads but never truncates, so a label or value longer than its column widens that row
    // past the border.
    std::cout << "| " << std::left << std::setw(30) << label << " | " << std::right << std::setw(15)
              << value << " |\n";
}

}  // namespace

// Each call overwrites the start, so stop_timer always measures from the most recent start.
void Statistics::start_timer() { start_time_seconds = now_seconds(); }

void Statistics::stop_timer() {
    end_time_seconds = now_seconds();
    // Example: a start of 100.25 and an end of 103.75 give a runtime of 3.5 seconds.
    total_runtime_seconds = end_time_seconds - start_time_seconds;
}

// std::to_string prints doubles with six decimals, so a radius of 5e-7 metres shows as 0.000001.
void Statistics::print() const {
    // Every value is formatted before the first character is written, so that a failed allocation
    // (MemoryError) leaves no partial table behind.
    const std::pair<const char*, std::string> rows[] = {
        {"sphere count", std::to_string(sphere_count)},
        {"packing fraction geometry", std::to_string(packing_fraction_geometry)},
        {"packing fraction simulator", std::to_string(packing_fraction_simulator)},
        {"attempted insertions", std::to_string(attempted_insertions)},
        {"accepted insertions", std::to_string(accepted_insertions)},
        {"rejected insertions", std::to_string(rejected_insertions)},
        {"consecutive rejections", std::to_string(consecutive_rejections)},
        {"radius min", std::to_string(radius_min)},
        {"radius max", std::to_string(radius_max)},
        {"radius mean", std::to_string(radius_mean)},
        {"radius median", std::to_string(radius_median)},
        {"radius std", std::to_string(radius_std)},
        {"total_runtime [seconds]", std::to_string(total_runtime_seconds)},
    };
    print_border();
    // Rows print in the array's order, which differs from the struct's field order.
    for (const auto& [label, value] : rows) {
        print_row(label, value);
    }
    print_border();
    // endl also flushes, so the table appears at once.
    std::cout << std::endl;
}
