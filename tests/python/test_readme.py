"""The README: its python blocks run, in order, as one script in an empty folder, and the figures
it gives for the wavenumber grid, the stop rules and the walled box hold."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import Orvanta.binary  # noqa: F401  (registers every class)
from Orvanta.binary import binding_py_solver, binding_simulator, domain_sampler_module

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_python_blocks_run_in_order_as_one_script(tmp_path):
    blocks = re.findall(r"^```python\n(.*?)^```$", README.read_text(), flags=re.S | re.M)
    assert len(blocks) >= 4
    script = tmp_path / "readme.py"
    script.write_text("\n".join(blocks))
    done = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    # The outputs the README shows in its comments (all of them are fixed by the inputs).
    for shown in ["[0.005 0.015] meter", "(2, 2, 25) (2, 2, 25)", "[15915  3979]",
                  "19894.0 / millimeter ** 3", "(2, 2, 61)"]:
        assert shown in done.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == ["readme.py"]


# The README's mixture: volume fraction 0.30, contact distances 0.04, 0.06 and 0.08 m.
DISTANCES = np.linspace(0.0, 0.5, 501)
CONTACT = np.array([[0.04, 0.06], [0.06, 0.08]])


def _g(ureg, p, distances=DISTANCES):
    solver = binding_py_solver.Solver([3000.0, 750.0] * ureg("1/m**3"), [0.02, 0.04] * ureg.m, p * ureg("1/m"))
    return solver.compute(np.asarray(distances) * ureg.m).g


def _inside_cores(g):
    """g of every pair between 0.005 m and 0.8 of its contact distance (where the exact g is 0)."""
    return np.concatenate([g[i, j, (DISTANCES > 0.005) & (DISTANCES < 0.8 * CONTACT[i, j])]
                           for i in range(2) for j in range(2)])


FAR = (DISTANCES >= 0.2) & (DISTANCES <= 0.4)


def test_wavenumber_grid_advice(ureg):
    exact = _g(ureg, np.arange(0.0, 20000.0, 1.0))  # fine and long: the reference
    assert np.abs(_inside_cores(exact)).max() < 0.015
    # Start at 0: a grid from 50 /m puts g_01 far from 0 inside its core.
    g01 = _g(ureg, np.arange(50.0, 5000.0, 1.0))[0, 1]
    core01 = g01[(DISTANCES > 0.005) & (DISTANCES < 0.8 * 0.06)]
    assert 0.36 < core01.min() and core01.max() < 0.75
    # Spacing: 25 /m spoils r = 0.2-0.4 m (beyond pi / 25 m), 10 /m does not.
    coarse = _g(ureg, np.arange(0.0, 5000.0, 25.0))[:, :, FAR]
    assert 0.74 < coarse.min() < 0.76 and 1.42 < coarse.max() < 1.44
    assert np.abs(_g(ureg, np.arange(0.0, 5000.0, 10.0)) - exact)[:, :, FAR].max() < 0.01
    # At a contact distance g is about the mean of its two sides.
    readme_grid = _g(ureg, np.arange(0.0, 5000.0, 5.0))
    for i, j in [(0, 0), (0, 1), (1, 1)]:
        k = int(round(CONTACT[i, j] / 0.001))
        assert abs(readme_grid[i, j, k] - (readme_grid[i, j, k - 1] + readme_grid[i, j, k + 1]) / 2) < 0.06


CORE = np.linspace(0.0, 0.064, 6401)  # 10 um apart, up to 0.8 of the largest contact distance
PAIRS = [(0, 0), (0, 1), (1, 1)]


def _core_of(i, j):
    return CORE <= 0.8 * CONTACT[i, j] + 1e-12


def test_wavenumber_extent_inside_the_cores(ureg):
    # p_max R_min = 100: within 0.05 of 0 from 5.5 mm up to 0.8 of contact; below, from g(0) up to +0.29.
    g = _g(ureg, np.arange(0.0, 5000.0, 5.0), CORE)
    near = CORE < 0.0055
    for i, j in PAIRS:
        assert np.abs(g[i, j, _core_of(i, j) & ~near]).max() < 0.05
        assert g[i, j, near].min() == g[i, j, 0]
    assert [round(g[i, j, 0], 2) for i, j in PAIRS] == [-1.24, -1.35, -0.96]
    peaks = [g[i, j, near].max() for i, j in PAIRS]
    assert round(max(peaks), 2) == 0.29
    assert all(0.0008 <= CORE[np.argmax(g[i, j] * near)] <= 0.001 for i, j in PAIRS)
    # p_max R_min = 6: g_11 strays by up to 1.13 beyond 5 mm (the others less), and reaches -1.67 at r = 0.
    coarse = _g(ureg, np.arange(0.0, 300.0, 5.0), CORE)
    beyond = {(i, j): np.abs(coarse[i, j, _core_of(i, j) & (CORE >= 0.005)]).max() for i, j in PAIRS}
    assert round(beyond[1, 1], 2) == 1.13 and max(beyond[0, 0], beyond[0, 1]) < 1.0
    assert round(coarse[1, 1, 0], 2) == -1.67 and np.abs(coarse[:, :, 0]).max() == abs(coarse[1, 1, 0])
    # At r = 0 the sum keeps oscillating as p_max grows.
    at_zero = [_g(ureg, np.arange(0.0, p_max, 5.0), [0.0])[1, 1, 0] for p_max in (2500.0, 5000.0, 10000.0, 20000.0)]
    assert max(at_zero) - min(at_zero) > 2.0


def _run(box, periodic, sampler, **fields):
    options = binding_simulator.Options()
    for name, value in fields.items():
        setattr(options, name, value)
    domain = domain_sampler_module.MCDomain(box, box, box, periodic)
    return binding_simulator.Simulator(domain, sampler, options).run()


def test_enforced_radii_keep_the_number_fractions_and_free_trials_drift_to_small_spheres():
    sampler = domain_sampler_module.DiscreteRadiusSampler([0.02, 0.04], [0.7, 0.3])
    runs = {
        enforce: _run(0.5, True, sampler, random_seed=1, maximum_consecutive_rejections=20000,
                      enforce_radii_distribution=enforce)
        for enforce in (True, False)
    }
    large = {enforce: np.mean(run.classes == 1) for enforce, run in runs.items()}
    fraction = {enforce: run.statistics.packing_fraction_simulator for enforce, run in runs.items()}
    assert abs(large[True] - 0.3) < 0.03 and large[False] < 0.05
    assert round(fraction[True], 2) == 0.26 and round(fraction[False], 2) == 0.36
    assert all(run.statistics.consecutive_rejections == 20000 for run in runs.values())


def test_default_attempts_end_a_free_trial_run_before_saturation():
    run = _run(1.0, True, domain_sampler_module.ConstantRadiusSampler(0.01), random_seed=3,
               enforce_radii_distribution=False)
    statistics = run.statistics
    assert statistics.attempted_insertions == 2_000_000
    assert statistics.consecutive_rejections < 200_000
    assert round(statistics.packing_fraction_simulator, 2) == 0.29


@pytest.mark.parametrize("periodic", [False, True])
def test_walled_box_has_no_wall_correction(periodic):
    # Nearly point-like spheres in a unit cube: an ideal gas. In a walled cube g(r) follows the
    # share of distance shells inside the cube, 1 - 3r/2 + 2r^2/pi - r^3/(4 pi); periodic, 1.
    run = _run(1.0, periodic, domain_sampler_module.ConstantRadiusSampler(1e-4), random_seed=11,
               maximum_spheres=4000)
    centers, g = run.compute_partial_pair_correlation_function(10, maximum_pairs=0)
    r = centers[1:]  # the first bin holds too few pairs to be steady
    expected = 1 - 1.5 * r + 2 / np.pi * r**2 - r**3 / (4 * np.pi) if not periodic else np.ones_like(r)
    assert np.abs(g[0, 0, 1:] - expected).max() < 0.03
    if not periodic:
        assert g[0, 0, -1] < 0.45
