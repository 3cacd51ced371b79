#pragma once
// The one uniform draw of the package: a double in [0, 1) from one 64-bit engine output.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace orvanta {

// One engine output converted to double (rounded to nearest) and scaled by 2^-64; a result
// that rounds up to 1.0 is replaced by the largest double below 1.
inline double uniform_unit(std::uint64_t output) {
    double u = static_cast<double>(output) * 0x1p-64;
    if (u >= 1.0) {
        u = 0.9999999999999999;
    }
    return u;
}

inline double uniform_unit(std::mt19937_64& engine) { return uniform_unit(engine()); }

// A uniform value in [lo, hi): (hi - lo) * u + lo.
inline double uniform(std::mt19937_64& engine, double lo, double hi) {
    return (hi - lo) * uniform_unit(engine) + lo;
}

// Draws index i with probability w_i / sum(w). The table holds the cumulative normalised weights:
// each weight divided by their sum (taken in index order), summed in index order, the last entry
// set to exactly 1. A draw takes one uniform u and returns the first index whose entry is >= u.
// A single weight needs no table and draws nothing from the engine.
class DiscreteDraw {
public:
    explicit DiscreteDraw(const std::vector<double>& weights) {
        if (weights.size() < 2) {
            return;
        }
        double sum = 0.0;
        for (double w : weights) {
            sum += w;
        }
        cumulative_.resize(weights.size());
        double running = 0.0;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            running += weights[i] / sum;
            cumulative_[i] = running;
        }
        cumulative_.back() = 1.0;
    }

    std::size_t operator()(std::mt19937_64& engine) const {
        if (cumulative_.empty()) {
            return 0;
        }
        const double u = uniform_unit(engine);
        return static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) -
                                        cumulative_.begin());
    }

    // Empty for a single weight.
    const std::vector<double>& cumulative() const { return cumulative_; }

private:
    std::vector<double> cumulative_;
};

}  // namespace orvanta
