// The pair walk of the histogram: the row and limit bookkeeping, the portable scalar kernel, the
// choice of kernel at run time and the exact squared-distance bound of the prefilter.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/pair_histogram_kernels.hpp"

namespace orvanta::pair_histogram {

namespace {

std::uint64_t bits_of(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double double_of(std::uint64_t bits) {
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// MCDomain::minimum_image_periodic without a branch on data: d - L where d > L/2, otherwise
// d - (-L) = d + L where d < -(L/2), otherwise d - (+0) = d; each exactly as the branch it
// replaces. The shift is chosen by bit masks, which compilers do not turn back into branches.
inline double minimum_image(double d, double length, double half) {
    const std::uint64_t above = 0 - static_cast<std::uint64_t>(d > half);
    const std::uint64_t below = ~above & (0 - static_cast<std::uint64_t>(d < -half));
    return d - double_of((bits_of(length) & above) | (bits_of(-length) & below));
}

}  // namespace

double squared_distance_bound(double r_max) {
    // A correctly rounded root never decreases, so {s : sqrt(s) >= r_max} is an upper interval of
    // the non-negative doubles (whose bit patterns are ordered as their values); find its first
    // element by bisection on the bit patterns. sqrt(+inf) = +inf, so the interval is never empty.
    if (!(r_max > 0.0)) {
        return 0.0;
    }
    std::uint64_t low = 0;  // sqrt(+0) = 0 < r_max
    std::uint64_t high = bits_of(std::numeric_limits<double>::infinity());
    while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (std::sqrt(double_of(middle)) >= r_max) {
            high = middle;
        } else {
            low = middle;
        }
    }
    return double_of(high);
}

std::size_t pair_cells_scalar(const PairRows& rows, std::size_t a, std::size_t first, std::size_t count,
                              std::uint64_t* cells) {
    // Two passes without branches on data, as in the vector kernels: the pairs below the bound are
    // packed first (each is written, the count advances only for those kept), then take their root,
    // quotient and bin.
    double near_d2[kPairBlock];
    std::uint64_t near_offset[kPairBlock];
    const double xa = rows.x[a];
    const double ya = rows.y[a];
    const double za = rows.z[a];
    const double lx = rows.length_x;
    const double ly = rows.length_y;
    const double lz = rows.length_z;
    const double hx = 0.5 * lx;
    const double hy = 0.5 * ly;
    const double hz = 0.5 * lz;
    const double bound = rows.squared_bound;
    std::size_t near = 0;
    for (std::size_t b = first; b < first + count; ++b) {
        double dx = rows.x[b] - xa;
        double dy = rows.y[b] - ya;
        double dz = rows.z[b] - za;
        if (rows.periodic) {
            dx = minimum_image(dx, lx, hx);
            dy = minimum_image(dy, ly, hy);
            dz = minimum_image(dz, lz, hz);
        }
        const double d2 = (dx * dx + dy * dy) + dz * dz;
        near_d2[near] = d2;
        near_offset[near] = rows.class_offset[b];
        near += d2 < bound ? 1 : 0;
    }
    std::size_t found = 0;
    for (std::size_t t = 0; t < near; ++t) {
        const double q = std::sqrt(near_d2[t]) / rows.bin_width;
        // The truncation of q is a bin when it lies in [0, B); a quotient outside (-1, 2^64)
        // (or NaN) truncates to no bin.
        const bool valid = q > -1.0 && q < 0x1p64;
        const std::uint64_t k = valid ? static_cast<std::uint64_t>(q) : rows.bins;
        cells[found] = near_offset[t] + k;
        found += k < rows.bins ? 1 : 0;
    }
    return found;
}

std::vector<PairKernel> available_pair_kernels() {
    std::vector<PairKernel> kernels{{"scalar", &pair_cells_scalar}};
#if defined(ORVANTA_PAIR_HISTOGRAM_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        kernels.push_back({"avx2", &pair_cells_avx2});
    }
    if (__builtin_cpu_supports("avx512f")) {
        kernels.push_back({"avx512", &pair_cells_avx512});
    }
#endif
    return kernels;
}

const PairKernel& default_pair_kernel() {
    static const PairKernel kernel = available_pair_kernels().back();
    return kernel;
}

std::uint64_t walk_pair_histogram(const PairKernel& kernel, const MCDomain& domain,
                                  const SphereConfiguration& configuration, std::size_t number_of_classes,
                                  std::size_t number_of_bins, double r_max, double bin_width, std::uint64_t limit,
                                  std::vector<std::uint64_t>& counts) {
    const std::vector<Position>& positions = configuration.center_positions;
    const std::vector<std::int32_t>& classes = configuration.class_index_values;
    const std::size_t n = positions.size();
    const std::size_t row = number_of_classes * number_of_bins;
    const std::uint64_t total = pair_total(n);
    const PairKernelFn run = number_of_bins < (std::size_t{1} << 31) ? kernel.run : &pair_cells_scalar;

    // Each counted pair adds 1 to [c_a][c_b][k] only; the two triangles are summed at the end,
    // which gives the same integers as adding to both cells for every pair.
    counts.assign(number_of_classes * row, 0);
    std::vector<std::uint64_t> cells(kPairBlock + kCellSlack);
    const auto add = [&](std::size_t a, std::size_t found) {
        std::uint64_t* cell_row = counts.data() + static_cast<std::size_t>(classes[a]) * row;
        for (std::size_t h = 0; h < found; ++h) {
            ++cell_row[cells[h]];
        }
    };
    std::uint64_t visited = 0;
    if (limit >= total) {
        // Every pair, row by row. Coordinates and class offsets as separate arrays: a kernel reads
        // them in sequence.
        std::vector<double> xs(n), ys(n), zs(n);
        std::vector<std::uint64_t> offsets(n);
        for (std::size_t i = 0; i < n; ++i) {
            xs[i] = positions[i][0];
            ys[i] = positions[i][1];
            zs[i] = positions[i][2];
            offsets[i] = static_cast<std::uint64_t>(classes[i]) * number_of_bins;
        }
        const PairRows rows{xs.data(),       ys.data(),       zs.data(),       offsets.data(),
                            domain.length_x, domain.length_y, domain.length_z, domain.periodic,
                            squared_distance_bound(r_max), bin_width, static_cast<std::uint64_t>(number_of_bins)};
        for (std::size_t a = 0; a + 1 < n; ++a) {
            for (std::size_t first = a + 1; first < n; first += kPairBlock) {
                add(a, run(rows, a, first, std::min(kPairBlock, n - first), cells.data()));
            }
        }
        visited = total;
    } else if (limit > 0) {
        // The sampled pairs of one row are gathered into short arrays, sphere a first and its
        // partners b after it, and handed to the kernel as the pairs (0, 1 ... count): every pair
        // is computed from the same coordinates as in the walk over every pair.
        double xs[kPairBlock + 1];
        double ys[kPairBlock + 1];
        double zs[kPairBlock + 1];
        std::uint64_t offsets[kPairBlock + 1];
        const PairRows rows{xs,       ys,       zs,       offsets, domain.length_x, domain.length_y, domain.length_z,
                            domain.periodic, squared_distance_bound(r_max), bin_width,
                            static_cast<std::uint64_t>(number_of_bins)};
        const Position* const position = positions.data();
        const std::int32_t* const class_of = classes.data();
        std::size_t current = 0;
        std::size_t gathered = 0;
        const auto flush = [&] {
            if (gathered > 0) {
                xs[0] = position[current][0];
                ys[0] = position[current][1];
                zs[0] = position[current][2];
                add(current, run(rows, 0, 1, gathered, cells.data()));
                gathered = 0;
            }
        };
        // The pairs come in batches whose spheres b are fetched ahead: in a large packing they
        // lie far apart in memory.
        constexpr std::size_t kBatch = 256;
        std::size_t batch_a[kBatch];
        std::size_t batch_b[kBatch];
        EvenPairSample sample(n, total, limit);
        for (std::size_t taken = kBatch; taken == kBatch;) {
            taken = 0;
            while (taken < kBatch && sample.next(batch_a[taken], batch_b[taken])) {
                __builtin_prefetch(position + batch_b[taken]);
                __builtin_prefetch(class_of + batch_b[taken]);
                ++taken;
            }
            for (std::size_t t = 0; t < taken; ++t) {
                const std::size_t b = batch_b[t];
                if (batch_a[t] != current || gathered == kPairBlock) {
                    flush();
                    current = batch_a[t];
                }
                ++gathered;
                xs[gathered] = position[b][0];
                ys[gathered] = position[b][1];
                zs[gathered] = position[b][2];
                offsets[gathered] = static_cast<std::uint64_t>(class_of[b]) * number_of_bins;
            }
        }
        flush();
        visited = limit;
    }
    for (std::size_t i = 0; i < number_of_classes; ++i) {
        for (std::size_t j = i; j < number_of_classes; ++j) {
            std::uint64_t* ij = counts.data() + i * row + j * number_of_bins;
            std::uint64_t* ji = counts.data() + j * row + i * number_of_bins;
            for (std::size_t k = 0; k < number_of_bins; ++k) {
                const std::uint64_t sum = ij[k] + ji[k];
                ij[k] = sum;
                ji[k] = sum;
            }
        }
    }
    return visited;
}

}  // namespace orvanta::pair_histogram
