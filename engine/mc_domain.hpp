#pragma once
// The rectangular box. Constructed by the domain module; its geometry operations belong to the
// engine (mc_domain.cpp). The layout is shared by every module and must not change.

#include <array>
#include <memory>
#include <random>

using Position = std::array<double, 3>;

struct MCDomain {
    double length_x = 0.0;  // metres
    double length_y = 0.0;
    double length_z = 0.0;
    double volume = 0.0;  // cubic metres, used as given
    bool periodic = false;

    // Uniform position; in a closed box at least `margin` from every wall.
    Position random_position(std::mt19937_64& engine, double margin) const;
    // A periodic box maps each coordinate into [0, L); a closed box leaves it unchanged.
    Position wrap_position(const Position& position) const;
    // One minimum-image correction of a displacement along an axis of edge length `length`
    // (strict comparisons: +-length/2 is left unchanged). Inline: the overlap test and the
    // pair walks call it in their innermost loops.
    double minimum_image(double d, double length) const {
        return periodic ? minimum_image_periodic(d, length) : d;
    }
    // The periodic form of minimum_image, whatever `periodic` holds.
    static double minimum_image_periodic(double d, double length) {
        const double half = 0.5 * length;
        if (d > half) {
            return d - length;
        }
        if (d < -half) {
            return d + length;
        }
        return d;
    }
};

// Squared distance of a and b, with the minimum image on each axis of a periodic box.
double periodic_distance_squared(const std::shared_ptr<MCDomain>& domain, const Position& a,
                                 const Position& b);
// Plain squared distance of a and b.
double distance_squared(const Position& a, const Position& b);
