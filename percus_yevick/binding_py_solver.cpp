// Entry point of the extension module binding_py_solver.

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(binding_py_solver, m) {
    m.doc() = "Percus Yevick mixture solver (C++ core, Pint handled in wrapper).";
}
