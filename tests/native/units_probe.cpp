// Test-only module exposing every operation of the unit interop to pytest.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "units/unit_interop.hpp"

namespace py = pybind11;
namespace units = orvanta::units;

// Builds the test module _units_probe, binding each unit-interop function under its own name so
// pytest can call it directly. Handles and strings are passed through unchanged, and vectors of
// doubles come back as Python lists.
PYBIND11_MODULE(_units_probe, m) {
    m.def("get_unit_registry", &units::get_unit_registry);
    m.def("quantity_to_meters", [](py::object q) { return units::quantity_to_meters(q); });
    m.def("quantity_array_to_meters", [](py::object q) { return units::quantity_array_to_meters(q); });
    m.def("to_float64_vector", [](py::object x) { return units::to_float64_vector(x); });
    m.def("meters_quantity", [](py::object registry, double value) { return units::meters_quantity(registry, value); });
    m.def("length_to_meters", [](py::object obj) { return units::length_to_meters(obj); });
    m.def("quantity_iterable_to_vector",
          [](py::object obj, const std::string& unit) { return units::quantity_iterable_to_vector(obj, unit); });
    m.def("quantity_registry", [](py::object obj) { return units::quantity_registry(obj); });
    m.def("none_object_cache", [] {
        auto& slot = units::none_object_cache();
        // The slot's address is returned as an integer, so a test can compare calls and see that
        // they share one static slot.
        return py::make_tuple(slot.value, slot.object, reinterpret_cast<std::uintptr_t>(&slot));
    });
}
