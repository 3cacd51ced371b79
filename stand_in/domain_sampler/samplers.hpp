#pragma once
// The box and the radius samplers of the domain module: the fixtures every test of the package
// packs with.

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "engine/mc_domain.hpp"
#include "engine/radius_sampler.hpp"
#include "engine/random_draw.hpp"

namespace orvanta::stand_in {

// A box whose lengths and volume length_x * length_y * length_z are finite and > 0: the engine
// uses the volume as given, so one that overflows or underflows would spoil every run.
MCDomain make_domain(double length_x, double length_y, double length_z, bool periodic);

// "MCDomain(length_x=..., length_y=..., length_z=..., periodic=True|False)", lengths to 17 digits.
std::string domain_repr(const MCDomain& domain);

// Every radius equal; one class; draws nothing from the engine.
class ConstantRadiusSampler : public RadiusSampler {
public:
    explicit ConstantRadiusSampler(double radius);
    double sample(std::mt19937_64& engine) override;
    double maximum_radius() const override;
    int class_index(double radius) const override;
    double radius() const { return radius_; }

private:
    double radius_;
};

// A finite set of radii chosen by weight; one class per radius, in the given order.
class DiscreteRadiusSampler : public RadiusSampler {
public:
    DiscreteRadiusSampler(std::vector<double> radii, const std::vector<double>& weights);
    double sample(std::mt19937_64& engine) override;
    double maximum_radius() const override;
    int class_index(double radius) const override;
    const std::vector<double>& radii() const { return radii_; }
    const std::vector<double>& cumulative() const { return draw_.cumulative(); }

private:
    std::vector<double> radii_;
    DiscreteDraw draw_;
};

// Radii uniform in [minimum, maximum); classes are equal-width bins of that range.
class UniformRadiusSampler : public RadiusSampler {
public:
    UniformRadiusSampler(double minimum, double maximum, std::size_t number_of_classes);
    double sample(std::mt19937_64& engine) override;
    double maximum_radius() const override;
    int class_index(double radius) const override;
    double minimum() const { return minimum_; }
    double maximum() const { return maximum_; }

private:
    double minimum_;
    double maximum_;
};

}  // namespace orvanta::stand_in
