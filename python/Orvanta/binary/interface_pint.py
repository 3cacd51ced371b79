"""The package's one pint unit registry."""

import pint

_UREG = pint.UnitRegistry()


def get_ureg():
    """Return the unit registry that every Quantity of the package belongs to."""
    return _UREG
