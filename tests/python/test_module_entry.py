"""Import behaviour shared by every extension module: docstrings, the module cache, the shared
registry, import orders and the interpreter-version check."""

import glob
import importlib
import importlib.machinery
import importlib.util
import random
import shutil
import subprocess
import sys

import pytest

import Orvanta.binary as binary

# In the order Orvanta.binary imports them; the stand-in domain module comes first.
MODULES = list(binary.__all__)
SYSTEM_MODULES = MODULES[1:]


@pytest.mark.parametrize(
    "name, doc",
    [
        ("binding_simulator", "Random sequential addition of non overlapping spheres in a 3D box"),
        ("binding_result", "Result class containing particle configuration and correlation functions"),
        ("binding_statistics", None),
        ("binding_estimator", None),
        ("binding_py_solver", "Percus Yevick mixture solver (C++ core, Pint handled in wrapper)."),
    ],
)
def test_module_docstrings(name, doc):
    assert getattr(binary, name).__doc__ == doc


def test_simulator_docstring_is_65_characters_without_final_period():
    doc = binary.binding_simulator.__doc__
    assert len(doc) == 65 and not doc.endswith(".")


@pytest.mark.parametrize("name", SYSTEM_MODULES)
def test_each_module_exports_only_its_entry_point(name):
    path = getattr(binary, name).__file__
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    exported = [line.split()[-1] for line in out.splitlines() if line.split()[1] in "TDBRVW"]
    assert exported == [f"PyInit_{name}"]


@pytest.mark.parametrize("name", MODULES)
def test_reimport_returns_the_cached_module(isolated, name):
    out = isolated(
        f"""
        import importlib
        first = importlib.import_module("Orvanta.binary.{name}")
        classes = {{k: v for k, v in vars(first).items() if isinstance(v, type)}}
        del sys.modules["Orvanta.binary.{name}"]
        second = importlib.import_module("Orvanta.binary.{name}")
        assert second is first
        assert importlib.reload(second) is first
        assert {{k: v for k, v in vars(second).items() if isinstance(v, type)}} == classes
        print("same")
        """
    )
    assert out.strip() == "same"


def _load_under(name, path):
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def test_same_library_under_a_second_spec_name_is_refused():
    # The loader finds PyInit_<last component>, so a dotted name reaches the same entry point;
    # the classes are registered already, and executing the body again must fail.
    path = binary.domain_sampler_module.__file__
    with pytest.raises(ImportError, match=r'^generic_type: type "MCDomain" is already registered!$'):
        _load_under("elsewhere.domain_sampler_module", path)


IMPORT_ORDERS = [MODULES, MODULES[::-1]] + [random.Random(seed).sample(MODULES, len(MODULES)) for seed in range(4)]


@pytest.mark.parametrize("order", IMPORT_ORDERS, ids=[f"order{i}" for i in range(len(IMPORT_ORDERS))])
def test_every_import_order_works(isolated, order):
    isolated(
        "import importlib\n"
        + "".join(f"importlib.import_module('Orvanta.binary.{m}')\n" for m in order)
    )


def _other_interpreters():
    """Working interpreters of another minor version (pyenv shims that fail are skipped).

    Only 3.12: a 3.11 build loaded by 3.13 already fails in the dynamic loader (a symbol 3.13
    removed), before the entry point could check the version.
    """
    found = []
    for version in ("3.12",):
        candidates = sorted(glob.glob(f"/root/.pyenv/versions/{version}*/bin/python{version}"))
        candidates.append(shutil.which(f"python{version}"))
        for exe in filter(None, candidates):
            probe = subprocess.run([exe, "--version"], capture_output=True, text=True)
            if probe.returncode == 0 and probe.stdout.startswith(f"Python {version}"):
                found.append(exe)
                break
    return found


@pytest.mark.parametrize("name", ["binding_simulator", "binding_py_solver"])
def test_other_interpreter_version_is_refused(name):
    interpreters = _other_interpreters()
    if not interpreters:
        pytest.skip("no Python interpreter of another minor version on this machine")
    build = f"{sys.version_info.major}.{sys.version_info.minor}"
    path = getattr(binary, name).__file__
    for exe in interpreters:
        code = (
            "import importlib.machinery, importlib.util, sys\n"
            f"loader = importlib.machinery.ExtensionFileLoader({name!r}, {path!r})\n"
            f"spec = importlib.util.spec_from_file_location({name!r}, {path!r}, loader=loader)\n"
            "try:\n"
            "    importlib.util.module_from_spec(spec)\n"
            "except ImportError as e:\n"
            "    print(str(e)); print(sys.version)\n"
        )
        done = subprocess.run([exe, "-c", code], capture_output=True, text=True, timeout=60)
        message, version = done.stdout.split("\n", 1)
        assert message == (
            f"Python version mismatch: module was compiled for Python {build}, "
            f"but the interpreter version is incompatible: {version.rstrip()}."
        )
