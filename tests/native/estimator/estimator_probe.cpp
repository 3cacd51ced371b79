// Test-only module: the estimator's tensor-to-numpy conversion on any nested list of floats.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "estimator/tensor_to_numpy.hpp"

PYBIND11_MODULE(_estimator_probe, m) {
    m.def("tensor_to_array", [](const PartialTensor& tensor) {
        return orvanta::estimator::vector_vector_vector_double_to_numpy_plane_row_views(tensor);
    });
}
