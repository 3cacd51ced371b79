"""The Percus-Yevick module: Solver and Result from Python, with pint Quantities."""

import math

import mpmath
import numpy as np
import pytest

from Orvanta.binary import binding_py_solver as pys

PI6 = math.pi / 6


@pytest.fixture
def mixture(ureg):
    """Two species of radii 0.5 m and 1 m at volume fractions 0.1 each, 100 wavenumbers."""
    densities = np.array([0.1 / PI6, 0.1 / (PI6 * 8)]) / ureg.meter**3
    radii = np.array([0.5, 1.0]) * ureg.meter
    p = np.linspace(0.0, 20.0, 100) / ureg.meter
    return densities, radii, p


@pytest.fixture
def result(ureg, mixture):
    return pys.Solver(*mixture).compute(np.linspace(0.0, 5.0, 50) * ureg.meter)


def test_module_docstring():
    assert pys.__doc__ == "Percus Yevick mixture solver (C++ core, Pint handled in wrapper)."


def test_units_are_converted_to_si(ureg):
    solver = pys.Solver(
        densities=np.array([2.0, 0.0]) / ureg.centimeter**3,
        radii=np.array([3.0, 5.0]) * ureg.nanometer,
        p=np.array([0.0, 1.0, 2.0]) / ureg.nanometer,
    )
    res = solver.compute(distances=np.array([0.0, 1.0]) * ureg.nanometer)
    np.testing.assert_allclose(res.densities.to("1/meter**3").magnitude, [2e6, 0.0], rtol=1e-15)
    np.testing.assert_allclose(res.radii.magnitude, [3e-9, 5e-9], rtol=1e-15)
    np.testing.assert_allclose(res.p.magnitude, [0.0, 1e9, 2e9], rtol=1e-15)
    np.testing.assert_allclose(res.distances.magnitude, [0.0, 1e-9], rtol=1e-15)


def test_result_shapes_units_and_layout(result, ureg):
    shapes = {
        "epsilons": (4,), "A_i": (2,), "Cpy": (2, 2, 100), "H": (2, 2, 100), "h": (2, 2, 50),
        "g": (2, 2, 50),
    }
    for name, shape in shapes.items():
        value = getattr(result, name)
        assert isinstance(value, np.ndarray) and value.dtype == np.float64, name
        assert value.shape == shape and value.flags.c_contiguous and value.flags.writeable, name
    units = {
        "radii": ("meter", (2,)), "distances": ("meter", (50,)), "R_ij": ("meter", (2, 2)),
        "S_ij": ("meter", (2, 2)), "B_i": ("meter", (2,)), "D_ij": ("meter ** 2", (2, 2)),
        "densities": ("1 / meter ** 3", (2,)), "p": ("1 / meter", (100,)),
    }
    for name, (unit, shape) in units.items():
        value = getattr(result, name)
        assert isinstance(value, ureg.Quantity), name
        assert value.units == ureg(unit).units, name
        assert value.magnitude.shape == shape and value.magnitude.flags.c_contiguous, name
    np.testing.assert_array_equal(result.R_ij.magnitude, [[1.0, 1.5], [1.5, 2.0]])
    np.testing.assert_array_equal(result.S_ij.magnitude, [[0.0, 0.5], [-0.5, 0.0]])
    np.testing.assert_array_equal(result.g, result.h + 1.0)
    # The cross pairs are computed separately and agree up to rounding.
    np.testing.assert_allclose(result.Cpy[0, 1], result.Cpy[1, 0], rtol=1e-12, atol=1e-15)


def test_property_annotations():
    for name in ("epsilons", "A_i", "Cpy", "H", "h", "g"):
        assert "numpy.typing.NDArray[numpy.float64]" in getattr(pys.Result, name).fget.__doc__
    for name in ("radii", "densities", "p", "distances", "R_ij", "S_ij", "B_i", "D_ij"):
        assert getattr(pys.Result, name).fget.__doc__.rstrip().endswith("-> object"), name


def test_arrays_are_fresh_copies_and_properties_read_only(result):
    first, second = result.g, result.g
    assert first is not second
    first[...] = 42.0
    assert not np.any(second == 42.0) and not np.any(result.g == 42.0)
    with pytest.raises(AttributeError):
        result.g = second
    with pytest.raises(AttributeError):
        del result.h


def test_dynamic_attributes_on_result_only(result, mixture):
    result.note = "mine"
    assert result.note == "mine"
    with pytest.raises(AttributeError):
        pys.Solver(*mixture).note = 1
    with pytest.raises(TypeError):
        pys.Result()


def test_compute_twice_gives_equal_independent_results(ureg, mixture):
    solver = pys.Solver(*mixture)
    r = np.array([0.1, 1.0, 3.0]) * ureg.meter
    a, b = solver.compute(r), solver.compute(distances=r)
    assert a is not b
    for name in ("Cpy", "H", "h", "g", "epsilons"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))


@pytest.mark.parametrize(
    "make, error, message",
    [
        # Every conversion runs before any validation.
        (lambda u: (np.array([]) / u.m**3, np.array([]) * u.m, 1.0 / u.m), ValueError,
         "Expected a one dimensional quantity array."),
        (lambda u: (np.array([]) / u.m**3, np.array([]) * u.m, np.array([1.0]) / u.m), ValueError,
         "densities must not be empty."),
        (lambda u: (2.0 / u.m**3, np.array([1.0]) * u.m, np.array([1.0]) / u.m), ValueError,
         "Expected a one dimensional quantity array."),
        (lambda u: (np.ones((2, 2)) / u.m**3, np.array([1.0]) * u.m, np.array([1.0]) / u.m),
         ValueError, "Expected a one dimensional quantity array."),
        (lambda u: (np.array([1.0]) / u.m**3, np.array([-1.0]) * u.m, np.array([-1.0]) / u.m),
         ValueError, "radii must be positive and finite."),
        (lambda u: (np.array([1.0]) / u.m**3, np.array([1.0]) * u.m, np.array([np.inf]) / u.m),
         ValueError, "p must be non negative and finite."),
        (lambda u: (np.array([1.0]), np.array([1.0]) * u.m, np.array([1.0]) / u.m), AttributeError,
         None),
    ],
)
def test_constructor_failures(ureg, make, error, message):
    with pytest.raises(error) as caught:
        pys.Solver(*make(ureg))
    if message is not None:
        assert str(caught.value) == message


def test_constructor_dimensionality_and_arity(ureg, mixture):
    import pint

    densities, radii, p = mixture
    with pytest.raises(pint.DimensionalityError):
        pys.Solver(densities, radii.magnitude * ureg.second, p)
    with pytest.raises(TypeError):
        pys.Solver(densities, radii)


@pytest.mark.parametrize(
    "distances, message",
    [
        (lambda u: np.array([]) * u.m, "distances must not be empty."),
        (lambda u: np.array([1.0, -1.0]) * u.m, "distances must be non negative and finite."),
        (lambda u: 1.0 * u.m, "Expected a one dimensional quantity array."),
    ],
)
def test_compute_failures(ureg, mixture, distances, message):
    with pytest.raises(ValueError, match=message):
        pys.Solver(*mixture).compute(distances(ureg))


def test_solve_failures_surface_as_value_errors(ureg):
    one = np.array([1.0])
    with pytest.raises(ValueError, match="p must have at least two points for trapezoid integration."):
        pys.Solver(one / ureg.m**3 * 0.1, one * 0.5 * ureg.m, one / ureg.m).compute(one * ureg.m)
    with pytest.raises(ValueError, match=r"Invalid \(1 - e3\) denominator."):
        pys.Solver(np.array([1e300]) / ureg.m**3, np.array([1e100]) * ureg.m,
                   np.array([0.0, 1.0]) / ureg.m).compute(one * ureg.m)


def test_hard_core_mixture(ureg):
    """h is -1 inside the cores and vanishes far away; p = 0 follows the compressibility route."""
    densities = np.array([0.15 / PI6, 0.15 / (PI6 * 8)]) / ureg.meter**3
    radii = np.array([0.5, 1.0]) * ureg.meter
    p = np.arange(20001) * 0.01 / ureg.meter
    r = np.array([0.3, 0.5, 0.8, 1.2, 7.0])
    res = pys.Solver(densities, radii, p).compute(r * ureg.meter)
    h = res.h
    np.testing.assert_allclose(h[:, :, :3], -1.0, atol=0.02)
    np.testing.assert_allclose([h[0, 1, 3], h[1, 0, 3], h[1, 1, 3]], -1.0, atol=0.02)
    np.testing.assert_allclose(h[:, :, 4], 0.0, atol=0.02)
    np.testing.assert_allclose(h[0, 1], h[1, 0], rtol=1e-10)
    np.testing.assert_allclose(res.epsilons[3], 0.3, rtol=1e-14)


def test_one_species_closed_forms_at_small_wavenumbers(ureg):
    """Cpy(0) = 1 - (1 + 2 e3)^2 / (1 - e3)^4; tiny p R (nanometre radii, p of order 1/m) agrees."""
    eta, R = 0.3, 2e-9
    rho = eta / (PI6 * (2 * R) ** 3)
    p = np.array([0.0, 1.0, 100.0, 250.0]) / ureg.meter  # p R up to 5e-7
    res = pys.Solver(np.array([rho]) / ureg.meter**3, np.array([R]) * ureg.meter, p).compute(
        np.array([0.0]) * ureg.meter
    )
    cpy0 = 1 - (1 + 2 * eta) ** 2 / (1 - eta) ** 4
    np.testing.assert_allclose(res.Cpy[0, 0, 0], cpy0, rtol=1e-13)
    np.testing.assert_allclose(res.H[0, 0, 0], (1 - eta) ** 4 / (1 + 2 * eta) ** 2 - 1, rtol=1e-13)
    np.testing.assert_allclose(res.Cpy[0, 0], cpy0, rtol=1e-12)
    assert res.Cpy[0, 0, 0] == pytest.approx(-9.662224, abs=1e-6)


def exact_correlations(densities, radii, p):
    """Cpy and H = (I - C)^-1 C of the Percus-Yevick closure at 50 digits, for the given float64
    inputs, shaped (n, n, np); and per wavenumber ||(I - C)^-1||^2 ||C|| (max norm), the factor that
    carries an error of Cpy into H."""
    n = len(radii)
    with mpmath.workdps(50):
        rho = [mpmath.mpf(float(v)) for v in densities]
        R = [mpmath.mpf(float(v)) for v in radii]
        e0, e1, e2, e3 = (mpmath.pi / 6 * sum(rho[j] * (2 * R[j]) ** m for j in range(n)) for m in range(4))
        d = 1 - e3
        C = np.empty((n, n, len(p)))
        H = np.empty((n, n, len(p)))
        sensitivity = np.empty(len(p))
        for k, pk in enumerate(p):
            pk = mpmath.mpf(float(pk))
            P, Q, T, c = [], [], [], []
            for i in range(n):
                sigma, x = 2 * R[i], pk * R[i]
                s, c_i = mpmath.sin(x), mpmath.cos(x)
                P.append(sigma**2 * (s / x if x else 1))
                Q.append(3 * sigma**3 * ((s - x * c_i) / x**3 if x else mpmath.mpf(1) / 3))
                T.append(3 * e1 * P[i] / d + 3 * e2 * sigma * c_i / d + (x * s + c_i) + 9 * e2**2 * P[i] / d**2)
                c.append(c_i)
            b = pk**2 * e2 / (4 * d) + e0 / d + 6 * e1 * e2 / d**2 + 9 * e2**3 / d**3
            Ck = mpmath.matrix(n, n)
            for i in range(n):
                for j in range(n):
                    Ck[i, j] = -mpmath.pi / 6 * mpmath.sqrt(rho[i] * rho[j]) / d * (
                        6 * R[i] * P[j] * c[i] + 6 * R[j] * P[i] * c[j] + b * Q[i] * Q[j]
                        + T[j] * Q[i] + T[i] * Q[j] + 9 * e2 * P[i] * P[j] / d)
            inverse = mpmath.inverse(mpmath.eye(n) - Ck)
            Hk = inverse * Ck
            for i in range(n):
                for j in range(n):
                    C[i, j, k], H[i, j, k] = float(Ck[i, j]), float(Hk[i, j])
            sensitivity[k] = float(mpmath.mnorm(inverse, "inf") ** 2 * mpmath.mnorm(Ck, "inf"))
    return C, H, sensitivity


@pytest.mark.parametrize(
    "volume_fractions, radii_nm", [((0.3,), (1.0,)), ((0.15, 0.15), (0.5, 1.0))],
    ids=["one species", "two species"],
)
def test_direct_correlation_is_accurate_at_every_wavenumber(ureg, volume_fractions, radii_nm):
    """Cpy within 1e-13 of a 50-digit evaluation for p R from 1e-6 to 1 (R the largest radius),
    densest where a species' p R passes 1e-3 or 0.5; H within what that allows through (I - C)^-1."""
    radii = np.array(radii_nm) * 1e-9
    densities = np.array(volume_fractions) / (PI6 * (2 * radii) ** 3)
    near = 1 + np.array([-1e-3, -1e-9, 0.0, 1e-9, 1e-3])
    p = np.concatenate(
        [[0.0], np.logspace(-6, 0, 25) / radii.max()]
        + [np.concatenate([x * near, np.nextafter(x, [0.0, 1.0])]) / R for x in (1e-3, 0.5) for R in radii]
    )
    res = pys.Solver(densities / ureg.m**3, radii * ureg.m, p / ureg.m).compute(np.array([0.0]) * ureg.m)
    C, H, sensitivity = exact_correlations(densities, radii, p)
    np.testing.assert_array_less(np.abs(res.Cpy - C), 1e-13 * np.abs(C))
    # H = (I - C)^-1 - I: an error dC moves H by (I - C)^-1 dC (I - C)^-1.
    np.testing.assert_array_less(np.abs(res.H - H).max(axis=(0, 1)), 1e-13 * sensitivity)


def test_scale_invariance(ureg):
    """Every length scaled by 1e-9 (nanometres) leaves the dimensionless results unchanged."""
    radii = np.array([0.5, 1.0])
    densities = np.array([0.2, 0.01])
    p = np.arange(0, 3001) * 0.02
    r = np.array([0.0, 0.7, 1.3, 2.1, 3.0])
    a = pys.Solver(densities / ureg.m**3, radii * ureg.m, p / ureg.m).compute(r * ureg.m)
    b = pys.Solver(densities / ureg.nm**3, radii * ureg.nm, p / ureg.nm).compute(r * ureg.nm)
    np.testing.assert_allclose(b.Cpy, a.Cpy, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(b.h, a.h, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(b.g, a.g, rtol=1e-9)


def test_unit_properties_need_the_registry(isolated):
    out = isolated(
        """
        import sys, types
        import numpy as np
        import pint
        from Orvanta.binary import interface_pint
        ureg = interface_pint.get_ureg()
        from Orvanta.binary import binding_py_solver as pys
        solver = pys.Solver(np.array([0.1]) / ureg.m**3, np.array([0.5]) * ureg.m,
                            np.array([0.0, 1.0]) / ureg.m)
        sys.modules["Orvanta.binary.interface_pint"] = types.ModuleType("Orvanta.binary.interface_pint")
        res = solver.compute(np.array([1.0]) * ureg.m)
        for name in ("epsilons", "A_i", "Cpy", "H", "h", "g"):
            getattr(res, name)
        failed = []
        for name in ("radii", "densities", "p", "distances", "R_ij", "S_ij", "B_i", "D_ij"):
            try:
                getattr(res, name)
            except RuntimeError as e:
                failed.append(str(e))
        print(len(failed), set(failed))
        """
    )
    assert out.strip() == "8 {'Orvanta.binary.interface_pint.get_ureg not found.'}"
