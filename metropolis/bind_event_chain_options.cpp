/*
 * Registers two Python classes on the module: EventChainOptions, a settable bundle of chain
 * settings, and EventChainStatistics, a read-only view of a run's counters and sums. Lengths are
 * stored as plain meters in both and cross to Python as length quantities through the unit bridge.
 * The setters for chains_per_sweep and chain_length check their input and raise ValueError before
 * storing anything, so a rejected value leaves the old one in place. Swap settings are converted
 * by the shared helpers from bind_metropolis. Fields bound with def_readwrite accept any value
 * pybind11 can convert.
 */
#include "binding.hpp"

#include <cmath>
#include <string>

#include "bind_metropolis.hpp"
#include "event_chain_simulator.hpp"
#include "unit_bridge.hpp"

namespace morvane {

void bind_event_chain_options(py::module_& module) {
    // Held by std::shared_ptr, matching the std::shared_ptr<EventChainOptions> that the
    // EventChainSimulator constructor takes.
    native_class<EventChainOptions, std::shared_ptr<EventChainOptions>>(module, "EventChainOptions", R"doc(
Numerical settings for hard-sphere event-chain sampling.

A chain moves one sphere along +x, +y or +z (or, with ``both_senses``, any
of the six axis directions) until it touches another, which then moves on in the same direction, until the moved
distances add up to the chain length.  A sweep runs ``chains_per_sweep``
chains.
)doc")
        .def(py::init<>())
        .def_readwrite("random_seed", &EventChainOptions::random_seed)
        .def_readwrite("number_of_sweeps", &EventChainOptions::number_of_sweeps)
        .def_readwrite("both_senses", &EventChainOptions::both_senses,
                       "bool: Chains along all six axis directions, not only +x, +y and +z.")
        .def_readwrite("newtonian", &EventChainOptions::newtonian,
                       "bool: Newtonian chains along the spheres' velocities, read at every reset; chain_length is "
                       "then the chain's time times 1 m/s.")
        .def_property(
            "chains_per_sweep", [](const EventChainOptions& options) { return options.chains_per_sweep; },
            [](EventChainOptions& options, std::uint64_t chains) {
                // Only zero needs checking here, because a negative Python int does not convert to
                // the unsigned parameter and fails before the lambda runs.
                if (chains == 0) {
                    throw py::value_error("chains_per_sweep must be positive.");
                }
                options.chains_per_sweep = chains;
            },
            "int: Chains run by one sweep.")
        .def_property(
            "chain_length",
            [](const EventChainOptions& options) {
                // The stored value is a double in meters, and the getter wraps it with the
                // registry's length unit on each read.
                return units::make_length_quantity(units::get_unit_registry(), options.chain_length);
            },
            [](EventChainOptions& options, py::handle length) {
                // The value is converted to meters before the range check, so the check works the
                // same whatever length unit was supplied.
                const double meters = units::length_to_meters(length, "chain_length");
                // Written as !(meters > 0.0) so that NaN fails along with zero and negatives, and
                // isfinite rules out infinity. For example, 0 m, -1 mm, inf m and nan m all raise.
                if (!std::isfinite(meters) || !(meters > 0.0)) {
                    throw py::value_error("chain_length must be finite and positive.");
                }
                options.chain_length = meters;
            },
            "pint.Quantity: Total displacement of one chain.")
        .def_property(
            "swap_fraction", [](const EventChainOptions& options) { return options.swap_fraction; },
            [](EventChainOptions& options, double fraction) {
                // What gets stored is whatever swap_fraction_from_python returns for the Python
                // float.
                options.swap_fraction = swap_fraction_from_python(fraction);
            },
            "float: Swap attempts per sphere after each sweep's chains (0 to 1, default 0: no swaps); a swap "
            "exchanges the radii and class labels of two spheres of different radius.")
        .def_property(
            "swap_partners",
            [](const EventChainOptions& options) { return std::string(swap_partners_name(options.swap_partners)); },
            [](EventChainOptions& options, const std::string& name) {
                // The name is mapped by swap_partners_from_python and read back through
                // swap_partners_name, so the property reads and writes as a string.
                options.swap_partners = swap_partners_from_python(name);
            },
            swap_partners_doc)
        .def("__repr__", [](const EventChainOptions& options) {
            // Shows only the sweep count and chains per sweep, not the lengths or flags.
            return "<EventChainOptions sweeps=" + std::to_string(options.number_of_sweeps) +
                   " chains_per_sweep=" + std::to_string(options.chains_per_sweep) + ">";
        });

    // No constructor: instances are views that EventChainSimulator.statistics hands out.
    native_class<EventChainStatistics, std::shared_ptr<EventChainStatistics>>(module, "EventChainStatistics", R"doc(
Chain statistics from a hard-sphere event-chain simulation.

``compressibility_factor`` is beta P / rho from the liftings: one plus the
summed separations of colliding pairs along the directions of motion over
the summed displacements of the chains (NaN before the first chain).
)doc")
        .def_readonly("completed_chains", &EventChainStatistics::completed_chains)
        .def_readonly("liftings", &EventChainStatistics::liftings)
        .def_readonly("completed_sweeps", &EventChainStatistics::completed_sweeps)
        .def_property_readonly(
            "total_chain_length",
            [](const EventChainStatistics& statistics) {
                // Like chain_length, these sums are kept in meters and exposed as quantities on
                // each read.
                return units::make_length_quantity(units::get_unit_registry(), statistics.total_chain_length);
            },
            "pint.Quantity: Summed displacement of the completed chains (their lengths, for straight chains).")
        .def_property_readonly(
            "total_lifting_distance",
            [](const EventChainStatistics& statistics) {
                return units::make_length_quantity(units::get_unit_registry(), statistics.total_lifting_distance);
            },
            "pint.Quantity: Summed separation of colliding pairs along the chain directions.")
        .def_readonly("total_runtime_seconds", &EventChainStatistics::total_runtime_seconds)
        .def_readonly("attempted_swaps", &EventChainStatistics::attempted_swaps, "int: Swap attempts.")
        .def_readonly("accepted_swaps", &EventChainStatistics::accepted_swaps, "int: Swaps accepted.")
        .def_property_readonly("displacements", &EventChainStatistics::displacements,
                               "int: Sphere displacements: one per chain and one per lifting.")
        .def_property_readonly("compressibility_factor", &EventChainStatistics::compressibility_factor,
                               "float: beta P / rho from the liftings.");
}

}  // namespace morvane
