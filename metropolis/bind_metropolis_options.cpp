/*
 * Converts the swap settings coming from Python, mapping the engine's invalid_argument checks to
 * ValueError. It also provides the swap_partners docstring and the metadata rule that other
 * bindings reuse. MetropolisOptions is registered with setters that validate before storing, so a
 * rejected assignment keeps the previous value.
 */
#include "binding.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "bind_metropolis.hpp"
#include "metropolis_simulator.hpp"
#include "swap_moves.hpp"
#include "unit_bridge.hpp"

namespace morvane {

// validate_swap_fraction throws invalid_argument for a fraction outside [0, 1]. The error is
// raised again as ValueError with the same message, and a valid fraction is returned unchanged.
double swap_fraction_from_python(double fraction) {
    try {
        validate_swap_fraction(fraction);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
    return fraction;
}

// Same translation for partner names. An unknown name raises ValueError with the engine's message.
SwapPartners swap_partners_from_python(const std::string& name) {
    try {
        return swap_partners_from_name(name);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
}

// The default "any" is left out of the metadata. Any other choice is stored under "swap_partners"
// by its engine name.
void record_swap_partners(py::dict& run_metadata, SwapPartners partners) {
    if (partners != SwapPartners::any) {
        run_metadata["swap_partners"] = py::str(swap_partners_name(partners));
    }
}

// Shared text for every binding that exposes a swap_partners property, so the descriptions cannot
// drift apart.
const char* const swap_partners_doc =
    "str: Which spheres a swap pairs: 'any' (default), the second uniformly among all spheres of a different "
    "radius; or 'neighbouring', the second uniformly among the spheres of the next smaller or next larger "
    "distinct radius, whose swaps pass far more often in a dense mixture.";

// Registers MetropolisOptions with a default constructor and direct access to the seed and the
// sweep count.
void bind_metropolis_options(py::module_& module) {
    native_class<MetropolisOptions, std::shared_ptr<MetropolisOptions>>(module, "MetropolisOptions", R"doc(
Numerical settings for fixed-volume hard-sphere Metropolis sampling.

The maximum displacement is the maximum absolute displacement proposed along
each coordinate in one move.  Tune it to obtain a practical acceptance rate.
)doc")
        .def(py::init<>())
        .def_readwrite("random_seed", &MetropolisOptions::random_seed)
        .def_readwrite("number_of_sweeps", &MetropolisOptions::number_of_sweeps)
        .def_property(
            "maximum_displacement",
            [](const MetropolisOptions& options) {
                // Stored in meters and returned as a quantity of the package's unit registry.
                return units::make_length_quantity(units::get_unit_registry(), options.maximum_displacement);
            },
            [](MetropolisOptions& options, py::handle length) {
                // The property name is passed to the conversion, unlike the compressor option's
                // setter.
                const double meters = units::length_to_meters(length, "maximum_displacement");
                // Checked here as well as by the simulator, so that options
                // never hold a value no simulator would accept.
                if (!std::isfinite(meters) || !(meters > 0.0)) {
                    throw py::value_error("maximum_displacement must be finite and positive.");
                }
                options.maximum_displacement = meters;
            },
            "pint.Quantity: Maximum absolute displacement along each coordinate.")
        .def_property(
            "swap_fraction", [](const MetropolisOptions& options) { return options.swap_fraction; },
            [](MetropolisOptions& options, double fraction) {
                // Validated before the assignment, so an out-of-range fraction raises and leaves
                // the stored fraction as it was.
                options.swap_fraction = swap_fraction_from_python(fraction);
            },
            "float: Probability that a trial move swaps the radii and class labels of two spheres of different "
            "radius instead of displacing one (0 to 1, default 0: no swaps; Ninarello, Berthier and Coslovich, "
            "Phys. Rev. X 7, 021039 (2017)).")
        .def_property(
            "swap_partners",
            [](const MetropolisOptions& options) { return std::string(swap_partners_name(options.swap_partners)); },
            [](MetropolisOptions& options, const std::string& name) {
                // An unknown name raises before the assignment, so the previous choice is kept.
                options.swap_partners = swap_partners_from_python(name);
            },
            swap_partners_doc)
        .def("__repr__", [](const MetropolisOptions& options) {
            // Only the sweep count appears in the repr.
            return "<MetropolisOptions sweeps=" + std::to_string(options.number_of_sweeps) + ">";
        });
}

}  // namespace morvane
