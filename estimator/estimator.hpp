#pragma once
// Statistical estimate of the partial pair correlation functions g_ij(r): the simulation is run
// repeatedly and the mean and sample standard deviation of every g_ij(r) bin are accumulated in
// one pass (Welford), with memory independent of the number of samples.

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "engine/mc_domain.hpp"
#include "engine/options.hpp"
#include "engine/radius_sampler.hpp"
#include "engine/result.hpp"

struct EstimateResult {
    std::shared_ptr<MCDomain> domain;  // keeps the box alive with the result
    std::vector<double> centers;       // metres, B bin centres of the first sample
    PartialTensor mean_g;              // K x K x B
    PartialTensor std_g;               // K x K x B
    std::size_t number_of_species = 0;
    std::size_t number_of_bins = 0;
};

class Estimator {
public:
    // Shares the three objects with the caller. Nothing is validated here: empty pointers and a
    // bin count of 0 are refused by estimate().
    Estimator(std::shared_ptr<MCDomain> domain, std::shared_ptr<RadiusSampler> radius_sampler,
              std::shared_ptr<Options> options, std::size_t number_of_bins);

    // Runs `number_of_samples` packings with one simulator seeded once for the call and returns
    // the mean and standard deviation of g_ij(r) over them. `maximum_pairs` is passed to every
    // pair analysis (0: every pair). Throws std::invalid_argument for 0 samples or an empty
    // domain, options or radius sampler; orvanta::TensorMemoryError (a std::bad_alloc), before any
    // run, when the K x K x B tensors cannot fit in memory; std::runtime_error for inconsistent
    // sample shapes; errors of a run or of the pair analysis pass through.
    EstimateResult estimate(std::size_t number_of_samples, std::size_t maximum_pairs) const;

    std::shared_ptr<MCDomain> domain;
    std::shared_ptr<RadiusSampler> radius_sampler;
    std::shared_ptr<Options> options;
    std::size_t number_of_bins;
};

// A tensor with exactly the nesting and sizes of `like` (ragged stays ragged), all 0.0.
PartialTensor make_zero_tensor_like(const PartialTensor& like);

namespace orvanta::estimator {

// Running mean and sum of squared deviations of g_ij(r) over the samples added so far. The first
// sample fixes K and B; later samples must match them.
class WelfordAccumulator {
public:
    // Checks the sample's shape (std::runtime_error) and folds it in. The first sample's centres
    // and tensor are moved in, not copied.
    void add(PartialPairCorrelation&& sample);
    std::size_t count() const { return count_; }

    // The result over the samples added (at least one): std_g from m2 / (n - 1), all zeros for a
    // single sample. Leaves the accumulator empty.
    EstimateResult finish(std::shared_ptr<MCDomain> domain);

private:
    void add_first(PartialPairCorrelation&& sample);
    void add_later(const PartialPairCorrelation& sample);

    std::size_t count_ = 0;
    std::size_t species_ = 0;  // K
    std::size_t bins_ = 0;     // B
    std::vector<double> centers_;
    PartialTensor mean_;
    PartialTensor m2_;
};

// (planes, rows of plane 0, values of row 0 of plane 0) of a tensor that must be rectangular;
// std::runtime_error naming the numpy conversion otherwise.
std::array<std::size_t, 3> rectangular_tensor_shape(const PartialTensor& tensor);

}  // namespace orvanta::estimator
