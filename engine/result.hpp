#pragma once
// The outcome of one run and its pair analysis: partial volumes, pair distances and the partial
// pair correlation functions g_ij(r). Everything in SI base units.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/mc_domain.hpp"
#include "engine/sphere_configuration.hpp"
#include "engine/statistics.hpp"

// [class i][class j][bin k], K x K x B.
using PartialTensor = std::vector<std::vector<std::vector<double>>>;
// Pair counts of the histogram, same shape as PartialTensor.
using PairCountTensor = std::vector<std::vector<std::vector<std::uint64_t>>>;
// (distances in metres, class of the lower sphere index, class of the higher sphere index).
using PartialPairDistances = std::tuple<std::vector<double>, std::vector<int>, std::vector<int>>;
// (bin centres in metres, g_matrix).
using PartialPairCorrelation = std::tuple<std::vector<double>, PartialTensor>;

struct Result {
    std::shared_ptr<MCDomain> domain;
    std::shared_ptr<SphereConfiguration> sphere_configuration;  // shared with the simulator
    std::size_t number_of_classes = 0;
    Statistics statistics;  // copy taken at the end of the run
    std::vector<double> partial_volume_fractions;
    std::vector<double> partial_volumes;  // cubic metres

    // Checks the configuration's lengths and computes the partial volumes. Throws
    // std::invalid_argument for a mismatch (or an empty pointer), std::runtime_error from
    // compute_partial_volumes.
    Result(std::shared_ptr<MCDomain> domain, std::shared_ptr<SphereConfiguration> sphere_configuration,
           std::size_t number_of_classes, const Statistics& statistics);

    // Replaces partial_volumes by the total sphere volume per class and appends each divided by
    // the box volume to partial_volume_fractions.
    void compute_partial_volumes();
    // Spheres per class; throws std::runtime_error for an index outside [0, number_of_classes).
    std::vector<std::size_t> class_counts() const;
    // Pairs closer than half the shortest edge, in traversal order, at most `maximum_pairs`
    // retained (0: no limit).
    PartialPairDistances compute_partial_pair_distances(std::size_t maximum_pairs) const;

    // Preconditions of the pair correlation; returns the domain.
    std::shared_ptr<MCDomain> validate_pair_correlation(std::size_t number_of_distance_bins) const;
    // Histogram of min(L, T) pairs: every pair, or for a cap L < T the L pairs at positions
    // floor(m T / L) of the traversal order, spread evenly over it. `visited` receives the number
    // examined.
    PairCountTensor histogram_partial_pairs(std::size_t number_of_distance_bins, double r_max,
                                            double bin_width, std::size_t maximum_pairs,
                                            std::uint64_t& visited) const;
    // Ideal-gas pair counts per class pair and bin, with the bin centres.
    PartialPairCorrelation expected_partial_pair_counts(std::size_t number_of_distance_bins) const;
    // Bin centres and g_ij(r). After the checks of validate_pair_correlation and of the class
    // indices, a call whose K x K x B tensors cannot fit in memory is refused with
    // orvanta::TensorMemoryError before any of them is allocated.
    PartialPairCorrelation compute_partial_pair_correlation_function(
        std::size_t number_of_distance_bins, std::size_t maximum_pairs) const;
};

// Distance bins of width r_max / B up to half the shortest box edge.
struct DistanceBins {
    double r_max = 0.0;      // metres
    double bin_width = 0.0;  // metres
    std::vector<double> centers;        // metres
    std::vector<double> shell_volumes;  // cubic metres

    DistanceBins(const Result& result, std::size_t number_of_distance_bins);
};

// K x K x B zeros.
PartialTensor make_partial_tensor(std::size_t number_of_classes, std::size_t number_of_bins);
// (count x scale) / expected where expected > 0, else 0.
PartialTensor normalize_partial_histogram(const PairCountTensor& counts, const PartialTensor& expected,
                                          double scale);
namespace orvanta {

// A request whose tensors cannot fit in memory, refused before any of them is allocated. A
// std::bad_alloc (Python MemoryError) that carries its own message.
class TensorMemoryError : public std::bad_alloc {
public:
    explicit TensorMemoryError(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;  // a message that copies without throwing
};

// The most memory this process can have, in bytes: the physical memory, or the address-space or
// data-segment limit (RLIMIT_AS, RLIMIT_DATA) where one is set lower. UINT64_MAX where none is known.
std::uint64_t process_memory_limit();

// Bytes held by `tensors` K x K x B tensors of 8-byte values held as nested vectors (as
// PartialTensor): the values, the vector headers, and 16 bytes of allocator bookkeeping for every
// allocation. false when the count does not fit 64 bits.
bool nested_tensor_bytes(std::size_t number_of_classes, std::size_t number_of_bins, std::size_t tensors,
                         std::uint64_t& bytes);

// Refuses a call that would hold `tensors` nested K x K x B tensors at once when their bytes do not
// fit 64 bits or exceed process_memory_limit(): TensorMemoryError, whose message begins with
// `subject` and gives the byte count, K and B. Sizes that no vector can hold are left to the
// std::length_error of the vectors themselves.
void require_tensor_memory(const char* subject, std::size_t number_of_classes, std::size_t number_of_bins,
                           std::size_t tensors);

}  // namespace orvanta

// Minimum image of each component, whether or not the box is periodic.
Position minimum_image_displacement(const std::shared_ptr<MCDomain>& domain, const Position& displacement);
// T / maximum_pairs when 0 < maximum_pairs < T, else 1 (T = n(n - 1)/2).
double pair_sampling_scale(std::size_t n, std::size_t maximum_pairs);
// Distance of a uniformly drawn pair of distinct spheres among the first n positions.
double random_pair_distance(const std::shared_ptr<MCDomain>& domain, std::size_t n,
                            const std::vector<Position>& positions, std::mt19937_64& engine);
