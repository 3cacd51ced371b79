#pragma once
// The pair walk of the histogram and its kernels, one per instruction set. Internal to the engine;
// the tests reach it to check every kernel against a plain pair walk.
//
// A kernel takes the pairs (a, b) of one row a for b in [first, first + count) and writes, for
// every pair that is counted, the cell class_offset[b] + k of its bin k; it returns how many it
// wrote, in any order. A pair is counted when d = sqrt((dx^2 + dy^2) + dz^2), with the minimum
// image in a periodic box, is below r_max and the quotient d / bin_width truncates to a bin.
// Only pairs with d^2 below `squared_bound` (which is exactly d < r_max) take a root and a division.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/mc_domain.hpp"
#include "engine/sphere_configuration.hpp"

namespace orvanta::pair_histogram {

// Most pairs handed to one kernel call; the cell buffer has room for kPairBlock + kCellSlack.
constexpr std::size_t kPairBlock = 512;
constexpr std::size_t kCellSlack = 8;

// What a kernel reads: the coordinates as three arrays and, per sphere, its class index times B.
struct PairRows {
    const double* x;
    const double* y;
    const double* z;
    const std::uint64_t* class_offset;
    double length_x;
    double length_y;
    double length_z;
    bool periodic;
    double squared_bound;
    double bin_width;
    std::uint64_t bins;  // B; the vector kernels need B < 2^31
};

using PairKernelFn = std::size_t (*)(const PairRows& rows, std::size_t a, std::size_t first, std::size_t count,
                                     std::uint64_t* cells);

struct PairKernel {
    const char* name;
    PairKernelFn run;
};

std::size_t pair_cells_scalar(const PairRows& rows, std::size_t a, std::size_t first, std::size_t count,
                              std::uint64_t* cells);
std::size_t pair_cells_avx2(const PairRows& rows, std::size_t a, std::size_t first, std::size_t count,
                            std::uint64_t* cells);
std::size_t pair_cells_avx512(const PairRows& rows, std::size_t a, std::size_t first, std::size_t count,
                              std::uint64_t* cells);

// Every kernel this build holds that the running processor supports, the scalar one first.
std::vector<PairKernel> available_pair_kernels();
// The last (widest) of them; chosen once.
const PairKernel& default_pair_kernel();

// The smallest s with sqrt(s) >= r_max, so that for every squared distance s (NaN included)
// s < bound exactly when sqrt(s) < r_max. 0 when r_max is NaN or not positive.
double squared_distance_bound(double r_max);

// Number of pairs n(n - 1)/2 in unsigned 64-bit arithmetic.
inline std::uint64_t pair_total(std::size_t n) {
    const auto count = static_cast<std::uint64_t>(n);
    return ((count - 1) * count) >> 1;
}

// The pairs that a walk capped at `limit` of the `total` pairs examines, spread evenly over the
// traversal order (a = 0, 1, ...; b = a + 1, ..., n - 1): the m-th of them, m = 0 ... limit - 1,
// is the pair at position floor(m total / limit). With total = q limit + r the positions step by
// q, plus one whenever the running remainder (m r) mod limit wraps; rows are crossed as the
// positions pass their ends. Exact integer arithmetic that never overflows; O(n + limit) in all.
// Needs 0 < limit <= total and total <= n(n - 1)/2.
class EvenPairSample {
public:
    EvenPairSample(std::size_t n, std::uint64_t total, std::uint64_t limit)
        : limit_(limit), step_(total / limit), wrap_(limit - total % limit), row_length_(n - 1) {}

    // The next pair examined, a < b; false once `limit` pairs were given.
    bool next(std::size_t& a, std::size_t& b) {
        if (taken_ == limit_) {
            return false;
        }
        if (taken_ > 0) {
            position_ += step_;
            // remainder + r reaches the limit exactly when remainder >= limit - r.
            if (remainder_ >= wrap_) {
                remainder_ -= wrap_;
                ++position_;
            } else {
                remainder_ += limit_ - wrap_;
            }
        }
        ++taken_;
        while (position_ - row_start_ >= row_length_) {
            row_start_ += row_length_;
            --row_length_;
            ++row_;
        }
        a = row_;
        b = row_ + 1 + static_cast<std::size_t>(position_ - row_start_);
        return true;
    }

private:
    std::uint64_t limit_;
    std::uint64_t step_;       // q = total / limit
    std::uint64_t wrap_;       // limit - r, r = total % limit
    std::uint64_t taken_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t remainder_ = 0;  // (m r) mod limit
    std::size_t row_ = 0;
    std::uint64_t row_start_ = 0;  // position of the pair (row, row + 1)
    std::uint64_t row_length_;     // n - 1 - row
};

// Histogram of the pairs (a, b), a < b: every pair when `limit` >= T, otherwise the `limit` pairs of
// EvenPairSample (none for a limit of 0); returns the number examined. `counts` becomes the flat
// K x K x B pair count tensor: each counted pair adds 1 to [c_a][c_b][k] and 1 to [c_b][c_a][k].
// Class indices must lie in [0, K). Bin counts of 2^31 or more take the scalar kernel whichever is
// asked for.
std::uint64_t walk_pair_histogram(const PairKernel& kernel, const MCDomain& domain,
                                  const SphereConfiguration& configuration, std::size_t number_of_classes,
                                  std::size_t number_of_bins, double r_max, double bin_width, std::uint64_t limit,
                                  std::vector<std::uint64_t>& counts);

}  // namespace orvanta::pair_histogram
