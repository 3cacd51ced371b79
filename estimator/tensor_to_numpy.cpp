// Copies a nested tensor into a row-major numpy array.

#include "estimator/tensor_to_numpy.hpp"

#include <algorithm>

#include "estimator/estimator.hpp"

namespace py = pybind11;

namespace orvanta::estimator {

py::array_t<double> vector_vector_vector_double_to_numpy_plane_row_views(const PartialTensor& tensor) {
    const auto [planes, rows, values] = rectangular_tensor_shape(tensor);
    constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
    const auto p = static_cast<py::ssize_t>(planes);
    const auto r = static_cast<py::ssize_t>(rows);
    const auto v = static_cast<py::ssize_t>(values);
    // Strides are in bytes for C order: shape (2, 2, 5) gives strides (80, 40, 8).
    py::array_t<double> array({p, r, v}, {r * v * item, v * item, item});
    double* out = array.mutable_data();
    for (const auto& plane : tensor) {
        for (const auto& row : plane) {
            // Rows are written back to back, plane by plane; std::copy returns the next write
            // position.
            out = std::copy(row.begin(), row.end(), out);
        }
    }
    return array;
}

}  // namespace orvanta::estimator
