// Spatial grid: sizing, cell records, insertion and the ordering of the stored spheres.

#include "engine/spatial_grid.hpp"

#include <algorithm>
#include <stdexcept>

namespace {

std::int64_t cell_count(double length, double cell_size) {
    const std::int64_t count = SpatialGrid::to_cell_index(length / cell_size);
    return count < 1 ? 1 : count;
}

// Spheres waiting in chains are put in order once they reach the largest of these: a small
// floor, a share of the ordered spheres, and a share of the records (each ordering walks every
// record once), so that the ordering costs a bounded amount per inserted sphere.
constexpr std::size_t kMinWaiting = 64;
constexpr std::size_t kOrderedPerWaiting = 8;
constexpr std::size_t kRecordsPerWaiting = 32;
// Dense arrays stay below 2^31 records: record numbers and offsets are 32-bit.
constexpr std::size_t kMaxDenseRecords = std::size_t{1} << 31;
constexpr std::size_t kFirstTableSlots = 16;
const CellKey kFreeSlot{-1, 0, 0};

}  // namespace

SpatialGrid::SpatialGrid(double size, const MCDomain& domain, bool dense_allowed)
    : cell_size(size),
      length_x(domain.length_x),
      length_y(domain.length_y),
      length_z(domain.length_z),
      periodic(domain.periodic),
      dense_allowed_(dense_allowed) {
    if (cell_size <= 0.0) {
        throw std::invalid_argument("cell_size must be positive.");
    }
    if (length_x <= 0.0 || length_y <= 0.0 || length_z <= 0.0) {
        throw std::invalid_argument("Box lengths must be positive.");
    }
    number_of_cells_x = cell_count(length_x, cell_size);
    number_of_cells_y = cell_count(length_y, cell_size);
    number_of_cells_z = cell_count(length_z, cell_size);
    bricks_z_ = (number_of_cells_z + kBrickCells - 1) / kBrickCells;

    // Dense from the start for a modest brick count; otherwise a table until the spheres are
    // many enough (kDenseBricksPerSphere bricks a sphere), if ever.
    const std::size_t total = dense_allowed_ ? brick_count() : 0;
    if (total != 0 && total <= kDenseBrickLimit) {
        dense_ = true;
        records_.assign(total + 1, BrickRecord{0, 0});
    } else {
        if (total != 0) {
            dense_from_ = (total + kDenseBricksPerSphere - 1) / kDenseBricksPerSphere;
        }
        keys_.assign(kFirstTableSlots, kFreeSlot);
        records_.assign(kFirstTableSlots + 1, BrickRecord{0, 0});
    }
}

std::size_t SpatialGrid::brick_count() const {
    // Each factor is checked before it multiplies, so no product overflows.
    const auto bound = static_cast<std::int64_t>(kMaxDenseRecords);
    if (number_of_cells_x > bound || number_of_cells_y > bound || bricks_z_ > bound) {
        return 0;
    }
    const std::int64_t plane = number_of_cells_x * number_of_cells_y;
    if (plane > bound || plane * bricks_z_ > bound) {
        return 0;
    }
    return static_cast<std::size_t>(plane * bricks_z_);
}

std::uint64_t SpatialGrid::hash(const CellKey& key) {
    const auto mix = [](std::uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 33;
        return h;
    };
    return mix(static_cast<std::uint64_t>(key.i) +
               mix(static_cast<std::uint64_t>(key.j) + mix(static_cast<std::uint64_t>(key.k))));
}

std::uint32_t SpatialGrid::find_slot(const CellKey& key) const {
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t s = hash(key) & mask;; s = (s + 1) & mask) {
        const CellKey& held = keys_[s];
        if (held == key) {
            return static_cast<std::uint32_t>(s);
        }
        if (held.i < 0) {
            return kNoRecord;
        }
    }
}

std::uint32_t SpatialGrid::add_slot(const CellKey& key) {
    const std::size_t mask = keys_.size() - 1;
    std::size_t s = hash(key) & mask;
    while (keys_[s].i >= 0) {
        s = (s + 1) & mask;
    }
    keys_[s] = key;
    ++occupied_;
    return static_cast<std::uint32_t>(s);
}

void SpatialGrid::grow_table() {
    std::vector<CellKey> fresh(keys_.size() * 2, kFreeSlot);
    const std::size_t mask = fresh.size() - 1;
    std::vector<std::uint32_t> moved(keys_.size(), kNoRecord);
    for (std::size_t old = 0; old < keys_.size(); ++old) {
        if (keys_[old].i < 0) {
            continue;
        }
        std::size_t s = hash(keys_[old]) & mask;
        while (fresh[s].i >= 0) {
            s = (s + 1) & mask;
        }
        fresh[s] = keys_[old];
        moved[old] = static_cast<std::uint32_t>(s);
    }
    std::vector<std::uint32_t> target(entries_.size());
    for (std::size_t e = 0; e < entries_.size(); ++e) {
        target[e] = moved[record_[e]];
    }
    reorder(target, fresh.size(), &fresh);
}

void SpatialGrid::reorder(const std::vector<std::uint32_t>& target, std::size_t record_count,
                          std::vector<CellKey>* keys) {
    const std::size_t n = entries_.size();
    std::vector<BrickRecord> records(record_count + 1, BrickRecord{0, 0});
    for (std::size_t e = 0; e < n; ++e) {
        ++records[target[e]].start;
    }
    std::uint32_t running = 0;
    for (BrickRecord& record : records) {
        const std::uint32_t count = record.start;
        record.start = running;
        running += count;
    }
    // Built aside and swapped in: a failed allocation leaves the grid as it was.
    const std::size_t room = n + n / 4 + kMinWaiting;
    std::vector<Entry> entries;
    std::vector<std::size_t> indices;
    std::vector<std::uint32_t> record_of_entry;
    std::vector<std::uint32_t> next;
    entries.reserve(room);
    indices.reserve(room);
    record_of_entry.reserve(room);
    next.reserve(room);
    entries.resize(n);
    indices.resize(n);
    record_of_entry.resize(n);
    next.assign(n, 0);
    // Entries in their present order: a record's ordered run, then its chain in insertion order,
    // so each record keeps its spheres in stored order. `recent` counts the ones placed so far.
    for (std::size_t e = 0; e < n; ++e) {
        BrickRecord& record = records[target[e]];
        const std::uint32_t at = record.start + record.recent++;
        entries[at] = entries_[e];
        indices[at] = indices_[e];
        record_of_entry[at] = target[e];
    }
    for (BrickRecord& record : records) {
        record.recent = 0;
    }
    records_.swap(records);
    entries_.swap(entries);
    indices_.swap(indices);
    record_.swap(record_of_entry);
    recent_next_.swap(next);
    packed_ = n;
    if (keys != nullptr) {
        keys_.swap(*keys);
    }
}

void SpatialGrid::tidy() {
    if (!dense_ && entries_.size() >= dense_from_) {
        // Enough spheres to bound a dense array: the table gives way to it.
        std::vector<std::uint32_t> target(entries_.size());
        for (std::size_t e = 0; e < entries_.size(); ++e) {
            const CellKey& key = keys_[record_[e]];
            target[e] = dense_record(key.i, key.j, key.k);
        }
        reorder(target, brick_count(), nullptr);
        dense_ = true;
        std::vector<CellKey>().swap(keys_);
        occupied_ = 0;
        return;
    }
    const std::size_t waiting = entries_.size() - packed_;
    const std::size_t records = records_.size() - 1;
    if (waiting >= kMinWaiting && waiting >= packed_ / kOrderedPerWaiting && waiting >= records / kRecordsPerWaiting) {
        reorder(record_, records, nullptr);
    }
}

void SpatialGrid::reserve_one() {
    if (entries_.size() < entries_.capacity() && indices_.size() < indices_.capacity() &&
        record_.size() < record_.capacity() && recent_next_.size() < recent_next_.capacity()) {
        return;
    }
    const std::size_t room = 2 * entries_.size() + kMinWaiting;
    entries_.reserve(room);
    indices_.reserve(room);
    record_.reserve(room);
    recent_next_.reserve(room);
}

void SpatialGrid::insert(std::size_t index, const Position& position, double radius) {
    if (entries_.size() >= kNoRecord - 1) {
        throw std::length_error("Too many spheres for the grid.");
    }
    tidy();
    reserve_one();
    const CellKey cell = cell_of(position);
    const CellKey brick{cell.i, cell.j, cell.k / kBrickCells};
    std::uint32_t record = 0;
    if (dense_) {
        record = dense_record(brick.i, brick.j, brick.k);
    } else {
        record = find_slot(brick);
        if (record == kNoRecord) {
            if (2 * (occupied_ + 1) > keys_.size()) {
                grow_table();
                reserve_one();
            }
            record = add_slot(brick);
        }
    }
    // Nothing below allocates.
    const auto entry = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(Entry{position, radius});
    indices_.push_back(index);
    record_.push_back(record);
    recent_next_.push_back(records_[record].recent);
    records_[record].recent = entry + 1;
}

SpatialGrid::BrickRuns SpatialGrid::brick_runs(const AxisSpan& span, std::int64_t own_cell) const {
    const std::int64_t count = number_of_cells_z;
    // The span's cells as at most two ascending runs, split where a periodic axis wraps.
    std::int64_t low[2];
    std::int64_t high[2];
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

void SpatialGrid::collect_neighbor_indices(const Position& position, std::int64_t range,
                                           std::vector<std::size_t>& out) const {
    visit_neighbors(position, range, [&out](const Entry&, std::size_t index) {
        out.push_back(index);
        return false;
    });
}

std::vector<std::size_t> SpatialGrid::cell_indices(const CellKey& key) const {
    std::vector<std::size_t> indices;
    if (key.i < 0 || key.i >= number_of_cells_x || key.j < 0 || key.j >= number_of_cells_y || key.k < 0 ||
        key.k >= number_of_cells_z) {
        return indices;
    }
    auto append = [&indices](const Entry&, std::size_t index) {
        indices.push_back(index);
        return false;
    };
    visit_cell_in_order(key.i, key.j, key.k, append);
    return indices;
}
