// Geometry of the rectangular box: uniform positions, periodic wrapping, minimum image.

#include "engine/mc_domain.hpp"

#include <cmath>
#include <stdexcept>

#include "engine/random_draw.hpp"

Position MCDomain::random_position(std::mt19937_64& engine, double margin) const {
    // In a periodic box the margin is ignored. Each axis is drawn over [0, L), then passed through
    // wrap_position.
    if (periodic) {
        const double x = orvanta::uniform(engine, 0.0, length_x);
        const double y = orvanta::uniform(engine, 0.0, length_y);
        const double z = orvanta::uniform(engine, 0.0, length_z);
        return wrap_position({x, y, z});
    }
    const double h = margin > 0.0 ? margin : 0.0;  // NaN and negative margins act as 0
    // The range [h, L - h] must have positive width on each axis. For example, L = 1 and margin
    // 0.5 give 0.5 >= 0.5, which throws.
    if (h >= length_x - h || h >= length_y - h || h >= length_z - h) {
        throw std::invalid_argument("Margin is too large for the domain size.");
    }
    const double x = orvanta::uniform(engine, h, length_x - h);
    const double y = orvanta::uniform(engine, h, length_y - h);
    const double z = orvanta::uniform(engine, h, length_z - h);
    return {x, y, z};
}

Position MCDomain::wrap_position(const Position& position) const {
    if (!periodic) {
        return position;
    }
    const double lengths[3] = {length_x, length_y, length_z};
    Position wrapped{};
    for (int axis = 0; axis < 3; ++axis) {
        const double c = position[axis];
        // Coordinates already inside the box skip the fmod.
        if (c >= 0.0 && c < lengths[axis]) {  // fmod would return c itself
            wrapped[axis] = c;
            continue;
        }
        // fmod keeps the sign of `c`. For example, with L = 1, c = -0.25 gives -0.25 and then
        // 0.75, while c = 2.5 gives 0.5.
        double w = std::fmod(c, lengths[axis]);
        if (w < 0.0) {
            w += lengths[axis];
        }
        wrapped[axis] = w;
    }
    return wrapped;
}

double periodic_distance_squared(const std::shared_ptr<MCDomain>& domain, const Position& a,
                                 const Position& b) {
    // With both points in [0, L), each difference lies in (-L, L). A single correction per axis
    // then suffices.
    const double dx = domain->minimum_image(a[0] - b[0], domain->length_x);
    const double dy = domain->minimum_image(a[1] - b[1], domain->length_y);
    const double dz = domain->minimum_image(a[2] - b[2], domain->length_z);
    // The sum (dx² + dy²) + dz² uses the same order as the AVX2 pair kernel, so both round alike.
    return (dx * dx + dy * dy) + dz * dz;
}

// Plain squared distance, with no minimum image, for a closed box.
double distance_squared(const Position& a, const Position& b) {
    const double dx = a[0] - b[0];
    const double dy = a[1] - b[1];
    const double dz = a[2] - b[2];
    return (dx * dx + dy * dy) + dz * dz;
}
