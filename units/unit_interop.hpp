#pragma once
// Unit interop: the package's pint registry and conversions of Quantities and array-likes into
// native doubles in metres. The registry is fetched anew at every call, never cached.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::units {

namespace py = pybind11;

// The registry returned by Orvanta.binary.interface_pint.get_ureg().
py::object get_unit_registry();

// Magnitude of a Quantity in metres.
double quantity_to_meters(py::handle q);
// Magnitudes in metres of a one-dimensional array Quantity.
std::vector<double> quantity_array_to_meters(py::handle q);
// A one-dimensional array-like without units, as float64.
std::vector<double> to_float64_vector(py::handle x);

// numpy.asarray(value, numpy.float64), which must be one-dimensional (else pybind11's value_error
// with `message`), copied out in index order.
std::vector<double> one_dimensional_float64(py::handle value, const char* message);

// registry.Quantity(value, "meter").
py::object meters_quantity(py::handle registry, double value);
// Strict quantity_to_meters: refuses plain numbers and objects without .to.
double length_to_meters(py::handle obj);
// Each Quantity of an iterable converted to `unit`.
std::vector<double> quantity_iterable_to_vector(py::handle obj, const std::string& unit);
// The registry a Quantity belongs to.
py::object quantity_registry(py::handle obj);

// A slot of the module: a 32-bit integer and an object reference, created once.
struct NoneObjectCache {
    std::int32_t value = 0;
    py::object object;
};
NoneObjectCache& none_object_cache();

}  // namespace orvanta::units
