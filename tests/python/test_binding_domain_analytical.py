"""The module binding_domain_analytical: RoundingMode and the PYDomain class."""

import ctypes
import decimal
import fractions as fractions_module
import json
import math
import os
import subprocess
import sys

import numpy as np
import pint
import pytest

from Orvanta.binary import binding_domain_analytical as bda
from Orvanta.binary.binding_domain_analytical import PYDomain, RoundingMode

K = 4.1887902047863905  # 4 pi / 3
COUNT_TOO_LARGE = (
    "expected particle count does not fit a signed 64-bit integer (it must be finite and below 2^63)."
)

WORKED_TABLE = (
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
    "| bin | radius (m) | particle_volume (m^3) | number_fraction | volume_fraction | particle_count | number_density (1/m^3) |\n"
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
    "|   0 |      1e-06 |           4.18879e-18 |             0.5 |       0.0167552 |              4 |                  4e+15 |\n"
    "|   1 |      2e-06 |           3.35103e-17 |             0.3 |       0.0670206 |              2 |                  2e+15 |\n"
    "|   2 |      3e-06 |           1.13097e-16 |             0.2 |        0.226195 |              2 |                  2e+15 |\n"
    "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
)


def worked(ureg, mode=None):
    args = (1e-5 * ureg.meter, np.array([1e-6, 2e-6, 3e-6]) * ureg.meter, 0.3, [5, 3, 2])
    return PYDomain(*args) if mode is None else PYDomain(*args, mode)


def stored(text, base, closing):
    """A docstring as the module stores it: indented lines between two line feeds."""
    lines = [(" " * base + line) if line else "" for line in text.split("\n")]
    return "\n" + "\n".join(lines) + "\n" + " " * closing


# ---------------------------------------------------------------------------------------------
# Docstrings

MODULE_DOC = (
    "Polydisperse cubic domain (analytical) with unit handling performed in the pybind11 wrapper.\n\n"
    "This module exposes a C++ implementation of a cubic simulation domain containing a\n"
    "polydisperse population of spherical particles. The numerical core operates in\n"
    "base SI units (meters), while the Python interface accepts and returns Pint quantities.\n\n"
    "Key conventions\n---------------\n"
    "- All lengths are stored internally in meters.\n"
    "- Radii arrays are returned as Pint quantities in meters.\n"
    "- Volumes are returned as Pint quantities in meter**3.\n"
    "- Number densities are returned as Pint quantities in 1/meter**3.\n"
    "- Fractions (number fractions and volume fractions) are dimensionless NumPy arrays.\n\n"
    "The domain is specified by:\n"
    "- size: cubic side length\n"
    "- radii: per bin particle radii\n"
    "- volume_fraction: total occupied volume fraction\n"
    "- number_fractions: per bin number fractions (normalized to sum to 1)\n\n"
    "The class provides deterministic conversion from fractional counts to integer\n"
    "particle counts using the configured rounding mode."
)
ROUNDING_MODE_DOC = (
    "Rounding mode used when converting expected (non integer) particle counts to integers.\n\n"
    "Values\n------\nfloor\n    Always round down (equivalent to numpy.floor).\n"
    "round\n    Round to nearest integer (equivalent to numpy.round / std::llround semantics).\n\n"
    "Notes\n-----\nThis affects:\n- number_of_particles_total\n- number_of_particles_per_radius\n"
    "- particle_densities_per_radius\n- particle_density_total"
)
CLASS_DOC = (
    "Cubic simulation domain containing a polydisperse population of spherical particles.\n\n"
    "The numerical core stores all lengths in meters and all fractions as dimensionless\n"
    "floating point values. The wrapper converts Pint quantities to meters on input and\n"
    "reconstructs Pint quantities on output.\n\n"
    "Parameters\n----------\n"
    "size : pint.Quantity\n    Side length of the cubic domain. Converted to meters internally.\n"
    "radii : pint.Quantity[ndarray]\n"
    "    One dimensional array of particle radii defining the bins. Converted to meters internally.\n"
    "volume_fraction : float\n"
    "    Total occupied volume fraction (dimensionless). Typical range is (0, 1].\n"
    "number_fractions : array_like of float\n"
    "    Number fractions per bin. Must be non negative and sum to a positive value. The\n"
    "    constructor normalizes them to sum to 1.\n"
    "rounding_mode : RoundingMode, default=floor\n"
    "    Rounding mode used when converting expected counts to integers.\n\n"
    "Notes\n-----\n"
    "- The model assumes a single specification mechanism: number fractions plus a total\n"
    "volume fraction. If you later support alternative specifications (densities, volume\n"
    "fractions), expose them explicitly as different constructors to avoid ambiguous states.\n"
    "- All returned arrays are NumPy arrays. Quantities are returned as Pint quantities with\n"
    "SI units (meter, meter**3, 1/meter**3)."
)
PARTICLE_VOLUMES_DOC = (
    "Per bin particle volumes.\n\nReturns\n-------\npint.Quantity[ndarray]\n"
    "    One dimensional array of per particle volumes in meter**3 computed as (4/3)\u03c0 r^3."
)
NUMBER_OF_PARTICLES_TOTAL_DOC = (
    "Total inferred particle count.\n\nThis is computed from:\n"
    "- total_particle_volume = volume_fraction * volume\n- mean_particle_volume_number_weighted\n"
    "and then rounded according to rounding_mode.\n\nReturns\n-------\nint\n"
    "    Total integer particle count."
)
SAMPLE_RADII_DOC = (
    "Sample particle radii according to number_fractions.\n\nParameters\n----------\n"
    "number_of_samples : int\n    Number of radii draws.\nseed : Optional[int]\n"
    "    RNG seed. If None, a non deterministic seed is used.\n\nReturns\n-------\n"
    "pint.Quantity[ndarray]\n    One dimensional Pint quantity array of sampled radii in meters."
)
BINS_TABLE_DOC = (
    "Return the per bin table as a string.\n\nParameters\n----------\nprecision : int, default=6\n"
    "    Significant digits used for numeric formatting.\n\nReturns\n-------\nstr\n"
    "    Formatted table in base units."
)


def test_module_and_class_docstrings():
    assert bda.__doc__ == stored(MODULE_DOC, 12, 8)
    assert len(bda.__doc__) == 1250
    assert PYDomain.__doc__ == stored(CLASS_DOC, 12, 12)
    assert len(PYDomain.__doc__) == 1610
    # pybind11 appends its member list after the stored text.
    stored_mode = stored(ROUNDING_MODE_DOC, 16, 12)
    assert len(stored_mode) == 630
    assert RoundingMode.__doc__.startswith(stored_mode)
    assert "floor" in RoundingMode.__doc__[630:] and "round" in RoundingMode.__doc__[630:]


def test_property_and_method_docstrings():
    doc = PYDomain.particle_volumes.__doc__
    assert doc == stored(PARTICLE_VOLUMES_DOC, 16, 12)
    assert "(4/3)\u03c0 r^3" in doc and doc.encode("utf-8").count("\u03c0".encode("utf-8")) == 1
    assert PYDomain.number_of_particles_total.__doc__ == stored(NUMBER_OF_PARTICLES_TOTAL_DOC, 16, 12)
    # Methods: pybind11 writes the signature line, a blank line, the stored text and a line feed.
    signature, text = split_method_doc(PYDomain.sample_radii.__doc__)
    assert text == stored(SAMPLE_RADII_DOC, 16, 12)
    assert signature == (
        "sample_radii(self: Orvanta.binary.binding_domain_analytical.PYDomain, number_of_samples: "
        "typing.SupportsInt | typing.SupportsIndex, seed: object = None) -> object"
    )
    signature, text = split_method_doc(PYDomain.bins_table.__doc__)
    assert text == stored(BINS_TABLE_DOC, 16, 12)
    assert signature.endswith("precision: typing.SupportsInt | typing.SupportsIndex = 6) -> str")
    signature, text = split_method_doc(PYDomain.__init__.__doc__)
    assert signature == (
        "__init__(self: Orvanta.binary.binding_domain_analytical.PYDomain, size: object, radii: object, "
        "volume_fraction: object, number_fractions: object, rounding_mode: "
        "Orvanta.binary.binding_domain_analytical.RoundingMode = <RoundingMode.floor: 0>) -> None"
    )
    assert text.startswith("\n                Create a polydisperse cubic domain.\n\n                All unit")
    assert text.endswith("\n                PYDomain\n                    A configured domain instance.\n            ")


def split_method_doc(doc):
    signature, _, rest = doc.partition("\n\n")
    assert rest.endswith("\n")
    return signature, rest[:-1]


# ---------------------------------------------------------------------------------------------
# RoundingMode


def test_rounding_mode_is_a_strict_module_scoped_enumeration():
    assert list(RoundingMode.__members__) == ["floor", "round"]
    assert int(RoundingMode.floor) == 0 and RoundingMode.round.value == 1
    assert RoundingMode.round.name == "round"
    assert (RoundingMode.floor == 0) is False
    assert RoundingMode.floor == RoundingMode.floor and RoundingMode.floor != RoundingMode.round
    with pytest.raises(TypeError):
        RoundingMode.floor < RoundingMode.round  # noqa: B015
    assert not hasattr(bda, "floor") and not hasattr(bda, "round")
    assert not hasattr(PYDomain, "RoundingMode")
    assert [name for name in vars(bda) if not name.startswith("__")] == ["RoundingMode", "PYDomain"]
    assert hash(RoundingMode.round) == hash(RoundingMode.round)


# ---------------------------------------------------------------------------------------------
# Constructor


def test_rounding_mode_argument(ureg):
    default = worked(ureg)
    floor = worked(ureg, RoundingMode.floor)
    assert default.number_of_particles_total == floor.number_of_particles_total == 8
    assert worked(ureg, RoundingMode.round).number_of_particles_total == 9  # positional
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        worked(ureg, 1)
    keyword = PYDomain(
        size=1e-5 * ureg.meter,
        radii=np.array([1e-6, 2e-6, 3e-6]) * ureg.meter,
        volume_fraction=0.3,
        number_fractions=[5, 3, 2],
        rounding_mode=RoundingMode.round,
    )
    assert keyword.number_of_particles_total == 9


def test_conversions_of_the_arguments(ureg):
    radii = np.array([1.0, 2.0]) * ureg.micrometer
    d = PYDomain(2 * ureg.kilometer, radii, 1, [2, 6])
    assert d.size.to("meter").magnitude == 2000.0 and str(d.size.units) == "meter"
    np.testing.assert_array_equal(d.radii.magnitude, [1e-6, 2e-6])
    assert d.volume_fraction == 1.0 and type(d.volume_fraction) is float
    np.testing.assert_array_equal(d.number_fractions, [0.25, 0.75])
    assert PYDomain(1 * ureg.m, radii, 0.1 + 0.2, [1, 1]).volume_fraction == 0.1 + 0.2
    assert PYDomain(1 * ureg.m, radii, "0.5", [1, 1]).volume_fraction == 0.5
    assert PYDomain(1 * ureg.m, radii, np.float32(0.25), [1, 1]).volume_fraction == 0.25
    strided = np.arange(6.0)[1::3]  # [1.0, 4.0]
    np.testing.assert_array_equal(PYDomain(1 * ureg.m, radii, 0.5, strided).number_fractions, [0.2, 0.8])


@pytest.mark.parametrize(
    "make, error, message",
    [
        # Conversions, in argument order, and always before the native checks.
        (lambda u: (1e-5, [1] * u.um, 0.3, [1]), AttributeError, "to"),
        (lambda u: (1 * u.s, 1 * u.um, 0.3, [[1]]), pint.DimensionalityError, None),
        (lambda u: (1 * u.m, 1 * u.um, 0.3, [1]), ValueError, "^radii must be a one dimensional quantity array.$"),
        (lambda u: (1 * u.m, np.ones((2, 1)) * u.um, 0.3, [1, 1]), ValueError, "radii must be a one dimensional"),
        (lambda u: (1 * u.m, [1.0] * u.um, None, [[1]]), TypeError, None),
        (lambda u: (1 * u.m, [1.0] * u.um, "abc", [[1]]), ValueError, "could not convert"),
        (lambda u: (-1 * u.m, [1, 2] * u.um, 0.3, [[1, 2]]), ValueError, "^number_fractions must be a one dimensional array.$"),
        # The native checks, first failure first.
        (lambda u: (-1 * u.m, [] * u.um, 2.0, []), ValueError, r"^size must be positive\.$"),
        (lambda u: (1 * u.m, [1] * u.um, 1.5, [1]), ValueError, r"^volume_fraction must be in \(0, 1\]\.$"),
        (lambda u: (1 * u.m, np.array([]) * u.um, 0.3, []), ValueError, r"^radii must not be empty\.$"),
        (lambda u: (1 * u.m, [0, 1] * u.um, 0.3, [1]), ValueError, r"^radii must be strictly positive and finite\.$"),
        (lambda u: (1 * u.m, [1, 1] * u.um, 0.3, [1]), ValueError, r"^number_fractions must have the same length as radii\.$"),
        (lambda u: (1 * u.m, [1, 1] * u.um, 0.3, [-1, np.nan]), ValueError, r"^number_fractions must be non negative\.$"),
        (lambda u: (1 * u.m, [1, 1] * u.um, 0.3, [np.nan, -1]), ValueError, r"^number_fractions must be finite\.$"),
        (lambda u: (1 * u.m, [1, 1] * u.um, 0.3, [0, 0]), ValueError, r"^number_fractions must sum to a positive value\.$"),
    ],
)
def test_constructor_errors(ureg, make, error, message):
    with pytest.raises(error) as raised:
        PYDomain(*make(ureg))
    if message is not None:
        assert raised.match(message)


def test_registry_is_fetched_at_every_use(ureg, monkeypatch):
    import Orvanta.binary.interface_pint as interface_pint

    other = pint.UnitRegistry()
    calls = []

    def counting():
        calls.append(1)
        return other

    monkeypatch.setattr(interface_pint, "get_ureg", counting)
    d = PYDomain(other.Quantity(1e-5, "meter"), other.Quantity([1e-6], "meter"), 0.3, [1])
    assert len(calls) == 2  # size and radii
    assert d.size._REGISTRY is other
    assert d.radii._REGISTRY is other and d.particle_densities_per_radius._REGISTRY is other
    assert len(calls) == 5
    d.sample_radii(2, 1)
    assert len(calls) == 6
    d.number_fractions, d.volume_fraction, d.number_of_particles_total  # no units: no registry
    assert len(calls) == 6

    monkeypatch.delattr(interface_pint, "get_ureg")
    with pytest.raises(RuntimeError, match=r"^Orvanta\.binary\.interface_pint\.get_ureg not found\.$"):
        d.volume


# ---------------------------------------------------------------------------------------------
# Properties

PROPERTIES = [
    ("size", "meter"),
    ("radii", "meter"),
    ("volume_fraction", None),
    ("number_fractions", None),
    ("volume", "meter ** 3"),
    ("particle_volumes", "meter ** 3"),
    ("total_particle_volume", "meter ** 3"),
    ("mean_particle_volume_number_weighted", "meter ** 3"),
    ("number_of_particles_total", None),
    ("number_of_particles_per_radius", None),
    ("particle_densities_per_radius", "1 / meter ** 3"),
    ("particle_density_total", "1 / meter ** 3"),
    ("volume_fraction_per_radius", None),
]


def test_properties_in_order_with_units(ureg):
    names = [name for name, value in vars(PYDomain).items() if isinstance(value, property)]
    assert names == [name for name, _ in PROPERTIES]
    d = worked(ureg)
    for name, unit in PROPERTIES:
        value = getattr(d, name)
        if unit is None:
            assert not isinstance(value, ureg.Quantity), name
        else:
            assert isinstance(value, ureg.Quantity) and str(value.units) == unit, name
    method_names = [name for name in vars(PYDomain) if name in ("sample_radii", "print_bins", "bins_table")]
    assert method_names == ["sample_radii", "print_bins", "bins_table"]


def test_worked_example_values(ureg):
    d = worked(ureg)
    assert d.size.magnitude == 1e-5
    np.testing.assert_array_equal(d.radii.magnitude, [1e-6, 2e-6, 3e-6])
    np.testing.assert_array_equal(d.number_fractions, [0.5, 0.3, 0.2])
    assert d.volume.magnitude == (1e-5 * 1e-5) * 1e-5
    np.testing.assert_array_equal(d.particle_volumes.magnitude, [((K * r) * r) * r for r in (1e-6, 2e-6, 3e-6)])
    assert d.total_particle_volume.magnitude == ((1e-5 * 1e-5) * 1e-5) * 0.3
    assert d.mean_particle_volume_number_weighted.magnitude == pytest.approx(3.4767e-17, rel=1e-4)
    assert d.number_of_particles_total == 8 and type(d.number_of_particles_total) is int
    counts = d.number_of_particles_per_radius
    assert counts.dtype == np.int64 and counts.tolist() == [4, 2, 2]
    np.testing.assert_allclose(d.particle_densities_per_radius.magnitude, [4e15, 2e15, 2e15], rtol=1e-12)
    assert d.particle_density_total.magnitude == pytest.approx(8e15, rel=1e-12)
    fractions = d.volume_fraction_per_radius
    assert fractions.dtype == np.float64 and fractions[0] == pytest.approx(0.0167552, abs=5e-8)
    r = worked(ureg, RoundingMode.round)
    assert r.number_of_particles_total == 9 and r.number_of_particles_per_radius.tolist() == [4, 3, 2]


def test_read_only_properties_dynamic_attributes_and_fresh_arrays(ureg):
    d = worked(ureg)
    for name, _ in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(d, name, 1)
        with pytest.raises(AttributeError):
            delattr(d, name)
    d.label = "sample A"
    assert d.label == "sample A" and d.__dict__ == {"label": "sample A"}
    radii = d.radii
    radii[0] = 5 * ureg.meter
    counts = d.number_of_particles_per_radius
    counts[:] = 0
    assert d.radii.magnitude[0] == 1e-6 and d.number_of_particles_per_radius.tolist() == [4, 2, 2]
    assert d.number_fractions is not d.number_fractions


def test_counts_of_2_to_63_or_more_are_rejected(ureg):
    # A 1 m cube of nanometre particles holds about 2.4e26 of them.
    for mode in (RoundingMode.floor, RoundingMode.round):
        d = PYDomain(1 * ureg.m, [1.0] * ureg.nm, 1.0, [1], mode)
        for name in ("number_of_particles_total", "number_of_particles_per_radius", "particle_density_total"):
            with pytest.raises(ValueError) as raised:
                getattr(d, name)
            assert str(raised.value) == COUNT_TOO_LARGE
        with pytest.raises(ValueError, match="does not fit a signed 64-bit integer"):
            d.bins_table()
    d = PYDomain(1e200 * ureg.m, [1.0] * ureg.m, 0.5, [1])  # the cube volume is infinite
    with pytest.raises(ValueError, match="does not fit a signed 64-bit integer"):
        d.number_of_particles_total


def test_mean_particle_volume_must_be_positive(ureg):
    d = PYDomain(1 * ureg.m, [1e-110, 2e-110] * ureg.m, 0.5, [1, 1])  # the particle volumes underflow to 0
    with pytest.raises(ValueError, match=r"^mean particle volume must be positive\.$"):
        d.particle_densities_per_radius


BIG = np.finfo(np.float64).max


@pytest.mark.parametrize(
    "fractions",
    [[1e308, 1e308], [BIG, BIG, 1.0], [BIG, 0.0, 3.0, BIG / 3], [1.5e308, 1e308, 5e-324], [1e308] * 1000],
)
def test_fractions_whose_sum_overflows_keep_their_ratios(ureg, fractions):
    d = PYDomain(1 * ureg.mm, np.linspace(10.0, 20.0, len(fractions)) * ureg.um, 0.2, fractions)
    # Normalising is invariant under an exact power-of-two scaling, here one that keeps the sum finite.
    scaled = PYDomain(1 * ureg.mm, np.linspace(10.0, 20.0, len(fractions)) * ureg.um, 0.2,
                      [math.ldexp(f, -12) for f in fractions])
    assert d.number_fractions.tobytes() == scaled.number_fractions.tobytes()
    total = sum(map(fractions_module.Fraction, fractions))
    exact = [float(fractions_module.Fraction(f) / total) for f in fractions]
    assert d.number_fractions.tolist() == pytest.approx(exact, rel=1e-12, abs=1e-300)  # summation error


def test_fractions_whose_sum_overflows_count_and_draw_like_their_ratios(ureg):
    args = (1 * ureg.mm, [10.0, 20.0] * ureg.um, 0.2)
    huge = PYDomain(*args, [1e308, 1e308], RoundingMode.round)
    ones = PYDomain(*args, [1, 1], RoundingMode.round)
    assert huge.number_fractions.tolist() == [0.5, 0.5]
    assert huge.number_of_particles_per_radius.tolist() == ones.number_of_particles_per_radius.tolist()
    assert huge.bins_table() == ones.bins_table()
    np.testing.assert_array_equal(huge.sample_radii(50, 3).magnitude, ones.sample_radii(50, 3).magnitude)


# ---------------------------------------------------------------------------------------------
# sample_radii


def test_sample_radii_worked_draw(ureg):
    radii = worked(ureg).sample_radii(8, 5489)
    assert isinstance(radii, ureg.Quantity) and str(radii.units) == "meter"
    assert radii.magnitude.dtype == np.float64 and radii.magnitude.shape == (8,)
    np.testing.assert_array_equal(radii.magnitude, [2e-6, 1e-6, 2e-6, 3e-6, 1e-6, 1e-6, 1e-6, 1e-6])


def test_sample_radii_seed_conversion(ureg):
    d = worked(ureg)
    five = d.sample_radii(10, 5).magnitude
    np.testing.assert_array_equal(d.sample_radii(10, 5).magnitude, five)
    np.testing.assert_array_equal(d.sample_radii(10, seed=5.9).magnitude, five)
    np.testing.assert_array_equal(d.sample_radii(10, "5").magnitude, five)
    np.testing.assert_array_equal(d.sample_radii(number_of_samples=10, seed=np.int64(5)).magnitude, five)
    np.testing.assert_array_equal(d.sample_radii(4, 5).magnitude, five[:4])
    assert d.sample_radii(3, 2**64 - 1).magnitude.shape == (3,)
    assert d.sample_radii(1000).magnitude.shape == (1000,)  # seed None: a random device value
    for seed in (-1, 2**64):
        with pytest.raises(OverflowError):
            d.sample_radii(10, seed)
    with pytest.raises(ValueError):
        d.sample_radii(10, "five")
    with pytest.raises(TypeError):
        d.sample_radii(10, [5])


def test_sample_radii_count_checks(ureg):
    d = worked(ureg)
    for count in (0, -5):
        with pytest.raises(ValueError, match=r"^number_of_samples must be > 0\.$"):
            d.sample_radii(count, 1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        d.sample_radii(2.0, 1)
    # The seed is resolved before the count is checked.
    with pytest.raises(ValueError, match="invalid literal for int"):
        d.sample_radii(0, "five")


def test_sample_radii_by_number_fraction(ureg):
    d = PYDomain(1 * ureg.m, [1.0, 2.0, 3.0] * ureg.um, 0.5, [1, 0, 1])
    radii = d.sample_radii(20000, 11).magnitude
    assert not np.any(radii == 2e-6)
    assert np.mean(radii == 1e-6) == pytest.approx(0.5, abs=0.02)
    single = PYDomain(1 * ureg.m, [4.0] * ureg.um, 0.5, [3])
    np.testing.assert_array_equal(single.sample_radii(5).magnitude, [4e-6] * 5)


# ---------------------------------------------------------------------------------------------
# Bins table


def reference_table(d, precision):
    """The bins table built independently from the properties and printf's %.*g."""
    digits = 6 if precision < 0 else precision

    def number(value):
        return "%.*g" % (digits, value)

    headers = ["bin", "radius (m)", "particle_volume (m^3)", "number_fraction", "volume_fraction",
               "particle_count", "number_density (1/m^3)"]
    columns = zip(d.radii.magnitude, d.particle_volumes.magnitude, d.number_fractions,
                  d.volume_fraction_per_radius, d.number_of_particles_per_radius,
                  d.particle_densities_per_radius.magnitude)
    rows = [[str(i), number(r), number(v), number(x), number(f), str(c), number(n)]
            for i, (r, v, x, f, c, n) in enumerate(columns)]
    widths = [max(len(cell) for cell in column) for column in zip(headers, *rows)]
    separator = "+" + "".join("-" * (w + 2) + "+" for w in widths)
    lines = [separator, "|" + "".join(f" {h.ljust(w)} |" for h, w in zip(headers, widths)), separator]
    lines += ["|" + "".join(f" {c.rjust(w)} |" for c, w in zip(row, widths)) for row in rows]
    lines.append(separator)
    return "\n".join(lines) + "\n"


def test_bins_table_worked_example(ureg):
    d = worked(ureg)
    assert d.bins_table() == WORKED_TABLE
    assert d.bins_table(6) == d.bins_table(precision=6) == WORKED_TABLE
    assert d.bins_table(0) == d.bins_table(1)
    assert "|                 4e-18 |" in d.bins_table(0) and "|            0.07 |" in d.bins_table(0)
    assert d.bins_table(-3) == WORKED_TABLE
    wide = d.bins_table(17)
    assert "| 9.9999999999999995e-07 |" in wide and "| 0.016755160819145559 |" in wide
    assert wide.split("\n")[1].startswith("| bin | radius (m)             |")


@pytest.mark.parametrize("precision", [-1, 0, 1, 3, 6, 17, 25, 766, 767, 2000])
@pytest.mark.parametrize(
    "make",
    [
        lambda u: worked(u),
        # Twelve bins (two-digit bin numbers) with counts wider than their header.
        lambda u: PYDomain(1 * u.m, np.linspace(1, 3, 12) * u.um, 0.6, np.arange(1, 13), RoundingMode.round),
        lambda u: PYDomain(3 * u.um, [1.0] * u.um, 0.9, [1]),
    ],
)
def test_bins_table_against_reference(ureg, make, precision):
    d = make(ureg)
    assert d.bins_table(precision) == reference_table(d, precision)


def test_bins_table_precision_must_be_a_32_bit_int(ureg, capfd):
    d = worked(ureg)
    for precision in (2.5, 2**31, -(2**31) - 1):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            d.bins_table(precision)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            d.print_bins(precision)
    ctypes.CDLL(None).fflush(None)
    assert capfd.readouterr().out == ""
    assert d.bins_table(-(2**31)) == WORKED_TABLE


def test_the_largest_precision_gives_every_exact_digit_at_once(ureg, capfd):
    # Past 767 significant digits (the longest exact expansion of a double) the text cannot change.
    d = worked(ureg)
    table = d.bins_table(2**31 - 1)
    assert table == d.bins_table(767) == reference_table(d, 2**31 - 1)
    exact = decimal.Decimal(float(d.volume_fraction_per_radius[0]))  # every digit of the double
    assert f"| {exact} |" in table and len(str(exact)) > 50
    d.print_bins(2**31 - 1)
    ctypes.CDLL(None).fflush(None)
    assert capfd.readouterr().out == table


def test_print_bins_writes_the_table_through_c_stdio(ureg, capfd):
    d = worked(ureg)
    libc = ctypes.CDLL(None)
    libc.fflush(None)
    capfd.readouterr()
    assert d.print_bins() is None
    d.print_bins(precision=17)
    libc.fflush(None)  # stdio is not flushed by print_bins itself
    captured = capfd.readouterr()
    assert captured.out == WORKED_TABLE + d.bins_table(17)
    assert captured.err == ""


# A child that builds and prints a table of 10,000 bins (1.3 MB) with its address space capped at
# 0 to 16 MiB above what it already uses, half a MiB apart. Tables go to its stdout (C stdio), the
# outcomes to its stderr.
CAPPED_TABLES = """
import ctypes, json, resource, sys
import numpy as np
from Orvanta.binary import binding_domain_analytical as bda
from Orvanta.binary.interface_pint import get_ureg
u = get_ureg()
n = 10000
d = bda.PYDomain(1 * u.mm, np.linspace(1.0, 2.0, n) * u.um, 0.3, np.ones(n))
full = len(d.bins_table(6))
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
outcomes = {"bins_table": [], "print_bins": []}
for extra in range(0, 33 << 19, 1 << 19):
    for name in outcomes:
        resource.setrlimit(resource.RLIMIT_AS, (used + extra, hard))
        try:
            text = getattr(d, name)(6)
            outcome = "whole" if text is None or len(text) == full else len(text)
        except MemoryError:
            outcome = "MemoryError"
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        outcomes[name].append(outcome)
        text = None
ctypes.CDLL(None).fflush(None)
print(json.dumps(outcomes), file=sys.stderr)
"""


def test_a_table_under_a_memory_cap_is_whole_or_raises(ureg):
    # A fixed mmap threshold: every large block is mapped when allocated and unmapped when freed, so
    # no earlier call leaves reserved memory behind for a later one under its cap.
    environment = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    done = subprocess.run([sys.executable, "-c", CAPPED_TABLES], capture_output=True, text=True, timeout=300,
                          env=environment)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = json.loads(done.stderr.splitlines()[-1])
    n = 10000
    table = PYDomain(1 * ureg.mm, np.linspace(1.0, 2.0, n) * ureg.um, 0.3, np.ones(n)).bins_table(6)
    for name, seen in outcomes.items():
        assert set(seen) == {"MemoryError", "whole"}, (name, seen)  # never a table cut short
    assert done.stdout == table * outcomes["print_bins"].count("whole")


def test_module_works_on_its_own(isolated):
    out = isolated(
        """
        import sys
        from Orvanta.binary import binding_domain_analytical as bda
        from Orvanta.binary.interface_pint import get_ureg
        u = get_ureg()
        d = bda.PYDomain(1e-5 * u.m, [1e-6, 2e-6, 3e-6] * u.m, 0.3, [5, 3, 2], bda.RoundingMode.round)
        print(d.number_of_particles_per_radius.tolist())
        print(sorted(m for m in sys.modules if m.startswith("Orvanta.binary.")))
        """
    )
    assert out.splitlines() == [
        "[4, 3, 2]",
        "['Orvanta.binary.binding_domain_analytical', 'Orvanta.binary.interface_pint']",
    ]
