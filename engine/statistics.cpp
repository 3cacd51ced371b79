// Run timer (wall clock) and the statistics table.

#include "engine/statistics.hpp"

#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <string>

namespace {

// Wall-clock seconds since the epoch of std::chrono::system_clock.
double now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return static_cast<double>(ns) / 1e9;
}

void print_border() { std::cout << "+--------------------------------+-----------------+\n"; }

void print_row(const char* label, const std::string& value) {
    std::cout << "| " << std::left << std::setw(30) << label << " | " << std::right << std::setw(15)
              << value << " |\n";
}

}  // namespace

void Statistics::start_timer() { start_time_seconds = now_seconds(); }

void Statistics::stop_timer() {
    end_time_seconds = now_seconds();
    total_runtime_seconds = end_time_seconds - start_time_seconds;
}

void Statistics::print() const {
    print_border();
    print_row("sphere count", std::to_string(sphere_count));
    print_row("packing fraction geometry", std::to_string(packing_fraction_geometry));
    print_row("packing fraction simulator", std::to_string(packing_fraction_simulator));
    print_row("attempted insertions", std::to_string(attempted_insertions));
    print_row("accepted insertions", std::to_string(accepted_insertions));
    print_row("rejected insertions", std::to_string(rejected_insertions));
    print_row("consecutive rejections", std::to_string(consecutive_rejections));
    print_row("radius min", std::to_string(radius_min));
    print_row("radius max", std::to_string(radius_max));
    print_row("radius mean", std::to_string(radius_mean));
    print_row("radius median", std::to_string(radius_median));
    print_row("radius std", std::to_string(radius_std));
    print_row("total_runtime [seconds]", std::to_string(total_runtime_seconds));
    print_border();
    std::cout << std::endl;
}
