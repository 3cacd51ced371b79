// Radii drawn from the bins of a PYDomain by number fraction.

#include <random>
#include <stdexcept>
#include <vector>

#include "analytic_domain/py_domain.hpp"
#include "engine/random_draw.hpp"

std::vector<double> PYDomain::sample_radii(std::int64_t number_of_samples,
                                           std::uint64_t seed) const {
    if (number_of_samples <= 0) {
        throw std::invalid_argument("number_of_samples must be > 0.");
    }
    // The engine is seeded here and used by nothing else, so one seed always gives the same
    // sequence of radii.
    std::mt19937_64 engine(seed);

    // The draw returns a bin index chosen by number fraction, and that index reads `radii`. Each
    // index it can return must therefore be a valid position in `radii`.
    const orvanta::DiscreteDraw draw(number_fractions);
    std::vector<double> samples(static_cast<std::size_t>(number_of_samples));
    for (double& sample : samples) {
        sample = radii[draw(engine)];
    }
    return samples;
}
