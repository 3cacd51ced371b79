"""Shared fixtures: the package's unit registry and a runner for isolated interpreters."""

import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def ureg():
    from Orvanta.binary.interface_pint import get_ureg

    return get_ureg()


# Prelude of an isolated interpreter: Orvanta.binary is registered as a bare package, so that
# importing one of its modules loads that module alone, not every module in order.
ISOLATED_PRELUDE = """
import importlib.util, os, sys, types
_spec = importlib.util.find_spec("Orvanta")
_binary = types.ModuleType("Orvanta.binary")
_binary.__path__ = [os.path.join(os.path.dirname(_spec.origin), "binary")]
import Orvanta
sys.modules["Orvanta.binary"] = _binary
Orvanta.binary = _binary
"""


def run_isolated(code):
    """Run `code` in a fresh interpreter in which only the modules it imports are loaded.

    Returns the completed process; its stdout and stderr are text.
    """
    source = ISOLATED_PRELUDE + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120)


@pytest.fixture
def isolated():
    """Run code in a fresh interpreter (see run_isolated) and fail with its stderr if it fails."""

    def run(code):
        done = run_isolated(code)
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run


@pytest.fixture
def make_simulator():
    """Build a Simulator on a unit box: make_simulator(sampler=None, periodic=True, **options)."""
    import Orvanta.binary  # noqa: F401  (registers every class)
    from Orvanta.binary import binding_simulator, domain_sampler_module

    def make(sampler=None, periodic=True, lengths=(1.0, 1.0, 1.0), **fields):
        options = binding_simulator.Options()
        options.random_seed = 12345
        for name, value in fields.items():
            setattr(options, name, value)
        domain = domain_sampler_module.MCDomain(*lengths, periodic)
        if sampler is None:
            sampler = domain_sampler_module.DiscreteRadiusSampler([0.03, 0.05], [0.6, 0.4])
        return binding_simulator.Simulator(domain, sampler, options)

    return make


def pytest_report_header(config):
    return f"Orvanta under Python {sys.version.split()[0]}: {sys.executable}"
