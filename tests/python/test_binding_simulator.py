"""binding_simulator: Options, SphereConfiguration and Simulator, and the hand-off of a run."""

import math

import numpy as np
import pytest

import Orvanta.binary  # noqa: F401
from Orvanta.binary import binding_simulator as bs
from Orvanta.binary import domain_sampler_module as dsm
from Orvanta.monte_carlo.results import Result as PythonResult

DEFAULTS = {
    "random_seed": 0,
    "maximum_attempts": 2000000,
    "maximum_spheres": 0,
    "maximum_consecutive_rejections": 200000,
    "target_packing_fraction": 0.0,
    "minimum_center_separation_addition": 0.0,
    "containment_padding": 0.0,
    "spatial_grid_cell_size": 0.0,
    "enforce_radii_distribution": True,
}


def test_options_defaults_and_field_order():
    options = bs.Options()
    assert {name: getattr(options, name) for name in DEFAULTS} == DEFAULTS
    fields = [k for k in vars(bs.Options) if not k.startswith("_")]
    assert fields == list(DEFAULTS)
    with pytest.raises(TypeError):
        bs.Options(1)


@pytest.mark.parametrize(
    "field, value, stored",
    [
        ("maximum_attempts", 7, 7),
        ("maximum_attempts", True, 1),
        ("maximum_attempts", np.int64(5), 5),
        ("maximum_attempts", 2**64 - 1, 2**64 - 1),
        ("target_packing_fraction", 1, 1.0),
        ("target_packing_fraction", np.float32(0.5), 0.5),
        ("containment_padding", -0.25, -0.25),
        ("enforce_radii_distribution", np.bool_(False), False),
        ("enforce_radii_distribution", 0, False),
        ("enforce_radii_distribution", 1, True),
        ("enforce_radii_distribution", 2.5, True),
        ("enforce_radii_distribution", None, False),
    ],
)
def test_options_accepts(field, value, stored):
    options = bs.Options()
    setattr(options, field, value)
    assert getattr(options, field) == stored and type(getattr(options, field)) is type(stored)


@pytest.mark.parametrize(
    "field, value",
    [
        ("maximum_attempts", -1),
        ("maximum_attempts", 1.5),
        ("maximum_attempts", np.float64(3.0)),
        ("maximum_attempts", 2**64),
        ("maximum_attempts", "3"),
        ("target_packing_fraction", "0.5"),
        ("enforce_radii_distribution", "yes"),
    ],
)
def test_options_refuses_and_keeps_the_field(field, value):
    options = bs.Options()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        setattr(options, field, value)
    assert getattr(options, field) == DEFAULTS[field]


def test_options_has_no_other_attributes():
    with pytest.raises(AttributeError):
        bs.Options().maximum_attempt = 3


def test_empty_configuration(make_simulator, ureg):
    config = make_simulator().sphere_configuration
    assert config.count == 0 and config.classes_index == [] and config.number_of_classes == 0
    volume = config.total_sphere_volume()
    assert volume.magnitude == 0.0 and volume.units == ureg.meter**3
    assert config.positions.magnitude.shape == (0, 3) and config.radii.magnitude.shape == (0,)
    with pytest.raises(TypeError):
        bs.SphereConfiguration()


def test_configuration_values_are_fresh_quantities(make_simulator, ureg):
    sim = make_simulator(maximum_spheres=20)
    sim.run()
    config = sim.sphere_configuration
    positions, radii = config.positions, config.radii
    assert positions.units == ureg.meter and radii.units == ureg.meter
    assert positions.magnitude.shape == (20, 3) and positions.magnitude.dtype == np.float64
    assert positions.magnitude.flags.c_contiguous
    assert set(radii.magnitude) <= {0.03, 0.05}
    assert config.count == 20 and len(config.classes_index) == 20
    assert config.classes_index == [0 if r == 0.03 else 1 for r in radii.magnitude]
    # Periodic centres lie in [0, 1).
    assert positions.magnitude.min() >= 0.0 and positions.magnitude.max() < 1.0
    positions.magnitude[:] = -1.0
    radii.magnitude[:] = 0.0
    assert config.positions.magnitude.min() >= 0.0 and config.radii.magnitude.min() > 0.0
    expected = sum(4.0 / 3.0 * math.pi * r**3 for r in config.radii.magnitude)
    assert config.total_sphere_volume().magnitude == pytest.approx(expected, rel=1e-14)
    assert config.total_sphere_volume().units == ureg.meter**3


def test_number_of_classes_counts_up_to_the_largest_index(make_simulator):
    # The middle class has weight 0: indices 0 and 2 occur, three classes are counted.
    sampler = dsm.DiscreteRadiusSampler([0.02, 0.03, 0.04], [1.0, 0.0, 1.0])
    sim = make_simulator(sampler=sampler, maximum_spheres=30)
    sim.run()
    assert set(sim.sphere_configuration.classes_index) == {0, 2}
    assert sim.sphere_configuration.number_of_classes == 3


def test_constructor_keywords_and_refusals(make_simulator):
    domain = dsm.MCDomain(1.0, 1.0, 1.0, True)
    sampler = dsm.ConstantRadiusSampler(0.05)
    options = bs.Options()
    options.random_seed = 3
    options.maximum_spheres = 10
    by_keyword = bs.Simulator(domain=domain, radius_sampler=sampler, options=options)
    by_position = bs.Simulator(domain, sampler, options)
    np.testing.assert_array_equal(
        by_keyword.run().sphere_configuration.positions.magnitude,
        by_position.run().sphere_configuration.positions.magnitude,
    )
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        bs.Simulator(sampler, domain, options)
    for args, message in [
        ((None, sampler, options), "domain must be valid."),
        ((domain, None, options), "radius_sampler must be valid."),
        ((domain, sampler, None), "options must be valid."),
    ]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            bs.Simulator(*args)


def test_run_hands_the_result_to_the_python_class(make_simulator):
    sim = make_simulator(maximum_spheres=15)
    result = sim.run()
    assert type(result) is PythonResult
    assert type(result.binding).__name__ == "Result"
    assert type(result.binding).__module__ == "Orvanta.binary.binding_result"
    assert result.statistics.sphere_count == 15


def test_fixed_seed_reproduces_the_packing(make_simulator):
    first = make_simulator(maximum_spheres=40).run()
    second = make_simulator(maximum_spheres=40).run()
    np.testing.assert_array_equal(first.sphere_configuration.positions.magnitude,
                                  second.sphere_configuration.positions.magnitude)
    np.testing.assert_array_equal(first.radii, second.radii)


def test_accepted_spheres_never_overlap(make_simulator):
    for periodic in (True, False):
        sim = make_simulator(periodic=periodic, maximum_attempts=3000)
        sim.run()
        config = sim.sphere_configuration
        x, r = config.positions.magnitude, config.radii.magnitude
        d = x[:, None, :] - x[None, :, :]
        if periodic:
            d -= np.round(d)
        else:
            assert (x >= r[:, None]).all() and (x <= 1.0 - r[:, None]).all()
        dist = np.sqrt((d**2).sum(axis=-1))
        contact = r[:, None] + r[None, :]
        off_diagonal = ~np.eye(len(r), dtype=bool)
        assert (dist[off_diagonal] >= contact[off_diagonal]).all()


def test_options_edits_reach_the_simulator_but_not_the_seed(make_simulator):
    domain = dsm.MCDomain(1.0, 1.0, 1.0, True)
    sampler = dsm.ConstantRadiusSampler(0.02)
    options = bs.Options()
    options.random_seed = 77
    options.maximum_spheres = 5
    sim = bs.Simulator(domain, sampler, options)
    reference = bs.Simulator(domain, sampler, options)
    options.random_seed = 78
    options.maximum_spheres = 10
    assert sim.run().statistics.sphere_count == 10
    np.testing.assert_array_equal(sim.sphere_configuration.positions.magnitude,
                                  reference.run().sphere_configuration.positions.magnitude)


def test_results_share_the_configuration_until_reset():
    options = bs.Options()
    options.random_seed = 5
    options.maximum_spheres = 10
    sim = bs.Simulator(dsm.MCDomain(1.0, 1.0, 1.0, True), dsm.ConstantRadiusSampler(0.03), options)
    first = sim.run()
    volumes, fractions = first.partial_volumes, first.partial_volume_fractions
    options.maximum_spheres = 25
    sim.run()
    # The first result sees the spheres of the second run; its own record does not change.
    assert first.radii.shape == (25,) and first.sphere_configuration.count == 25
    assert first.statistics.sphere_count == 10
    assert (first.partial_volumes, first.partial_volume_fractions) == (volumes, fractions)
    before_reset = sim.sphere_configuration
    sim.reset()
    assert before_reset.count == 25 and first.radii.shape == (25,)
    assert sim.sphere_configuration.count == 0 and sim._cpp_statistics.sphere_count == 0
    with pytest.raises(AttributeError):
        sim.extra = 1


def test_single_insertions_and_the_live_statistics_view(make_simulator):
    sim = make_simulator()
    stats = sim._cpp_statistics
    placed = [sim._cpp_attempt_single_insertion() for _ in range(20)]
    assert stats.attempted_insertions == 20
    assert stats.accepted_insertions == sum(placed) == sim.sphere_configuration.count
    assert stats.rejected_insertions == 20 - sum(placed)


def test_statistics_view_keeps_the_simulator_alive(make_simulator):
    import gc
    import weakref

    sim = make_simulator(maximum_spheres=5)
    stats = sim._cpp_statistics
    alive = weakref.ref(sim)
    del sim
    gc.collect()
    assert alive() is not None
    alive()._cpp_attempt_single_insertion()
    assert stats.attempted_insertions == 1
    del stats
    gc.collect()
    assert alive() is None


def test_configuration_outlives_its_simulator(make_simulator):
    sim = make_simulator(maximum_spheres=7)
    sim.run()
    config = sim.sphere_configuration
    del sim
    assert config.count == 7 and config.radii.magnitude.shape == (7,)


def test_signatures_and_docstrings():
    assert bs.Simulator.reset.__doc__.endswith("\n\nReset the simulation to its initial state.\n")
    assert bs.Simulator.run.__doc__ == "run(self: Orvanta.binary.binding_simulator.Simulator) -> object\n"
    assert bs.Simulator._cpp_attempt_single_insertion.__doc__.endswith(
        "-> bool\n\nAttempt to insert a single sphere into the simulation.\n")
    assert bs.Simulator._cpp_statistics.__doc__ == "Simulation statistics"
    assert bs.Simulator.sphere_configuration.__doc__ == "Current sphere configuration"
    assert "typing.SupportsInt | typing.SupportsIndex" in bs.Options.maximum_attempts.fset.__doc__
    assert "typing.SupportsFloat | typing.SupportsIndex" in bs.Options.containment_padding.fset.__doc__
    assert bs.SphereConfiguration.classes_index.fget.__doc__.endswith("-> list[int]\n")
    assert bs.SphereConfiguration.count.__doc__ == "Number of spheres in the configuration."
    assert bs.SphereConfiguration.number_of_classes.__doc__ == "Number of distinct particle radius classes"


SETUP_SIMULATOR = """
from Orvanta.binary import domain_sampler_module as dsm, binding_simulator as bs
options = bs.Options()
options.random_seed = 9
options.maximum_spheres = 12
sim = bs.Simulator(dsm.MCDomain(1.0, 1.0, 1.0, True), dsm.ConstantRadiusSampler(0.05), options)
"""


def test_run_without_the_result_module(isolated):
    out = isolated(
        SETUP_SIMULATOR
        + """
from Orvanta.binary import binding_statistics
try:
    sim.run()
except RuntimeError as error:
    assert error.__cause__ is None
    print(error)
print(sim._cpp_statistics.accepted_insertions, sim.sphere_configuration.count)
"""
    )
    assert out.splitlines() == [
        "Unable to convert call argument 'binding' to Python object "
        "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)",
        "12 12",
    ]


def test_statistics_without_the_statistics_module(isolated):
    out = isolated(
        SETUP_SIMULATOR
        + """
try:
    sim._cpp_statistics
except TypeError as error:
    print(repr(str(error)))
    print(type(error.__cause__).__name__, error.__cause__)
"""
    )
    message, cause = out.splitlines()
    assert message == repr(
        "Unable to convert function return value to a Python type! The signature was\n"
        "\t(self: Orvanta.binary.binding_simulator.Simulator) -> Statistics"
    )
    assert cause == "TypeError Unregistered type : Statistics"


def test_simulator_needs_the_domain_module_types(isolated):
    out = isolated(
        """
from Orvanta.binary import binding_simulator as bs
try:
    bs.Simulator(object(), object(), bs.Options())
except TypeError as error:
    print("incompatible constructor arguments" in str(error))
"""
    )
    assert out.strip() == "True"


@pytest.mark.parametrize(
    "results_module, expected",
    [
        ("pass", "AttributeError"),
        ("class Result:\n    def __init__(self, **kwargs):\n        raise KeyError(sorted(kwargs))", "KeyError ['binding']"),
    ],
)
def test_errors_of_the_python_result_class_propagate(isolated, results_module, expected):
    out = isolated(
        f"""
import types
module = types.ModuleType("Orvanta.monte_carlo.results")
exec({results_module!r}, module.__dict__)
sys.modules["Orvanta.monte_carlo.results"] = module
from Orvanta.binary import binding_statistics, binding_result
"""
        + SETUP_SIMULATOR
        + """
try:
    sim.run()
except Exception as error:
    print(type(error).__name__, *error.args)
print(sim._cpp_statistics.sphere_count)
"""
    )
    first, count = out.splitlines()
    assert first.startswith(expected) and count == "12"
