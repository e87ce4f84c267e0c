#include "binding.hpp"

#include "bind_metropolis.hpp"

PYBIND11_MODULE(metropolis, module) {
    morvane::answer_interrupt_polls_with_python_signals();
    // Docstrings are part of the interface and must read exactly as written,
    // without pybind11's generated signature lines in front of them.
    py::options options;
    options.disable_function_signatures();
    module.doc() = "Equilibrium Metropolis sampling for hard-sphere configurations.";
    morvane::bind_metropolis_options(module);
    morvane::bind_metropolis_statistics(module);
    morvane::bind_metropolis_simulator(module);
    morvane::bind_metropolis_checkpoint(module);
    morvane::bind_metropolis_compressor(module);
    morvane::bind_event_chain_options(module);
    morvane::bind_event_chain_simulator(module);
    morvane::bind_isobaric_simulator(module);
}
