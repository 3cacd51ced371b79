#pragma once
// Random sequential addition of hard spheres in a box: trial insertions on a spatial grid, the run
// loop with its stop rules, and the Result of a run.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>

#include "engine/mc_domain.hpp"
#include "engine/options.hpp"
#include "engine/radius_sampler.hpp"
#include "engine/result.hpp"
#include "engine/spatial_grid.hpp"
#include "engine/sphere_configuration.hpp"
#include "engine/statistics.hpp"

class Simulator {
public:
    // Throws std::invalid_argument for an empty domain, options or radius sampler.
    Simulator(std::shared_ptr<MCDomain> domain, std::shared_ptr<RadiusSampler> radius_sampler,
              std::shared_ptr<Options> options);

    // New empty configuration, zeroed statistics, no grid, timer started. The engine is kept.
    void reset();
    // Trial insertions until a stop rule fires; completes the statistics and returns the Result.
    Result run();

    // One trial with a radius drawn from the sampler; true when a sphere was placed.
    bool attempt_single_insertion();
    // One trial with the given radius; true when a sphere was placed.
    bool attempt_insertion_with_radius(double radius);
    // Whether a sphere of that radius at that centre would overlap a sphere of the configuration
    // (closer than the sum of the radii plus the separation addition).
    bool overlaps_existing(const Position& position, double radius);
    // Builds or rebuilds the grid so that it fits spheres of `radius`.
    void update_spatial_grid(double radius);
    // True in a periodic box; otherwise whether the sphere keeps the padding from every wall.
    bool is_inside_container(const Position& position, double radius) const;

    std::shared_ptr<MCDomain> domain;
    std::shared_ptr<SphereConfiguration> sphere_configuration;
    Statistics statistics;
    std::shared_ptr<RadiusSampler> radius_sampler;
    std::shared_ptr<Options> options;
    std::mt19937_64 engine;
    double largest_radius = 0.0;  // metres, largest radius taken since the last reset
    bool grid_initialized = false;
    std::unique_ptr<SpatialGrid> grid;

private:
    bool insert_with_radius(double radius);
    bool stop_rule_holds(const Options& settings) const;
    void rebuild_grid(double cell_size, bool insert_spheres);
    // Sum of the sphere volumes of the configuration in index order from 0.0. Kept as a running
    // sum: the configuration only grows between resets, so adding the new spheres in order gives
    // the same bits as summing all of them again.
    double total_sphere_volume();

    double volume_sum_ = 0.0;
    std::size_t volume_sum_count_ = 0;
    const SphereConfiguration* volume_sum_owner_ = nullptr;
    // The last reach / cell size of the overlap test, with its two inputs.
    double spans_reach_ = -1.0;
    double spans_cell_ = -1.0;
    double spans_ = 1.0;
};
