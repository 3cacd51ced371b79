// Spatial grid: sizing, cell records, insertion and the ordering of the stored spheres.

#include "engine/spatial_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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
// Dense arrays and tables stay within 2^31 records: record numbers and offsets are 32-bit.
constexpr std::size_t kMaxDenseRecords = std::size_t{1} << 31;
constexpr std::size_t kFirstTableSlots = 16;
const CellKey kFreeSlot{-1, 0, 0};

// The float nearest a double; an infinity of its sign beyond the float range.
float rounded(double value) {
    if (std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max())) {
        return static_cast<float>(value);
    }
    constexpr float infinity = std::numeric_limits<float>::infinity();
    if (std::isnan(value)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return value > 0.0 ? infinity : -infinity;
}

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
        clear_records(total);
    } else {
        if (total != 0) {
            dense_from_ = (total + kDenseBricksPerSphere - 1) / kDenseBricksPerSphere;
        }
        keys_.assign(kFirstTableSlots, kFreeSlot);
        clear_records(kFirstTableSlots);
    }
}

void SpatialGrid::clear_records(std::size_t count) {
    records_.assign(count + 1, BrickRecord{});
    recent_.assign(count, 0);
    has_recent_.assign((count + 63) / 64, 0);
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
    if (keys_.size() >= kMaxDenseRecords) {  // slot numbers are 32-bit
        throw std::length_error("Too many occupied cells for the grid.");
    }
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
    std::vector<std::uint32_t> target(stored_.size());
    for (std::size_t e = 0; e < stored_.size(); ++e) {
        target[e] = moved[stored_[e].record];
    }
    reorder(target, fresh.size(), &fresh);
}

void SpatialGrid::reorder(const std::vector<std::uint32_t>& target, std::size_t record_count,
                          std::vector<CellKey>* keys) {
    const std::size_t n = stored_.size();
    // Built aside and swapped in: a failed allocation leaves the grid as it was. A counting sort
    // by record, then by cell in the brick, stable: each cell keeps its spheres in stored order.
    std::vector<std::uint32_t> cursor(record_count * kBrickCells + 1, 0);
    for (std::size_t e = 0; e < n; ++e) {
        ++cursor[target[e] * kBrickCells + stored_[e].cell];
    }
    std::uint32_t running = 0;
    for (std::uint32_t& at : cursor) {
        const std::uint32_t count = at;
        at = running;
        running += count;
    }
    std::vector<BrickRecord> records(record_count + 1, BrickRecord{});
    for (std::size_t r = 0; r <= record_count; ++r) {
        BrickRecord& record = records[r];
        const std::uint32_t* cells = cursor.data() + r * kBrickCells;
        record.start = cells[0];
        if (r == record_count) {
            break;
        }
        if (cells[kBrickCells] - cells[0] >= 255) {
            record.ends = 255u << 24;
            continue;
        }
        for (std::int64_t t = 0; t < kBrickCells; ++t) {
            record.ends |= (cells[t + 1] - cells[0]) << (8 * t);
        }
    }
    std::vector<std::uint32_t> recent(record_count, 0);
    std::vector<std::uint64_t> has_recent((record_count + 63) / 64, 0);
    const std::size_t room = n + n / 4 + kMinWaiting;
    std::vector<Compact> compact;
    std::vector<Stored> stored;
    compact.reserve(room);
    stored.reserve(room);
    compact.resize(n);
    stored.resize(n);
    // Spheres in their present order: a record's ordered run, then its chain in insertion order,
    // so each record keeps its spheres in stored order.
    for (std::size_t e = 0; e < n; ++e) {
        const std::uint32_t at = cursor[target[e] * kBrickCells + stored_[e].cell]++;
        compact[at] = compact_[e];
        stored[at] = stored_[e];
        stored[at].record = target[e];
    }
    records_.swap(records);
    recent_.swap(recent);
    has_recent_.swap(has_recent);
    compact_.swap(compact);
    stored_.swap(stored);
    recent_next_.clear();
    packed_ = n;
    if (keys != nullptr) {
        keys_.swap(*keys);
    }
}

void SpatialGrid::tidy() {
    if (!dense_ && stored_.size() >= dense_from_) {
        // Enough spheres to bound a dense array: the table gives way to it.
        std::vector<std::uint32_t> target(stored_.size());
        for (std::size_t e = 0; e < stored_.size(); ++e) {
            const CellKey& key = keys_[stored_[e].record];
            target[e] = dense_record(key.i, key.j, key.k);
        }
        reorder(target, brick_count(), nullptr);
        dense_ = true;
        std::vector<CellKey>().swap(keys_);
        occupied_ = 0;
        return;
    }
    const std::size_t waiting = stored_.size() - packed_;
    const std::size_t records = recent_.size();
    if (waiting >= kMinWaiting && waiting >= packed_ / kOrderedPerWaiting && waiting >= records / kRecordsPerWaiting) {
        merge_waiting();
    }
}

void SpatialGrid::merge_waiting() {
    const std::size_t n = stored_.size();
    const std::size_t record_count = recent_.size();
    const auto key = [](const Stored& stored) {
        return static_cast<std::uint64_t>(stored.record) * kBrickCells + stored.cell;
    };
    // The waiting spheres by record and cell, ties in insertion order; then one pass merging
    // them into the ordered ones, which are already in that order (the older first among
    // equals). Written into the spare arrays and swapped in: a failed allocation leaves the grid
    // as it was.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> waiting;
    waiting.reserve(n - packed_);
    for (std::size_t e = packed_; e < n; ++e) {
        waiting.emplace_back(key(stored_[e]), static_cast<std::uint32_t>(e));
    }
    std::sort(waiting.begin(), waiting.end());
    const std::size_t room = n + n / 4 + kMinWaiting;
    spare_compact_.reserve(room);
    spare_stored_.reserve(room);
    spare_records_.reserve(record_count + 1);
    spare_compact_.clear();
    spare_stored_.clear();
    spare_records_.assign(record_count + 1, BrickRecord{});
    std::vector<Compact>& compact = spare_compact_;
    std::vector<Stored>& stored = spare_stored_;
    std::vector<BrickRecord>& records = spare_records_;
    // Records follow the merged order: each starts at its first sphere (an empty one where the
    // next begins), and its cells end where the counts of its spheres by cell say.
    std::size_t ordered = 0;
    std::size_t w = 0;
    std::size_t next_record = 0;  // the records before it have their start
    std::uint32_t cells[kBrickCells] = {};
    const auto finish = [&records, &cells](std::size_t r) {
        std::uint32_t sum = 0;
        std::uint32_t ends = 0;
        for (std::int64_t t = 0; t < kBrickCells; ++t) {
            sum += cells[t];
            ends |= std::min<std::uint32_t>(sum, 255) << (8 * t);
            cells[t] = 0;
        }
        records[r].ends = sum >= 255 ? 255u << 24 : ends;
    };
    for (std::size_t at = 0; at < n; ++at) {
        const bool take_ordered =
            ordered < packed_ && (w == waiting.size() || key(stored_[ordered]) <= waiting[w].first);
        const std::size_t from = take_ordered ? ordered++ : waiting[w++].second;
        compact.push_back(compact_[from]);
        stored.push_back(stored_[from]);
        const std::uint32_t r = stored_[from].record;
        if (r >= next_record) {
            if (next_record > 0) {
                finish(next_record - 1);
            }
            for (; next_record <= r; ++next_record) {
                records[next_record].start = static_cast<std::uint32_t>(at);
            }
        }
        ++cells[stored_[from].cell];
    }
    if (next_record > 0) {
        finish(next_record - 1);
    }
    for (; next_record <= record_count; ++next_record) {
        records[next_record].start = static_cast<std::uint32_t>(n);
    }
    // Nothing below allocates.
    records_.swap(records);
    compact_.swap(compact);
    stored_.swap(stored);
    std::fill(recent_.begin(), recent_.end(), 0u);
    std::fill(has_recent_.begin(), has_recent_.end(), std::uint64_t{0});
    recent_next_.clear();
    packed_ = n;
}

void SpatialGrid::reserve_one() {
    if (stored_.size() < compact_.capacity() && stored_.size() < stored_.capacity() &&
        recent_next_.size() < recent_next_.capacity()) {
        return;
    }
    const std::size_t room = 2 * stored_.size() + kMinWaiting;
    compact_.reserve(room);
    stored_.reserve(room);
    recent_next_.reserve(2 * recent_next_.size() + kMinWaiting);
}

void SpatialGrid::insert(std::size_t index, const Position& position, double radius) {
    if (stored_.size() >= kNoRecord - 1) {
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
    const auto entry = static_cast<std::uint32_t>(stored_.size());
    compact_.push_back(Compact{rounded(position[0]), rounded(position[1]), rounded(position[2]), rounded(radius)});
    stored_.push_back(Stored{Entry{position, radius}, index, record, static_cast<std::uint8_t>(cell.k % kBrickCells)});
    recent_next_.push_back(recent_[record]);
    recent_[record] = entry + 1;
    has_recent_[record >> 6] |= std::uint64_t{1} << (record & 63);
    // A NaN coordinate, once taken, stays: no magnitude compares greater than it.
    const auto raise = [](double& bound, double value) {
        const double magnitude = std::fabs(value);
        if (std::isnan(magnitude) || magnitude > bound) {
            bound = magnitude;
        }
    };
    raise(coordinate_bound_, position[0]);
    raise(coordinate_bound_, position[1]);
    raise(coordinate_bound_, position[2]);
    // A sphere of NaN radius overlaps nothing, so it widens no reach.
    if (std::fabs(radius) > radius_bound_) {
        radius_bound_ = std::fabs(radius);
    }
}

void SpatialGrid::collect_neighbor_indices(const Position& position, std::int64_t range,
                                           std::vector<std::size_t>& out) const {
    visit_neighbors(position, range, [&out](const Compact&, const Entry&, std::size_t index) {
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
    auto append = [&indices](const Compact&, const Entry&, std::size_t index) {
        indices.push_back(index);
        return false;
    };
    visit_cell_in_order(key.i, key.j, key.k, append);
    return indices;
}
