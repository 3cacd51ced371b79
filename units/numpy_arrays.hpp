#pragma once
// Fresh C-ordered numpy copies of native vectors, the form in which every module returns arrays.

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvanta::units {

// A new array of the given shape holding `values` in row-major order.
template <typename T>
pybind11::array_t<T> to_numpy_array(const std::vector<T>& values, std::vector<pybind11::ssize_t> shape) {
    pybind11::array_t<T> array(std::move(shape));
    if (static_cast<std::size_t>(array.size()) != values.size()) {
        throw std::length_error("array shape does not match the number of values.");
    }
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// A new one-dimensional array holding `values`.
template <typename T>
pybind11::array_t<T> to_numpy_array(const std::vector<T>& values) {
    return to_numpy_array(values, {static_cast<pybind11::ssize_t>(values.size())});
}

}  // namespace orvanta::units
