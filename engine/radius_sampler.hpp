#pragma once
// The polymorphic source of radii. Concrete samplers live in the domain module; the engine only
// calls the three operations below and reads number_of_classes.

#include <cstddef>
#include <random>

class RadiusSampler {
public:
    explicit RadiusSampler(std::size_t classes) : number_of_classes(classes) {}
    virtual ~RadiusSampler() = default;

    // One radius in metres, drawn with the caller's engine.
    virtual double sample(std::mt19937_64& engine) = 0;
    // The largest radius sample() can return, in metres.
    virtual double maximum_radius() const = 0;
    // The class of a radius, in [0, number_of_classes).
    virtual int class_index(double radius) const = 0;

    std::size_t number_of_classes;
};
