"""Pickling and copying an object of every bound class, under every pickle protocol.

None of the classes can be rebuilt from a pickle except the enumeration RoundingMode, so each
refuses with the TypeError that protocol 2 gives, and RoundingMode round-trips. Protocols 0 and 1
once aborted the interpreter, so each class is tried in a child interpreter of its own (this file,
run as a script).
"""

import json
import sys

import pytest

from test_misuse import bound_classes, run_child

WAYS = ["protocol 0", "protocol 1", "protocol 2", "protocol 3", "protocol 4", "protocol 5", "copy", "deepcopy"]


# --- Run in the child interpreter -----------------------------------------------------------------


def _instances():
    """An initialised object of every bound class, by (module name, class name)."""
    import numpy as np

    import Orvanta.binary as binary
    from Orvanta.binary.interface_pint import get_ureg

    ureg = get_ureg()
    dsm, bs, be = binary.domain_sampler_module, binary.binding_simulator, binary.binding_estimator
    bda, pys = binary.binding_domain_analytical, binary.binding_py_solver
    domain = dsm.MCDomain(1.0, 1.0, 1.0, True)
    sampler = dsm.DiscreteRadiusSampler([0.05, 0.1], [0.5, 0.5])
    options = bs.Options()
    options.random_seed = 7
    options.maximum_spheres = 20
    simulator = bs.Simulator(domain, sampler, options)
    result = bs.Simulator(domain, sampler, options).run().binding
    estimator = be.Estimator(domain, sampler, options, 5)
    solver = pys.Solver(np.array([1.0, 1.0]) / ureg.m**3, [0.1, 0.2] * ureg.m, np.linspace(0.0, 10.0, 20) / ureg.m)
    return {
        ("domain_sampler_module", "MCDomain"): domain,
        ("domain_sampler_module", "RadiusSampler"): dsm.ConstantRadiusSampler(0.1),  # has no constructor
        ("domain_sampler_module", "ConstantRadiusSampler"): dsm.ConstantRadiusSampler(0.1),
        ("domain_sampler_module", "DiscreteRadiusSampler"): sampler,
        ("domain_sampler_module", "UniformRadiusSampler"): dsm.UniformRadiusSampler(0.1, 0.2, 2),
        ("binding_statistics", "Statistics"): result.statistics,
        ("binding_result", "Result"): result,
        ("binding_simulator", "SphereConfiguration"): simulator.sphere_configuration,
        ("binding_simulator", "Options"): options,
        ("binding_simulator", "Simulator"): simulator,
        ("binding_estimator", "EstimateResult"): estimator.estimate(1),
        ("binding_estimator", "Estimator"): estimator,
        ("binding_domain_analytical", "RoundingMode"): bda.RoundingMode.round,
        ("binding_domain_analytical", "PYDomain"): bda.PYDomain(
            1.0 * ureg.mm, [10.0, 20.0] * ureg.um, 0.2, [0.8, 0.2], bda.RoundingMode.round),
        ("binding_py_solver", "Result"): solver.compute(np.linspace(0.0, 0.3, 4) * ureg.m),
        ("binding_py_solver", "Solver"): solver,
    }


def check_class(module_name, class_name):
    """Pickle and copy one object in every way; print one JSON report line per way."""
    import copy
    import pickle

    obj = _instances()[module_name, class_name]
    print(json.dumps({"type": type(obj).__module__ + "." + type(obj).__qualname__}), flush=True)
    for way in WAYS:
        print(json.dumps({"way": way, "calling": True}), flush=True)
        try:
            if way.startswith("protocol"):
                back = pickle.loads(pickle.dumps(obj, int(way.split()[1])))
            else:
                back = getattr(copy, way)(obj)
        except Exception as error:  # noqa: BLE001  (every outcome is reported to the parent)
            outcome = [type(error).__name__, str(error)]
        else:
            outcome = ["returned", repr(back), back is obj, back == obj]
        print(json.dumps({"way": way, "outcome": outcome}), flush=True)
    print(json.dumps({"done": True}), flush=True)


# --- The tests ------------------------------------------------------------------------------------


@pytest.mark.parametrize("module_name, class_name", bound_classes())
def test_every_protocol_and_copy_refuse_or_round_trip(module_name, class_name):
    reports = run_child(__file__, module_name, class_name)
    full_name = reports[0]["type"]
    outcomes = {r["way"]: r["outcome"] for r in reports if "outcome" in r}
    assert list(outcomes) == WAYS
    if class_name == "RoundingMode":
        # An enumeration value comes back as the equal value (copy keeps the object itself).
        expected = ["returned", "<RoundingMode.round: 1>"]
        assert {way: outcome[:2] for way, outcome in outcomes.items()} == {way: expected for way in WAYS}
        assert all(outcome[3] for outcome in outcomes.values())
    else:
        expected = ["TypeError", f"cannot pickle {full_name!r} object"]
        assert outcomes == {way: expected for way in WAYS}


def check_subclasses():
    """Python subclasses: refused like their base, unless they say how to pickle themselves."""
    import pickle

    from Orvanta.binary import domain_sampler_module as dsm

    class Plain(dsm.MCDomain):
        pass

    class Reducing(dsm.MCDomain):
        def __reduce__(self):
            return dsm.MCDomain, (2.0, 3.0, 4.0, False)

    for protocol in range(6):
        outcome = {}
        for obj in (Plain(1.0, 1.0, 1.0, True), Reducing(1.0, 1.0, 1.0, True), dsm.MCDomain.__new__(dsm.MCDomain)):
            try:
                outcome[type(obj).__name__] = repr(pickle.loads(pickle.dumps(obj, protocol)))
            except TypeError as error:
                outcome[type(obj).__name__] = str(error)
        print(json.dumps({"protocol": protocol, "outcome": outcome}), flush=True)
    print(json.dumps({"done": True}), flush=True)


def test_python_subclasses_and_uninitialised_instances():
    reports = [r for r in run_child(__file__, "subclasses") if "protocol" in r]
    assert [r["protocol"] for r in reports] == list(range(6))
    for report in reports:
        assert report["outcome"] == {
            "Plain": "cannot pickle 'Plain' object",
            "Reducing": "MCDomain(length_x=2, length_y=3, length_z=4, periodic=False)",
            "MCDomain": "MCDomain object is not initialised: its __init__ was never called.",
        }


if __name__ == "__main__":
    if sys.argv[1] == "subclasses":
        check_subclasses()
    else:
        check_class(sys.argv[1], sys.argv[2])
