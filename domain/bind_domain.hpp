#pragma once

#include "binding.hpp"

namespace morvane {

// Registration steps of the domain module, called by module.cpp in this order.
void bind_rounding_mode(py::module_& module);
void bind_percus_yevick_domain(py::module_& module);

}  // namespace morvane
