"""Import behaviour shared by every extension module: docstrings, the module cache, the shared
registry, import orders, the interpreter-version check, sub-interpreters and the module definition."""

import importlib
import importlib.machinery
import importlib.util
import json
import os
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


# The minor version of this build, the text its entry point compares.
BUILD = f"{sys.version_info.major}.{sys.version_info.minor}"

# Builds whose entry point an interpreter of another minor version reaches. In the other directions
# the dynamic loader refuses the library first: the 3.11 and 3.12 builds need a thread-state
# function that 3.13 removed, and the 3.13 build needs one that 3.11 and 3.12 lack.
ENTRY_REACHED = {("3.11", "3.12"), ("3.12", "3.11")}

# Loads every module of the build from its file, without the package, and prints the outcome of
# each as JSON, with the interpreter's version string.
LOAD_EACH_MODULE = """
import importlib.machinery, importlib.util, json, sys
outcome = {"version": sys.version}
for name, path in PATHS.items():
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    try:
        importlib.util.module_from_spec(spec)
        outcome[name] = "loaded"
    except ImportError as error:
        outcome[name] = str(error)
print(json.dumps(outcome), flush=True)
"""


def _load_each_module_code(paths):
    return f"PATHS = {paths!r}\n" + LOAD_EACH_MODULE


def _module_paths():
    return {name: getattr(binary, name).__file__ for name in MODULES}


def _interpreters():
    """{minor version: executable} of the interpreters that scripts/run_tests.sh found."""
    return dict(item.split("=", 1) for item in os.environ.get("ORVANTA_INTERPRETERS", "").split())


@pytest.mark.parametrize("other", sorted({"3.11", "3.12", "3.13"} - {BUILD}))
def test_an_interpreter_of_another_minor_version_is_refused(other):
    exe = _interpreters().get(other)
    if exe is None:
        pytest.skip(f"no Python {other} given in ORVANTA_INTERPRETERS (scripts/run_tests.sh sets it)")
    done = subprocess.run(
        [exe, "-I", "-c", _load_each_module_code(_module_paths())], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert outcome["version"].startswith(other + ".")
    for name in MODULES:
        if (BUILD, other) in ENTRY_REACHED:
            assert outcome[name] == (
                f"Python version mismatch: module was compiled for Python {BUILD}, "
                f"but the interpreter version is incompatible: {outcome['version']}."
            )
        else:
            assert "undefined symbol" in outcome[name], outcome[name]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the 3.11 build declares nothing about sub-interpreters")
def test_a_sub_interpreter_is_refused():
    # An isolated sub-interpreter (the default of both private modules) honours the declaration;
    # a standard extension module that supports sub-interpreters loads there as a control.
    paths = dict(_module_paths(), array=importlib.util.find_spec("array").origin)
    body = _load_each_module_code(paths)
    code = f"""
import sys
if sys.version_info >= (3, 13):
    import _interpreters as interpreters
    run = interpreters.exec  # returns a snapshot of the exception, or None
else:
    import _xxsubinterpreters as interpreters
    run = interpreters.run_string  # raises on failure
interpreter = interpreters.create()
failure = run(interpreter, {body!r})
interpreters.destroy(interpreter)
assert failure is None, failure
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert outcome["array"] == "loaded"
    for name in MODULES:
        assert outcome[name] == f"module {name} does not support loading in subinterpreters"


def test_module_definition_slots(isolated):
    # Each entry point, called directly, returns its module definition prepared for multi-phase
    # import: create (1) and exec (2) slots; builds for 3.12 and later add the multiple-interpreters
    # slot (3) set to "not supported" (NULL); no build has a GIL slot (4).
    out = isolated(
        f"""
        import ctypes, json
        class Slot(ctypes.Structure):
            _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]
        class ModuleDef(ctypes.Structure):
            _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                        ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t),
                        ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
                        ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
                        ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.POINTER(Slot))]
        def_type = ctypes.addressof(ctypes.c_char.in_dll(ctypes.pythonapi, "PyModuleDef_Type"))
        seen = {{}}
        for name, path in {_module_paths()!r}.items():
            entry = getattr(ctypes.PyDLL(path), "PyInit_" + name)
            entry.restype = ctypes.POINTER(ModuleDef)
            definition = entry().contents
            slots, i = [], 0
            while definition.m_slots[i].slot:
                slots.append([definition.m_slots[i].slot, definition.m_slots[i].value])
                i += 1
            seen[name] = [definition.ob_type == def_type, definition.m_name.decode(), definition.m_doc,
                          definition.m_size, definition.m_methods, slots]
        print(json.dumps(seen))
        """
    )
    seen = json.loads(out)
    for name in MODULES:
        is_definition, m_name, m_doc, m_size, m_methods, slots = seen[name]
        assert (is_definition, m_name, m_doc, m_size, m_methods) == (True, name, None, 0, None)
        ids = [slot for slot, _ in slots]
        if sys.version_info >= (3, 12):
            assert ids == [1, 2, 3] and slots[2][1] is None
        else:
            assert ids == [1, 2]
