#pragma once
// The packed spheres: three parallel vectors, element i describing the i-th accepted sphere.
// Shared (std::shared_ptr) between the simulator, its results and Python. The field order is a
// layout shared by several modules and must not change.

#include <cstdint>
#include <vector>

#include "engine/mc_domain.hpp"

struct SphereConfiguration {
    std::vector<Position> center_positions;       // metres
    std::vector<double> radii_values;             // metres
    std::vector<std::int32_t> class_index_values;  // class of each sphere
};
