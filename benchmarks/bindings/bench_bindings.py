"""Cost of the Python layer of a packing, by hand: python benchmarks/bindings/bench_bindings.py

Prints, for each figure, the time from Python and the native time it wraps:
- Simulator.run(): wall time of the call against the run's own total_runtime_seconds; the
  difference is the hand-off (import, move, Python Result), which must not grow with the spheres.
- SphereConfiguration.positions for 100,000 spheres against one numpy copy of an (N, 3) array.
- compute_partial_pair_correlation_function: time per examined pair for two pair budgets; a
  constant per-pair cost means the Python side adds only the tensor copy.
"""

import time

import numpy as np

import Orvanta.binary  # noqa: F401
from Orvanta.binary import binding_simulator, domain_sampler_module


def best_of(repeats, call):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def simulator(spheres, radius):
    options = binding_simulator.Options()
    options.random_seed = 7
    options.maximum_spheres = spheres
    domain = domain_sampler_module.MCDomain(1.0, 1.0, 1.0, True)
    return binding_simulator.Simulator(domain, domain_sampler_module.ConstantRadiusSampler(radius), options)


print("Simulator.run() from Python")
for spheres in (10, 1_000, 100_000):
    sim = simulator(spheres, 0.002)
    start = time.perf_counter()
    result = sim.run()
    wall = time.perf_counter() - start
    native = result.statistics.total_runtime_seconds
    print(f"  {spheres:>7} spheres: wall {wall * 1e3:9.3f} ms, native run {native * 1e3:9.3f} ms, "
          f"rest {max(wall - native, 0.0) * 1e6:7.1f} us")
print("  (rest: the hand-off, plus the native end-of-run statistics and partial volumes)")

config = result.sphere_configuration
reference = np.empty((config.count, 3))
t_positions = best_of(20, lambda: config.positions)
t_copy = best_of(20, lambda: reference.copy())
small = simulator(10, 0.002)
small.run()
t_small = best_of(20, lambda: small.sphere_configuration.positions)
print(f"\npositions of 10 spheres (the constant: registry and Quantity): {t_small * 1e3:.3f} ms")
print(f"positions of {config.count} spheres: {t_positions * 1e3:.3f} ms; one numpy copy of "
      f"({config.count}, 3): {t_copy * 1e3:.3f} ms; ratio {t_positions / t_copy:.2f}")

binding = result.binding
print("\ncompute_partial_pair_correlation_function(50) on 100,000 spheres")
for pairs in (1_000_000, 10_000_000):
    t = best_of(3, lambda: binding.compute_partial_pair_correlation_function(50, pairs))
    print(f"  maximum_pairs {pairs:>10}: {t * 1e3:8.2f} ms, {t / pairs * 1e9:6.2f} ns per pair budget")
