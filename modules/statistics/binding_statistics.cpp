// Entry point of the extension module binding_statistics.

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(binding_statistics, m) {
    (void)m;
}
