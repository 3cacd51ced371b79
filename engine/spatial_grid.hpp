#pragma once
// Uniform grid of cubic cells over the box: the overlap test looks only at the spheres stored in
// the cells around a candidate instead of at every sphere.
//
// Storage. The cells are grouped in bricks of kBrickCells consecutive cells along z, and each
// brick has a record. The spheres are kept in one array ordered by brick, each brick owning a
// contiguous run of it, so that the spheres of a row of cells along z are one block of memory
// and the records are small enough to stay in cache. Spheres added since the array was last put
// in order wait in a short chain per brick (newest first) until the next reordering, which runs
// whenever they reach a fixed share of the spheres. Records are either a dense array over every
// brick of the box, or, for boxes of many more bricks than spheres, slots of an open-addressing
// table of the occupied bricks only; the table turns into the dense array once the spheres are
// many enough to bound its size. Both layouts give the same answers in the same order.

#include <cmath>
#include <cstddef>
#include <cstdint>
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

class SpatialGrid {
public:
    // A stored sphere as the overlap test reads it: a copy of its centre and radius.
    struct Entry {
        Position centre;
        double radius;
    };

    // Cells along z that share one record.
    static constexpr std::int64_t kBrickCells = 4;
    // Grids of at most this many bricks start with the dense record array (8 bytes a brick).
    static constexpr std::size_t kDenseBrickLimit = std::size_t{1} << 21;
    // A larger grid turns dense once it holds a sphere for every this many bricks.
    static constexpr std::size_t kDenseBricksPerSphere = 2;
    // Cell counts and cell coordinates are clamped to +-2^62, so neighbour arithmetic never
    // overflows an int64 (a tiny cell in a huge box).
    static constexpr std::int64_t kMaxCellIndex = std::int64_t{1} << 62;

    // Empty grid of cubic cells of edge `cell_size` over the box (its lengths and `periodic`).
    // Throws std::invalid_argument for a cell size or a box length that is not above 0. Without
    // `dense_allowed` the records stay in the table whatever the number of spheres.
    SpatialGrid(double cell_size, const MCDomain& domain, bool dense_allowed = true);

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
    // Throws std::length_error beyond 2^32 - 2 spheres; a failed insertion changes nothing.
    void insert(std::size_t index, const Position& position, double radius = 0.0);
    // Appends the indices stored within `range` cells of the point's cell (x outermost, z
    // innermost, each cell in stored order, no de-duplication); `out` is not cleared.
    void collect_neighbor_indices(const Position& position, std::int64_t range,
                                  std::vector<std::size_t>& out) const;
    // Calls visit(entry, index) for the same spheres in the same order as
    // collect_neighbor_indices and stops as soon as it returns true; returns whether it stopped.
    template <class Visit>
    bool visit_neighbors(const Position& position, std::int64_t range, Visit&& visit) const;
    // Calls visit(entry, index) for every sphere of the cells within `range` (at most 2^40) of
    // the point's cell, once each (a periodic axis of fewer than 2 * range + 1 cells is not
    // walked round again), the spheres of the point's own brick first: an overlap is usually
    // found sooner. Spheres of other cells of the bricks visited may be visited too, and no
    // further order is stated. Stops when visit returns true; returns whether it stopped.
    template <class Visit>
    bool visit_distinct(const Position& position, std::int64_t range, Visit&& visit) const;

    // The indices stored in a cell, in stored order (empty when none was stored there).
    std::vector<std::size_t> cell_indices(const CellKey& key) const;
    bool uses_dense_cells() const { return dense_; }
    // Records held: one per brick of the box when dense, the table's slots otherwise.
    std::size_t record_count() const { return records_.size() - 1; }

    double cell_size;
    double length_x;
    double length_y;
    double length_z;
    bool periodic;
    std::int64_t number_of_cells_x = 1;
    std::int64_t number_of_cells_y = 1;
    std::int64_t number_of_cells_z = 1;

private:
    static constexpr std::uint32_t kNoRecord = 0xffffffffu;

    // The spheres of a brick: entries [start, start of the next record) in stored order, then
    // the chain of those added since, from `recent` (1 + entry number; 0: none) through
    // recent_next_, newest first.
    struct BrickRecord {
        std::uint32_t start;
        std::uint32_t recent;
    };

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
        // The cell at step s of a walk that takes c first, then the others in increasing order;
        // of three cells around c, the one on the side given by `upper` comes second.
        std::int64_t at(std::int64_t s, std::int64_t count, bool upper) const {
            std::int64_t t = s == 0 ? own : (s <= own ? s - 1 : s);
            if (length == 3 && own == 1 && upper && s != 0) {
                t = 4 - 2 * s;  // 2, then 0
            }
            const std::int64_t c = first + t;
            return c >= count ? c - count : c;
        }
    };
    // Whether a point lies in the upper half of its cell along an axis (q: coordinate / cell).
    static bool upper_half(double q) {
        const double below = (q >= 0.0 && q < 0x1p62) ? static_cast<double>(static_cast<std::int64_t>(q)) : std::floor(q);
        return q - below >= 0.5;
    }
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
    // Runs [from, to) of consecutive bricks along z holding the cells of a span, each brick
    // once, the brick of cell `own_cell` first: at most four.
    struct BrickRuns {
        std::int64_t from[4];
        std::int64_t to[4];
        int count = 0;
    };
    BrickRuns brick_runs(const AxisSpan& span, std::int64_t own_cell) const;

    // Record of brick b of row (i, j) in the dense layout, z fastest.
    std::uint32_t dense_record(std::int64_t i, std::int64_t j, std::int64_t b) const {
        return static_cast<std::uint32_t>((i * number_of_cells_y + j) * bricks_z_ + b);
    }
    // Record of brick b of row (i, j); kNoRecord when it has none (table layout only).
    std::uint32_t record_of(std::int64_t i, std::int64_t j, std::int64_t b) const {
        return dense_ ? dense_record(i, j, b) : find_slot(CellKey{i, j, b});
    }
    std::uint32_t find_slot(const CellKey& brick) const;
    // Takes a free slot for a brick that has none; the table must have room.
    std::uint32_t add_slot(const CellKey& brick);
    // Doubles the table (reordering the spheres into the new slots).
    void grow_table();
    static std::uint64_t hash(const CellKey& brick);

    // Calls visit on the spheres of records [first, last] (consecutive) in no stated order.
    template <class Visit>
    bool visit_records(std::uint32_t first, std::uint32_t last, Visit& visit) const {
        const std::uint32_t end = records_[last + 1].start;
        for (std::uint32_t e = records_[first].start; e < end; ++e) {
            if (visit(entries_[e], indices_[e])) {
                return true;
            }
        }
        for (std::uint32_t r = first; r <= last; ++r) {
            for (std::uint32_t e = records_[r].recent; e != 0; e = recent_next_[e - 1]) {
                if (visit(entries_[e - 1], indices_[e - 1])) {
                    return true;
                }
            }
        }
        return false;
    }
    // Calls visit on the spheres of cell (i, j, k), a valid cell, in stored order.
    template <class Visit>
    bool visit_cell_in_order(std::int64_t i, std::int64_t j, std::int64_t k, Visit& visit) const;

    // Puts every sphere in stored order by its record in `target` (one per entry), with
    // `record_count` records; optionally replaces the table's keys. Strong guarantee.
    void reorder(const std::vector<std::uint32_t>& target, std::size_t record_count,
                 std::vector<CellKey>* keys);
    // Turns a table dense when it may; otherwise reorders when the chains have grown long enough.
    void tidy();
    // Room for one more sphere in every per-entry array, so that appending cannot throw.
    void reserve_one();
    // Bricks of the box, or 0 when beyond a dense array's reach.
    std::size_t brick_count() const;

    bool dense_allowed_ = true;
    bool dense_ = false;
    std::size_t dense_from_ = SIZE_MAX;  // table layout: spheres from which it turns dense
    std::int64_t bricks_z_ = 1;           // bricks along z: ceil(number_of_cells_z / kBrickCells)
    std::vector<BrickRecord> records_;    // one per record, plus an end marker
    std::vector<Entry> entries_;          // ordered by record up to packed_, then by insertion
    std::vector<std::size_t> indices_;    // sphere index of each entry
    std::vector<std::uint32_t> record_;   // record of each entry
    std::vector<std::uint32_t> recent_next_;  // chain link of each entry (1 + entry, 0: end)
    std::size_t packed_ = 0;
    // Table layout: the brick (i, j, brick along z) of each slot (i = -1: free), a power-of-two
    // count of slots; the occupied ones.
    std::vector<CellKey> keys_;
    std::size_t occupied_ = 0;
};

template <class Visit>
bool SpatialGrid::visit_cell_in_order(std::int64_t i, std::int64_t j, std::int64_t k, Visit& visit) const {
    const std::uint32_t record = record_of(i, j, k / kBrickCells);
    if (record == kNoRecord) {
        return false;
    }
    // The brick's spheres in stored order, those of other cells left out.
    const CellKey cell{i, j, k};
    const std::uint32_t end = records_[record + 1].start;
    for (std::uint32_t e = records_[record].start; e < end; ++e) {
        if (cell_of(entries_[e].centre) == cell && visit(entries_[e], indices_[e])) {
            return true;
        }
    }
    std::vector<std::uint32_t> chain;
    for (std::uint32_t e = records_[record].recent; e != 0; e = recent_next_[e - 1]) {
        chain.push_back(e - 1);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (cell_of(entries_[*it].centre) == cell && visit(entries_[*it], indices_[*it])) {
            return true;
        }
    }
    return false;
}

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
                if (k >= 0 && visit_cell_in_order(i, j, k, visit)) {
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
    const bool upper_x = upper_half(position[0] / cell_size);
    const bool upper_y = upper_half(position[1] / cell_size);
    const BrickRuns runs = brick_runs(axis_span(centre.k, number_of_cells_z, range), centre.k);
    if (!dense_) {
        for (std::int64_t a = 0; a < x.length; ++a) {
            const std::int64_t i = x.at(a, number_of_cells_x, upper_x);
            for (std::int64_t b = 0; b < y.length; ++b) {
                const std::int64_t j = y.at(b, number_of_cells_y, upper_y);
                for (int r = 0; r < runs.count; ++r) {
                    for (std::int64_t brick = runs.from[r]; brick < runs.to[r]; ++brick) {
                        const std::uint32_t record = find_slot(CellKey{i, j, brick});
                        if (record != kNoRecord && visit_records(record, record, visit)) {
                            return true;
                        }
                    }
                }
            }
        }
        return false;
    }
    // Dense: the records of a run are consecutive, and so are their ordered spheres.
    const auto visit_row = [&](std::int64_t i, std::int64_t j) {
        const std::uint32_t row = dense_record(i, j, 0);
        for (int r = 0; r < runs.count; ++r) {
            if (visit_records(row + static_cast<std::uint32_t>(runs.from[r]),
                              row + static_cast<std::uint32_t>(runs.to[r] - 1), visit)) {
                return true;
            }
        }
        return false;
    };
    if (x.length == 3 && y.length == 3) {
        // Nearest rows first: the point's own, then those sharing a side with it.
        static constexpr int kSteps[9][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {2, 0}, {1, 2}, {2, 1}, {2, 2}};
        for (const auto& step : kSteps) {
            if (visit_row(x.at(step[0], number_of_cells_x, upper_x), y.at(step[1], number_of_cells_y, upper_y))) {
                return true;
            }
        }
        return false;
    }
    for (std::int64_t a = 0; a < x.length; ++a) {
        const std::int64_t i = x.at(a, number_of_cells_x, upper_x);
        for (std::int64_t b = 0; b < y.length; ++b) {
            if (visit_row(i, y.at(b, number_of_cells_y, upper_y))) {
                return true;
            }
        }
    }
    return false;
}
