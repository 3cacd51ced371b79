"""binding_statistics: the read-only view of a Statistics record and its table."""

import pytest

import Orvanta.binary  # noqa: F401
from Orvanta.binary import binding_statistics

FIELDS = [
    "attempted_insertions", "accepted_insertions", "rejected_insertions", "consecutive_rejections",
    "sphere_count", "packing_fraction_geometry", "packing_fraction_simulator", "radius_min", "radius_max",
    "radius_mean", "radius_median", "radius_std", "total_runtime_seconds",
]
BORDER = "+" + "-" * 32 + "+" + "-" * 17 + "+\n"


def row(label, value):
    return f"| {label:<30} | {value:>15} |\n"


def test_members_in_order_and_read_only(make_simulator):
    members = [k for k in vars(binding_statistics.Statistics) if not k.startswith("_")]
    assert members == FIELDS + ["print"]
    stats = make_simulator()._cpp_statistics
    with pytest.raises(AttributeError):
        stats.sphere_count = 3
    with pytest.raises(TypeError):
        binding_statistics.Statistics()


def test_zero_table_right_after_construction(make_simulator, capfd):
    make_simulator()._cpp_statistics.print()
    labels = ["sphere count", "packing fraction geometry", "packing fraction simulator", "attempted insertions",
              "accepted insertions", "rejected insertions", "consecutive rejections"]
    expected = BORDER + row(labels[0], 0) + row(labels[1], "0.000000") + row(labels[2], "0.000000")
    expected += "".join(row(label, 0) for label in labels[3:])
    expected += "".join(row(f"radius {name}", "0.000000") for name in ("min", "max", "mean", "median", "std"))
    expected += row("total_runtime [seconds]", "0.000000") + BORDER + "\n"
    out = capfd.readouterr().out
    assert out == expected
    assert all(len(line) == 52 for line in out.splitlines()[:-1])


def test_table_of_a_run(make_simulator, capfd):
    result = make_simulator(maximum_spheres=3).run()
    result.statistics.print()
    lines = capfd.readouterr().out.splitlines()
    assert lines[1] == "| sphere count                   |               3 |"
    stats = result.statistics
    assert lines[2] == row("packing fraction geometry", f"{stats.packing_fraction_geometry:f}").rstrip("\n")
    assert lines[8] == row("radius min", f"{stats.radius_min:f}").rstrip("\n")
    assert (stats.attempted_insertions, stats.sphere_count) >= (3, 3)
    assert stats.total_runtime_seconds >= 0.0
