#include "binding.hpp"

#include "bindings.hpp"

PYBIND11_MODULE(simulator, module) {
    morvane::answer_interrupt_polls_with_python_signals();
    // Docstrings are part of the interface and must read exactly as written,
    // without pybind11's generated signature lines in front of them.
    py::options options;
    options.disable_function_signatures();
    module.doc() = "Random sequential addition of non overlapping spheres in a 3D box";
    morvane::bind_sphere_configuration(module);
    morvane::bind_pair_correlation(module);
    morvane::bind_pair_correlation_within_range(module);
    morvane::bind_contact_shells(module);
    morvane::bind_structure_factor(module);
    morvane::bind_structure_factor_grid(module);
    morvane::bind_options(module);
    morvane::bind_simulator(module);
    morvane::bind_saturation(module);
    morvane::bind_checkpoint(module);
}
