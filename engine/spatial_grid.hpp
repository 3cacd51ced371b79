#pragma once
// Uniform grid of cubic cells over the box: the overlap test looks only at the spheres stored in
// the cells around a candidate instead of at every sphere.
//
// Storage, laid out for large packings, whose spheres far outgrow the processor's caches. The
// cells are grouped in bricks of kBrickCells consecutive cells along z, and each brick has a
// record. The spheres are kept in arrays ordered by brick and, within a brick, by cell, so that
// the spheres of a row of cells along z are one block of memory; a brick's record says where each
// of its cells ends, so a query reads only the cells it needs. A float copy of each sphere (16
// bytes) is what the overlap test reads first. Spheres added since the arrays were last put in
// order wait in a short chain per brick (newest first) until the next ordering, a merge that runs
// whenever they reach a fixed share of the spheres. Records are either a dense array over every
// brick of the box, or, for boxes of many more bricks than spheres, slots of an open-addressing
// table of the occupied bricks only; the table turns into the dense array once the spheres are
// many enough to bound its size. Both layouts give the same answers in the same order.
//
// The common query, the cells within one of a point in the dense layout, reads each row's three
// cells as one block (the records of a row's bricks are consecutive); in a large packing it first
// asks for the memory of every row, so that their latencies overlap.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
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
    // A stored sphere: a copy of its centre and radius.
    struct Entry {
        Position centre;
        double radius;
    };
    // The same rounded to float, half the memory: what the overlap test reads first. A float
    // differs from its double by at most 2^-24 of its magnitude (2^-150 near 0), and by more
    // only beyond the float range.
    struct Compact {
        float x;
        float y;
        float z;
        float radius;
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
    // Calls visit(compact, entry, index) for the same spheres in the same order as
    // collect_neighbor_indices and stops as soon as it returns true; returns whether it stopped.
    template <class Visit>
    bool visit_neighbors(const Position& position, std::int64_t range, Visit&& visit) const;
    // Calls visit(compact, entry, index) for every sphere of the cells within `range` (at most
    // 2^40) of the point's cell, once each (a periodic axis of fewer than 2 * range + 1 cells is
    // not walked round again). Spheres of other cells of the bricks visited may be visited too.
    // No order is promised; the point's own cell, brick or row of cells along z, and the nearest
    // cells come first, so an overlap is usually found sooner. Stops when visit returns true; returns whether it
    // stopped.
    template <class Visit>
    bool visit_distinct(const Position& position, std::int64_t range, Visit&& visit) const;

    // The indices stored in a cell, in stored order (empty when none was stored there).
    std::vector<std::size_t> cell_indices(const CellKey& key) const;
    bool uses_dense_cells() const { return dense_; }
    // Records held: one per brick of the box when dense, the table's slots otherwise.
    std::size_t record_count() const { return recent_.size(); }
    // The largest magnitude of a stored coordinate (0 when empty; NaN once a NaN was stored) and
    // of a stored radius that is not NaN (0 when none).
    double coordinate_bound() const { return coordinate_bound_; }
    double radius_bound() const { return radius_bound_; }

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
        // The cell at step s of a walk that takes c first, then the others in increasing order.
        std::int64_t at(std::int64_t s, std::int64_t count) const {
            const std::int64_t t = s == 0 ? own : (s <= own ? s - 1 : s);
            const std::int64_t c = first + t;
            return c >= count ? c - count : c;
        }
    };
    // The distinct cells within one cell of the point along an axis (q: coordinate / cell size),
    // into out: its own cell, then the neighbour on the side of the cell the point lies in, then
    // the other one (an overlap is usually found sooner); none outside a closed axis. Returns
    // how many.
    int near_cells(double q, std::int64_t count, std::int64_t* out) const {
        // Inside the box (the usual case) the truncation is the cell; otherwise as cell_of.
        std::int64_t c = -1;
        bool upper = false;  // NaN: either side
        if (q >= 0.0 && q < 0x1p62) {
            c = static_cast<std::int64_t>(q);
            upper = q - static_cast<double>(c) >= 0.5;  // c is floor(q), exact as a double
        } else {
            upper = q - std::floor(q) >= 0.5;
        }
        if (c < 0 || c >= count) {
            c = axis_cell(q, count);
        }
        out[0] = c;
        if (count == 1) {
            return 1;
        }
        const std::int64_t above = c + 1 < count ? c + 1 : (periodic ? 0 : -1);
        const std::int64_t below = c > 0 ? c - 1 : (periodic ? count - 1 : -1);
        // Chosen by mask, not by branch: the side is a coin toss.
        const std::int64_t pick = -static_cast<std::int64_t>(upper);
        const std::int64_t first = (above & pick) | (below & ~pick);
        const std::int64_t second = (below & pick) | (above & ~pick);
        int n = 1;
        if (first >= 0) {
            out[n++] = first;
        }
        if (second >= 0 && second != first) {
            out[n++] = second;
        }
        return n;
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
        std::int64_t from[4] = {0, 0, 0, 0};
        std::int64_t to[4] = {0, 0, 0, 0};
        int count = 0;
    };
    BrickRuns brick_runs(const AxisSpan& span, std::int64_t own_cell) const {
        const std::int64_t count = number_of_cells_z;
        // The span's cells as at most two ascending runs, split where a periodic axis wraps.
        std::int64_t low[2] = {0, 0};
        std::int64_t high[2] = {0, 0};
        int parts = 1;
        if (span.length >= count) {
            low[0] = 0;
            high[0] = count;
        } else if (span.first + span.length <= count) {
            low[0] = span.first;
            high[0] = span.first + span.length;
        } else {
            low[0] = 0;
            high[0] = span.first + span.length - count;
            low[1] = span.first;
            high[1] = count;
            parts = 2;
        }
        // The same as bricks; the two runs merge when they share or touch a brick.
        for (int p = 0; p < parts; ++p) {
            low[p] = low[p] / kBrickCells;
            high[p] = (high[p] - 1) / kBrickCells + 1;
        }
        if (parts == 2 && high[0] >= low[1]) {
            high[0] = high[1];
            parts = 1;
        }
        BrickRuns runs;
        const auto add = [&runs](std::int64_t from, std::int64_t to) {
            if (from < to) {
                runs.from[runs.count] = from;
                runs.to[runs.count++] = to;
            }
        };
        const std::int64_t own = own_cell / kBrickCells;
        add(own, own + 1);
        for (int p = 0; p < parts; ++p) {
            if (own >= low[p] && own < high[p]) {
                add(low[p], own);
                add(own + 1, high[p]);
            } else {
                add(low[p], high[p]);
            }
        }
        return runs;
    }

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

    // Calls visit on stored sphere e.
    template <class Visit>
    bool visit_entry(std::uint32_t e, Visit& visit) const {
        return visit(compact_[e], stored_[e].entry, stored_[e].index);
    }
    // Calls visit on the spheres of records [first, last] (consecutive) in no stated order.
    template <class Visit>
    bool visit_records(std::uint32_t first, std::uint32_t last, Visit& visit) const {
        const std::uint32_t end = records_[last + 1].start;
        for (std::uint32_t e = records_[first].start; e < end; ++e) {
            if (visit_entry(e, visit)) {
                return true;
            }
        }
        return visit_chains_of(first, last, visit);
    }
    // Calls visit on the unordered spheres of records [first, last], after a quick look.
    template <class Visit>
    bool visit_chains_of(std::uint32_t first, std::uint32_t last, Visit& visit) const {
        // Chains are few: one word of bits usually shows there are none.
        std::uint64_t bits = has_recent_[first >> 6] >> (first & 63);
        if ((first >> 6) == (last >> 6) && last - first < 63) {
            bits &= (std::uint64_t{2} << (last - first)) - 1;
            if (bits == 0) {
                return false;
            }
        }
        return visit_chains(first, last, visit);
    }
    // Calls visit on the unordered spheres of records [first, last].
    template <class Visit>
    bool visit_chains(std::uint32_t first, std::uint32_t last, Visit& visit) const {
        for (std::uint32_t r = first; r <= last;) {
            const std::uint64_t bits = has_recent_[r >> 6] >> (r & 63);
            if (bits == 0) {  // no chain from r to the end of its word
                r = (r | 63) + 1;
                continue;
            }
            r += lowest_bit(bits);
            if (r > last) {
                break;
            }
            for (std::uint32_t e = recent_[r]; e != 0; e = recent_next_[e - 1 - packed_]) {
                if (visit_entry(e - 1, visit)) {
                    return true;
                }
            }
            ++r;
        }
        return false;
    }
    // The ordered spheres [from, to) of cell `cell` of a record; of the whole brick when crowded.
    void cell_range(std::uint32_t record, std::int64_t cell, std::uint32_t& from, std::uint32_t& to) const {
        const BrickRecord& r = records_[record];
        if (crowded(r)) {
            from = r.start;
            to = records_[record + 1].start;
            return;
        }
        const std::uint64_t bounds = static_cast<std::uint64_t>(r.ends) << 8;  // byte t: cells 0..t-1
        from = r.start + static_cast<std::uint32_t>((bounds >> (8 * cell)) & 0xff);
        to = r.start + static_cast<std::uint32_t>((bounds >> (8 * cell + 8)) & 0xff);
    }
    // Asks for the cache line of an address.
    static void prefetch(const void* address) {
#if defined(__GNUC__)
        __builtin_prefetch(address);
#else
        (void)address;
#endif
    }
    // From this many spheres the stored arrays outgrow the caches, and a query asks for the
    // memory of all its cells before reading any.
    static constexpr std::size_t kSpreadSpheres = std::size_t{1} << 17;
    // Position of the lowest set bit of a non-zero word.
    static std::uint32_t lowest_bit(std::uint64_t bits) {
#if defined(__GNUC__)
        return static_cast<std::uint32_t>(__builtin_ctzll(bits));
#else
        std::uint32_t n = 0;
        for (; (bits & 1) == 0; bits >>= 1) {
            ++n;
        }
        return n;
#endif
    }
    // visit_distinct with range 1 in the dense layout (q: the point's coordinates / cell size).
    template <class Visit>
    bool visit_near_dense(double qx, double qy, double qz, Visit& visit) const;
    // Calls visit on the spheres of cell (i, j, k), a valid cell, in stored order.
    template <class Visit>
    bool visit_cell_in_order(std::int64_t i, std::int64_t j, std::int64_t k, Visit& visit) const;

    // Puts every sphere in stored order by its record in `target` (one per sphere), with
    // `record_count` records; optionally replaces the table's keys. Strong guarantee.
    void reorder(const std::vector<std::uint32_t>& target, std::size_t record_count,
                 std::vector<CellKey>* keys);
    // Turns a table dense when it may; otherwise reorders when the chains have grown long enough.
    void tidy();
    // Puts the spheres waiting in chains in order, the records unchanged.
    void merge_waiting();
    // Room for one more sphere in every per-entry array, so that appending cannot throw.
    void reserve_one();
    // `count` empty records.
    void clear_records(std::size_t count);
    // Bricks of the box, or 0 when beyond a dense array's reach.
    std::size_t brick_count() const;

    bool dense_allowed_ = true;
    bool dense_ = false;
    std::size_t dense_from_ = SIZE_MAX;  // table layout: spheres from which it turns dense
    std::int64_t bricks_z_ = 1;           // bricks along z: ceil(number_of_cells_z / kBrickCells)
    // What is kept of each stored sphere besides its compact copy.
    struct Stored {
        Entry entry;
        std::size_t index;     // the sphere's index
        std::uint32_t record;  // its brick's record
        std::uint8_t cell;     // its cell in the brick, 0 to kBrickCells - 1
    };
    // Per record: its first ordered sphere and where its cells end (one more record at the end:
    // the ordered count); 1 +
    // its newest sphere not yet ordered (0: none), the others chained through recent_next_,
    // newest first; and one bit telling whether that chain is not empty.
    // A record's ordered spheres are sorted by their cell in the brick; byte t of `ends` counts
    // those of its cells 0..t. A crowded brick, of 255 ordered spheres or more, has 255 in its
    // last byte and is visited whole instead.
    struct BrickRecord {
        std::uint32_t start;
        std::uint32_t ends;
    };
    static_assert(kBrickCells == 4, "a record's cell ends fill four bytes");
    static bool crowded(const BrickRecord& r) { return (r.ends >> 24) == 255; }
    std::vector<BrickRecord> records_;
    std::vector<std::uint32_t> recent_;
    std::vector<std::uint64_t> has_recent_;
    // The stored spheres, in two parallel arrays: ordered by record up to packed_, then by
    // insertion.
    std::vector<Compact> compact_;
    std::vector<Stored> stored_;
    // Chain link of each sphere not yet ordered, sphere packed_ first (1 + a sphere's number,
    // 0: end).
    std::vector<std::uint32_t> recent_next_;
    // Arrays of a previous ordering, kept for the next one so that it needs no fresh memory.
    std::vector<Compact> spare_compact_;
    std::vector<Stored> spare_stored_;
    std::vector<BrickRecord> spare_records_;
    std::size_t packed_ = 0;
    double coordinate_bound_ = 0.0;
    double radius_bound_ = 0.0;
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
        if (cell_of(stored_[e].entry.centre) == cell && visit_entry(e, visit)) {
            return true;
        }
    }
    std::vector<std::uint32_t> chain;
    for (std::uint32_t e = recent_[record]; e != 0; e = recent_next_[e - 1 - packed_]) {
        chain.push_back(e - 1);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (cell_of(stored_[*it].entry.centre) == cell && visit_entry(*it, visit)) {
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
    const double qx = position[0] / cell_size;
    const double qy = position[1] / cell_size;
    const double qz = position[2] / cell_size;
    if (range == 1 && dense_) {
        return visit_near_dense(qx, qy, qz, visit);
    }
    if (range == 1) {
        // The table layout. Nearest rows first: the point's own, then those sharing a side with it;
        // in each row the point's own cell, then its neighbour along z on the point's side, then
        // the other.
        std::int64_t xs[3];
        std::int64_t ys[3];
        std::int64_t zs[3];
        const int nx = near_cells(qx, number_of_cells_x, xs);
        const int ny = near_cells(qy, number_of_cells_y, ys);
        const int nz = near_cells(qz, number_of_cells_z, zs);
        // The brick of each z cell, those of the point's own brick first (their spheres share
        // memory), and the first z cell of each distinct brick.
        std::int64_t bricks[3] = {0, 0, 0};
        for (int t = 0; t < nz; ++t) {
            bricks[t] = zs[t] / kBrickCells;
        }
        if (nz == 3 && bricks[1] != bricks[0] && bricks[2] == bricks[0]) {
            std::swap(zs[1], zs[2]);
            std::swap(bricks[1], bricks[2]);
        }
        bool first_of_brick[3];
        for (int t = 0; t < nz; ++t) {
            first_of_brick[t] = (t == 0 || bricks[t] != bricks[0]) && (t < 2 || bricks[t] != bricks[1]);
        }
        static constexpr int kSteps[9][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {2, 0}, {1, 2}, {2, 1}, {2, 2}};
        for (const auto& step : kSteps) {
            if (step[0] >= nx || step[1] >= ny) {
                continue;
            }
            const std::int64_t i = xs[step[0]];
            const std::int64_t j = ys[step[1]];
            std::uint32_t records[3] = {kNoRecord, kNoRecord, kNoRecord};
            for (int t = 0; t < nz; ++t) {
                records[t] = first_of_brick[t] ? find_slot(CellKey{i, j, bricks[t]})
                                               : records[t == 1 || bricks[t] == bricks[0] ? 0 : 1];
            }
            for (int t = 0; t < nz; ++t) {
                const std::uint32_t record = records[t];
                if (record == kNoRecord || (!first_of_brick[t] && crowded(records_[record]))) {
                    continue;  // a crowded brick is visited whole, once
                }
                std::uint32_t from = 0;
                std::uint32_t to = 0;
                cell_range(record, zs[t] - bricks[t] * kBrickCells, from, to);
                for (std::uint32_t e = from; e < to; ++e) {
                    if (visit_entry(e, visit)) {
                        return true;
                    }
                }
            }
            for (int t = 0; t < nz; ++t) {
                if (first_of_brick[t] && records[t] != kNoRecord && visit_chains_of(records[t], records[t], visit)) {
                    return true;
                }
            }
        }
        return false;
    }
    const AxisSpan x = axis_span(axis_cell(qx, number_of_cells_x), number_of_cells_x, range);
    const AxisSpan y = axis_span(axis_cell(qy, number_of_cells_y), number_of_cells_y, range);
    const std::int64_t ck = axis_cell(qz, number_of_cells_z);
    const BrickRuns runs = brick_runs(axis_span(ck, number_of_cells_z, range), ck);
    for (std::int64_t a = 0; a < x.length; ++a) {
        const std::int64_t i = x.at(a, number_of_cells_x);
        for (std::int64_t b = 0; b < y.length; ++b) {
            const std::int64_t j = y.at(b, number_of_cells_y);
            for (int r = 0; r < runs.count; ++r) {
                if (dense_) {
                    // The records of a run are consecutive, and so are their ordered spheres.
                    if (visit_records(dense_record(i, j, runs.from[r]), dense_record(i, j, runs.to[r] - 1), visit)) {
                        return true;
                    }
                    continue;
                }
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

template <class Visit>
bool SpatialGrid::visit_near_dense(double qx, double qy, double qz, Visit& visit) const {
    // Rows along z nearest first: the point's own, then those sharing a side with it.
    std::int64_t xs[3];
    std::int64_t ys[3];
    const int nx = near_cells(qx, number_of_cells_x, xs);
    const int ny = near_cells(qy, number_of_cells_y, ys);
    // The z cells within one of the point's as runs of consecutive cells, each cell once: one
    // run, or two where a periodic axis wraps. The records of a run's bricks are consecutive
    // in a row, and so are their ordered spheres: a row's run is one block of memory.
    const std::int64_t count = number_of_cells_z;
    std::int64_t ck = -1;
    if (qz >= 0.0 && qz < 0x1p62) {
        ck = static_cast<std::int64_t>(qz);
    }
    if (ck < 0 || ck >= count) {
        ck = axis_cell(qz, count);
    }
    std::int64_t low[2] = {ck - 1, 0};
    std::int64_t high[2] = {ck + 1, 0};
    int runs = 1;
    if (periodic) {
        if (count <= kBrickCells) {  // one brick: read whole
            low[0] = 0;
            high[0] = count - 1;
        } else if (ck == 0) {
            low[0] = 0;
            low[1] = high[1] = count - 1;
            runs = 2;
        } else if (ck == count - 1) {
            high[0] = count - 1;
            low[1] = high[1] = 0;
            runs = 2;
        }
        if (runs == 2 && low[0] / kBrickCells <= high[1] / kBrickCells &&
            low[1] / kBrickCells <= high[0] / kBrickCells) {
            // A short axis whose two runs share a brick: their bricks are the whole row.
            low[0] = 0;
            high[0] = count - 1;
            runs = 1;
        }
    } else {
        low[0] = ck > 0 ? ck - 1 : 0;
        high[0] = ck + 1 < count ? ck + 1 : count - 1;
    }
    // Per run: its first and last brick, and the shifts of the cell ends that bound it.
    std::uint32_t first_brick[2];
    std::uint32_t last_brick[2];
    unsigned from_shift[2];
    unsigned to_shift[2];
    for (int r = 0; r < runs; ++r) {
        const auto from_cell = static_cast<std::uint64_t>(low[r]);  // both within [0, count)
        const auto to_cell = static_cast<std::uint64_t>(high[r]);
        first_brick[r] = static_cast<std::uint32_t>(from_cell / kBrickCells);
        last_brick[r] = static_cast<std::uint32_t>(to_cell / kBrickCells);
        from_shift[r] = static_cast<unsigned>(8 * (from_cell % kBrickCells));
        to_shift[r] = static_cast<unsigned>(8 * (to_cell % kBrickCells) + 8);
    }
    // The ordered spheres of the run of row `row`, and its first and last record.
    const auto range_of = [this, &first_brick, &last_brick, &from_shift, &to_shift](
                              std::uint32_t row, int r, std::uint32_t& first, std::uint32_t& last,
                              std::uint32_t& from, std::uint32_t& to) {
        first = row + first_brick[r];
        last = row + last_brick[r];
        // Byte t of (ends << 8) counts the spheres of cells before t; a crowded brick's are 0
        // below its last, so it is read from its start, and to its end.
        const BrickRecord& a = records_[first];
        const BrickRecord& b = records_[last];
        from = a.start + static_cast<std::uint32_t>(((static_cast<std::uint64_t>(a.ends) << 8) >> from_shift[r]) & 0xff);
        to = crowded(b) ? records_[last + 1].start
                        : b.start + static_cast<std::uint32_t>(((static_cast<std::uint64_t>(b.ends) << 8) >> to_shift[r]) & 0xff);
    };
    const auto visit_run = [this, &visit](std::uint32_t first, std::uint32_t last, std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t e = from; e < to; ++e) {
            if (visit_entry(e, visit)) {
                return true;
            }
        }
        // last is first or the next record: its bit is the next one, but past a word's end.
        const std::uint64_t mask = last == first ? 1 : 3;
        if (((has_recent_[first >> 6] >> (first & 63)) & mask) == 0 && (first & 63) != 63) {
            return false;
        }
        return visit_chains(first, last, visit);
    };
    // Rows in the order of these steps: the point's own, then those sharing a side with it,
    // then the corners.
    static constexpr int kSteps[9][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {2, 0}, {1, 2}, {2, 1}, {2, 2}};
    if (compact_.size() < kSpreadSpheres) {
        // Small enough to sit in the caches: each row read as it comes (most queries end in
        // the first rows).
        for (const auto& step : kSteps) {
            if (step[0] >= nx || step[1] >= ny) {
                continue;
            }
            const std::uint32_t row = dense_record(xs[step[0]], ys[step[1]], 0);
            for (int r = 0; r < runs; ++r) {
                std::uint32_t first, last, from, to;
                range_of(row, r, first, last, from, to);
                if (visit_run(first, last, from, to)) {
                    return true;
                }
            }
        }
        return false;
    }
    // Far apart in memory: the records of every row are asked for at once, then the spheres
    // they point to, so that their latencies overlap instead of adding up.
    std::uint32_t firsts[18];
    std::uint32_t lasts[18];
    std::uint32_t froms[18];
    std::uint32_t tos[18];
    std::uint32_t rows[9];
    int row_count = 0;
    for (const auto& step : kSteps) {
        if (step[0] < nx && step[1] < ny) {
            rows[row_count++] = dense_record(xs[step[0]], ys[step[1]], 0);
        }
    }
    const int n = row_count * runs;
    for (int t = 0; t < n; ++t) {
        const int r = t / row_count;
        firsts[t] = rows[t % row_count] + first_brick[r];
        prefetch(records_.data() + firsts[t]);
        prefetch(records_.data() + rows[t % row_count] + last_brick[r] + 1);
    }
    for (int t = 0; t < n; ++t) {
        range_of(rows[t % row_count], t / row_count, firsts[t], lasts[t], froms[t], tos[t]);
        if (froms[t] < tos[t]) {
            prefetch(compact_.data() + froms[t]);
            prefetch(compact_.data() + tos[t] - 1);
        }
        if (has_recent_[firsts[t] >> 6] != 0) {
            prefetch(recent_.data() + firsts[t]);
        }
    }
    for (int t = 0; t < n; ++t) {
        if (visit_run(firsts[t], lasts[t], froms[t], tos[t])) {
            return true;
        }
    }
    return false;
}
