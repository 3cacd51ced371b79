#pragma once
// One guard for every bound class, installed once its members are registered.
//
// pybind11 hands a member bound straight to a native member function a null pointer when Python
// passes None as self, and an instance made by cls.__new__(cls) (its __init__ never ran) has no
// native value: pybind11 then allocates raw memory for it on first use. Either way the member would
// read or write memory that holds no object. The guard wraps the call of every overload of every
// function in the class's own dict (methods, property getters and setters, operators, constructors):
// - a method whose self is not an instance of its class (None included) declines the call, so that
//   pybind11 tries the next overload and finally raises its own TypeError for incompatible arguments;
// - any argument that is an instance of a bound class without a native value, self included, is
//   refused with a TypeError that names the class the caller holds;
// - otherwise the original call runs unchanged.
// Each class also gets a __reduce_ex__ of its own (guarded like the rest), as pickling under
// protocols 0 and 1 would otherwise abort the process.
// Header-only, so every module compiles its own copy; each module guards only the classes it registers.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::bindings {

namespace instance_guard_detail {

namespace py = pybind11;
namespace pyd = pybind11::detail;

using Call = py::handle (*)(pyd::function_call&);

// The original call of every guarded overload, keyed by its record: an open-addressing table with
// at most half of its slots used, so that a lookup on the path of every call is one multiplication
// and, as a rule, one comparison. pybind11 keeps a record as long as its function object, which
// lives in the class dict as long as the class; the table is filled while the module registers its
// classes and only read afterwards.
class OriginalCalls {
public:
    Call find(const pyd::function_record* record) const {
        for (std::size_t i = slot(record);; i = (i + 1) & mask_) {
            if (entries_[i].record == record) {
                return entries_[i].call;
            }
            if (entries_[i].record == nullptr) {
                py::pybind11_fail("instance guard: a guarded function has no original call");
            }
        }
    }

    void insert(const pyd::function_record* record, Call call) {
        if (2 * (count_ + 1) > entries_.size()) {
            std::vector<Entry> old = std::move(entries_);
            entries_.assign(std::max<std::size_t>(64, 2 * old.size()), Entry{});
            mask_ = entries_.size() - 1;
            count_ = 0;
            for (const Entry& entry : old) {
                if (entry.record != nullptr) {
                    insert(entry.record, entry.call);
                }
            }
        }
        std::size_t i = slot(record);
        while (entries_[i].record != nullptr && entries_[i].record != record) {
            i = (i + 1) & mask_;
        }
        count_ += entries_[i].record == nullptr;
        entries_[i] = Entry{record, call};
    }

private:
    struct Entry {
        const pyd::function_record* record = nullptr;
        Call call = nullptr;
    };

    // Fibonacci hashing of the address; the table size is a power of two (at least 64).
    std::size_t slot(const pyd::function_record* record) const {
        const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(record));
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
    }

    std::vector<Entry> entries_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

inline OriginalCalls& original_calls() {
    static OriginalCalls calls;
    return calls;
}

// The value pointers of an instance with several bound bases (not the simple layout).
PYBIND11_NOINLINE bool has_native_values(pyd::instance* instance) {
    for (auto& value_and_holder : pyd::values_and_holders(instance)) {
        if (value_and_holder.value_ptr() == nullptr) {
            return false;
        }
    }
    return true;
}

// True when every bound class in the instance has its native value. With a single bound base (the
// simple layout) that is the one value pointer beside the holder.
inline bool has_native_value(PyObject* object) {
    auto* instance = reinterpret_cast<pyd::instance*>(object);
    if (instance->simple_layout) {
        return instance->simple_value_holder[0] != nullptr;
    }
    return has_native_values(instance);
}

inline std::string type_name(PyTypeObject* type) {
    return py::str(py::handle(reinterpret_cast<PyObject*>(type)).attr("__name__"));
}

[[noreturn]] PYBIND11_NOINLINE void refuse_uninitialised(PyObject* object) {
    PyTypeObject* held = Py_TYPE(object);
    const auto& bound = pyd::all_type_info(held);
    std::string message = type_name(held) + " object is not initialised: ";
    if (!bound.empty() && bound.front()->type != held) {
        message += "the __init__ of its base class " + type_name(bound.front()->type) + " was never called.";
    } else {
        message += "its __init__ was never called.";
    }
    throw py::type_error(message);
}

// An argument that is a bound instance without its native value is refused.
PYBIND11_NOINLINE void check_heap_type_argument(PyObject* argument) {
    auto* instance_base = reinterpret_cast<PyTypeObject*>(pyd::get_internals().instance_base);
    if (PyType_IsSubtype(Py_TYPE(argument), instance_base) && !has_native_value(argument)) {
        refuse_uninitialised(argument);
    }
}

// The call of every guarded overload: checks, then the overload's original call.
inline py::handle guarded_call(pyd::function_call& call) {
    const pyd::function_record& record = call.func;
    const py::handle* argument = call.args.data();
    const py::handle* const end = argument + call.args.size();
    if (record.is_constructor) {
        argument += argument != end;  // the instance under construction, not yet a value
    } else if (record.is_method) {
        if (argument == end ||
            !PyObject_TypeCheck(argument->ptr(), reinterpret_cast<PyTypeObject*>(record.scope.ptr()))) {
            return PYBIND11_TRY_NEXT_OVERLOAD;
        }
        if (!has_native_value(argument->ptr())) {
            refuse_uninitialised(argument->ptr());
        }
        ++argument;
    }
    // Bound classes are heap types, so numbers, None, strings and lists are passed over at once.
    for (; argument < end; ++argument) {
        if (PyType_HasFeature(Py_TYPE(argument->ptr()), Py_TPFLAGS_HEAPTYPE)) {
            check_heap_type_argument(argument->ptr());
        }
    }
    return original_calls().find(&record)(call);
}

inline void guard_overloads(pyd::function_record* record) {
    for (; record != nullptr; record = record->next) {
        // pybind11's cross-module conduit checks its self itself and must stay as pybind11 made it.
        if (record->impl == &guarded_call || std::string(record->name) == "_pybind11_conduit_v1_") {
            continue;
        }
        original_calls().insert(record, record->impl);
        record->impl = &guarded_call;
    }
}

// The overload chain of a pybind11 function (also when wrapped as an instance method), or null.
inline pyd::function_record* function_record_of(py::handle value) {
    py::handle function = pyd::get_function(value);
    if (!function || !PyCFunction_Check(function.ptr())) {
        return nullptr;
    }
    PyObject* record_object = PyCFunction_GET_SELF(function.ptr());
    return record_object == nullptr ? nullptr : pyd::function_record_ptr_from_PyObject(record_object);
}

// object.__reduce_ex__ with the protocols below 2 served as protocol 2. Below 2, object's own
// reduction (copyreg._reduce_ex) rebuilds an instance through pybind11's shared base type, which
// cannot make one and aborts the process; protocol 2 reduces through copyreg.__newobj__, which the
// older protocols store as well. So a class that protocol 2 pickles pickles alike under 0 and 1, one
// that it refuses is refused with the same TypeError, and an overridden __reduce__ is called as
// before. A protocol that is not an integer goes to object unchanged, which rejects it.
inline py::object reduce_ex(py::handle self, py::handle protocol) {
    py::object chosen = py::reinterpret_borrow<py::object>(protocol);
    if (PyObject* index = PyNumber_Index(protocol.ptr())) {
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        if (overflow == 0 && value < 2) {
            chosen = py::int_(2);
        }
    } else {
        PyErr_Clear();
    }
    py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return object_type.attr("__reduce_ex__")(self, chosen);
}

// Gives the class its own __reduce_ex__ (above), unless its dict already holds one.
inline void define_reduce_ex(py::handle cls) {
    if (PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, "__reduce_ex__") != nullptr) {
        return;
    }
    py::setattr(cls, "__reduce_ex__",
                py::cpp_function(&reduce_ex, py::name("__reduce_ex__"), py::is_method(cls), py::arg("protocol"),
                                 py::pos_only(),
                                 "Helper for pickle: object.__reduce_ex__, with protocols 0 and 1 served as protocol 2."));
}

}  // namespace instance_guard_detail

// Guards every function in the class's own dict: its methods, operators and constructors, and the
// getters and setters of its properties (static properties included: they take no instance, so
// only their arguments are checked). Members a class inherits are guarded with the base class that
// defines them. Calling it again changes nothing.
inline void guard_instances(pybind11::handle cls) {
    namespace detail = instance_guard_detail;
    // A copy of the class's mapping proxy: guarding changes records, never the dict itself.
    pybind11::dict members(cls.attr("__dict__"));
    for (auto item : members) {
        pybind11::handle value = item.second;
        if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
            for (const char* accessor : {"fget", "fset"}) {
                detail::guard_overloads(detail::function_record_of(value.attr(accessor)));
            }
        } else {
            detail::guard_overloads(detail::function_record_of(value));
        }
    }
}

// Guards every bound class the module defines, enumerations included, and gives each a
// __reduce_ex__ that pickles safely under every protocol. The last step of a module body, so that a
// class added to the module later is guarded too.
inline void guard_module_classes(const pybind11::module_& m) {
    auto* instance_base = reinterpret_cast<PyTypeObject*>(pybind11::detail::get_internals().instance_base);
    pybind11::object module_name = m.attr("__name__");
    for (auto item : pybind11::reinterpret_borrow<pybind11::dict>(PyModule_GetDict(m.ptr()))) {
        pybind11::handle value = item.second;
        if (PyType_Check(value.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value.ptr()), instance_base) &&
            module_name.equal(value.attr("__module__"))) {
            instance_guard_detail::define_reduce_ex(value);
            guard_instances(value);
        }
    }
}

}  // namespace orvanta::bindings
