"""Example packing: three radius classes in a periodic box, packed by random sequential addition
until insertions keep failing, then the statistics table and a summary of g_ij(r)."""

import numpy as np

import Orvanta.binary as ob
from Orvanta.binary import binding_simulator, domain_sampler_module

domain = domain_sampler_module.MCDomain(1.0, 1.0, 1.0, True)  # metres, periodic
sampler = domain_sampler_module.DiscreteRadiusSampler([0.02, 0.03, 0.04], [0.5, 0.3, 0.2])
print(domain)
print(sampler)

options = binding_simulator.Options()
options.random_seed = 2026
options.maximum_consecutive_rejections = 20000
simulator = binding_simulator.Simulator(domain, sampler, options)
result = simulator.run()

result.statistics.print()
config = result.sphere_configuration
print(f"spheres: {config.count}, total volume: {config.total_sphere_volume():.5f~P}")
print("partial volume fractions:", ", ".join(f"{v:.4f}" for v in result.partial_volume_fractions))

# Every pair (about 3 million here, a few milliseconds); the default examines 1,000,000 of them.
centers, g = result.compute_partial_pair_correlation_function(n_bins=50, maximum_pairs=0)
print(f"\ng_ij(r) on {len(centers)} bins up to r = {centers[-1]:.3f} m")
print("  pair   contact peak (r, g)      mean g for r > 0.3 m")
for i in range(result.number_of_classes):
    for j in range(i, result.number_of_classes):
        k = int(np.argmax(g[i, j]))
        far = g[i, j, centers > 0.3].mean()
        print(f"  {i}-{j}    ({centers[k]:.3f} m, {g[i, j, k]:6.3f})      {far:.3f}")
