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
    // Visits the entries of the cells within `range` (at most 2^40) of the point's cell, each
    // distinct cell once (a periodic axis of fewer than 2 * range + 1 cells is not walked round
    // again), the point's own cell first: an overlap is usually found sooner. For a yes/no
    // question over all of them the order does not matter. Stops when visit returns true.
    template <class Visit>
    bool visit_distinct(const Position& position, std::int64_t range, Visit&& visit) const;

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

    // The distinct cells within `range` of cell c along an axis of `count` cells: `length`
    // cells from `first` on, wrapped into [0, count) on a periodic axis; c is the cell at `own`.
    struct AxisSpan {
        std::int64_t first;
        std::int64_t length;
        std::int64_t own;
        // The cell at step s of a walk that takes c first, then the others in increasing order.
        std::int64_t at(std::int64_t s, std::int64_t count) const {
            const std::int64_t t = s == 0 ? own : (s <= own ? s - 1 : s);
            const std::int64_t c = first + t;
            return c >= count ? c - count : c;
        }
    };
    AxisSpan axis_span(std::int64_t c, std::int64_t count, std::int64_t range) const {
        if (periodic) {
            if (count - 1 <= 2 * range) {  // the whole axis, each cell once
                return AxisSpan{c, count, 0};
            }
            return AxisSpan{c >= range ? c - range : c - range + count, 2 * range + 1, range};
        }
        const std::int64_t low = c > range ? c - range : 0;
        const std::int64_t high = count - 1 - c > range ? c + range : count - 1;
        return AxisSpan{low, high - low + 1, c - low};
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
bool SpatialGrid::visit_distinct(const Position& position, std::int64_t range, Visit&& visit) const {
    if (range < 0) {
        return false;
    }
    const CellKey centre = cell_of(position);
    const AxisSpan x = axis_span(centre.i, number_of_cells_x, range);
    const AxisSpan y = axis_span(centre.j, number_of_cells_y, range);
    const AxisSpan z = axis_span(centre.k, number_of_cells_z, range);
    for (std::int64_t a = 0; a < x.length; ++a) {
        const std::int64_t i = x.at(a, number_of_cells_x);
        for (std::int64_t b = 0; b < y.length; ++b) {
            const std::int64_t j = y.at(b, number_of_cells_y);
            for (std::int64_t c = 0; c < z.length; ++c) {
                if (visit_cell(i, j, z.at(c, number_of_cells_z), visit)) {
                    return true;
                }
            }
        }
    }
    return false;
}
