"""Our stand-in for the package's domain module: the box and the radius samplers."""

import math
import sys

import pytest

from Orvanta.binary import domain_sampler_module as dsm


def test_domain_fields_and_volume():
    d = dsm.MCDomain(1.0, 2.0, 0.5, True)
    assert (d.length_x, d.length_y, d.length_z, d.volume, d.periodic) == (1.0, 2.0, 0.5, 1.0, True)
    assert dsm.MCDomain(length_x=0.1, length_y=0.2, length_z=0.3, periodic=False).volume == 0.1 * 0.2 * 0.3
    with pytest.raises(AttributeError):
        d.length_x = 3.0


@pytest.mark.parametrize("lengths", [(0.0, 1.0, 1.0), (1.0, -1.0, 1.0), (1.0, 1.0, math.nan), (math.inf, 1.0, 1.0)])
def test_domain_refuses_bad_lengths(lengths):
    with pytest.raises(ValueError, match="domain lengths must be finite and > 0"):
        dsm.MCDomain(*lengths, False)


@pytest.mark.parametrize(
    "lengths",
    [(1e200, 1e200, 1.0), (1e-200, 1e-200, 1e-200), (sys.float_info.max, 2.0, 1.0), (5e-324, 0.5, 1.0)],
)
def test_domain_refuses_a_volume_that_overflows_or_underflows(lengths):
    with pytest.raises(ValueError, match=r"^domain volume length_x \* length_y \* length_z must be finite and > 0\.$"):
        dsm.MCDomain(*lengths, True)


def test_domain_accepts_the_extreme_finite_volumes():
    assert dsm.MCDomain(sys.float_info.max, 1.0, 1.0, False).volume == sys.float_info.max
    assert dsm.MCDomain(5e-324, 1.0, 1.0, False).volume == 5e-324


def test_samplers_describe_their_classes():
    assert dsm.ConstantRadiusSampler(0.1).number_of_classes == 1
    discrete = dsm.DiscreteRadiusSampler([0.1, 0.3, 0.2], [1, 1, 2])
    assert (discrete.number_of_classes, discrete.maximum_radius(), discrete.class_index(0.2)) == (3, 0.3, 2)
    uniform = dsm.UniformRadiusSampler(0.1, 0.2, 4)
    assert (uniform.number_of_classes, uniform.maximum_radius(), uniform.class_index(0.1)) == (4, 0.2, 0)
    assert isinstance(uniform, dsm.RadiusSampler)


@pytest.mark.parametrize(
    "make",
    [
        lambda: dsm.ConstantRadiusSampler(-1.0),
        lambda: dsm.DiscreteRadiusSampler([], []),
        lambda: dsm.DiscreteRadiusSampler([0.1], [1.0, 2.0]),
        lambda: dsm.DiscreteRadiusSampler([0.1, 0.2], [0.0, 0.0]),
        lambda: dsm.UniformRadiusSampler(0.2, 0.1, 2),
        lambda: dsm.UniformRadiusSampler(0.1, 0.2, 0),
    ],
)
def test_samplers_refuse_bad_input(make):
    with pytest.raises(ValueError):
        make()


def test_radius_sampler_base_is_not_constructible():
    with pytest.raises(TypeError):
        dsm.RadiusSampler()
