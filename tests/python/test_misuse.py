"""Misuse of the bound classes: a wrong `self` and instances whose __init__ never ran.

Every method and property of every class of the seven modules is called with None as self, with an
object of another bound class as self, on `cls.__new__(cls)` and on a Python subclass whose
__init__ skips the base. The members are taken from the class dicts, so a member added later is
covered too. A regression here is a crash, so each class is checked in a child interpreter of its
own (this file, run as a script).
"""

import json
import subprocess
import sys

import pytest

MODULES = [
    "domain_sampler_module", "binding_statistics", "binding_result", "binding_simulator",
    "binding_estimator", "binding_domain_analytical", "binding_py_solver",
]

INCOMPATIBLE = "incompatible function arguments"


def bound_classes():
    """(module name, class name) of every class the seven modules register, in module order."""
    import Orvanta.binary as binary

    found = []
    for module_name in MODULES:
        module = getattr(binary, module_name)
        for name, value in vars(module).items():
            if isinstance(value, type) and value.__module__ == module.__name__:
                found.append((module_name, name))
    return found


# --- Run in the child interpreter -----------------------------------------------------------------


def _is_bound_function(value):
    return type(value).__name__ in ("instancemethod", "builtin_function_or_method")


def _signature(function):
    """Parameters of the first (or only) overload, from pybind11's rendered signature."""
    doc = function.__doc__ or ""
    lines = doc.splitlines()
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        line = next(line for line in lines if line.startswith("1. "))[3:]
    else:
        line = lines[0]
    inside = line[line.index("(") + 1: line.rindex(") ->")]
    params, depth, current = [], 0, ""
    for char in inside:
        if char == "," and depth == 0:
            params.append(current.strip())
            current = ""
            continue
        depth += {"[": 1, "(": 1, "]": -1, ")": -1}.get(char, 0)
        current += char
    if current.strip():
        params.append(current.strip())
    return [p for p in params if p not in ("/", "*")]


def _sample(annotation):
    """A value that the annotation's conversion accepts, so that only `self` is at fault."""
    import Orvanta.binary as binary

    if "Sequence[" in annotation:
        return [1.0]
    if "SupportsFloat" in annotation:
        return 1.0
    if "SupportsInt" in annotation:
        return 1
    if annotation == "bool":
        return True
    if annotation == "object":
        return 1.0
    module_name, _, class_name = annotation.rpartition(".")
    cls = getattr(getattr(binary, module_name.rpartition(".")[2], None), class_name, None)
    if cls is not None and hasattr(cls, "__members__"):
        return next(iter(cls.__members__.values()))
    raise AssertionError(f"no sample argument for the annotation {annotation!r}: add one")


def _arguments(function):
    """Sample values for the required parameters after self."""
    required = [p for p in _signature(function)[1:] if "=" not in p]
    return [_sample(p.partition(": ")[2]) for p in required]


def members(cls):
    """(label, function) of every method, getter and setter of cls and of its bound bases.

    Constructors and pybind11's conduit are left out; so are static properties, which take the
    class, not an instance."""
    found = []
    for klass in cls.__mro__:
        if not klass.__module__.startswith("Orvanta.binary."):
            continue  # pybind11's own base and object
        for name, value in vars(klass).items():
            if name in ("__init__", "__setstate__", "_pybind11_conduit_v1_"):
                continue
            if type(value).__name__ == "pybind11_static_property":
                continue
            if isinstance(value, property):
                found.append((f"{name}.fget", value.fget))
                if value.fset is not None:
                    found.append((f"{name}.fset", value.fset))
            elif _is_bound_function(value):
                found.append((name, value))
    return found


def _outcome(function, self, arguments):
    try:
        function(self, *arguments)
    except Exception as error:  # noqa: BLE001  (every outcome is reported to the parent)
        return [type(error).__name__, str(error)]
    return ["returned", ""]


def _other_instance(cls):
    """An initialised object of another bound class."""
    import Orvanta.binary as binary

    options = binary.binding_simulator.Options()
    return binary.domain_sampler_module.MCDomain(1.0, 1.0, 1.0, True) if isinstance(options, cls) else options


def check_class(module_name, class_name):
    """Call every member of the class in every misuse; print one JSON report line per call."""
    import gc

    import Orvanta.binary as binary

    cls = getattr(getattr(binary, module_name), class_name)
    captured = []
    subclass = type("Sub" + class_name, (cls,), {"__init__": lambda self: captured.append(self)})
    try:
        subclass()
    except TypeError as error:
        refused = str(error)
    else:
        refused = ""
    print(json.dumps({"subclass_refused": refused}), flush=True)
    selves = {"None": None, "other": _other_instance(cls), "new": cls.__new__(cls), "subclass": captured[0]}
    for label, function in members(cls):
        arguments = _arguments(function)
        for kind, self in selves.items():
            print(json.dumps({"member": label, "self": kind, "calling": True}), flush=True)
            outcome = _outcome(function, self, arguments)
            print(json.dumps({"member": label, "self": kind, "outcome": outcome}), flush=True)
    del selves, captured
    for _ in range(3):
        orphan = cls.__new__(cls)
        del orphan
    gc.collect()
    print(json.dumps({"done": True}), flush=True)


# --- The tests ------------------------------------------------------------------------------------


def run_child(script, *arguments):
    """Run a test file as a child script; return its JSON reports, the last of which says it is done."""
    done = subprocess.run([sys.executable, script, *arguments], capture_output=True, text=True, timeout=300)
    reports = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    last = reports[-1] if reports else {}
    assert done.returncode == 0, f"child died ({done.returncode}) after {last}: {done.stderr[-2000:]}"
    assert last == {"done": True}
    return reports


def run_check(module_name, class_name):
    return run_child(__file__, module_name, class_name)


@pytest.mark.parametrize("module_name, class_name", bound_classes())
def test_every_member_refuses_a_wrong_or_uninitialised_self(module_name, class_name):
    reports = run_check(module_name, class_name)
    base_refusal = reports[0]["subclass_refused"]
    assert base_refusal.endswith(f".{class_name}.__init__() must be called when overriding __init__")
    outcomes = {(r["member"], r["self"]): r["outcome"] for r in reports if "outcome" in r}
    assert outcomes, "no member was called"
    for (member, kind), (error, message) in outcomes.items():
        where = f"{class_name}.{member} with self {kind}: {error}: {message}"
        assert error == "TypeError", where
        if kind in ("None", "other"):
            assert INCOMPATIBLE in message, where
        elif kind == "new":
            assert message == f"{class_name} object is not initialised: its __init__ was never called.", where
        else:
            assert message == (f"Sub{class_name} object is not initialised: "
                               f"the __init__ of its base class {class_name} was never called."), where


def _uninitialised(cls):
    return cls.__new__(cls)


def _domain_with_rounding(rounding_mode):
    from Orvanta.binary import binding_domain_analytical as bda
    from Orvanta.binary.interface_pint import get_ureg

    ureg = get_ureg()
    return bda.PYDomain(1e-5 * ureg.meter, [1e-6, 2e-6] * ureg.meter, 0.3, [1, 1], rounding_mode)


def _simulator(domain):
    from Orvanta.binary import binding_simulator, domain_sampler_module as dsm

    return binding_simulator.Simulator(domain, dsm.ConstantRadiusSampler(0.1), binding_simulator.Options())


def _estimator(options):
    from Orvanta.binary import binding_estimator, domain_sampler_module as dsm

    return binding_estimator.Estimator(dsm.MCDomain(1.0, 1.0, 1.0, True), dsm.ConstantRadiusSampler(0.1), options, 5)


@pytest.mark.parametrize(
    "name, call",
    [
        # Before: False from a comparison with uninitialised memory.
        ("RoundingMode", lambda b: b.binding_domain_analytical.RoundingMode.floor
         == _uninitialised(b.binding_domain_analytical.RoundingMode)),
        # Before: a domain counted with a rounding mode read from uninitialised memory.
        ("RoundingMode", lambda b: _domain_with_rounding(_uninitialised(b.binding_domain_analytical.RoundingMode))),
        ("MCDomain", lambda b: _simulator(_uninitialised(b.domain_sampler_module.MCDomain))),
        ("Options", lambda b: _estimator(_uninitialised(b.binding_simulator.Options))),
    ],
)
def test_an_uninitialised_argument_is_refused(name, call):
    import Orvanta.binary as binary

    with pytest.raises(TypeError, match=f"^{name} object is not initialised: its __init__ was never called\\.$"):
        call(binary)


def test_initialised_subclasses_work_as_their_bases():
    from Orvanta.binary import binding_domain_analytical as bda, binding_simulator, domain_sampler_module as dsm

    class MyOptions(binding_simulator.Options):
        pass

    class MySampler(dsm.ConstantRadiusSampler):
        def __init__(self):
            super().__init__(0.05)

    options = MyOptions()
    options.maximum_spheres = 3
    simulator = binding_simulator.Simulator(dsm.MCDomain(1.0, 1.0, 1.0, True), MySampler(), options)
    assert (options.maximum_spheres, options.maximum_attempts) == (3, 2000000)
    assert (MySampler().maximum_radius(), MySampler().class_index(0.05)) == (0.05, 0)
    assert simulator._cpp_attempt_single_insertion() is True
    assert simulator.sphere_configuration.count == 1
    assert bda.RoundingMode.round == bda.RoundingMode.round != bda.RoundingMode.floor


def test_every_class_is_checked():
    names = {name for _, name in bound_classes()}
    assert {"MCDomain", "RadiusSampler", "ConstantRadiusSampler", "DiscreteRadiusSampler", "UniformRadiusSampler",
            "Statistics", "Result", "SphereConfiguration", "Options", "Simulator", "EstimateResult", "Estimator",
            "RoundingMode", "PYDomain", "Solver"} <= names
    assert len(bound_classes()) == 16  # two classes are called Result


if __name__ == "__main__":
    check_class(sys.argv[1], sys.argv[2])
