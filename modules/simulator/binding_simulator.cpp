// Entry point of the extension module binding_simulator.

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(binding_simulator, m) {
    m.doc() = "Random sequential addition of non overlapping spheres in a 3D box";
}
