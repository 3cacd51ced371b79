/*
 * Builds checked MCDomain boxes and three kinds of RadiusSampler. Each constructor validates its
 * inputs and throws std::invalid_argument, so a sampler that exists holds only finite positive
 * radii. Samplers draw from a std::mt19937_64 owned by the caller, and class_index maps a radius
 * back to a class number below number_of_classes. The discrete sampler hands weighted index choice
 * to DiscreteDraw, and domain_repr formats a box through TextStream.
 */
#include "stand_in/domain_sampler/samplers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/random_draw.hpp"
#include "engine/text_stream.hpp"

namespace orvanta::stand_in {

namespace {

void require_positive_radius(double radius, const char* name) {
    // Written as !(radius > 0.0) so that NaN fails as well; zero, -0.0 and negatives are rejected
    // too.
    if (!std::isfinite(radius) || !(radius > 0.0)) {
        throw std::invalid_argument(std::string(name) + " must be finite and > 0.");
    }
}

// The weights, once checked: finite, >= 0, with a positive finite sum.
const std::vector<double>& checked_weights(const std::vector<double>& weights, std::size_t classes) {
    // The checks run in a fixed order, so the first failing one decides the message: empty, then
    // length, then each weight, then the sum.
    if (classes == 0) {
        throw std::invalid_argument("radii must not be empty.");
    }
    if (weights.size() != classes) {
        throw std::invalid_argument("weights must have the same length as radii.");
    }
    double sum = 0.0;
    for (double w : weights) {
        if (!std::isfinite(w) || w < 0.0) {
            throw std::invalid_argument("every weight must be finite and >= 0.");
        }
        sum += w;
    }
    // Finite weights can still add up to infinity, e.g. two weights of 1e308; all-zero weights
    // fail here too.
    if (!(sum > 0.0) || !std::isfinite(sum)) {
        throw std::invalid_argument("the weights must have a positive finite sum.");
    }
    // Returns the reference it was given so that it can be called inside a member initializer.
    return weights;
}

}  // namespace

MCDomain make_domain(double length_x, double length_y, double length_z, bool periodic) {
    for (double length : {length_x, length_y, length_z}) {
        if (!std::isfinite(length) || !(length > 0.0)) {
            throw std::invalid_argument("domain lengths must be finite and > 0.");
        }
    }
    MCDomain domain;
    domain.length_x = length_x;
    domain.length_y = length_y;
    domain.length_z = length_z;
    // Valid lengths can still give a bad product: 1e200 cubed is infinite and 1e-200 cubed rounds
    // to 0, both caught below.
    domain.volume = length_x * length_y * length_z;
    domain.periodic = periodic;
    if (!std::isfinite(domain.volume) || !(domain.volume > 0.0)) {
        throw std::invalid_argument("domain volume length_x * length_y * length_z must be finite and > 0.");
    }
    return domain;
}

std::string domain_repr(const MCDomain& domain) {
    TextStream out;
    // Seventeen significant digits print every double in a form that parses back to the same
    // value.
    out.precision(17);
    out << "MCDomain(length_x=" << domain.length_x << ", length_y=" << domain.length_y
        << ", length_z=" << domain.length_z << ", periodic=" << (domain.periodic ? "True" : "False") << ")";
    return out.text();
}

// The radius is checked after initialisation; a throw discards the half-built object.
ConstantRadiusSampler::ConstantRadiusSampler(double radius) : RadiusSampler(1), radius_(radius) {
    require_positive_radius(radius, "radius");
}

double ConstantRadiusSampler::sample(std::mt19937_64&) { return radius_; }

double ConstantRadiusSampler::maximum_radius() const { return radius_; }

// Every radius maps to class 0; the argument is ignored.
int ConstantRadiusSampler::class_index(double) const { return 0; }

// radii_ is declared before draw_, so it is filled when checked_weights reads radii_.size(); the
// parameter radii was moved from by then. Weight errors are therefore reported before any radius
// error.
DiscreteRadiusSampler::DiscreteRadiusSampler(std::vector<double> radii, const std::vector<double>& weights)
    : RadiusSampler(radii.size()), radii_(std::move(radii)), draw_(checked_weights(weights, radii_.size())) {
    for (double r : radii_) {
        require_positive_radius(r, "every radius");
    }
}

double DiscreteRadiusSampler::sample(std::mt19937_64& engine) {
    return radii_[draw_(engine)];
}

double DiscreteRadiusSampler::maximum_radius() const {
    // checked_weights has rejected empty radii, so the iterator from max_element can be
    // dereferenced.
    return *std::max_element(radii_.begin(), radii_.end());
}

int DiscreteRadiusSampler::class_index(double radius) const {
    // Matching is exact, so a radius must equal a stored one bit for bit; with duplicates the
    // first index is returned.
    const auto it = std::find(radii_.begin(), radii_.end(), radius);
    if (it == radii_.end()) {
        throw std::invalid_argument("radius is none of the sampler's radii.");
    }
    return static_cast<int>(it - radii_.begin());
}

UniformRadiusSampler::UniformRadiusSampler(double minimum, double maximum, std::size_t classes)
    : RadiusSampler(classes), minimum_(minimum), maximum_(maximum) {
    require_positive_radius(minimum, "minimum");
    require_positive_radius(maximum, "maximum");
    if (!(maximum > minimum)) {
        throw std::invalid_argument("maximum must be > minimum.");
    }
    // The upper bound exists because class_index returns int.
    if (classes == 0 || classes > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::invalid_argument("number_of_classes must be > 0 and fit a 32-bit int.");
    }
}

double UniformRadiusSampler::sample(std::mt19937_64& engine) {
    return uniform(engine, minimum_, maximum_);
}

double UniformRadiusSampler::maximum_radius() const { return maximum_; }

int UniformRadiusSampler::class_index(double radius) const {
    const double n = static_cast<double>(number_of_classes);
    // Example: minimum 1, maximum 3, 4 classes, radius 2.2 gives floor(1.2 / 2 * 4) = floor(2.4) =
    // 2.
    const double bin = std::floor((radius - minimum_) / (maximum_ - minimum_) * n);
    // A radius below minimum gives a negative bin and a NaN radius gives NaN; both fall to class
    // 0.
    if (!(bin > 0.0)) {
        return 0;
    }
    // A radius at or past maximum clamps to the last class: radius 3 in the example above gives
    // bin 4, returned as 3.
    if (bin >= n) {
        return static_cast<int>(number_of_classes - 1);
    }
    return static_cast<int>(bin);
}

}  // namespace orvanta::stand_in
