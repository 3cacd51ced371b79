// Spatial grid: sizing, cell lookup and insertion.

#include "engine/spatial_grid.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

std::int64_t cell_count(double length, double cell_size) {
    const std::int64_t count = SpatialGrid::to_cell_index(length / cell_size);
    return count < 1 ? 1 : count;
}

}  // namespace

SpatialGrid::SpatialGrid(double size, const MCDomain& domain, std::size_t dense_cell_limit)
    : cell_size(size),
      length_x(domain.length_x),
      length_y(domain.length_y),
      length_z(domain.length_z),
      periodic(domain.periodic),
      cells(1) {
    if (cell_size <= 0.0) {
        throw std::invalid_argument("cell_size must be positive.");
    }
    if (length_x <= 0.0 || length_y <= 0.0 || length_z <= 0.0) {
        throw std::invalid_argument("Box lengths must be positive.");
    }
    cells.max_load_factor(1.0f);
    number_of_cells_x = cell_count(length_x, cell_size);
    number_of_cells_y = cell_count(length_y, cell_size);
    number_of_cells_z = cell_count(length_z, cell_size);

    const auto limit = static_cast<std::int64_t>(dense_cell_limit);
    if (number_of_cells_x <= limit && number_of_cells_y <= limit && number_of_cells_z <= limit) {
        // Each count is at most 2^19 here, so the products cannot overflow.
        const std::int64_t total = number_of_cells_x * number_of_cells_y;
        if (total <= limit && total * number_of_cells_z <= limit) {
            dense_ = true;
            dense_head_.assign(static_cast<std::size_t>(total * number_of_cells_z), 0);
            dense_tail_.assign(dense_head_.size(), 0);
        }
    }
}

void SpatialGrid::insert(std::size_t index, const Position& position, double radius) {
    const CellKey key = cell_of(position);
    const Entry entry{position, radius, index, 0};
    if (dense_) {
        if (dense_entries_.size() >= std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("Too many spheres for the grid.");
        }
        const auto cell = static_cast<std::size_t>((key.i * number_of_cells_y + key.j) * number_of_cells_z + key.k);
        dense_entries_.push_back(entry);
        const auto id = static_cast<std::uint32_t>(dense_entries_.size());  // 1 + its position
        if (dense_tail_[cell] == 0) {
            dense_head_[cell] = id;
        } else {
            dense_entries_[dense_tail_[cell] - 1].next = id;
        }
        dense_tail_[cell] = id;
        return;
    }
    cells[key].push_back(entry);
}

void SpatialGrid::collect_neighbor_indices(const Position& position, std::int64_t range,
                                           std::vector<std::size_t>& out) const {
    visit_neighbors(position, range, [&out](const Entry& entry) {
        out.push_back(entry.index);
        return false;
    });
}

std::vector<std::size_t> SpatialGrid::cell_indices(const CellKey& key) const {
    std::vector<std::size_t> indices;
    const std::int64_t counts[3] = {number_of_cells_x, number_of_cells_y, number_of_cells_z};
    const std::int64_t q[3] = {key.i, key.j, key.k};
    for (int axis = 0; axis < 3; ++axis) {
        if (q[axis] < 0 || q[axis] >= counts[axis]) {
            return indices;
        }
    }
    auto append = [&indices](const Entry& entry) {
        indices.push_back(entry.index);
        return false;
    };
    visit_cell(key.i, key.j, key.k, append);
    return indices;
}
