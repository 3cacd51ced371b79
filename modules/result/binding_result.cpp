// Entry point of the extension module binding_result.

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(binding_result, m) {
    m.doc() = "Result class containing particle configuration and correlation functions";
}
