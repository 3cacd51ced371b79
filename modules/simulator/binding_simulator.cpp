// Entry point of the extension module binding_simulator.

#include <pybind11/pybind11.h>

#include "modules/instance_guard.hpp"
#include "modules/simulator/classes.hpp"

PYBIND11_MODULE(binding_simulator, m) {
    m.doc() = "Random sequential addition of non overlapping spheres in a 3D box";
    orvanta::bindings::register_sphere_configuration(m);
    orvanta::bindings::register_options(m);
    orvanta::bindings::register_simulator(m);

    // Must stay after the three registrations: a class registered after this call would not be
    // guarded and would get no __reduce_ex__.
    orvanta::bindings::guard_module_classes(m);
}
