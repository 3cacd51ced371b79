// Result construction and the pair analysis: partial volumes, class counts, distance bins, pair
// distances, pair histogram, ideal-gas expectation and g_ij(r).

#include "engine/result.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "engine/pair_histogram_kernels.hpp"
#include "engine/sphere_volume.hpp"

namespace {

using orvanta::pair_histogram::pair_total;

// The pair limit: the request when it is not 0 and below T, otherwise T.
std::uint64_t pair_limit(std::uint64_t total, std::size_t maximum_pairs) {
    // A request of 0 asks for every pair, as does any request at or above T. For example, with n =
    // 10 (T = 45), requests of 0 and 100 both give 45 and a request of 20 gives 20.
    const auto request = static_cast<std::uint64_t>(maximum_pairs);
    return (request != 0 && request < total) ? request : total;
}

// Every class index, sign-extended and read as unsigned, must lie below `number_of_classes`.
void require_valid_class_indices(const std::vector<std::int32_t>& classes, std::size_t number_of_classes) {
    // Widening through int64 first turns a negative index into a huge unsigned value: -1 becomes
    // 2^64 - 1, so it fails the check for every class count.
    for (const std::int32_t c : classes) {
        if (static_cast<std::uint64_t>(static_cast<std::int64_t>(c)) >= number_of_classes) {
            throw std::runtime_error("Invalid class index in class_index_values.");
        }
    }
}

// This is r_max for both the distance bins and the distance list. For example, a 10 x 12 x 8 box
// gives 4.
double half_shortest_edge(const MCDomain& domain) {
    return 0.5 * std::min({domain.length_x, domain.length_y, domain.length_z});
}

// One index uniform in [0, n) by Lemire's nearly divisionless multiply-and-reject method.
std::uint64_t draw_index(std::mt19937_64& engine, std::uint64_t n) {
    // The high 64 bits of engine() * n are the index. A low word below 2^64 mod n marks one of the
    // few outputs that would favour some indices, and those are redrawn. The threshold is below n,
    // so it is only computed when low < n. For n = 3, 2^64 mod 3 = 1, so only a low word of 0 is
    // rejected. n must be nonzero because the threshold divides by it.
    unsigned __int128 product = static_cast<unsigned __int128>(engine()) * n;
    auto low = static_cast<std::uint64_t>(product);
    if (low < n) {
        const std::uint64_t threshold = (0 - n) % n;  // (2^64 - n) mod n
        while (low < threshold) {
            product = static_cast<unsigned __int128>(engine()) * n;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

}  // namespace

Result::Result(std::shared_ptr<MCDomain> box, std::shared_ptr<SphereConfiguration> configuration,
               std::size_t classes, const Statistics& record)
    : domain(std::move(box)),
      sphere_configuration(std::move(configuration)),
      number_of_classes(classes),
      statistics(record) {
    // The pointers are checked before anything is dereferenced, here and in
    // compute_partial_volumes.
    if (!domain) {
        throw std::invalid_argument("domain must be valid.");
    }
    if (!sphere_configuration) {
        throw std::invalid_argument("sphere_configuration must be valid.");
    }
    const SphereConfiguration& c = *sphere_configuration;
    if (c.center_positions.size() != c.radii_values.size()) {
        throw std::invalid_argument("positions and radii must have same length.");
    }
    // An empty class list passes here, but compute_partial_volumes then throws unless the radii
    // are empty too. So a configuration that has spheres must carry a class for each one.
    if (!c.class_index_values.empty() && c.class_index_values.size() != c.center_positions.size()) {
        throw std::invalid_argument("classes must have same length as positions.");
    }
    compute_partial_volumes();
}

// Sums the sphere volumes of each class, then divides by the domain volume to get the fractions.
// The fractions are appended to partial_volume_fractions, one per class.
void Result::compute_partial_volumes() {
    partial_volumes = std::vector<double>(number_of_classes, 0.0);
    const std::vector<double>& radii = sphere_configuration->radii_values;
    const std::vector<std::int32_t>& classes = sphere_configuration->class_index_values;
    if (classes.size() != radii.size()) {
        throw std::runtime_error("class_index_values and radii_values must have the same length.");
    }
    // Checked before anything is written: an index outside the classes must not write out of range.
    require_valid_class_indices(classes, number_of_classes);
    for (std::size_t i = 0; i < radii.size(); ++i) {
        const auto c = static_cast<std::size_t>(classes[i]);
        partial_volumes[c] = orvanta::sphere_volume(radii[i]) + partial_volumes[c];
    }
    for (std::size_t c = 0; c < number_of_classes; ++c) {
        partial_volume_fractions.push_back(partial_volumes[c] / domain->volume);
    }
}

// Counts the spheres of each class, rejecting out-of-range or negative indices exactly as
// require_valid_class_indices does.
std::vector<std::size_t> Result::class_counts() const {
    std::vector<std::size_t> counts(number_of_classes, 0);
    for (const std::int32_t c : sphere_configuration->class_index_values) {
        const auto index = static_cast<std::uint64_t>(static_cast<std::int64_t>(c));
        if (index >= number_of_classes) {
            throw std::runtime_error("Invalid class index in class_index_values.");
        }
        counts[static_cast<std::size_t>(index)] += 1;
    }
    return counts;
}

// Bins split [0, r_max) into B equal shells, and each shell volume is (outer^3 - inner^3) times
// kSphereVolumeFactor. For example, with r_max = 4 and B = 4 the width is 1, and bin 2 spans 2 to
// 3 with centre 2.5 and volume 19 times the factor.
DistanceBins::DistanceBins(const Result& result, std::size_t number_of_distance_bins)
    : r_max(half_shortest_edge(*result.domain)),
      bin_width(r_max / static_cast<double>(number_of_distance_bins)),
      centers(number_of_distance_bins),
      shell_volumes(number_of_distance_bins) {
    for (std::size_t k = 0; k < number_of_distance_bins; ++k) {
        const double inner = static_cast<double>(k) * bin_width;
        const double outer = static_cast<double>(k + 1) * bin_width;
        centers[k] = (static_cast<double>(k) + 0.5) * bin_width;
        shell_volumes[k] = (std::pow(outer, 3.0) - std::pow(inner, 3.0)) * orvanta::kSphereVolumeFactor;
    }
}

// Lists the pairs closer than r_max in traversal order (a ascending, then b > a), together with
// their two classes. Unlike the histogram walk, the limit here caps the pairs retained, not the
// pairs examined. The list is also the first pairs found, not an even sample.
PartialPairDistances Result::compute_partial_pair_distances(std::size_t maximum_pairs) const {
    const SphereConfiguration& configuration = *sphere_configuration;
    const std::vector<Position>& positions = configuration.center_positions;
    const std::vector<std::int32_t>& classes = configuration.class_index_values;
    const std::size_t n = positions.size();
    PartialPairDistances out;
    // With fewer than two spheres this returns empty tuples before the class list is checked.
    if (n < 2) {
        return out;
    }
    if (classes.empty()) {
        throw std::runtime_error(
            "compute_partial_pair_distances requires sphere_configuration->class_index_values to be set.");
    }
    if (classes.size() != n) {
        throw std::runtime_error("class_index_values and center_positions must have the same length.");
    }
    const std::uint64_t limit = pair_limit(pair_total(n), maximum_pairs);
    std::vector<double>& distances = std::get<0>(out);
    std::vector<int>& class_i = std::get<1>(out);
    std::vector<int>& class_j = std::get<2>(out);
    // The limit is the most that can be retained, so these reservations cover every push_back.
    distances.reserve(static_cast<std::size_t>(limit));
    class_i.reserve(static_cast<std::size_t>(limit));
    class_j.reserve(static_cast<std::size_t>(limit));

    const MCDomain& box = *domain;
    const double r_max = half_shortest_edge(box);
    const double r2 = r_max * r_max;
    std::uint64_t retained = 0;
    // The break below leaves only the inner loop, so this `retained < limit` test is what stops
    // the later rows.
    for (std::size_t a = 0; a + 1 < n && retained < limit; ++a) {
        for (std::size_t b = a + 1; b < n; ++b) {
            const double dx = box.minimum_image(positions[b][0] - positions[a][0], box.length_x);
            const double dy = box.minimum_image(positions[b][1] - positions[a][1], box.length_y);
            const double dz = box.minimum_image(positions[b][2] - positions[a][2], box.length_z);
            const double d2 = (dx * dx + dy * dy) + dz * dz;
            if (d2 < r2) {
                distances.push_back(std::sqrt(d2));
                class_i.push_back(classes[a]);
                class_j.push_back(classes[b]);
                if (++retained == limit) {
                    break;
                }
            }
        }
    }
    return out;
}

// Throws on the first failing precondition of the pair correlation. It returns the domain pointer
// so a caller can keep the box alive while using it.
std::shared_ptr<MCDomain> Result::validate_pair_correlation(std::size_t number_of_distance_bins) const {
    const SphereConfiguration& configuration = *sphere_configuration;
    const std::size_t n = configuration.center_positions.size();
    if (n < 2) {
        throw std::runtime_error("Need at least two particles to compute partial pair correlation.");
    }
    if (number_of_distance_bins == 0) {
        throw std::runtime_error("number_of_distance_bins must be > 0.");
    }
    const std::size_t classes = configuration.class_index_values.size();
    if (classes == 0) {
        throw std::runtime_error("class_index_values must be set for partial pair correlation.");
    }
    if (classes != n) {
        throw std::runtime_error("class_index_values {" + std::to_string(classes) + "} and center_positions {" +
                                 std::to_string(n) + "} must have the same length.");
    }
    if (number_of_classes == 0) {
        throw std::runtime_error("number_of_classes must be > 0.");
    }
    if (domain->volume <= 0.0) {
        throw std::runtime_error("domain->volume must be > 0.");
    }
    return domain;
}

// visited is zeroed first so an early return reports no pairs examined. The walk fills a flat K x
// K x B array whose entry (i K + j) B + k is [i][j][k]. The copy loop visits the nested cells in
// that same order, advancing B values per cell.
PairCountTensor Result::histogram_partial_pairs(std::size_t number_of_distance_bins, double r_max,
                                                double bin_width, std::size_t maximum_pairs,
                                                std::uint64_t& visited) const {
    const SphereConfiguration& configuration = *sphere_configuration;
    const std::size_t classes = number_of_classes;
    const std::size_t bins = number_of_distance_bins;
    visited = 0;
    PairCountTensor out(classes, std::vector<std::vector<std::uint64_t>>(
                                     classes, std::vector<std::uint64_t>(bins, 0)));
    const std::size_t n = configuration.center_positions.size();
    if (n == 0) {
        return out;
    }
    // The counts are indexed by class: refuse indices that are missing or out of range.
    if (configuration.class_index_values.size() < n) {
        throw std::runtime_error("class_index_values must be set for partial pair correlation.");
    }
    require_valid_class_indices(configuration.class_index_values, classes);

    std::vector<std::uint64_t> flat;
    const std::uint64_t limit = pair_limit(pair_total(n), maximum_pairs);
    visited = orvanta::pair_histogram::walk_pair_histogram(orvanta::pair_histogram::default_pair_kernel(), *domain,
                                                           configuration, classes, bins, r_max, bin_width, limit,
                                                           flat);
    const std::uint64_t* source = flat.data();
    for (auto& row : out) {
        for (auto& cell : row) {
            std::copy(source, source + bins, cell.begin());
            source += bins;
        }
    }
    return out;
}

// These are the ideal-gas expectations: n_i m / V pairs per unit shell volume, with m = n_j - 1 on
// the diagonal because a sphere is not its own partner. The walk's counts are ordered pairs: each
// pair goes to [c_a][c_b] and [c_b][c_a], so a diagonal cell gets it twice. For example, n_i = 10,
// n_j = 5, V = 1000 and a shell of 2 give 0.1, and a single class of 10 gives 0.18. Classes
// without spheres stay 0.
PartialPairCorrelation Result::expected_partial_pair_counts(std::size_t number_of_distance_bins) const {
    const std::shared_ptr<MCDomain> box = validate_pair_correlation(number_of_distance_bins);
    DistanceBins bins(*this, number_of_distance_bins);
    const std::vector<std::size_t> counts = class_counts();
    PartialTensor expected = make_partial_tensor(number_of_classes, number_of_distance_bins);
    for (std::size_t i = 0; i < number_of_classes; ++i) {
        if (counts[i] == 0) {
            continue;
        }
        const auto n_i = static_cast<double>(counts[i]);
        for (std::size_t j = 0; j < number_of_classes; ++j) {
            if (counts[j] == 0) {
                continue;
            }
            const auto n_j = static_cast<double>(counts[j]);
            const double m = (i == j) ? n_j - 1.0 : n_j;
            const double c = (m / box->volume) * n_i;
            for (std::size_t k = 0; k < number_of_distance_bins; ++k) {
                expected[i][j][k] = bins.shell_volumes[k] * c;
            }
        }
    }
    return PartialPairCorrelation(std::move(bins.centers), std::move(expected));
}

// The memory check comes before any tensor is built, so an oversized request throws
// TensorMemoryError without first allocating. Sampled counts are scaled up by T / visited. For
// example, n = 1000 (T = 499500) with 100000 pairs visited gives a scale of 4.995.
PartialPairCorrelation Result::compute_partial_pair_correlation_function(std::size_t number_of_distance_bins,
                                                                         std::size_t maximum_pairs) const {
    validate_pair_correlation(number_of_distance_bins);
    require_valid_class_indices(sphere_configuration->class_index_values, number_of_classes);
    // At most three tensors live at once: the counts, the expected counts and g. (The flat counts of
    // the walk are gone before the expected counts are made; a caller's numpy copy of g comes after
    // the other two are gone.)
    orvanta::require_tensor_memory("partial pair correlation", number_of_classes, number_of_distance_bins, 3);
    DistanceBins bins(*this, number_of_distance_bins);
    std::uint64_t visited = 0;
    const PairCountTensor counts =
        histogram_partial_pairs(number_of_distance_bins, bins.r_max, bins.bin_width, maximum_pairs, visited);
    const PartialPairCorrelation expected = expected_partial_pair_counts(number_of_distance_bins);
    const std::uint64_t total = pair_total(sphere_configuration->center_positions.size());
    const double scale = visited < total ? static_cast<double>(total) / static_cast<double>(visited) : 1.0;
    PartialTensor g = normalize_partial_histogram(counts, std::get<1>(expected), scale);
    return PartialPairCorrelation(std::move(bins.centers), std::move(g));
}

PartialTensor make_partial_tensor(std::size_t number_of_classes, std::size_t number_of_bins) {
    return PartialTensor(number_of_classes,
                         std::vector<std::vector<double>>(number_of_classes, std::vector<double>(number_of_bins, 0.0)));
}

// The shape is taken from counts[0][0]; an empty counts tensor, or zero bins, returns an empty g
// unchecked. Each cell is count times scale over expectation, and a cell whose expectation is not
// positive (NaN included) gives 0 rather than a division.
PartialTensor normalize_partial_histogram(const PairCountTensor& counts, const PartialTensor& expected,
                                          double scale) {
    const std::size_t classes = counts.size();
    const std::size_t bins = (classes > 0 && !counts[0].empty()) ? counts[0][0].size() : 0;
    PartialTensor g = make_partial_tensor(classes, bins);
    if (classes == 0 || bins == 0) {
        return g;
    }
    const auto same_shape = [classes, bins](const auto& tensor) {
        if (tensor.size() != classes) {
            return false;
        }
        for (const auto& row : tensor) {
            if (row.size() != classes) {
                return false;
            }
            for (const auto& cell : row) {
                if (cell.size() != bins) {
                    return false;
                }
            }
        }
        return true;
    };
    if (!same_shape(counts) || !same_shape(expected)) {
        throw std::runtime_error("pair counts and expected counts must have the same shape.");
    }
    for (std::size_t i = 0; i < classes; ++i) {
        for (std::size_t j = 0; j < classes; ++j) {
            for (std::size_t k = 0; k < bins; ++k) {
                const double e = expected[i][j][k];
                g[i][j][k] = e > 0.0 ? (static_cast<double>(counts[i][j][k]) * scale) / e : 0.0;
            }
        }
    }
    return g;
}

namespace orvanta {

// Takes the smallest of physical memory (pages times page size, skipped if sysconf fails or the
// product overflows) and the soft address-space and data-segment limits. The result is the uint64
// maximum when none is known or on other platforms.
std::uint64_t process_memory_limit() {
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
#if defined(__unix__) || defined(__APPLE__)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    std::uint64_t physical = 0;
    if (pages > 0 && page_size > 0 &&
        !__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size), &physical)) {
        limit = physical;
    }
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit current{};
        if (getrlimit(resource, &current) == 0 && current.rlim_cur != RLIM_INFINITY &&
            static_cast<std::uint64_t>(current.rlim_cur) < limit) {
            limit = static_cast<std::uint64_t>(current.rlim_cur);
        }
    }
#endif
    return limit;
}

namespace {

// A 64-bit count that remembers whether any step overflowed.
struct CheckedCount {
    std::uint64_t value = 0;
    bool overflow = false;

    CheckedCount(std::uint64_t v) : value(v) {}  // implicit, as a plain count would be
    friend CheckedCount operator+(CheckedCount a, CheckedCount b) {
        CheckedCount sum(0);
        sum.overflow = a.overflow || b.overflow || __builtin_add_overflow(a.value, b.value, &sum.value);
        return sum;
    }
    friend CheckedCount operator*(CheckedCount a, CheckedCount b) {
        CheckedCount product(0);
        product.overflow = a.overflow || b.overflow || __builtin_mul_overflow(a.value, b.value, &product.value);
        return product;
    }
};

// Bytes of `tensors` nested K x K x B tensors of 8-byte values: per tensor an outer table and K
// inner tables of K vector headers each, and K^2 rows of B values; 16 bytes of allocator
// bookkeeping for every allocation (a row without values allocates nothing).
template <typename Number>
Number nested_bytes(std::size_t number_of_classes, std::size_t number_of_bins, std::size_t tensors) {
    const Number k(number_of_classes);
    const Number header(sizeof(std::vector<double>));
    const Number bookkeeping(16);
    const Number row = number_of_bins > 0 ? Number(number_of_bins) * Number(8) + bookkeeping : Number(0);
    const Number table = k * header + bookkeeping;
    return Number(tensors) * (k * k * row + (k + Number(1)) * table);
}

}  // namespace

// Returns false when the count overflowed 64 bits; bytes is meaningful only when it returns true.
bool nested_tensor_bytes(std::size_t number_of_classes, std::size_t number_of_bins, std::size_t tensors,
                         std::uint64_t& bytes) {
    const CheckedCount count = nested_bytes<CheckedCount>(number_of_classes, number_of_bins, tensors);
    bytes = count.value;
    return !count.overflow;
}

void require_tensor_memory(const char* subject, std::size_t number_of_classes, std::size_t number_of_bins,
                           std::size_t tensors) {
    // Sizes beyond max_size are left to the vector constructors, which throw std::length_error for
    // them.
    if (number_of_bins > std::vector<double>().max_size() || number_of_classes > PartialTensor().max_size()) {
        return;
    }
    std::uint64_t bytes = 0;
    const bool fits = nested_tensor_bytes(number_of_classes, number_of_bins, tensors, bytes);
    const std::uint64_t limit = process_memory_limit();
    if (fits && bytes <= limit) {
        return;
    }
    // Past 64 bits the message gives the same count in floating point.
    const double needed =
        fits ? static_cast<double>(bytes) : nested_bytes<double>(number_of_classes, number_of_bins, tensors);
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s needs %.1e bytes for its %llu x %llu x %llu tensors, more than the %.1e bytes this process "
                  "can have.",
                  subject, needed, static_cast<unsigned long long>(number_of_classes),
                  static_cast<unsigned long long>(number_of_classes), static_cast<unsigned long long>(number_of_bins),
                  static_cast<double>(limit));
    throw TensorMemoryError(text);
}

}  // namespace orvanta

// Calls MCDomain::minimum_image_periodic on every axis without consulting the domain's periodic
// flag.
Position minimum_image_displacement(const std::shared_ptr<MCDomain>& domain, const Position& displacement) {
    return {MCDomain::minimum_image_periodic(displacement[0], domain->length_x),
            MCDomain::minimum_image_periodic(displacement[1], domain->length_y),
            MCDomain::minimum_image_periodic(displacement[2], domain->length_z)};
}

// Uses the same rule as pair_limit and gives the factor that scales sampled counts to all T pairs.
// For example, n = 100 (T = 4950) with a request of 1000 gives 4.95.
double pair_sampling_scale(std::size_t n, std::size_t maximum_pairs) {
    const std::uint64_t total = pair_total(n);
    const auto request = static_cast<std::uint64_t>(maximum_pairs);
    if (request != 0 && request < total) {
        return static_cast<double>(total) / static_cast<double>(request);
    }
    return 1.0;
}

// Draws two indices independently and redraws both while they coincide, so every ordered pair of
// distinct indices among the first n is equally likely. A coincidence has probability 1/n, so
// redraws are rare for large n.
double random_pair_distance(const std::shared_ptr<MCDomain>& domain, std::size_t n,
                            const std::vector<Position>& positions, std::mt19937_64& engine) {
    // With fewer than two spheres no pair of distinct indices exists and the draw would never end.
    if (n < 2 || n > positions.size()) {
        throw std::invalid_argument("n must be at least 2 and at most the number of positions.");
    }
    const auto count = static_cast<std::uint64_t>(n);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    do {
        a = draw_index(engine, count);
        b = draw_index(engine, count);
    } while (a == b);
    const Position& pa = positions[static_cast<std::size_t>(a)];
    const Position& pb = positions[static_cast<std::size_t>(b)];
    const MCDomain& box = *domain;
    const double dx = box.minimum_image(pb[0] - pa[0], box.length_x);
    const double dy = box.minimum_image(pb[1] - pa[1], box.length_y);
    const double dz = box.minimum_image(pb[2] - pa[2], box.length_z);
    return std::sqrt((dx * dx + dy * dy) + dz * dz);
}
