// Entry point of the extension module binding_estimator.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

#include "estimator/estimator.hpp"
#include "estimator/tensor_to_numpy.hpp"
#include "modules/instance_guard.hpp"
#include "units/unit_interop.hpp"

namespace py = pybind11;

namespace {

// The bin centres in metres over the record's own storage (no copy); the array's base is the
// Python EstimateResult, which it keeps alive.
py::object centers_quantity(EstimateResult& record) {
    // The reference policy wraps the record without copying it or taking ownership, and the result
    // becomes the array's base object.
    py::object owner = py::cast(&record, py::return_value_policy::reference);
    py::object registry = orvanta::units::get_unit_registry();
    // A stride of one double makes the view a contiguous one-dimensional array.
    constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
    // The array points at record.centers' buffer, so it stays valid only while that vector is not
    // resized.
    py::array_t<double> view({static_cast<py::ssize_t>(record.centers.size())}, {item}, record.centers.data(),
                             owner);
    // Wrapping the view in the registry's Quantity attaches metres without copying the numbers.
    return registry.attr("Quantity")(view, "meter");
}

// mean_g and std_g are three-level nested vectors converted by the same helper.
py::array_t<double> mean_g_array(const EstimateResult& record) {
    return orvanta::estimator::vector_vector_vector_double_to_numpy_plane_row_views(record.mean_g);
}

py::array_t<double> std_g_array(const EstimateResult& record) {
    return orvanta::estimator::vector_vector_vector_double_to_numpy_plane_row_views(record.std_g);
}

}  // namespace

PYBIND11_MODULE(binding_estimator, m) {
    // The array properties are rebuilt on every access, while the two counts are plain read-only
    // fields.
    py::class_<EstimateResult>(m, "EstimateResult")
        .def_property_readonly("centers", &centers_quantity)
        .def_property_readonly("mean_g", &mean_g_array)
        .def_property_readonly("std_g", &std_g_array)
        .def_readonly("number_of_species", &EstimateResult::number_of_species)
        .def_readonly("number_of_bins", &EstimateResult::number_of_bins);

    // Estimator is held by std::shared_ptr, and estimate's maximum_pairs defaults to 0 when
    // omitted.
    py::class_<Estimator, std::shared_ptr<Estimator>>(m, "Estimator")
        .def(py::init<std::shared_ptr<MCDomain>, std::shared_ptr<RadiusSampler>, std::shared_ptr<Options>,
                      std::size_t>(),
             py::arg("domain"), py::arg("radius_sampler"), py::arg("options"), py::arg("number_of_bins"))
        .def("estimate", &Estimator::estimate, py::arg("number_of_samples"), py::arg("maximum_pairs") = 0);

    orvanta::bindings::guard_module_classes(m);
}
