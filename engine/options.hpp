#pragma once
// Settings of a simulation. Shared (std::shared_ptr) between Python, the simulator and the
// estimator; the simulator reads the fields afresh at every use. The field order is a layout
// shared by several modules and must not change.

#include <cstdint>

struct Options {
    std::uint64_t random_seed = 0;                       // 0: one value of std::random_device
    std::uint64_t maximum_attempts = 2000000;            // bound of the run loop's counter
    std::uint64_t maximum_spheres = 0;                   // 0: no limit
    std::uint64_t maximum_consecutive_rejections = 200000;  // 0: no limit
    double target_packing_fraction = 0.0;                // not above 0: rule off
    double minimum_center_separation_addition = 0.0;     // metres; negative acts as 0
    double containment_padding = 0.0;                    // metres; negative acts as 0
    double spatial_grid_cell_size = 0.0;                 // metres; not above 0: automatic cell
    bool enforce_radii_distribution = true;              // retry each drawn radius until placed
};
