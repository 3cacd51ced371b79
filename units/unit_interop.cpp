/*
 * Converts pint Quantities and array-likes from Python into native doubles, mostly in metres. The
 * registry comes from get_unit_registry, which imports the package's interface module and calls
 * get_ureg on every call. Conversions call .to on the Quantity and then read .magnitude. Array
 * magnitudes go through one_dimensional_float64, which copies a numpy.asarray result into a
 * vector. Scalars go through float() or pybind11's double cast, and the strict functions reject
 * plain int and float values before looking for .to.
 */
#include "units/unit_interop.hpp"

#include <pybind11/numpy.h>

#include <stdexcept>

namespace orvanta::units {

namespace {

// True and False also count, since bool subclasses int.
bool is_plain_number(py::handle obj) {
    return PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr());
}

}  // namespace

std::vector<double> one_dimensional_float64(py::handle value, const char* message) {
    py::module_ numpy = py::module_::import("numpy");
    py::object converted = numpy.attr("asarray")(value, numpy.attr("float64"));
    if (!py::isinstance<py::array>(converted)) {
        throw py::value_error(message);
    }
    auto array = py::reinterpret_borrow<py::array>(converted);
    // A scalar becomes a 0-d array and a nested list becomes a 2-d one, so both are rejected with
    // the caller's message.
    if (array.ndim() != 1) {
        throw py::value_error(message);
    }
    // asarray can return a strided view such as a slice. ensure copies it into C order when
    // needed, so the pointer walk below reads the elements in index order.
    auto contiguous = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!contiguous) {
        throw py::error_already_set();
    }
    const double* data = contiguous.data();
    return std::vector<double>(data, data + contiguous.size());
}

// pybind11's double conversion in converting mode; a failure is its cast error.
double magnitude_as_double(py::handle magnitude) { return py::cast<double>(magnitude); }

py::object get_unit_registry() {
    // The GIL is acquired so the call also works from threads that released it.
    py::gil_scoped_acquire gil;
    py::module_ interface = py::module_::import("Orvanta.binary.interface_pint");
    if (!py::hasattr(interface, "get_ureg")) {
        throw std::runtime_error("Orvanta.binary.interface_pint.get_ureg not found.");
    }
    return interface.attr("get_ureg")();
}

double quantity_to_meters(py::handle q) {
    py::object registry = get_unit_registry();
    py::object meter = registry.attr("meter");
    // A unit that is not a length makes pint raise inside .to, and that error reaches the caller
    // as error_already_set.
    py::object magnitude = q.attr("to")(meter).attr("magnitude");
    // A float is taken as it is; anything else goes through Python's float().
    return py::float_(magnitude).cast<double>();
}

std::vector<double> quantity_array_to_meters(py::handle q) {
    py::object registry = get_unit_registry();
    py::object meter = registry.attr("meter");
    py::object magnitude = q.attr("to")(meter).attr("magnitude");
    return one_dimensional_float64(magnitude, "radii must be a one dimensional quantity array.");
}

std::vector<double> to_float64_vector(py::handle x) {
    return one_dimensional_float64(x, "number_fractions must be a one dimensional array.");
}

py::object meters_quantity(py::handle registry, double value) {
    return registry.attr("Quantity")(py::float_(value), "meter");
}

double length_to_meters(py::handle obj) {
    // Checked before .to, so a bare 5 gets this message rather than the less specific missing-.to
    // one.
    if (is_plain_number(obj)) {
        throw py::type_error("length must be a pint.Quantity (numbers without units are not accepted)");
    }
    if (!py::hasattr(obj, "to")) {
        throw py::type_error("length must be a pint.Quantity (must provide a .to method)");
    }
    // The unit is passed by name, so the object's own registry parses it and no package registry
    // is fetched.
    py::object converted = obj.attr("to")("meter");
    if (!py::hasattr(converted, "magnitude")) {
        throw py::type_error("length.to('meter') did not return an object with a magnitude attribute");
    }
    return magnitude_as_double(converted.attr("magnitude"));
}

std::vector<double> quantity_iterable_to_vector(py::handle obj, const std::string& unit) {
    if (!py::hasattr(obj, "__iter__")) {
        throw py::type_error("expected an iterable of pint.Quantity objects");
    }
    std::vector<double> values;
    // Generators have no length and still work; the vector just grows as it goes.
    if (py::hasattr(obj, "__len__")) {
        values.reserve(py::len(obj));
    }
    // The first bad element raises and the whole result is discarded, never returned in part.
    for (py::handle element : obj) {
        if (is_plain_number(element)) {
            throw py::type_error("expected pint.Quantity elements (numbers without units are not accepted)");
        }
        if (!py::hasattr(element, "to")) {
            throw py::type_error("expected pint.Quantity elements (missing .to method)");
        }
        // For example, with unit "nm" an element of 2 micrometer gives 2000.0.
        py::object converted = element.attr("to")(py::str(unit));
        if (!py::hasattr(converted, "magnitude")) {
            throw py::type_error("quantity.to(unit) did not return an object with a magnitude attribute");
        }
        values.push_back(magnitude_as_double(converted.attr("magnitude")));
    }
    return values;
}

py::object quantity_registry(py::handle obj) {
    if (!py::hasattr(obj, "_REGISTRY")) {
        throw py::type_error("length must be a pint.Quantity (missing _REGISTRY)");
    }
    return obj.attr("_REGISTRY");
}

// Every call returns the same slot, so later callers see writes made through the reference.
NoneObjectCache& none_object_cache() {
    // Created once (a thread-safe local static); its reference to None is released at exit.
    static NoneObjectCache cache{0, py::none()};
    return cache;
}

}  // namespace orvanta::units
