#pragma once
// Uniform grid of cubic cells over the box: the overlap test looks only at the spheres stored in
// the cells around a candidate instead of at every sphere.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/mc_domain.hpp"

// Integer coordinates of a cell along x, y, z.
struct CellKey {
    std::int64_t i = 0;
    std::int64_t j = 0;
    std::int64_t k = 0;

    bool operator==(const CellKey& other) const {
        return i == other.i && j == other.j && k == other.k;
    }
};

struct CellKeyHash {
    std::size_t operator()(const CellKey& key) const noexcept {
        constexpr std::uint64_t golden = 0x9e3779b97f4a7c15ULL;
        std::uint64_t h = static_cast<std::uint64_t>(key.i);
        h ^= static_cast<std::uint64_t>(key.j) + golden + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(key.k) + golden + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

class SpatialGrid {
public:
    // One stored sphere: its index, with a copy of its centre and radius so that the overlap test
    // needs no further memory access per candidate.
    struct Entry {
        Position centre;
        double radius;
        std::size_t index;
        std::uint32_t next;  // dense grid: 1 + the next entry of the same cell, 0 at the end
    };

    // Grids of at most this many cells keep them in a dense array (4 bytes a cell); larger ones
    // in the hash map `cells`, which grows with the occupied cells only. Both give the same
    // answers in the same order.
    static constexpr std::size_t kDenseCellLimit = std::size_t{1} << 21;
    // Cell counts and cell coordinates are clamped to +-2^62, so neighbour arithmetic never
    // overflows an int64 (a tiny cell in a huge box).
    static constexpr std::int64_t kMaxCellIndex = std::int64_t{1} << 62;

    // Empty grid of cubic cells of edge `cell_size` over the box (its lengths and `periodic`).
    // Throws std::invalid_argument for a cell size or a box length that is not above 0.
    SpatialGrid(double cell_size, const MCDomain& domain,
                std::size_t dense_cell_limit = kDenseCellLimit);

    // Cell of a point: periodic axes wrap into [0, count), closed axes clamp to [0, count - 1].
    CellKey cell_of(const Position& position) const {
        return CellKey{axis_cell(position[0] / cell_size, number_of_cells_x),
                       axis_cell(position[1] / cell_size, number_of_cells_y),
                       axis_cell(position[2] / cell_size, number_of_cells_z)};
    }
    // floor(q) of a cell quotient as an int64, clamped to +-kMaxCellIndex; NaN gives 0.
    static std::int64_t to_cell_index(double q) {
        constexpr double limit = static_cast<double>(kMaxCellIndex);
        if (q >= 0.0 && q < limit) {  // truncation is the floor here: no rounding call needed
            return static_cast<std::int64_t>(q);
        }
        if (std::isnan(q)) {
            return 0;
        }
        if (q >= limit) {
            return kMaxCellIndex;
        }
        if (q <= -limit) {
            return -kMaxCellIndex;
        }
        return static_cast<std::int64_t>(std::floor(q));
    }
    // Appends the index to the list of the point's cell (radius: the sphere's, kept beside it).
    void insert(std::size_t index, const Position& position, double radius = 0.0);
    // Appends the indices stored within `range` cells of the point's cell (x outermost, z
    // innermost, each cell in stored order, no de-duplication); `out` is not cleared.
    void collect_neighbor_indices(const Position& position, std::int64_t range,
                                  std::vector<std::size_t>& out) const;
    // Calls visit(entry) for the same entries in the same order as collect_neighbor_indices and
    // stops as soon as it returns true; returns whether it stopped.
    template <class Visit>
    bool visit_neighbors(const Position& position, std::int64_t range, Visit&& visit) const;
    // Visits the entries of the 27 cells around the point (range 1), each cell as often as
    // collect_neighbor_indices does, but the point's own cell first and, along each axis, the
    // neighbour on the point's side before the other: an overlap is usually found sooner. For a
    // yes/no question over all of them the order does not matter.
    template <class Visit>
    bool visit_nearby_first(const Position& position, Visit&& visit) const;

    // The indices stored in a cell, in stored order (empty when none was stored there).
    std::vector<std::size_t> cell_indices(const CellKey& key) const;
    bool uses_dense_cells() const { return dense_; }

    double cell_size;
    double length_x;
    double length_y;
    double length_z;
    bool periodic;
    std::int64_t number_of_cells_x = 1;
    std::int64_t number_of_cells_y = 1;
    std::int64_t number_of_cells_z = 1;
    // The cells of a hash-map grid (empty while the dense array is in use).
    std::unordered_map<CellKey, std::vector<Entry>, CellKeyHash> cells;

private:
    // Cell coordinate along an axis of `count` cells from the quotient coordinate / cell_size.
    std::int64_t axis_cell(double quotient, std::int64_t count) const {
        std::int64_t c = to_cell_index(quotient);
        if (periodic) {
            if (c >= 0 && c < count) {  // already reduced: skip the division
                return c;
            }
            c %= count;
            return c < 0 ? c + count : c;
        }
        return c < 0 ? 0 : (c > count - 1 ? count - 1 : c);
    }
    // Calls visit on the entries of cell (i, j, k), a valid cell, in stored order.
    template <class Visit>
    bool visit_cell(std::int64_t i, std::int64_t j, std::int64_t k, Visit& visit) const {
        if (dense_) {
            std::uint32_t e = dense_head_[static_cast<std::size_t>((i * number_of_cells_y + j) * number_of_cells_z + k)];
            while (e != 0) {
                const Entry& entry = dense_entries_[e - 1];
                if (visit(entry)) {
                    return true;
                }
                e = entry.next;
            }
            return false;
        }
        const auto it = cells.find(CellKey{i, j, k});
        if (it != cells.end()) {
            for (const Entry& entry : it->second) {
                if (visit(entry)) {
                    return true;
                }
            }
        }
        return false;
    }
    // Neighbour coordinate c along an axis of `count` cells: wrapped into [0, count) on a
    // periodic grid; -1 when it lies outside a closed grid.
    std::int64_t neighbor_coordinate(std::int64_t c, std::int64_t count, std::int64_t range) const {
        if (!periodic) {
            return (c < 0 || c >= count) ? -1 : c;
        }
        if (range <= count) {  // at most one wrap is needed
            return c < 0 ? c + count : (c >= count ? c - count : c);
        }
        const std::int64_t m = c % count;
        return m < 0 ? m + count : m;
    }

    bool dense_ = false;
    // Dense grid: per cell, 1 + its first entry (0: empty) and 1 + its last entry; the entries
    // of all cells in insertion order, chained per cell through Entry::next.
    std::vector<std::uint32_t> dense_head_;
    std::vector<std::uint32_t> dense_tail_;
    std::vector<Entry> dense_entries_;
};

template <class Visit>
bool SpatialGrid::visit_neighbors(const Position& position, std::int64_t range, Visit&& visit) const {
    if (range < 0) {
        return false;
    }
    const CellKey centre = cell_of(position);
    for (std::int64_t x = centre.i - range; x <= centre.i + range; ++x) {
        const std::int64_t i = neighbor_coordinate(x, number_of_cells_x, range);
        if (i < 0) {
            continue;
        }
        for (std::int64_t y = centre.j - range; y <= centre.j + range; ++y) {
            const std::int64_t j = neighbor_coordinate(y, number_of_cells_y, range);
            if (j < 0) {
                continue;
            }
            for (std::int64_t z = centre.k - range; z <= centre.k + range; ++z) {
                const std::int64_t k = neighbor_coordinate(z, number_of_cells_z, range);
                if (k >= 0 && visit_cell(i, j, k, visit)) {
                    return true;
                }
            }
        }
    }
    return false;
}

template <class Visit>
bool SpatialGrid::visit_nearby_first(const Position& position, Visit&& visit) const {
    const std::int64_t counts[3] = {number_of_cells_x, number_of_cells_y, number_of_cells_z};
    std::int64_t order[3][3];
    for (int axis = 0; axis < 3; ++axis) {
        const double q = position[axis] / cell_size;
        const std::int64_t c = axis_cell(q, counts[axis]);  // as cell_of
        // Side of the cell the point lies on (only the visiting order depends on it). For
        // 0 <= q < 2^62 the truncation is exact and equals floor(q); NaN: either order is fine.
        const double below = (q >= 0.0 && q < 0x1p62) ? static_cast<double>(static_cast<std::int64_t>(q)) : std::floor(q);
        const bool upper = q - below >= 0.5;
        order[axis][0] = c;
        order[axis][1] = neighbor_coordinate(upper ? c + 1 : c - 1, counts[axis], 1);
        order[axis][2] = neighbor_coordinate(upper ? c - 1 : c + 1, counts[axis], 1);
    }
    for (const std::int64_t i : order[0]) {
        if (i < 0) {
            continue;
        }
        for (const std::int64_t j : order[1]) {
            if (j < 0) {
                continue;
            }
            for (const std::int64_t k : order[2]) {
                if (k >= 0 && visit_cell(i, j, k, visit)) {
                    return true;
                }
            }
        }
    }
    return false;
}
