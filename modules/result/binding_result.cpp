// Entry point of the extension module binding_result: the Python type of a run's Result, with
// copies of its data and the two pair analyses. No pint here: plain SI values.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "engine/result.hpp"
#include "modules/instance_guard.hpp"
#include "units/numpy_arrays.hpp"

namespace py = pybind11;

namespace {

using orvanta::units::to_numpy_array;

// Class indices widened by sign extension and stored as unsigned 64-bit values.
py::array_t<std::uint64_t> class_array(const std::vector<int>& classes) {
    // One element per particle, in the order of `classes`.
    py::array_t<std::uint64_t> array(static_cast<py::ssize_t>(classes.size()));
    std::uint64_t* out = array.mutable_data();
    for (std::size_t p = 0; p < classes.size(); ++p) {
        // Going through int64 first sign-extends a negative index: -1 becomes 2^64 - 1, not
        // 4294967295.
        out[p] = static_cast<std::uint64_t>(static_cast<std::int64_t>(classes[p]));
    }
    return array;
}

// Returns (distances, class_i, class_j) as three arrays; the class arrays pass through
// class_array's sign-extending conversion.
py::tuple pair_distances_to_arrays(const Result& result, std::size_t maximum_pairs) {
    const auto [distances, class_i, class_j] = result.compute_partial_pair_distances(maximum_pairs);
    return py::make_tuple(to_numpy_array(distances), class_array(class_i), class_array(class_j));
}

// (centers, g) with g of shape (K, K, n_bins), K the result's number of classes.
py::tuple pair_correlation_to_arrays(const Result& result, std::size_t n_bins, std::size_t maximum_pairs) {
    // The returned g always has shape (K, K, n_bins) with K the result's number of classes,
    // whatever shape g_matrix has.
    const auto [centers, g_matrix] = result.compute_partial_pair_correlation_function(n_bins, maximum_pairs);
    const auto k = static_cast<py::ssize_t>(result.number_of_classes);
    py::array_t<double> g({k, k, static_cast<py::ssize_t>(n_bins)});
    // A freshly shaped array_t is not zero-initialised, so every entry the loops below skip would
    // otherwise hold arbitrary values.
    std::fill(g.mutable_data(), g.mutable_data() + g.size(), 0.0);
    auto out = g.mutable_unchecked<3>();
    // Only the overlap is copied. Example: with K = 3 and a 2 x 2 g_matrix, entries (0..1, 0..1)
    // are filled and the rest stay 0; bins beyond n_bins or beyond a row's length are dropped or
    // left 0.
    const std::size_t rows = std::min(g_matrix.size(), result.number_of_classes);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < rows; ++j) {
            const auto& bins = g_matrix[i][j];
            for (std::size_t b = 0; b < n_bins && b < bins.size(); ++b) {
                out(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(j), static_cast<py::ssize_t>(b)) = bins[b];
            }
        }
    }
    return py::make_tuple(to_numpy_array(centers), g);
}

}  // namespace

// Registers Result with a std::shared_ptr holder. The radii and classes properties build new
// arrays from the sphere configuration at each access. The pair analyses default maximum_pairs
// only for the correlation function (1000000), while compute_partial_pair_distances requires it.
PYBIND11_MODULE(binding_result, m) {
    m.doc() = "Result class containing particle configuration and correlation functions";

    py::class_<Result, std::shared_ptr<Result>>(m, "Result")
        .def_property_readonly(
            "radii", [](const Result& r) { return to_numpy_array(r.sphere_configuration->radii_values); },
            "Particle radii as a NumPy array of shape (N).")
        .def_readonly("statistics", &Result::statistics, "Statistics about the simulation.")
        .def_readonly("sphere_configuration", &Result::sphere_configuration,
                      "Sphere configuration containing positions, radii, and classes.")
        .def_readonly("partial_volume_fractions", &Result::partial_volume_fractions,
                      "Partial volume fractions per class.")
        .def_readonly("partial_volumes", &Result::partial_volumes, "Partial volumes per class.")
        .def_property_readonly(
            "classes", [](const Result& r) { return to_numpy_array(r.sphere_configuration->class_index_values); },
            "Particle class index per particle (shape = (N)).")
        .def_readonly("number_of_classes", &Result::number_of_classes,
                      "Number of radius classes used to compute partial correlations.")
        .def_readonly("domain", &Result::domain, "Simulation domain object.")
        .def("compute_partial_pair_distances", &pair_distances_to_arrays, py::arg("maximum_pairs"),
             "Compute all pair distances along with their class indices.")
        .def("compute_partial_pair_correlation_function", &pair_correlation_to_arrays, py::arg("n_bins"),
             py::arg("maximum_pairs") = 1000000,
             "Compute partial pair correlation function g_ij(r) and return (centers, g_ij).");

    // Must stay last: it guards only the classes already in the module dict.
    orvanta::bindings::guard_module_classes(m);
}
