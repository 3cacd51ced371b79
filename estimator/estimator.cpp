// The estimator of partial pair correlation functions over repeated packings.

#include "estimator/estimator.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/simulator.hpp"

Estimator::Estimator(std::shared_ptr<MCDomain> box, std::shared_ptr<RadiusSampler> sampler,
                     std::shared_ptr<Options> settings, std::size_t bins)
    : domain(std::move(box)), radius_sampler(std::move(sampler)), options(std::move(settings)), number_of_bins(bins) {}

// Rejects zero samples first, then empty domain or options, before anything is built. Each sample
// is one full run whose g_ij(r) is computed with `number_of_bins` and `maximum_pairs` and folded
// into a Welford accumulator; finish() turns the sums into mean and standard deviation. For
// example, with number_of_samples = 3 there are three runs and std_g is sqrt(m2 / 2).
EstimateResult Estimator::estimate(std::size_t number_of_samples, std::size_t maximum_pairs) const {
    if (number_of_samples == 0) {
        throw std::invalid_argument("number_of_samples must be > 0");
    }
    // The simulator reads the options when it is built and the box at every insertion.
    if (!domain) {
        throw std::invalid_argument("domain must be valid.");
    }
    if (!options) {
        throw std::invalid_argument("options must be valid.");
    }
    // One simulator, seeded once: the samples are successive stretches of one random stream.
    Simulator simulator(domain, radius_sampler, options);
    // Refused before any run when the tensors cannot fit: at the peak, the running mean and m2
    // beside the three of a sample's pair correlation.
    orvanta::require_tensor_memory("the estimate", radius_sampler->number_of_classes, number_of_bins, 5);
    orvanta::estimator::WelfordAccumulator accumulator;
    for (std::size_t s = 0; s < number_of_samples; ++s) {
        // Returns the simulator to its initial state before every run, the first included, so no
        // sample builds on the previous packing; the random stream is not reseeded.
        simulator.reset();
        // The run's Result and its pair correlation die at the end of the iteration.
        const Result result = simulator.run();
        // The pair correlation is a temporary, so add() receives it by move and the first sample's
        // buffers become the accumulator's state without a copy.
        accumulator.add(result.compute_partial_pair_correlation_function(number_of_bins, maximum_pairs));
    }
    // finish() moves the accumulated tensors into the result and leaves the accumulator empty; the
    // result shares the domain pointer.
    return accumulator.finish(domain);
}

// Copies only the shape: for `like` of 2 planes, each of 2 rows of 3 values, the result is 2 x 2 x
// 3 zeros. It is used both for the initial m2 and for std_g.
PartialTensor make_zero_tensor_like(const PartialTensor& like) {
    PartialTensor zeros;
    zeros.reserve(like.size());
    for (const auto& plane : like) {
        std::vector<std::vector<double>>& out = zeros.emplace_back();
        out.reserve(plane.size());
        for (const auto& row : plane) {
            out.emplace_back(row.size(), 0.0);
        }
    }
    return zeros;
}

namespace orvanta::estimator {

// The first sample fixes K and B; every later sample is checked against them.
void WelfordAccumulator::add(PartialPairCorrelation&& sample) {
    if (count_ == 0) {
        add_first(std::move(sample));
    } else {
        add_later(sample);
    }
}

// Every shape check runs before any member is assigned, so a rejected first sample leaves the
// accumulator empty with count 0. B is the number of centres and K is the outer size; both must be
// non-zero, and g must be K x K x B.
void WelfordAccumulator::add_first(PartialPairCorrelation&& sample) {
    std::vector<double>& centers = std::get<0>(sample);
    PartialTensor& g = std::get<1>(sample);
    const std::size_t bins = centers.size();
    const std::size_t species = g.size();
    if (bins == 0) {
        throw std::runtime_error("compute_partial_pair_correlation_function returned empty centers");
    }
    if (species == 0) {
        throw std::runtime_error("compute_partial_pair_correlation_function returned empty g_matrix");
    }
    for (const auto& plane : g) {
        if (plane.size() != species) {
            throw std::runtime_error("g_matrix is not K x K along the first two dimensions");
        }
        for (const auto& row : plane) {
            if (row.size() != bins) {
                throw std::runtime_error("g_matrix bin dimension does not match centers size");
            }
        }
    }
    // Built before `g` is moved from, since it reads g's shape.
    PartialTensor m2 = make_zero_tensor_like(g);
    centers_ = std::move(centers);
    mean_ = std::move(g);
    m2_ = std::move(m2);
    species_ = species;
    bins_ = bins;
    count_ = 1;
}

// The whole shape is checked before any bin is updated, so a mismatched sample leaves mean and m2
// untouched. Only the number of centres is compared, not their values: the result keeps the first
// sample's centres.
void WelfordAccumulator::add_later(const PartialPairCorrelation& sample) {
    const std::vector<double>& centers = std::get<0>(sample);
    const PartialTensor& g = std::get<1>(sample);
    if (centers.size() != bins_) {
        throw std::runtime_error("centers size changed across samples");
    }
    if (g.size() != species_) {
        throw std::runtime_error("g_matrix K dimension changed across samples");
    }
    for (const auto& plane : g) {
        if (plane.size() != species_) {
            throw std::runtime_error("g_matrix second dimension changed across samples");
        }
        for (const auto& row : plane) {
            if (row.size() != bins_) {
                throw std::runtime_error("g_matrix bin dimension changed across samples");
            }
        }
    }
    // n is the count including this sample, and the new mean weights it by 1/n.
    const std::size_t n = count_ + 1;
    const double inverse = 1.0 / static_cast<double>(n);
    for (std::size_t i = 0; i < species_; ++i) {
        for (std::size_t j = 0; j < species_; ++j) {
            const std::vector<double>& x = g[i][j];
            std::vector<double>& mean = mean_[i][j];
            std::vector<double>& m2 = m2_[i][j];
            for (std::size_t k = 0; k < bins_; ++k) {
                // delta is taken against the old mean and the second factor against the new one;
                // their product keeps m2 the sum of squared deviations. Example: mean 2, m2 0, x =
                // 4, n = 2 gives delta 2, mean 3, m2 0 + (4 - 3) * 2 = 2.
                const double delta = x[k] - mean[k];
                const double mean_new = mean[k] + delta * inverse;
                const double m2_new = m2[k] + (x[k] - mean_new) * delta;
                mean[k] = mean_new;
                m2[k] = m2_new;
            }
        }
    }
    count_ = n;
}

// A single sample leaves std_g at zeros. With more samples each bin is sqrt(m2 / (n - 1)): m2 = 2
// over n = 2 gives sqrt(2), the sample deviation of {2, 4}.
EstimateResult WelfordAccumulator::finish(std::shared_ptr<MCDomain> domain) {
    if (count_ == 0) {
        throw std::logic_error("no sample was added");
    }
    PartialTensor std_g = make_zero_tensor_like(mean_);
    if (count_ > 1) {
        const double inverse = 1.0 / static_cast<double>(count_ - 1);
        for (std::size_t i = 0; i < species_; ++i) {
            for (std::size_t j = 0; j < species_; ++j) {
                const std::vector<double>& m2 = m2_[i][j];
                std::vector<double>& out = std_g[i][j];
                for (std::size_t k = 0; k < bins_; ++k) {
                    out[k] = std::sqrt(m2[k] * inverse);
                }
            }
        }
    }
    EstimateResult result;
    result.domain = std::move(domain);
    result.centers = std::move(centers_);
    result.mean_g = std::move(mean_);
    result.std_g = std::move(std_g);
    result.number_of_species = species_;
    result.number_of_bins = bins_;
    *this = WelfordAccumulator{};
    return result;
}

// Plane 0 and its row 0 set the expected sizes, and every plane and row is compared with them. An
// empty tensor gives (0, 0, 0), and planes with no rows give 0 values. Example: 2 planes of 2 rows
// of 5 gives {2, 2, 5}, while any row of 4 throws.
std::array<std::size_t, 3> rectangular_tensor_shape(const PartialTensor& tensor) {
    const std::size_t planes = tensor.size();
    const std::size_t rows = planes > 0 ? tensor[0].size() : 0;
    const std::size_t values = rows > 0 ? tensor[0][0].size() : 0;
    for (const auto& plane : tensor) {
        if (plane.size() != rows) {
            throw std::runtime_error(
                "vector_vector_vector_double_to_numpy_plane_row_views: non rectangular tensor (rows differ).");
        }
        for (const auto& row : plane) {
            if (row.size() != values) {
                throw std::runtime_error(
                    "vector_vector_vector_double_to_numpy_plane_row_views: non rectangular tensor (columns "
                    "differ).");
            }
        }
    }
    return {planes, rows, values};
}

}  // namespace orvanta::estimator
