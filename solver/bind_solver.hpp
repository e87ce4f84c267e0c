/*
 * Declares the functions that register the result and solver bindings on a Python module.
 */
#pragma once

#include "binding.hpp"

namespace morvane {

void bind_percus_yevick_result(py::module_& module);
void bind_percus_yevick_solver(py::module_& module);

}  // namespace morvane
