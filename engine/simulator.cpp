// Random sequential addition: lifecycle, trial insertions, overlap test, grid upkeep and the run.

#include "engine/simulator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/sphere_volume.hpp"

namespace {

constexpr double kSmallestCell = 1e-12;  // metres, the automatic cell of radius-0 spheres

// The overlap test of a candidate sphere against stored ones, in a periodic box or not. Its
// values are copies, so that the loops over candidates keep them in registers.
template <bool Periodic>
struct OverlapTest {
    Position p;
    double radius;    // the candidate's
    double addition;  // the separation addition, 0 when not above 0
    double lx, ly, lz;
    double own_reach;  // radius + addition
    double margin;     // see overlaps_existing

    // Along a periodic axis only the magnitude of the minimum image matters, since it is
    // squared: |d| when |d| <= L/2, else |L - |d||, which is |d - L| or |d + L| to the bit
    // (rounding is symmetric) and is taken exactly when L - |d| < |d| (for L/2 exact). Computed
    // without a branch: the candidates' displacements have random signs.
    static double image(double d, double length) {
        const double a = std::fabs(d);
        const double b = length - a;
#if defined(__SSE2__)
        return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(b), _mm_set_sd(a)));  // b < a ? b : a, one instruction
#else
        return b < a ? b : a;
#endif
    }
    double squared_distance(double cx, double cy, double cz) const {
        double dx = p[0] - cx;
        double dy = p[1] - cy;
        double dz = p[2] - cz;
        if (Periodic) {
            dx = image(dx, lx);
            dy = image(dy, ly);
            dz = image(dz, lz);
        }
        return (dx * dx + dy * dy) + dz * dz;
    }
    // The test itself: closer than (r_j + r) + a.
    bool exact(const Position& c, double r_j) const {
        const double reach = (r_j + radius) + addition;
        return reach * reach > squared_distance(c[0], c[1], c[2]);
    }
    // Squared distance and radius of a float copy, x and y side by side where SSE2 is at hand.
    void rounded(const SpatialGrid::Compact& c, double& d2, double& r) const {
#if defined(__SSE2__)
        const __m128 packed = _mm_loadu_ps(&c.x);
        const __m128d xy = _mm_cvtps_pd(packed);
        const __m128d zr = _mm_cvtps_pd(_mm_movehl_ps(packed, packed));
        __m128d dxy = _mm_sub_pd(_mm_set_pd(p[1], p[0]), xy);
        __m128d dz = _mm_sub_sd(_mm_set_sd(p[2]), zr);
        if (Periodic) {
            const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
            const __m128d axy = _mm_and_pd(dxy, magnitude);
            dxy = _mm_min_pd(_mm_sub_pd(_mm_set_pd(ly, lx), axy), axy);
            const __m128d az = _mm_and_pd(dz, magnitude);
            dz = _mm_min_sd(_mm_sub_sd(_mm_set_sd(lz), az), az);
        }
        const __m128d squares = _mm_mul_pd(dxy, dxy);
        const double z = _mm_cvtsd_f64(dz);
        d2 = (_mm_cvtsd_f64(squares) + _mm_cvtsd_f64(_mm_unpackhi_pd(squares, squares))) + z * z;
        r = _mm_cvtsd_f64(_mm_unpackhi_pd(zr, zr));
#else
        d2 = squared_distance(c.x, c.y, c.z);
        r = c.radius;
#endif
    }
    // The grid's float copy decides when the distance it gives is clear of the reach it gives
    // by more than the margin; otherwise the exact test. Only the magnitude of the reach counts,
    // as it is squared (a radius may be negative), and its sum may be taken in any order.
    bool operator()(const SpatialGrid::Compact& c, const SpatialGrid::Entry& entry, std::size_t) const {
        double d2 = 0.0;
        double r = 0.0;
        rounded(c, d2, r);
        const double reach = std::fabs(r + own_reach);
        const double beyond = reach + margin;
        if (d2 > beyond * beyond) {
            return false;
        }
        const double within = reach - margin;
        if (within > 0.0 && d2 < within * within) {
            return true;
        }
        return exact(entry.centre, entry.radius);
    }
};

// Whether the candidate overlaps any sphere of the configuration, each tested exactly.
template <class Test>
bool any_sphere(const SphereConfiguration& configuration, const Test& test) {
    const std::vector<Position>& centres = configuration.center_positions;
    const std::vector<double>& radii = configuration.radii_values;
    for (std::size_t j = 0; j < centres.size(); ++j) {
        if (test.exact(centres[j], radii[j])) {
            return true;
        }
    }
    return false;
}

}  // namespace

Simulator::Simulator(std::shared_ptr<MCDomain> box, std::shared_ptr<RadiusSampler> sampler,
                     std::shared_ptr<Options> settings)
    : domain(std::move(box)), radius_sampler(std::move(sampler)), options(std::move(settings)) {
    // Refused before anything reads them: the seed comes from the options at once.
    if (!domain) {
        throw std::invalid_argument("domain must be valid.");
    }
    if (!options) {
        throw std::invalid_argument("options must be valid.");
    }
    std::uint64_t seed = options->random_seed;
    if (seed == 0) {
        std::random_device device;
        seed = static_cast<std::uint64_t>(device());
    }
    engine.seed(seed);
    if (!radius_sampler) {
        throw std::invalid_argument("radius_sampler must be valid.");
    }
    reset();
}

void Simulator::reset() {
    sphere_configuration = std::make_shared<SphereConfiguration>();
    statistics = Statistics{};
    largest_radius = 0.0;
    grid_initialized = false;
    grid.reset();
    volume_sum_ = 0.0;
    volume_sum_count_ = 0;
    volume_sum_owner_ = sphere_configuration.get();
    statistics.start_timer();
}

bool Simulator::is_inside_container(const Position& p, double radius) const {
    if (domain->periodic) {
        return true;
    }
    const double padding = options->containment_padding;
    const double h = (padding > 0.0 ? padding : 0.0) + radius;
    return p[0] >= h && p[1] >= h && p[2] >= h && p[0] <= domain->length_x - h &&
           p[1] <= domain->length_y - h && p[2] <= domain->length_z - h;
}

void Simulator::rebuild_grid(double cell_size, bool insert_spheres) {
    // Built aside, so a failing construction leaves the previous grid in place.
    auto fresh = std::make_unique<SpatialGrid>(cell_size, *domain);
    if (insert_spheres) {
        const std::vector<Position>& centres = sphere_configuration->center_positions;
        const std::vector<double>& radii = sphere_configuration->radii_values;
        for (std::size_t i = 0; i < centres.size(); ++i) {
            fresh->insert(i, centres[i], radii[i]);
        }
    }
    grid = std::move(fresh);
    grid_initialized = true;
}

void Simulator::update_spatial_grid(double radius) {
    const double fixed = options->spatial_grid_cell_size;
    if (fixed > 0.0) {
        if (!grid_initialized) {
            rebuild_grid(fixed, true);
        }
        return;
    }
    // The cell spans the whole overlap distance of two spheres of that radius, separation
    // addition included, so that the overlap test needs only the cells next to a point's own.
    const double addition = options->minimum_center_separation_addition;
    const double reach = 2.0 * radius + (addition > 0.0 ? addition : 0.0);
    const double needed = reach > kSmallestCell ? reach : kSmallestCell;
    if (!grid_initialized) {
        rebuild_grid(needed, false);  // only after a reset: the configuration is empty
    } else if (needed > 1.25 * grid->cell_size) {
        rebuild_grid(needed, true);
    }
}

bool Simulator::overlaps_existing(const Position& p, double radius) {
    const SphereConfiguration& configuration = *sphere_configuration;
    const std::vector<Position>& centres = configuration.center_positions;
    const std::vector<double>& radii = configuration.radii_values;
    const std::size_t n = centres.size();
    if (n == 0) {
        return false;
    }
    const double addition = options->minimum_center_separation_addition;
    const double a = addition > 0.0 ? addition : 0.0;
    const double lx = domain->length_x;
    const double ly = domain->length_y;
    const double lz = domain->length_z;
    if (domain->periodic && !(lx >= 0x1p-1021 && ly >= 0x1p-1021 && lz >= 0x1p-1021)) {
        // Without L/2 exact, the plain minimum image, testing every sphere.
        for (std::size_t j = 0; j < n; ++j) {
            const double dx = MCDomain::minimum_image_periodic(p[0] - centres[j][0], lx);
            const double dy = MCDomain::minimum_image_periodic(p[1] - centres[j][1], ly);
            const double dz = MCDomain::minimum_image_periodic(p[2] - centres[j][2], lz);
            const double reach = (radii[j] + radius) + a;
            if (reach * reach > (dx * dx + dy * dy) + dz * dz) {
                return true;
            }
        }
        return false;
    }

    // The query must reach every sphere j closer than |(r_j + r) + a| (squared, so a negative
    // radius counts by its magnitude), which is at most the reach |r| + (largest stored |r_j|) + a.
    // One cell when that fits in a cell. Otherwise the cells of two such spheres, taken from
    // rounded quotients coordinate / cell, lie at most floor(reach / cell) + 1 apart plus what the
    // rounding of the quotients adds (2^-52 of the largest): the slack below. From 2^50 cells out
    // that may pass a whole cell, and every sphere is tested. When the cells to visit outnumber the
    // spheres, testing every sphere is cheaper too. Either way the answer is the same.
    bool test_all = (grid == nullptr);
    std::int64_t range = 1;
    if (!test_all) {
        const double reach = (std::fabs(radius) + grid->radius_bound()) + a;
        const double cell = grid->cell_size;
        // The quotient changes only with the radii and the cell: remembered.
        if (!(reach == spans_reach_ && cell == spans_cell_)) {
            spans_reach_ = reach;
            spans_cell_ = cell;
            spans_ = reach / cell;
        }
        const double spans = spans_;
        if (spans > 1.0) {  // NaN (a NaN query radius overlaps nothing) keeps range 1
            const double farthest =
                std::max({grid->coordinate_bound(), std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])}) / cell;
            const double cells = std::floor((spans + spans * 0x1p-50) + farthest * 0x1p-50) + 1.0;
            // Distinct cells to visit along an axis: 2 * cells + 1, or all of them.
            const double side = 2.0 * cells + 1.0;
            const auto along = [side](std::int64_t count) {
                return side < static_cast<double>(count) ? side : static_cast<double>(count);
            };
            const double visited = along(grid->number_of_cells_x) * along(grid->number_of_cells_y) *
                                   along(grid->number_of_cells_z);
            if (!(cells <= 1e6 && farthest < 0x1p50) || visited >= static_cast<double>(n)) {
                test_all = true;
            } else {
                range = static_cast<std::int64_t>(cells);
            }
        }
    }
    // The margin bounds every difference between the test on the grid's float copies and the
    // exact one: float rounding of the stored values (2^-24 of each magnitude per axis, sqrt(3)
    // of that for the distance) and double rounding in both (a few 2^-53 of the magnitudes),
    // all within 2^-20 of the sum of magnitudes below, plus 2^-140 for values near 0.
    // Magnitudes beyond 2^100, or NaN, send every candidate to the exact test.
    double margin = std::numeric_limits<double>::infinity();
    if (!test_all) {
        const double scale = grid->coordinate_bound() + (std::fabs(p[0]) + std::fabs(p[1]) + std::fabs(p[2])) +
                             (lx + ly + lz) + grid->radius_bound() + std::fabs(radius) + a;
        if (scale < 0x1p100) {
            margin = scale * 0x1p-20 + 0x1p-140;
        }
    }
    const auto decide = [&](const auto& test) {
        return test_all ? any_sphere(configuration, test) : grid->visit_distinct(p, range, test);
    };
    if (domain->periodic) {
        return decide(OverlapTest<true>{p, radius, a, lx, ly, lz, radius + a, margin});
    }
    return decide(OverlapTest<false>{p, radius, a, lx, ly, lz, radius + a, margin});
}

double Simulator::total_sphere_volume() {
    const std::vector<double>& radii = sphere_configuration->radii_values;
    if (volume_sum_owner_ != sphere_configuration.get() || volume_sum_count_ > radii.size()) {
        volume_sum_ = 0.0;
        volume_sum_count_ = 0;
        volume_sum_owner_ = sphere_configuration.get();
    }
    for (; volume_sum_count_ < radii.size(); ++volume_sum_count_) {
        volume_sum_ = volume_sum_ + orvanta::sphere_volume(radii[volume_sum_count_]);
    }
    return volume_sum_;
}

bool Simulator::insert_with_radius(double r) {
    const Options& settings = *options;
    const double padding = settings.containment_padding;
    const double margin = (padding > 0.0 ? padding : 0.0) + r;
    const Position p = domain->random_position(engine, margin);
    if ((!domain->periodic && !is_inside_container(p, r)) || overlaps_existing(p, r)) {
        statistics.rejected_insertions += 1;
        statistics.consecutive_rejections += 1;
        return false;
    }

    const Position q = domain->wrap_position(p);
    SphereConfiguration& configuration = *sphere_configuration;
    const std::size_t index = configuration.center_positions.size();
    // The class is asked for before anything is appended, and a failed append is undone, so the
    // three vectors never differ in length.
    const auto class_index = static_cast<std::int32_t>(radius_sampler->class_index(r));
    try {
        configuration.center_positions.push_back(q);
        configuration.radii_values.push_back(r);
        configuration.class_index_values.push_back(class_index);
        grid->insert(index, q, r);
    } catch (...) {
        configuration.center_positions.resize(std::min(configuration.center_positions.size(), index));
        configuration.radii_values.resize(std::min(configuration.radii_values.size(), index));
        configuration.class_index_values.resize(std::min(configuration.class_index_values.size(), index));
        throw;
    }

    statistics.accepted_insertions += 1;
    statistics.consecutive_rejections = 0;
    statistics.sphere_count = configuration.radii_values.size();
    statistics.packing_fraction_simulator = total_sphere_volume() / domain->volume;
    const auto count = static_cast<double>(configuration.radii_values.size());
    if (count == 1.0) {
        statistics.radius_min = r;
        statistics.radius_max = r;
        statistics.radius_mean = r;
    } else {
        if (r < statistics.radius_min) {
            statistics.radius_min = r;
        }
        if (r > statistics.radius_max) {
            statistics.radius_max = r;
        }
        statistics.radius_mean = r / count + ((count - 1.0) * statistics.radius_mean) / count;
    }
    return true;
}

bool Simulator::attempt_single_insertion() {
    statistics.attempted_insertions += 1;
    const double r = radius_sampler->sample(engine);
    if (r > largest_radius) {
        largest_radius = r;
    }
    const double m = radius_sampler->maximum_radius();
    update_spatial_grid(m > largest_radius ? m : largest_radius);
    return insert_with_radius(r);
}

bool Simulator::attempt_insertion_with_radius(double radius) {
    statistics.attempted_insertions += 1;
    if (radius > largest_radius) {
        largest_radius = radius;
    }
    const double m = radius_sampler->maximum_radius();
    update_spatial_grid(m > largest_radius ? m : largest_radius);
    return insert_with_radius(radius);
}

bool Simulator::stop_rule_holds(const Options& settings) const {
    if (settings.maximum_spheres != 0 && sphere_configuration->radii_values.size() >= settings.maximum_spheres) {
        return true;
    }
    if (settings.target_packing_fraction > 0.0 &&
        statistics.packing_fraction_simulator >= settings.target_packing_fraction) {
        return true;
    }
    return settings.maximum_consecutive_rejections != 0 &&
           statistics.consecutive_rejections >= settings.maximum_consecutive_rejections;
}

Result Simulator::run() {
    bool attempts_spent = false;
    for (std::uint64_t i = 0; !attempts_spent && i < options->maximum_attempts; ++i) {
        if (stop_rule_holds(*options)) {
            break;
        }
        if (!options->enforce_radii_distribution) {
            attempt_single_insertion();
            continue;
        }
        const double r = radius_sampler->sample(engine);
        for (bool first = true;; first = false) {
            const Options& settings = *options;
            if (stop_rule_holds(settings)) {
                break;
            }
            // Without a consecutive-rejection limit nothing else bounds the retries of a radius
            // that no longer fits: each retry then counts against maximum_attempts.
            if (!first && settings.maximum_consecutive_rejections == 0) {
                ++i;
                if (i >= settings.maximum_attempts) {
                    attempts_spent = true;
                    break;
                }
            }
            if (attempt_insertion_with_radius(r)) {
                break;
            }
        }
    }

    const std::vector<double>& radii = sphere_configuration->radii_values;
    const std::size_t n = radii.size();
    if (n >= 1) {
        std::vector<double> sorted(radii);
        std::sort(sorted.begin(), sorted.end());
        statistics.radius_median =
            (n % 2 == 1) ? sorted[n / 2] : (sorted[n / 2] + sorted[n / 2 - 1]) * 0.5;
        double squares = 0.0;
        double volume = 0.0;
        for (const double r : radii) {
            const double deviation = r - statistics.radius_mean;
            squares = squares + deviation * deviation;
            volume = volume + orvanta::sphere_volume(r);
        }
        statistics.radius_std = std::sqrt(squares / static_cast<double>(n));
        statistics.packing_fraction_geometry = volume / domain->volume;
    }
    statistics.stop_timer();
    return Result(domain, sphere_configuration, radius_sampler->number_of_classes, statistics);
}
