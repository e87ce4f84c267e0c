#pragma once

// Included first by every binding file: the pybind11 headers, the namespace
// alias and the holder conventions shared by all modules.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <string>

#include "interrupt_poll.hpp"

namespace py = pybind11;

// Objects shared between Python, engines and results (domains, samplers,
// configurations, option records) are held by std::shared_ptr everywhere, so
// that every module registers or finds them with the same holder kind.
// std::invalid_argument reaches Python as ValueError and std::runtime_error
// as RuntimeError through pybind11's standard exception translation.

namespace morvane {

namespace detail {

// `Cls.__new__(Cls)` hands out an instance whose C++ object was never
// constructed. pybind11 would allocate raw storage for it the first time it
// is passed by reference or pointer and run the method on that garbage; this
// allocation hook refuses instead, so every method, property and operator of
// such an instance raises TypeError before touching C++ state.
template <typename Type>
struct UninitialisedUseGuard {
    static inline std::string class_name;

    [[noreturn]] static void* refuse(std::size_t) {
        throw py::type_error(class_name + " object is not initialised: create it by calling " + class_name + "(...).");
    }
};

// An instance held by std::shared_ptr is loaded through its holder, which
// pybind11 reports as a RuntimeError cast failure when the holder was never
// built. Once per module, that failure becomes the same TypeError.
inline void translate_uninitialised_holder_once() {
    static const bool installed = [] {
        py::register_local_exception_translator([](std::exception_ptr pending) {
            try {
                if (pending) {
                    std::rethrow_exception(pending);
                }
            } catch (const py::cast_error& error) {
                constexpr const char* non_held = "Unable to cast from non-held to held instance";
                if (std::strncmp(error.what(), non_held, std::strlen(non_held)) != 0) {
                    throw;
                }
                PyErr_SetString(PyExc_TypeError,
                                "An object passed here is not initialised: create it by calling its class.");
            }
        });
        return true;
    }();
    (void)installed;
}

}  // namespace detail

// Answers the interrupt polls of the numerical cores with Python's pending
// signals: a Ctrl-C ends the native loop with KeyboardInterrupt (any
// exception a Python signal handler raises passes the same way). The
// interpreter lock stays held throughout, so the check is a flag read. A
// worker thread of a native loop does not hold the lock and is never asked.
// Every PYBIND11_MODULE body calls this first.
inline void answer_interrupt_polls_with_python_signals() {
    installed_interrupt_check() = [] {
        if (PyGILState_Check() && PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    };
}

// Makes any use of a Type instance whose __init__ never ran raise TypeError.
// native_class calls it; a registration that cannot go through native_class
// (py::enum_) calls it right after registering.
template <typename Type>
void refuse_use_before_initialisation(const char* name) {
    detail::UninitialisedUseGuard<Type>::class_name = name;
    py::detail::get_type_info(typeid(Type))->operator_new = &detail::UninitialisedUseGuard<Type>::refuse;
    detail::translate_uninitialised_holder_once();
}

// Every native class is registered through this instead of py::class_: the
// same interface, plus a TypeError for any use of an instance whose __init__
// never ran.
template <typename Type, typename... Options>
class native_class : public py::class_<Type, Options...> {
public:
    template <typename... Extra>
    native_class(py::handle scope, const char* name, const Extra&... extra)
        : py::class_<Type, Options...>(scope, name, extra...) {
        refuse_use_before_initialisation<Type>(name);
    }
};

}  // namespace morvane
