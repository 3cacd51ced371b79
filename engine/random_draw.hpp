#pragma once
// The one uniform draw of the package: a double in [0, 1) from one 64-bit engine output.

#include <cstdint>
#include <random>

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

}  // namespace orvanta
