#pragma once
// A K x K x B tensor of doubles as a new numpy array.

#include <pybind11/numpy.h>

#include "engine/result.hpp"

namespace orvanta::estimator {

// New C-ordered float64 array of shape (planes, rows, values) owning a copy of the values.
// std::runtime_error for a ragged tensor.
pybind11::array_t<double> vector_vector_vector_double_to_numpy_plane_row_views(const PartialTensor& tensor);

}  // namespace orvanta::estimator
