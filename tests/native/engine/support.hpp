#pragma once
// Fixtures shared by the engine tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "engine/mc_domain.hpp"
#include "engine/radius_sampler.hpp"

namespace engine_test {

inline std::shared_ptr<MCDomain> make_box(double lx, double ly, double lz, bool periodic) {
    auto box = std::make_shared<MCDomain>();
    box->length_x = lx;
    box->length_y = ly;
    box->length_z = lz;
    box->volume = lx * ly * lz;
    box->periodic = periodic;
    return box;
}

inline std::shared_ptr<MCDomain> make_cube(double edge, bool periodic) {
    return make_box(edge, edge, edge, periodic);
}

// Radii from a list, in turn (cycling); draws nothing from the engine. The class of a radius is
// given by a function (default: its position in the list).
class ScriptedSampler : public RadiusSampler {
public:
    ScriptedSampler(std::vector<double> radii, double maximum, std::size_t classes)
        : RadiusSampler(classes), radii_(std::move(radii)), maximum_(maximum) {}
    double sample(std::mt19937_64&) override { return radii_[next_++ % radii_.size()]; }
    double maximum_radius() const override { return maximum_; }
    int class_index(double radius) const override {
        if (classify) {
            return classify(radius);
        }
        for (std::size_t i = 0; i < radii_.size(); ++i) {
            if (radii_[i] == radius) {
                return static_cast<int>(i);
            }
        }
        return 0;
    }
    std::function<int(double)> classify;

private:
    std::vector<double> radii_;
    double maximum_;
    std::size_t next_ = 0;
};

}  // namespace engine_test
