"""Example: a periodic box and a polydisperse radius sampler."""

import Orvanta.binary as ob

domain = ob.domain_sampler_module.MCDomain(1.0, 1.0, 1.0, True)
sampler = ob.domain_sampler_module.DiscreteRadiusSampler([0.02, 0.03, 0.04], [0.5, 0.3, 0.2])
print(domain)
print(sampler)
