// Geometry of the rectangular box: uniform positions, periodic wrapping, minimum image.

#include "engine/mc_domain.hpp"

#include <cmath>
#include <stdexcept>

#include "engine/random_draw.hpp"

Position MCDomain::random_position(std::mt19937_64& engine, double margin) const {
    if (periodic) {
        const double x = orvanta::uniform(engine, 0.0, length_x);
        const double y = orvanta::uniform(engine, 0.0, length_y);
        const double z = orvanta::uniform(engine, 0.0, length_z);
        return wrap_position({x, y, z});
    }
    const double h = margin > 0.0 ? margin : 0.0;  // NaN and negative margins act as 0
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
        double w = std::fmod(position[axis], lengths[axis]);
        if (w < 0.0) {
            w += lengths[axis];
        }
        wrapped[axis] = w;
    }
    return wrapped;
}

double MCDomain::minimum_image(double d, double length) const {
    if (!periodic) {
        return d;
    }
    const double half = 0.5 * length;
    if (d > half) {
        return d - length;
    }
    if (d < -half) {
        return d + length;
    }
    return d;
}
