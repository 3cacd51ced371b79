// Entry point of the extension module binding_estimator.

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(binding_estimator, m) {
    (void)m;
}
