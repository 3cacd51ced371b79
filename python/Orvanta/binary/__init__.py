"""The compiled modules of Orvanta.

They are imported here in an order in which every class that one module hands to another is
registered before it is used, so that importing this package makes all of them usable.
"""

from . import domain_sampler_module
from . import binding_statistics
from . import binding_result
from . import binding_simulator
from . import binding_estimator
from . import binding_domain_analytical
from . import binding_py_solver

__all__ = [
    "domain_sampler_module",
    "binding_statistics",
    "binding_result",
    "binding_simulator",
    "binding_estimator",
    "binding_domain_analytical",
    "binding_py_solver",
]
