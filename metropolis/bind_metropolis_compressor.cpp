/*
 * Exposes hard-sphere compression to Python: its settings, its read-only counters and the
 * compressor itself. Both run and run_sweeps go through run_and_hand_off. It advances the engine,
 * wraps the current result in the host package's PackingResult with a metadata dict, and turns a
 * spent sweep budget into a Python CompressionError that carries that result. The box and
 * configuration properties build new objects from the compressor's current state, while statistics
 * returns a view aliasing the compressor's own counters.
 */
#include "binding.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "bind_metropolis.hpp"
#include "metropolis_compressor.hpp"
#include "number_format.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

// Records the seed, target, sweep budget, sweeps per step, the option's maximum_displacement in
// meters and the sweeps completed since the last reset. The current adapted half-width is a
// separate compressor property and is not recorded here.
py::object hand_off(const MetropolisCompressor& compressor) {
    // The results module is imported at each call, so a failing import surfaces as a Python
    // exception only after the engine has already run.
    py::object packing_result = py::module_::import("Morvane.monte_carlo.results").attr("PackingResult");
    const CompressionOptions& options = *compressor.options();
    py::dict run_metadata;
    run_metadata["random_seed"] = py::int_(options.random_seed);
    run_metadata["target_packing_fraction"] = py::float_(options.target_packing_fraction);
    run_metadata["maximum_sweeps"] = py::int_(options.maximum_sweeps);
    run_metadata["sweeps_per_step"] = py::int_(options.sweeps_per_step);
    run_metadata["maximum_displacement_m"] = py::float_(options.maximum_displacement);
    run_metadata["completed_sweeps"] = py::int_(compressor.statistics().completed_sweeps);
    return packing_result(py::arg("binding") = compressor.result(), py::arg("source") = "compression",
                          py::arg("run_metadata") = run_metadata);
}

// Runs and hands off; a spent budget raises CompressionError carrying the
// partial run, which stays in the compressor as well.
py::object run_and_hand_off(MetropolisCompressor& compressor, std::uint64_t number_of_sweeps) {
    // The sweeps run before any Python object is built, so the compressor's state has advanced
    // even if the hand-off or the error below fails.
    compressor.run_sweeps(number_of_sweeps);
    py::object result = hand_off(compressor);
    // The budget is checked only after the PackingResult exists, so the raised error can carry the
    // partial run.
    if (compressor.budget_exhausted()) {
        const CompressionOptions& options = *compressor.options();
        // The message names the reached fraction, the sweeps done and the target, all read back
        // from the compressor and its options.
        const std::string message =
            "compression stopped at packing fraction " + format_general(compressor.packing_fraction()) + " after " +
            std::to_string(compressor.statistics().completed_sweeps) + " sweeps, short of the target " +
            format_general(options.target_packing_fraction) + " (raise maximum_sweeps, or lower the target).";
        // The exception class is looked up at raise time in the host package and built with the
        // result and both fractions as keyword arguments.
        py::object error_type = py::module_::import("Morvane.monte_carlo.compression").attr("CompressionError");
        py::object error =
            error_type(message, py::arg("result") = result, py::arg("packing_fraction") = compressor.packing_fraction(),
                       py::arg("target_packing_fraction") = options.target_packing_fraction);
        // The already-built instance is set as the pending Python exception, and error_already_set
        // carries it through pybind11, so its keyword attributes reach the caller.
        PyErr_SetObject(error_type.ptr(), error.ptr());
        throw py::error_already_set();
    }
    return result;
}

}  // namespace

// Registers CompressionOptions, CompressionStatistics and MetropolisCompressor, in that order, on
// the given module.
void bind_metropolis_compressor(py::module_& module) {
    native_class<CompressionOptions, std::shared_ptr<CompressionOptions>>(module, "CompressionOptions", R"doc(
Settings of a hard-sphere compression to a target packing fraction.

Attributes
----------
target_packing_fraction : float
    Packing fraction to reach, strictly between 0 and 1.
maximum_sweeps : int
    Budget of Metropolis sweeps; a compression that has not reached its
    target after this many sweeps raises ``CompressionError``.
sweeps_per_step : int
    Metropolis sweeps between two shrinks of the box (at least 1).
maximum_displacement : pint.Quantity
    Starting half-width of the proposals; adapted during the run.
rigid_gap : float
    Relative gap of the rigid groups (default 0.005): spheres closer than
    (1 + rigid_gap) times their contact distance move together in a shrink,
    keeping their separations while the group's centroid is scaled with the
    box. A group that would wrap around the box, or reach further than a
    quarter of its shortest length from its centroid, is formed with half
    the gap (repeatedly; 0 below 1e-4). 0 scales every centre on its own.
random_seed : int
    Seed of the move engine; 0 draws a fresh one at every reset.
)doc")
        .def(py::init<>())
        .def_readwrite("random_seed", &CompressionOptions::random_seed)
        .def_readwrite("target_packing_fraction", &CompressionOptions::target_packing_fraction)
        .def_readwrite("maximum_sweeps", &CompressionOptions::maximum_sweeps)
        .def_readwrite("sweeps_per_step", &CompressionOptions::sweeps_per_step)
        .def_readwrite("rigid_gap", &CompressionOptions::rigid_gap)
        .def_property(
            "maximum_displacement",
            [](const CompressionOptions& options) {
                // The stored value is in meters and is returned as a length quantity of the
                // package's unit registry.
                return units::make_length_quantity(units::get_unit_registry(), options.maximum_displacement);
            },
            [](CompressionOptions& options, py::handle length) {
                // Any length the unit bridge accepts is converted to meters before the check.
                const double meters = units::length_to_meters(length);
                // isfinite rejects NaN and infinities, and the negated comparison rejects zero and
                // negatives. A rejected value leaves the option unchanged.
                if (!std::isfinite(meters) || !(meters > 0.0)) {
                    throw py::value_error("maximum_displacement must be finite and positive.");
                }
                options.maximum_displacement = meters;
            },
            "pint.Quantity: Starting half-width of the proposals along each coordinate.")
        .def("__repr__", [](const CompressionOptions& options) {
            // Only the target and the sweep budget appear in the repr.
            return "<CompressionOptions target_packing_fraction=" + format_general(options.target_packing_fraction) +
                   " maximum_sweeps=" + std::to_string(options.maximum_sweeps) + ">";
        });

    // No constructor: instances are views that MetropolisCompressor.statistics hands out.
    native_class<CompressionStatistics, std::shared_ptr<CompressionStatistics>>(module, "CompressionStatistics", R"doc(
Counters of a compression since its last reset.
)doc")
        .def_readonly("completed_sweeps", &CompressionStatistics::completed_sweeps)
        .def_readonly("box_changes", &CompressionStatistics::box_changes)
        .def_readonly("attempted_moves", &CompressionStatistics::attempted_moves)
        .def_readonly("accepted_moves", &CompressionStatistics::accepted_moves)
        .def_readonly("total_runtime_seconds", &CompressionStatistics::total_runtime_seconds);

    // The constructor, the run methods and a set of read-only views of the compressor's current
    // state.
    native_class<MetropolisCompressor, std::shared_ptr<MetropolisCompressor>>(module, "MetropolisCompressor", R"doc(
Compress a periodic hard-sphere configuration to a target packing fraction.

Metropolis sweeps at fixed volume alternate with isotropic shrinks of the
box by the largest factor that keeps every pair apart (by a relative gap of
1e-9, so no pair ends in contact). The step that can reach the target lands
on it exactly. Count, radii and class labels never change.

Spheres near contact (within ``CompressionOptions.rigid_gap``) move together
in a shrink as rigid groups, whose centroids are scaled with the box: a
shrink is then bounded by the gaps between groups rather than by the
closest pair of the box, and the sweeps needed do not grow with the number
of spheres. The compressed packing is no equilibrium state: equilibrate it
with ``MetropolisSimulator`` at the reached volume.

Parameters
----------
domain : PackingDomain
    Periodic starting box; walled boxes are refused. It is not modified:
    the compressor works on its own copy.
initial_configuration : PackingConfiguration
    Valid, non-overlapping configuration, for example from ``RSASimulator``.
options : CompressionOptions
    Target, sweep budget, starting displacement and seed.

Notes
-----
Equal seeds give equal results, and a compression run in slices with
``run_sweeps`` equals one uninterrupted ``run``. Every returned
``PackingResult`` holds its own copy of the box and the configuration.
)doc")
        .def(py::init([](std::shared_ptr<MCDomain> domain, std::shared_ptr<SphereConfiguration> initial_configuration,
                         std::shared_ptr<CompressionOptions> options) {
                 // The three shared handles are moved into the engine as they arrive. Any checks
                 // on them, including a None, happen in the MetropolisCompressor constructor.
                 return std::make_shared<MetropolisCompressor>(std::move(domain), std::move(initial_configuration),
                                                               std::move(options));
             }),
             py::arg("domain"), py::arg("initial_configuration"), py::arg("options"))
        .def("reset", &MetropolisCompressor::reset, "Restore the starting box and configuration.")
        .def(
            "run",
            [](MetropolisCompressor& compressor) {
                // The largest 64-bit count means run stops only when the target is reached or the
                // options' sweep budget is spent.
                return run_and_hand_off(compressor, std::numeric_limits<std::uint64_t>::max());
            },
            R"doc(Compress to the target and return a PackingResult.

Raises CompressionError (carrying the partial result) when the sweep budget
is spent first.)doc")
        .def(
            "run_sweeps",
            [](MetropolisCompressor& compressor, std::uint64_t number_of_sweeps) {
                // Uses the same hand-off as run, so a slice that spends the budget raises
                // CompressionError too.
                return run_and_hand_off(compressor, number_of_sweeps);
            },
            py::arg("number_of_sweeps"),
            R"doc(Run at most this many sweeps (fewer once the target is reached) and return a PackingResult.

Raises CompressionError (carrying the partial result) when the sweep budget
is spent without reaching the target.)doc")
        .def_property_readonly("target_reached", &MetropolisCompressor::target_reached,
                               "Whether the box has reached the target packing fraction.")
        .def_property_readonly("packing_fraction", &MetropolisCompressor::packing_fraction,
                               "Current packing fraction: total sphere volume over box volume.")
        .def_property_readonly(
            "maximum_displacement",
            [](const MetropolisCompressor& compressor) {
                // Reads the compressor's current half-width, not the option's starting value,
                // converted to a length quantity like the option.
                return units::make_length_quantity(units::get_unit_registry(), compressor.maximum_displacement());
            },
            "Current half-width of the proposals.")
        .def_property_readonly(
            "domain",
            [](const MetropolisCompressor& compressor) { return std::make_shared<MCDomain>(compressor.domain()); },
            "Current box, as a new PackingDomain.")
        .def_property_readonly(
            "sphere_configuration",
            [](const MetropolisCompressor& compressor) {
                // Copy-constructs a new configuration, so a later run does not change an object
                // already returned to Python.
                return std::make_shared<SphereConfiguration>(compressor.sphere_configuration());
            },
            "Current configuration, as a new PackingConfiguration.")
        .def_property_readonly(
            "statistics",
            [](const std::shared_ptr<MetropolisCompressor>& compressor) {
                // A live view that keeps the compressor alive; read-only in Python.
                return std::shared_ptr<CompressionStatistics>(
                    compressor, const_cast<CompressionStatistics*>(&compressor->statistics()));
            },
            "Compression counters since the last reset.")
        .def("__repr__", [](const MetropolisCompressor& compressor) {
            // Shows the current packing fraction next to the target from the shared options.
            return "<MetropolisCompressor packing_fraction=" + format_general(compressor.packing_fraction()) +
                   " target=" + format_general(compressor.options()->target_packing_fraction) + ">";
        });
}

}  // namespace morvane
