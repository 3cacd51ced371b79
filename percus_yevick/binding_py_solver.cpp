// Entry point of the extension module binding_py_solver.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/instance_guard.hpp"
#include "percus_yevick/percus_yevick_solver.hpp"
#include "units/numpy_arrays.hpp"
#include "units/unit_interop.hpp"

namespace py = pybind11;

namespace {

using orvanta::percus_yevick::PercusYevickResult;
using orvanta::percus_yevick::PercusYevickSolver;
using orvanta::units::get_unit_registry;

// A one-dimensional Quantity in the unit named by `unit`, as float64 values.
std::vector<double> quantity_array_to_vector(py::handle q, const char* unit) {
    // Pint converts the quantity to the requested unit and raises on incompatible dimensions; only
    // the bare magnitude reaches the C++ side, as a float64 vector.
    py::object magnitude = q.attr("to")(py::str(unit)).attr("magnitude");
    return orvanta::units::one_dimensional_float64(magnitude, "Expected a one dimensional quantity array.");
}

using orvanta::units::to_numpy_array;

// numpy shapes are signed, so unsigned sizes are cast before being used as extents.
py::ssize_t extent(std::size_t n) { return static_cast<py::ssize_t>(n); }

// array * U(unit), the unit looked up on a freshly fetched registry.
py::object with_unit(const std::vector<double>& v, const char* unit) {
    // The registry is fetched again on every call, so each returned array carries the unit from
    // the registry current at access time.
    py::object registry = get_unit_registry();
    py::object u = py::getattr(registry, unit);
    return to_numpy_array(v) * u;
}

// Reshapes a flat n*n vector to (n, n) so that pair (i, j), stored at i*n + j, is read as [i][j].
py::object pair_with_unit(const PercusYevickResult& r, const std::vector<double>& v,
                          const char* unit) {
    py::object registry = get_unit_registry();
    py::object u = py::getattr(registry, unit);
    return to_numpy_array(v, {extent(r.number_of_species), extent(r.number_of_species)}) * u;
}

// array * (1.0 / U(unit)).
py::object with_inverse_unit(const std::vector<double>& v, const char* unit) {
    py::object registry = get_unit_registry();
    py::object u = py::getattr(registry, unit);
    // The inverse is built as 1.0 / unit, for example 1/meter**3 for densities.
    py::object inverse = py::float_(1.0) / u;
    return to_numpy_array(v) * inverse;
}

// Reported in 1/meter**3, the unit the constructor converts incoming densities to.
py::object densities_as_quantity(const PercusYevickResult& r) {
    return with_inverse_unit(r.densities, "meter**3");
}

// The wavenumber grid is reported in 1/meter, matching the conversion in the constructor.
py::object wavenumbers_as_quantity(const PercusYevickResult& r) {
    return with_inverse_unit(r.p, "meter");
}

}  // namespace

PYBIND11_MODULE(binding_py_solver, m) {
    m.doc() = "Percus Yevick mixture solver (C++ core, Pint handled in wrapper).";

    // Results are owned by unique_ptr on the Python side; dynamic_attr lets Python code attach
    // extra attributes. Every property access builds its array again.
    py::class_<PercusYevickResult, std::unique_ptr<PercusYevickResult>>(m, "Result",
                                                                        py::dynamic_attr())
        .def_property_readonly("epsilons",
                               [](const PercusYevickResult& r) {
                                   // The moments e_m have different units, m^(m-3), so they are
                                   // returned as plain numbers without a unit.
                                   return to_numpy_array(r.epsilons);
                               })
        .def_property_readonly("radii",
                               [](const PercusYevickResult& r) {
                                   return with_unit(r.radii, "meter");
                               })
        .def_property_readonly("densities", &densities_as_quantity)
        .def_property_readonly("p", &wavenumbers_as_quantity)
        .def_property_readonly("distances",
                               [](const PercusYevickResult& r) {
                                   return with_unit(r.distances, "meter");
                               })
        .def_property_readonly("R_ij",
                               [](const PercusYevickResult& r) {
                                   // Contact sums of radii, as an (n, n) array in meters.
                                   return pair_with_unit(r, r.R_ij, "meter");
                               })
        .def_property_readonly("S_ij",
                               [](const PercusYevickResult& r) {
                                   return pair_with_unit(r, r.S_ij, "meter");
                               })
        .def_property_readonly("A_i",
                               [](const PercusYevickResult& r) {
                                   // A_i has no unit, so it is returned as a bare array.
                                   return to_numpy_array(r.A_i);
                               })
        .def_property_readonly("B_i",
                               [](const PercusYevickResult& r) {
                                   return with_unit(r.B_i, "meter");
                               })
        .def_property_readonly("D_ij",
                               [](const PercusYevickResult& r) {
                                   // D_ij carries square meters, per its layout in the result.
                                   return pair_with_unit(r, r.D_ij, "meter**2");
                               })
        .def_property_readonly("Cpy",
                               [](const PercusYevickResult& r) {
                                   // Shaped (n, n, np), matching the flat (i*n + j)*np + k layout.
                                   return to_numpy_array(r.Cpy, {extent(r.number_of_species), extent(r.number_of_species), extent(r.number_of_p)});
                               })
        .def_property_readonly("H",
                               [](const PercusYevickResult& r) {
                                   return to_numpy_array(r.H, {extent(r.number_of_species), extent(r.number_of_species), extent(r.number_of_p)});
                               })
        .def_property_readonly("h",
                               [](const PercusYevickResult& r) {
                                   // h and g share the (n, n, nr) layout over the requested
                                   // distances.
                                   return to_numpy_array(r.h, {extent(r.number_of_species), extent(r.number_of_species), extent(r.number_of_distances)});
                               })
        .def_property_readonly("g", [](const PercusYevickResult& r) {
            return to_numpy_array(r.g, {extent(r.number_of_species), extent(r.number_of_species), extent(r.number_of_distances)});
        });

    py::class_<PercusYevickSolver, std::shared_ptr<PercusYevickSolver>>(m, "Solver")
        .def(py::init([](py::object densities, py::object radii, py::object p) {
                 std::vector<double> densities_v = quantity_array_to_vector(densities, "1/meter**3");
                 std::vector<double> radii_v = quantity_array_to_vector(radii, "meter");
                 std::vector<double> p_v = quantity_array_to_vector(p, "1/meter");
                 return std::make_shared<PercusYevickSolver>(std::move(densities_v),
                                                             std::move(radii_v), std::move(p_v));
             }),
             py::arg("densities"), py::arg("radii"), py::arg("p"))
        .def(
            "compute",
            [](const PercusYevickSolver& solver, py::object distances) {
                // Distances are converted to meters; the result is returned by value and moved
                // into a new Python-owned Result.
                return solver.compute(quantity_array_to_vector(distances, "meter"));
            },
            py::arg("distances"), py::return_value_policy::move);

    orvanta::bindings::guard_module_classes(m);
}
