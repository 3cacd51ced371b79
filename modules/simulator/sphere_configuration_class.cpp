// Python class SphereConfiguration: a read-only view of a packing, answered afresh at each access.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/sphere_configuration.hpp"
#include "engine/sphere_volume.hpp"
#include "modules/simulator/classes.hpp"
#include "units/unit_interop.hpp"

namespace py = pybind11;

namespace orvanta::bindings {

namespace {

// Wraps a value with a unit string through the unit registry's Quantity, so each property returns
// a new quantity.
py::object quantity(py::handle value, const char* unit) {
    return units::get_unit_registry().attr("Quantity")(value, unit);
}

// Radii are in metres, so the sum is in cubic metres; an empty configuration gives 0.0 m^3.
py::object total_sphere_volume(const SphereConfiguration& configuration) {
    double volume = 0.0;
    for (double r : configuration.radii_values) {
        volume += sphere_volume(r);
    }
    return quantity(py::float_(volume), "meter ** 3");
}

// Returns an N x 3 array in metres, filled with one memcpy. Example: 2 spheres are 6 doubles, 48
// bytes.
py::object positions(const SphereConfiguration& configuration) {
    const auto n = static_cast<py::ssize_t>(configuration.center_positions.size());
    py::array_t<double> array({n, py::ssize_t{3}});
    // A position is three packed doubles, so the rows are one block: row i = x, y, z of sphere i.
    static_assert(sizeof(Position) == 3 * sizeof(double), "Position must be three packed doubles");
    // Skips the copy for an empty configuration, where the vector may have no storage.
    if (n > 0) {
        std::memcpy(array.mutable_data(), configuration.center_positions.data(),
                    configuration.center_positions.size() * sizeof(Position));
    }
    return quantity(array, "meter");
}

// A 1-D array of length N, in metres, in the configuration's order.
py::object radii(const SphereConfiguration& configuration) {
    const auto& values = configuration.radii_values;
    py::array_t<double> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return quantity(array, "meter");
}

// One more than the largest class index (at least -1), so indices nobody carries count too.
std::int64_t number_of_classes(const SphereConfiguration& configuration) {
    // Starting from -1 makes an empty configuration give 0. Example: indices {0, 2, 2} give 3,
    // counting class 1 although no sphere carries it.
    std::int64_t largest = -1;
    for (std::int32_t index : configuration.class_index_values) {
        largest = std::max<std::int64_t>(largest, index);
    }
    return largest + 1;
}

}  // namespace

// count is the number of radii. classes_index exposes the index vector as it stands, while the
// positions and radii properties rebuild their arrays at each access.
void register_sphere_configuration(py::module_& m) {
    py::class_<SphereConfiguration, std::shared_ptr<SphereConfiguration>>(m, "SphereConfiguration")
        .def_property_readonly(
            "count",
            [](const SphereConfiguration& c) -> std::uint64_t { return c.radii_values.size(); },
            "Number of spheres in the configuration.")
        .def("total_sphere_volume", &total_sphere_volume, "Compute the total volume occupied by the spheres.")
        .def_readonly("classes_index", &SphereConfiguration::class_index_values, "Integer class index for each sphere")
        .def_property_readonly("positions", &positions, "List of sphere center positions")
        .def_property_readonly("radii", &radii, "List of sphere radii")
        .def_property_readonly("number_of_classes", &number_of_classes, "Number of distinct particle radius classes");
}

}  // namespace orvanta::bindings
