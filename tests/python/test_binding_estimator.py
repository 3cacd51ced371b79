"""binding_estimator: Estimator and EstimateResult, checked against the simulator they drive."""

import gc
import re

import numpy as np
import pytest

import Orvanta.binary  # noqa: F401  (registers every class)
from Orvanta.binary import binding_estimator as be
from Orvanta.binary import binding_simulator as bs
from Orvanta.binary import domain_sampler_module as dsm

INT = "typing.SupportsInt | typing.SupportsIndex"


def make_options(seed=12345, spheres=150):
    options = bs.Options()
    options.random_seed = seed
    options.maximum_spheres = spheres
    return options


def two_classes():
    return dsm.DiscreteRadiusSampler([0.03, 0.05], [0.6, 0.4])


def unit_box():
    return dsm.MCDomain(1.0, 1.0, 1.0, True)


@pytest.fixture
def estimator():
    return be.Estimator(unit_box(), two_classes(), make_options(), 20)


def seeded_runs(domain, sampler, options, n_runs, n_bins, maximum_pairs):
    """(centers, [g of each run]) of successive runs of one Simulator built like the estimator's."""
    simulator = bs.Simulator(domain, sampler, options)
    gs = []
    for _ in range(n_runs):
        simulator.reset()
        centers, g = simulator.run().compute_partial_pair_correlation_function(n_bins, maximum_pairs)
        gs.append(g)
    return centers, gs


def test_module_and_class_surface():
    assert be.__doc__ is None and be.Estimator.__doc__ is None and be.EstimateResult.__doc__ is None
    assert [k for k in vars(be.Estimator) if not k.startswith("__")] == ["_pybind11_conduit_v1_", "estimate"]
    props = [k for k in vars(be.EstimateResult) if not k.startswith("_")]
    assert props == ["centers", "mean_g", "std_g", "number_of_species", "number_of_bins"]
    assert be.Estimator.estimate.__doc__.startswith(
        f"estimate(self: Orvanta.binary.binding_estimator.Estimator, number_of_samples: {INT}, "
        f"maximum_pairs: {INT} = 0) -> Orvanta.binary.binding_estimator.EstimateResult"
    )
    assert f"number_of_bins: {INT}) -> None" in be.Estimator.__init__.__doc__
    assert be.EstimateResult.number_of_bins.fget.__doc__.strip().endswith("-> int")
    with pytest.raises(TypeError):
        be.EstimateResult()


def test_no_dynamic_attributes(estimator):
    result = estimator.estimate(1)
    for obj in (estimator, result):
        with pytest.raises(AttributeError):
            obj.extra = 1
    with pytest.raises(AttributeError):
        result.number_of_bins = 3


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.estimate(-1),
        lambda e: e.estimate(2.0),
        lambda e: e.estimate(1, -1),
        lambda e: e.estimate(1, 0.5),
        lambda e: e.estimate("1"),
        lambda e: be.Estimator(unit_box(), two_classes(), make_options(), -3),
        lambda e: be.Estimator(unit_box(), two_classes(), make_options(), 4.0),
        # A Simulator is held by a unique pointer: refused where a shared one is needed.
        lambda e: be.Estimator(bs.Simulator(unit_box(), two_classes(), make_options()), two_classes(),
                               make_options(), 4),
        lambda e: be.Estimator(unit_box(), unit_box(), make_options(), 4),
    ],
    ids=["negative", "float", "negative-pairs", "float-pairs", "str", "negative-bins", "float-bins",
         "unique-holder", "wrong-class"],
)
def test_argument_conversion_refused(estimator, call):
    with pytest.raises(TypeError, match="incompatible"):
        call(estimator)


@pytest.mark.parametrize(
    "parts, samples, message",
    [
        ((None, None, None, 0), 0, "number_of_samples must be > 0"),
        ((unit_box(), two_classes(), make_options(), 8), 0, "number_of_samples must be > 0"),
        ((None, two_classes(), make_options(), 8), 1, "domain must be valid."),
        ((unit_box(), two_classes(), None, 8), 1, "options must be valid."),
        ((unit_box(), None, make_options(), 8), 1, "radius_sampler must be valid."),
    ],
)
def test_value_errors(parts, samples, message):
    estimator = be.Estimator(*parts)  # constructing validates nothing
    with pytest.raises(ValueError) as caught:
        estimator.estimate(samples)
    assert str(caught.value) == message


def test_engine_errors_pass_through():
    options = make_options(spheres=1)
    estimator = be.Estimator(unit_box(), two_classes(), options, 0)
    with pytest.raises(RuntimeError) as caught:
        estimator.estimate(2)
    assert str(caught.value) == "Need at least two particles to compute partial pair correlation."
    options.maximum_spheres = 30
    with pytest.raises(RuntimeError) as caught:
        estimator.estimate(2)
    assert str(caught.value) == "number_of_distance_bins must be > 0."


@pytest.mark.parametrize("maximum_pairs", [0, 400])
def test_one_sample_is_the_seeded_runs_own_g(maximum_pairs):
    domain, sampler, options = unit_box(), two_classes(), make_options(seed=777)
    result = be.Estimator(domain, sampler, options, 20).estimate(1, maximum_pairs)
    centers, (g,) = seeded_runs(domain, sampler, options, 1, 20, maximum_pairs)
    np.testing.assert_array_equal(result.centers.to("meter").magnitude, centers)
    np.testing.assert_array_equal(result.mean_g, g)
    np.testing.assert_array_equal(result.std_g, np.zeros_like(g))
    assert (result.number_of_species, result.number_of_bins) == (2, 20)


def test_samples_are_successive_runs_of_one_stream():
    domain, sampler, options = unit_box(), two_classes(), make_options(seed=4242)
    result = be.Estimator(domain, sampler, options, 16).estimate(4)
    centers, gs = seeded_runs(domain, sampler, options, 4, 16, 0)
    stack = np.array(gs)
    assert not np.array_equal(stack[0], stack[1])
    np.testing.assert_array_equal(result.centers.magnitude, centers)
    np.testing.assert_allclose(result.mean_g, stack.mean(axis=0), rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(result.std_g, stack.std(axis=0, ddof=1), rtol=1e-12, atol=1e-13)


def test_default_maximum_pairs_is_every_pair(estimator):
    default = estimator.estimate(2)
    every = estimator.estimate(2, 0)
    np.testing.assert_array_equal(default.mean_g, every.mean_g)
    np.testing.assert_array_equal(default.std_g, every.std_g)
    assert not np.array_equal(estimator.estimate(2, 100).mean_g, every.mean_g)


def test_estimate_too_large_for_memory_fails_at_once():
    # 100,000 radius classes: five K x K x B tensors of terabytes at the peak.
    estimator = be.Estimator(unit_box(), dsm.UniformRadiusSampler(0.01, 0.02, 100000), make_options(), 4)
    with pytest.raises(MemoryError) as caught:
        estimator.estimate(1)
    assert re.fullmatch(
        r"the estimate needs 3\.6e\+12 bytes for its 100000 x 100000 x 4 tensors, "
        r"more than the \d\.\de\+\d\d bytes this process can have\.",
        str(caught.value),
    )


def test_fixed_seed_repeats_and_option_edits_take_effect():
    options = make_options(seed=99, spheres=120)
    estimator = be.Estimator(unit_box(), two_classes(), options, 16)
    first = estimator.estimate(3)
    again = estimator.estimate(3)
    for name in ("mean_g", "std_g"):
        np.testing.assert_array_equal(getattr(again, name), getattr(first, name))
    np.testing.assert_array_equal(again.centers.magnitude, first.centers.magnitude)

    options.random_seed = 100
    assert not np.array_equal(estimator.estimate(3).mean_g, first.mean_g)
    options.random_seed = 99
    np.testing.assert_array_equal(estimator.estimate(3).mean_g, first.mean_g)


def test_dilute_packing_physics():
    # 200 spheres of radius 0.02 in a unit periodic box: packing fraction below 1 %.
    radius = 0.02
    options = make_options(seed=31, spheres=200)
    result = be.Estimator(unit_box(), dsm.ConstantRadiusSampler(radius), options, 25).estimate(10)
    centers = result.centers.to("meter").magnitude
    g = result.mean_g[0, 0]
    half_width = 0.5 * (centers[1] - centers[0])
    below_contact = centers + half_width <= 2 * radius
    assert below_contact.sum() == 2
    assert np.all(g[below_contact] == 0.0)
    assert np.all(result.std_g[0, 0][below_contact] == 0.0)
    far = centers > 0.2
    assert abs(g[far].mean() - 1.0) < 0.02
    assert np.all(np.abs(g[far] - 1.0) < 0.15)
    assert np.all(result.std_g[0, 0][far] > 0.0)


def test_tensor_arrays_are_fresh_c_ordered_copies(estimator):
    result = estimator.estimate(3)
    shape = (result.number_of_species, result.number_of_species, result.number_of_bins)
    assert shape == (2, 2, 20)
    for name in ("mean_g", "std_g"):
        array = getattr(result, name)
        assert array.shape == shape and array.dtype == np.float64
        assert array.flags["C_CONTIGUOUS"] and array.flags["OWNDATA"]
        assert array.strides == (2 * 20 * 8, 20 * 8, 8)
        kept = array.copy()
        array[...] = -7.0
        np.testing.assert_array_equal(getattr(result, name), kept)
    assert np.any(result.std_g > 0.0)


def test_centers_is_a_metre_quantity_over_the_stored_centres(estimator, ureg):
    result = estimator.estimate(1)
    centers = result.centers
    assert centers.units == ureg.meter
    magnitude = centers.magnitude
    assert magnitude.shape == (20,) and magnitude.dtype == np.float64 and magnitude.strides == (8,)
    assert magnitude.base is result
    np.testing.assert_allclose(magnitude, (np.arange(20) + 0.5) * 0.5 / 20, rtol=1e-15)
    other = result.centers.magnitude
    assert other is not magnitude and np.shares_memory(other, magnitude)
    magnitude[0] = 42.0  # not a copy: the record changes
    assert result.centers.magnitude[0] == 42.0
    del result, centers, other
    gc.collect()
    assert magnitude[0] == 42.0 and magnitude[1] == pytest.approx(0.0375)


def test_module_setup_imports_nothing(isolated):
    out = isolated(
        """
        import sys
        before = set(sys.modules)
        from Orvanta.binary import binding_estimator
        added = sorted(set(sys.modules) - before)
        print(added)
        """
    )
    assert out.strip() == "['Orvanta.binary.binding_estimator']"


# The tensor-to-array conversion on tensors no estimate can produce, through a test-only module.
ROWS = "vector_vector_vector_double_to_numpy_plane_row_views: non rectangular tensor (rows differ)."
COLUMNS = "vector_vector_vector_double_to_numpy_plane_row_views: non rectangular tensor (columns differ)."


@pytest.mark.parametrize(
    "tensor, shape",
    [
        ([], (0, 0, 0)),
        ([[], []], (2, 0, 0)),
        ([[[], []]], (1, 2, 0)),
        ([[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]], (1, 2, 3)),
        ([[[1.0], [2.0]], [[3.0], [4.0]], [[5.0], [6.0]]], (3, 2, 1)),
    ],
)
def test_tensor_to_array(tensor, shape):
    probe = pytest.importorskip("_estimator_probe")
    array = probe.tensor_to_array(tensor)
    assert array.shape == shape and array.dtype == np.float64 and array.flags["C_CONTIGUOUS"]
    np.testing.assert_array_equal(array, np.array(tensor, dtype=np.float64).reshape(shape))


@pytest.mark.parametrize(
    "tensor, message",
    [
        ([[], [[]]], ROWS),
        ([[[1.0], [2.0]], [[3.0]]], ROWS),
        ([[[1.0], []]], COLUMNS),
        ([[[1.0, 2.0]], [[3.0]]], COLUMNS),
        # plane by plane: a row of plane 0 is checked before the row count of plane 1
        ([[[1.0], [2.0, 3.0]], [[4.0]]], COLUMNS),
    ],
)
def test_tensor_to_array_refuses_ragged(tensor, message):
    probe = pytest.importorskip("_estimator_probe")
    with pytest.raises(RuntimeError) as caught:
        probe.tensor_to_array(tensor)
    assert str(caught.value) == message
