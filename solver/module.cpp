/*
 * Builds the Python extension module: hooks interrupt polls to Python signals, then registers the
 * result and solver bindings.
 */
#include "binding.hpp"

#include "bind_solver.hpp"

PYBIND11_MODULE(solver, module) {
    morvane::answer_interrupt_polls_with_python_signals();
    module.doc() = "Percus Yevick mixture solver (C++ core, Pint handled in wrapper).";
    morvane::bind_percus_yevick_result(module);
    morvane::bind_percus_yevick_solver(module);
}
