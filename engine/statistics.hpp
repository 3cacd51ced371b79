#pragma once
// Insertion counters, radius statistics, packing fractions and run time of a simulation.
// Trivially copyable; the field order is a layout shared by several modules and must not change.

#include <cstdint>

struct Statistics {
    std::uint64_t attempted_insertions = 0;
    std::uint64_t accepted_insertions = 0;
    std::uint64_t rejected_insertions = 0;
    std::uint64_t consecutive_rejections = 0;
    std::uint64_t sphere_count = 0;
    double radius_min = 0.0;  // metres
    double radius_max = 0.0;
    double radius_mean = 0.0;
    double radius_median = 0.0;
    double radius_std = 0.0;
    double packing_fraction_geometry = 0.0;
    double packing_fraction_simulator = 0.0;
    double total_runtime_seconds = 0.0;
    double start_time_seconds = 0.0;  // wall clock, seconds since the clock's epoch
    double end_time_seconds = 0.0;

    // start_time_seconds = now.
    void start_timer();
    // end_time_seconds = now; total_runtime_seconds = end - start.
    void stop_timer();
    // Writes the record as a two-column table to std::cout.
    void print() const;
};
