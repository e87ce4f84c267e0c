/*
 * Defines the packing extension module: interrupt polling is set up first, then the bindings are
 * added, with bind_samplers placing the RadiusSampler base before the fixed-count sampler.
 */
#include "binding.hpp"

#include "bind_packing.hpp"

PYBIND11_MODULE(packing, module) {
    morvane::answer_interrupt_polls_with_python_signals();
    module.doc() = "Simulation boxes, radius samplers and run records shared by the Monte Carlo modules.";
    morvane::bind_domain(module);
    morvane::bind_samplers(module);
    morvane::bind_fixed_count_sampler(module);
    morvane::bind_statistics(module);
    morvane::bind_result(module);
}
