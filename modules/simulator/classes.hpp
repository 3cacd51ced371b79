#pragma once
// Registration of the classes of binding_simulator, in module order.

#include <pybind11/pybind11.h>

namespace orvanta::bindings {

void register_sphere_configuration(pybind11::module_& m);
void register_options(pybind11::module_& m);
void register_simulator(pybind11::module_& m);

}  // namespace orvanta::bindings
