"""The unit interop library, through the test-only module that exposes it."""

import sys
import types

import numpy as np
import pint
import pytest

units = pytest.importorskip("_units_probe")


@pytest.fixture
def swap_interface(monkeypatch):
    """Replace Orvanta.binary.interface_pint by a module of the test's making."""

    def swap(**attributes):
        module = types.ModuleType("Orvanta.binary.interface_pint")
        module.__dict__.update(attributes)
        monkeypatch.setitem(sys.modules, "Orvanta.binary.interface_pint", module)

    return swap


def test_registry_is_the_package_registry(ureg):
    assert units.get_unit_registry() is ureg


def test_registry_is_fetched_anew_at_every_call(swap_interface):
    registries = iter([pint.UnitRegistry(), pint.UnitRegistry()])
    handed_out = []

    def get_ureg():
        handed_out.append(next(registries))
        return handed_out[-1]

    swap_interface(get_ureg=get_ureg)
    assert units.get_unit_registry() is handed_out[0]
    assert units.get_unit_registry() is handed_out[1]


def test_missing_get_ureg_is_a_runtime_error(swap_interface, ureg):
    swap_interface()
    for call in (units.get_unit_registry, lambda: units.quantity_to_meters(ureg.Quantity(1.0, "m"))):
        with pytest.raises(RuntimeError, match=r"^Orvanta\.binary\.interface_pint\.get_ureg not found\.$"):
            call()


def test_missing_interface_module_raises_the_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "Orvanta.binary.interface_pint", None)
    with pytest.raises(ImportError):
        units.get_unit_registry()


def test_errors_of_get_ureg_propagate(swap_interface):
    def get_ureg():
        raise KeyError("no registry")

    swap_interface(get_ureg=get_ureg)
    with pytest.raises(KeyError):
        units.get_unit_registry()


@pytest.mark.parametrize(
    "magnitude, unit, expected",
    [(2.5, "millimeter", 0.0025), (3, "meter", 3.0), (np.int64(7), "kilometer", 7000.0), (1.0, "inch", 0.0254)],
)
def test_quantity_to_meters(ureg, magnitude, unit, expected):
    value = units.quantity_to_meters(ureg.Quantity(magnitude, unit))
    assert type(value) is float and value == pytest.approx(expected, rel=1e-15)


def test_quantity_to_meters_refusals(ureg):
    with pytest.raises(AttributeError):
        units.quantity_to_meters(2.0)
    with pytest.raises(pint.DimensionalityError):
        units.quantity_to_meters(ureg.Quantity(1.0, "second"))


def test_quantity_array_to_meters(ureg):
    assert units.quantity_array_to_meters(ureg.Quantity(np.array([1, 2]), "centimeter")) == [0.01, 0.02]
    assert units.quantity_array_to_meters(ureg.Quantity(np.array([]), "meter")) == []
    for bad in (ureg.Quantity(1.0, "meter"), ureg.Quantity(np.ones((2, 2)), "meter")):
        with pytest.raises(ValueError, match=r"^radii must be a one dimensional quantity array\.$"):
            units.quantity_array_to_meters(bad)


@pytest.mark.parametrize(
    "value, expected",
    [([1, 2, 3], [1.0, 2.0, 3.0]), ([], []), (np.arange(10.0)[::3], [0.0, 3.0, 6.0, 9.0]), ((0.5, True), [0.5, 1.0])],
)
def test_to_float64_vector(value, expected):
    assert units.to_float64_vector(value) == expected


@pytest.mark.parametrize("value", [1.0, [[1, 2], [3, 4]]])
def test_to_float64_vector_refuses_other_shapes(value):
    with pytest.raises(ValueError, match=r"^number_fractions must be a one dimensional array\.$"):
        units.to_float64_vector(value)


def test_to_float64_vector_passes_numpy_errors_on():
    with pytest.raises(ValueError, match="could not convert"):
        units.to_float64_vector(["a"])


def test_meters_quantity(ureg):
    q = units.meters_quantity(ureg, 1.5)
    assert isinstance(q, ureg.Quantity) and q.magnitude == 1.5 and q.units == ureg.meter


def test_length_to_meters(ureg):
    assert units.length_to_meters(ureg.Quantity(2.5, "millimeter")) == pytest.approx(0.0025, rel=1e-15)
    for number in (True, 3, 2.0):
        with pytest.raises(TypeError, match=r"^length must be a pint\.Quantity \(numbers without units are not accepted\)$"):
            units.length_to_meters(number)
    with pytest.raises(TypeError, match=r"^length must be a pint\.Quantity \(must provide a \.to method\)$"):
        units.length_to_meters("1 m")

    class NoMagnitude:
        def to(self, unit):
            return object()

    with pytest.raises(TypeError, match=r"^length\.to\('meter'\) did not return an object with a magnitude attribute$"):
        units.length_to_meters(NoMagnitude())

    class TextMagnitude:
        def to(self, unit):
            assert unit == "meter"
            return types.SimpleNamespace(magnitude="abc")

    with pytest.raises(RuntimeError):
        units.length_to_meters(TextMagnitude())


def test_quantity_iterable_to_vector(ureg):
    q = ureg.Quantity
    assert units.quantity_iterable_to_vector([q(1, "cm"), q(2, "mm")], "meter") == pytest.approx([0.01, 0.002], rel=1e-15)
    assert units.quantity_iterable_to_vector((q(x, "m") for x in range(3)), "centimeter") == [0.0, 100.0, 200.0]
    with pytest.raises(TypeError, match=r"^expected an iterable of pint\.Quantity objects$"):
        units.quantity_iterable_to_vector(1.0, "meter")

    converted = []

    class Recording:
        def to(self, unit):
            converted.append(unit)
            return types.SimpleNamespace(magnitude=1.0)

    with pytest.raises(TypeError, match=r"^expected pint\.Quantity elements \(numbers without units are not accepted\)$"):
        units.quantity_iterable_to_vector([Recording(), 2.0], "meter")
    assert converted == ["meter"]
    with pytest.raises(TypeError, match=r"^expected pint\.Quantity elements \(missing \.to method\)$"):
        units.quantity_iterable_to_vector(["x"], "meter")

    class NoMagnitude:
        def to(self, unit):
            return object()

    with pytest.raises(TypeError, match=r"^quantity\.to\(unit\) did not return an object with a magnitude attribute$"):
        units.quantity_iterable_to_vector([NoMagnitude()], "meter")


def test_quantity_registry(ureg):
    assert units.quantity_registry(ureg.Quantity(1.0, "m")) is ureg
    with pytest.raises(TypeError, match=r"^length must be a pint\.Quantity \(missing _REGISTRY\)$"):
        units.quantity_registry(1.0)


def test_none_object_cache_is_created_once():
    value, obj, address = units.none_object_cache()
    assert (value, obj) == (0, None)
    assert units.none_object_cache()[2] == address
