"""binding_result: the Python type of a run's Result, its views and its pair analyses."""

import gc
import itertools
import re
import weakref

import numpy as np
import pytest

import Orvanta.binary  # noqa: F401
from Orvanta.binary import binding_result as br
from Orvanta.binary import domain_sampler_module as dsm


@pytest.fixture
def packing(make_simulator):
    """A periodic packing of 60 spheres in two classes and its native Result."""
    sim = make_simulator(maximum_spheres=60)
    return sim, sim.run().binding


def test_views_of_the_run(packing):
    sim, result = packing
    config = sim.sphere_configuration
    assert result.radii.dtype == np.float64 and result.radii.shape == (60,)
    np.testing.assert_array_equal(result.radii, config.radii.magnitude)
    assert result.classes.dtype == np.int32
    assert result.classes.tolist() == config.classes_index
    assert result.number_of_classes == 2
    assert result.domain.volume == 1.0 and result.domain.periodic
    assert result.sphere_configuration.count == 60
    # Partial volumes per class add up to the total; fractions divide by the box volume.
    radii = result.radii
    expected = [4.0 / 3.0 * np.pi * (radii[result.classes == c] ** 3).sum() for c in (0, 1)]
    assert result.partial_volumes == pytest.approx(expected, rel=1e-13)
    assert result.partial_volume_fractions == pytest.approx(expected, rel=1e-13)
    assert sum(result.partial_volumes) == pytest.approx(config.total_sphere_volume().magnitude, rel=1e-14)
    # Returned arrays are copies.
    result.radii[:] = 0.0
    assert result.radii.min() > 0.0
    with pytest.raises(TypeError):
        br.Result()
    with pytest.raises(AttributeError):
        result.extra = 1


def test_statistics_view_keeps_the_result_alive_and_stays_at_the_end_of_its_run(make_simulator):
    sim = make_simulator(maximum_spheres=60)
    result = sim.run().binding
    stats = result.statistics
    alive = weakref.ref(result)
    del result
    gc.collect()
    assert alive() is not None
    for _ in range(30):
        sim._cpp_attempt_single_insertion()
    assert stats.sphere_count == 60 and stats.attempted_insertions < sim._cpp_statistics.attempted_insertions
    del stats
    gc.collect()
    assert alive() is None


def brute_force_pairs(positions, classes, length):
    """Every pair closer than half the box edge, by the minimum image, in (a, b) order."""
    out = []
    for a, b in itertools.combinations(range(len(positions)), 2):
        d = positions[b] - positions[a]
        d -= length * np.round(d / length)
        r = np.sqrt((d**2).sum())
        if r < 0.5 * length:
            out.append((r, classes[a], classes[b]))
    return out


def test_pair_distances_against_brute_force(packing):
    sim, result = packing
    distances, class_i, class_j = result.compute_partial_pair_distances(0)
    assert (distances.dtype, class_i.dtype, class_j.dtype) == (np.float64, np.uint64, np.uint64)
    expected = brute_force_pairs(sim.sphere_configuration.positions.magnitude, result.classes, 1.0)
    assert len(distances) == len(expected)
    np.testing.assert_allclose(distances, [e[0] for e in expected], rtol=1e-12)
    assert class_i.tolist() == [e[1] for e in expected] and class_j.tolist() == [e[2] for e in expected]
    # Hard spheres: no pair closer than contact.
    assert distances.min() >= 2 * 0.03
    assert len(result.compute_partial_pair_distances(maximum_pairs=5)[0]) <= 5


@pytest.mark.parametrize("bad", [-1, 2.0, 2**64])
def test_pair_counts_must_be_unsigned_integers(packing, bad):
    _, result = packing
    with pytest.raises(TypeError, match="incompatible function arguments"):
        result.compute_partial_pair_distances(bad)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        result.compute_partial_pair_correlation_function(bad)
    with pytest.raises(TypeError):
        result.compute_partial_pair_distances()


def test_pair_correlation_shape_and_hard_core(packing):
    _, result = packing
    centers, g = result.compute_partial_pair_correlation_function(n_bins=25)
    assert centers.shape == (25,) and g.shape == (2, 2, 25) and g.flags.c_contiguous
    width = 0.5 / 25
    np.testing.assert_allclose(centers, (np.arange(25) + 0.5) * width, rtol=1e-12)
    # No pair of classes i, j closer than r_i + r_j: bins wholly below contact are empty.
    radii = (0.03, 0.05)
    for i, j in itertools.product(range(2), repeat=2):
        below = centers + width / 2 <= radii[i] + radii[j]
        assert (g[i, j, below] == 0.0).all()
    np.testing.assert_array_equal(g[0, 1], g[1, 0])


def test_pair_correlation_tends_to_one_for_a_dilute_packing(make_simulator):
    sampler = dsm.ConstantRadiusSampler(0.005)
    result = make_simulator(sampler=sampler, maximum_spheres=1500).run().binding
    centers, g = result.compute_partial_pair_correlation_function(10, 0)
    assert g.shape == (1, 1, 10)
    # Far from contact an ideal, dilute packing is uncorrelated.
    assert np.mean(g[0, 0, 2:]) == pytest.approx(1.0, abs=0.05)


def test_capped_pair_correlation_is_a_fair_sample_of_the_pairs(make_simulator):
    # Random sequential addition with radii drawn afresh at every attempt: the large spheres are
    # placed early, while the box is dilute, so the early spheres are unlike the whole packing.
    sampler = dsm.DiscreteRadiusSampler([0.02, 0.04], [0.7, 0.3])
    result = make_simulator(
        sampler=sampler, random_seed=5, enforce_radii_distribution=False, maximum_consecutive_rejections=100000
    ).run().binding
    classes = result.classes
    n = len(classes)
    total = n * (n - 1) // 2
    cap = 1000000
    assert total > 30 * cap
    counts = np.bincount(classes, minlength=2)
    assert np.mean(classes[:300] == 1) > 4 * counts[1] / n

    bins = 50
    centers, g_all = result.compute_partial_pair_correlation_function(bins, 0)
    _, g_cap = result.compute_partial_pair_correlation_function(bins)  # the default cap
    _, g_cap_again = result.compute_partial_pair_correlation_function(bins, cap)
    np.testing.assert_array_equal(g_cap, g_cap_again)

    # Pairs of classes i, j per bin over all pairs, from g and the ideal-gas expectation
    # shell * N_i (N_j - [i = j]) / V (a same-class pair is counted twice). A fair sample of L of
    # the T pairs finds mu = L / T of them on average, binomially spread by sqrt(mu (1 - L / T)),
    # and its g is g_all times found / mu. Checked: the far field of every class pair, and the
    # contact bins of the pairs with a small sphere (two large ones meet too rarely: mu ~ 2).
    width = 0.5 / bins
    shells = 4.0 / 3.0 * np.pi * ((np.arange(bins) + 1.0) ** 3 - np.arange(bins) ** 3) * width**3
    far = centers > 0.3
    deviations = {}
    for i, j, region in [(0, 0, "far"), (0, 1, "far"), (1, 1, "far"), (0, 0, "contact"), (0, 1, "contact")]:
        same = i == j
        expected = shells * counts[i] * (counts[j] - same) / result.domain.volume
        where = far if region == "far" else [np.argmax(g_all[i, j])]
        pairs = (g_all[i, j, where] * expected[where]).sum() / (2 if same else 1)
        mu = pairs * cap / total
        found = (g_cap[i, j, where] * expected[where]).sum() / (2 if same else 1) * cap / total
        assert mu > 50
        deviations[(i, j, region)] = (found - mu) / np.sqrt(mu * (1.0 - cap / total))
    assert all(abs(z) < 5.0 for z in deviations.values()), deviations


def test_pair_analysis_errors(make_simulator, packing):
    _, result = packing
    with pytest.raises(RuntimeError, match=r"^number_of_distance_bins must be > 0\.$"):
        result.compute_partial_pair_correlation_function(0)
    lonely = make_simulator(maximum_spheres=1).run().binding
    distances, class_i, class_j = lonely.compute_partial_pair_distances(0)
    assert distances.shape == class_i.shape == class_j.shape == (0,)
    assert (distances.dtype, class_i.dtype) == (np.float64, np.uint64)
    with pytest.raises(RuntimeError, match=r"^Need at least two particles to compute partial pair correlation\.$"):
        lonely.compute_partial_pair_correlation_function(10)


def test_pair_correlation_too_large_for_memory_fails_at_once(make_simulator):
    # 100,000 radius classes: the K x K x B tensors of g would take terabytes. Refused before any
    # of them is allocated.
    sampler = dsm.UniformRadiusSampler(0.01, 0.02, 100000)
    result = make_simulator(sampler=sampler, maximum_spheres=20).run().binding
    assert result.number_of_classes == 100000
    with pytest.raises(MemoryError) as caught:
        result.compute_partial_pair_correlation_function(4, 0)
    assert re.fullmatch(
        r"partial pair correlation needs 2\.2e\+12 bytes for its 100000 x 100000 x 4 tensors, "
        r"more than the \d\.\de\+\d\d bytes this process can have\.",
        str(caught.value),
    )
    with pytest.raises(MemoryError):
        result.compute_partial_pair_correlation_function(4)


def test_empty_run_and_unused_classes(make_simulator):
    sampler = dsm.DiscreteRadiusSampler([0.02, 0.03, 0.04], [1.0, 0.0, 1.0])
    empty = make_simulator(sampler=sampler, maximum_attempts=0).run().binding
    assert empty.radii.shape == (0,) and empty.classes.shape == (0,)
    assert (empty.radii.dtype, empty.classes.dtype) == (np.float64, np.int32)
    assert empty.partial_volumes == [0.0, 0.0, 0.0]
    full = make_simulator(sampler=sampler, maximum_spheres=40).run().binding
    _, g = full.compute_partial_pair_correlation_function(8)
    assert g.shape == (3, 3, 8)
    assert not g[1].any() and not g[:, 1].any()


def test_docstrings():
    assert br.Result.radii.__doc__ == "Particle radii as a NumPy array of shape (N)."
    assert br.Result.classes.__doc__ == "Particle class index per particle (shape = (N))."
    assert br.Result.compute_partial_pair_correlation_function.__doc__.endswith(
        "maximum_pairs: typing.SupportsInt | typing.SupportsIndex = 1000000) -> tuple\n\n"
        "Compute partial pair correlation function g_ij(r) and return (centers, g_ij).\n"
    )


def test_cross_module_properties_need_their_modules(isolated):
    out = isolated(
        """
from Orvanta.binary import domain_sampler_module as dsm, binding_simulator as bs, binding_result
options = bs.Options()
options.maximum_spheres = 3
result = bs.Simulator(dsm.MCDomain(1.0, 1.0, 1.0, True), dsm.ConstantRadiusSampler(0.05), options).run()
try:
    result.binding.statistics
except TypeError as error:
    print(type(error.__cause__).__name__, error.__cause__)
print(result.binding.sphere_configuration.count, result.binding.domain.volume)
"""
    )
    assert out.splitlines() == ["TypeError Unregistered type : Statistics", "3 1.0"]
