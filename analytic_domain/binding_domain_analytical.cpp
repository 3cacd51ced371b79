// Entry point of the extension module binding_domain_analytical.

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(binding_domain_analytical, m) {
    (void)m;
}
