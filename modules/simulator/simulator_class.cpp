// Python class Simulator and the hand-off of a run's Result to the package's Python Result.

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "engine/simulator.hpp"
#include "modules/simulator/classes.hpp"

namespace py = pybind11;

namespace orvanta::bindings {

namespace {

// Runs the simulation, then moves its Result into the Python type binding_result registered and
// returns Orvanta.monte_carlo.results.Result(binding=<that object>). A missing registration
// surfaces as pybind11's error for the unconvertible call argument 'binding'.
py::object run(Simulator& simulator) {
    Result result = simulator.run();
    py::object result_class = py::module_::import("Orvanta.monte_carlo.results").attr("Result");
    return result_class(py::arg("binding") = std::move(result));
}

}  // namespace

void register_simulator(py::module_& m) {
    py::class_<Simulator>(m, "Simulator")
        .def(py::init<std::shared_ptr<MCDomain>, std::shared_ptr<RadiusSampler>, std::shared_ptr<Options>>(),
             py::arg("domain"), py::arg("radius_sampler"), py::arg("options"))
        .def("reset", &Simulator::reset, "Reset the simulation to its initial state.")
        .def("run", &run)
        .def("_cpp_attempt_single_insertion", &Simulator::attempt_single_insertion,
             "Attempt to insert a single sphere into the simulation.")
        .def_readonly("_cpp_statistics", &Simulator::statistics, "Simulation statistics")
        .def_readonly("sphere_configuration", &Simulator::sphere_configuration, "Current sphere configuration");
}

}  // namespace orvanta::bindings
