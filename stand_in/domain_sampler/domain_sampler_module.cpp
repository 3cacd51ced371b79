// Our stand-in for the package's domain module: registers the box MCDomain and the radius
// samplers, both with shared-pointer holders, in the registry all modules share.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "engine/mc_domain.hpp"
#include "modules/instance_guard.hpp"
#include "stand_in/domain_sampler/samplers.hpp"

namespace py = pybind11;
using orvanta::stand_in::ConstantRadiusSampler;
using orvanta::stand_in::DiscreteRadiusSampler;
using orvanta::stand_in::domain_repr;
using orvanta::stand_in::make_domain;
using orvanta::stand_in::UniformRadiusSampler;

// Every class is held by std::shared_ptr, so a sampler or box made in Python can be shared with
// C++ code under one owner count. The sampler classes name RadiusSampler as their base, so
// pybind11 accepts them wherever the base is expected.
PYBIND11_MODULE(domain_sampler_module, m) {
    m.doc() = "Box domain and radius samplers (the package's domain module)";

    // Construction goes through make_domain, so Python callers get its length and volume checks;
    // pybind11 raises its std::invalid_argument as ValueError. Every field is exposed read-only.
    py::class_<MCDomain, std::shared_ptr<MCDomain>>(m, "MCDomain")
        .def(py::init(&make_domain), py::arg("length_x"), py::arg("length_y"), py::arg("length_z"),
             py::arg("periodic"))
        .def_readonly("length_x", &MCDomain::length_x, "Edge length along x in metres.")
        .def_readonly("length_y", &MCDomain::length_y, "Edge length along y in metres.")
        .def_readonly("length_z", &MCDomain::length_z, "Edge length along z in metres.")
        .def_readonly("volume", &MCDomain::volume, "Box volume in cubic metres.")
        .def_readonly("periodic", &MCDomain::periodic, "Whether the box is periodic on all axes.")
        .def("__repr__", &domain_repr);

    // The base gets no constructor, so Python can only obtain it through a subclass;
    // maximum_radius and class_index dispatch to the concrete sampler's override.
    py::class_<RadiusSampler, std::shared_ptr<RadiusSampler>>(m, "RadiusSampler")
        .def_readonly("number_of_classes", &RadiusSampler::number_of_classes)
        .def("maximum_radius", &RadiusSampler::maximum_radius)
        .def("class_index", &RadiusSampler::class_index, py::arg("radius"));

    py::class_<ConstantRadiusSampler, RadiusSampler, std::shared_ptr<ConstantRadiusSampler>>(
        m, "ConstantRadiusSampler")
        .def(py::init<double>(), py::arg("radius"))
        .def("__repr__", [](const ConstantRadiusSampler& s) {
            // Python's float repr gives the shortest form that reads back the same, e.g. 1e-06,
            // where std::to_string would print 0.000001.
            return "ConstantRadiusSampler(radius=" + py::repr(py::float_(s.radius())).cast<std::string>() + ")";
        });

    // The radii are taken by value and moved into the sampler, while the weights are only checked
    // and handed on to the weighted draw.
    py::class_<DiscreteRadiusSampler, RadiusSampler, std::shared_ptr<DiscreteRadiusSampler>>(
        m, "DiscreteRadiusSampler")
        .def(py::init<std::vector<double>, const std::vector<double>&>(), py::arg("radii"), py::arg("weights"))
        .def_property_readonly("radii", &DiscreteRadiusSampler::radii)
        .def("__repr__", [](const DiscreteRadiusSampler& s) {
            // py::cast relies on pybind11/stl.h to turn the vector into a Python list, so the repr
            // shows a list literal.
            return "DiscreteRadiusSampler(radii=" + py::repr(py::cast(s.radii())).cast<std::string>() + ")";
        });

    py::class_<UniformRadiusSampler, RadiusSampler, std::shared_ptr<UniformRadiusSampler>>(
        m, "UniformRadiusSampler")
        .def(py::init<double, double, std::size_t>(), py::arg("minimum"), py::arg("maximum"),
             py::arg("number_of_classes"))
        .def("__repr__", [](const UniformRadiusSampler& s) {
            // The class count is an integer, so std::to_string prints it exactly and needs no
            // float formatting.
            return "UniformRadiusSampler(minimum=" + py::repr(py::float_(s.minimum())).cast<std::string>() +
                   ", maximum=" + py::repr(py::float_(s.maximum())).cast<std::string>() +
                   ", number_of_classes=" + std::to_string(s.number_of_classes) + ")";
        });

    // Runs last, once every class above is registered on m.
    orvanta::bindings::guard_module_classes(m);
}
