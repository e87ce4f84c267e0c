/*
 * Exposes SaturationRun to Python as RSASaturation, a class that grows an existing simulator's
 * packing until the run reports it saturated. The constructor fills in an omitted saturation
 * radius from the simulator's radius sampler, converts it to metres and packs the three tuning
 * values into a SaturationSettings. run advances the run by a trial budget, asks the simulator to
 * finish its run, and passes the Result to the shared hand_off_rsa_result with saturation keys
 * added to the metadata. The read-only properties only read the run's phase, voxel counts, volumes
 * and kinetics, converting to pint quantities or NumPy arrays on the way out.
 */
#include "binding.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "saturation_run.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

// Gives the text used by both the phase property and __repr__. The finished case breaks out of the
// switch so the single return after it covers it, and by the language rules any value outside the
// three enumerators also falls through to "finished".
const char* phase_name(SaturationPhase phase) {
    switch (phase) {
        case SaturationPhase::uniform:
            return "uniform";
        case SaturationPhase::voxels:
            return "voxels";
        case SaturationPhase::finished:
            break;
    }
    return "finished";
}

// Advances first and then calls finish_run, so the Result covers every trial made so far,
// including when the budget stopped the run early. The three extra keys are written after the
// option keys inside hand_off_rsa_result, so they would replace any option key of the same name.
py::object run_saturation(SaturationRun& run, std::uint64_t maximum_trials) {
    run.advance(maximum_trials);
    // simulator() is dereferenced, so it must not be null here. The same object serves both
    // finish_run and the hand-off, so the metadata's options match the Result.
    Simulator& simulator = *run.simulator();
    Result result = simulator.finish_run();
    py::dict extra;
    extra["saturate"] = py::bool_(true);
    extra["saturation_radius_m"] = py::float_(run.saturation_radius());
    // Read after advance, so the flag describes the state this call's budget left the run in, not
    // the final outcome of a sliced run.
    extra["saturated"] = py::bool_(run.saturated());
    return hand_off_rsa_result(simulator, std::move(result), extra);
}

// Turns the list of kinetics records into four equal-length NumPy columns, index i of each
// belonging to the same record. sphere_count stays unsigned 64-bit and the other three are double.
// For example, three recorded points give four arrays of length 3, and an empty record gives four
// empty arrays.
py::dict kinetics_arrays(const SaturationRun& run) {
    const std::vector<KineticsPoint>& points = run.kinetics();
    // NumPy shapes and indices are signed, so the size is cast once here and the loop index is
    // cast back for the std::vector lookup.
    const auto count = static_cast<py::ssize_t>(points.size());
    py::array_t<double> equivalent_trials(count);
    py::array_t<double> time(count);
    py::array_t<std::uint64_t> sphere_count(count);
    py::array_t<double> packing_fraction(count);
    for (py::ssize_t i = 0; i < count; ++i) {
        const KineticsPoint& point = points[static_cast<std::size_t>(i)];
        equivalent_trials.mutable_at(i) = point.equivalent_trials;
        time.mutable_at(i) = point.time;
        sphere_count.mutable_at(i) = point.sphere_count;
        packing_fraction.mutable_at(i) = point.packing_fraction;
    }
    py::dict arrays;
    arrays["time"] = time;
    arrays["equivalent_trials"] = equivalent_trials;
    arrays["sphere_count"] = sphere_count;
    arrays["packing_fraction"] = packing_fraction;
    return arrays;
}

}  // namespace

// The shared_ptr holder lets Python and C++ share one SaturationRun, and the simulator property
// hands back the run's own shared simulator rather than a new one.
void bind_saturation(py::module_& module) {
    native_class<SaturationRun, std::shared_ptr<SaturationRun>>(module, "RSASaturation", R"doc(
Grow an RSA packing until no further sphere fits anywhere, and prove it.

Trials first go on exactly as ``RSASimulator.run`` makes them, at uniform
positions. Once trials are rejected many times in a row, the box is divided
into voxels, only those not yet proved to lie inside the exclusion sphere of
a placed sphere are kept, and trials are drawn uniformly among them; the
voxels are halved as the packing fills up. The run ends when no voxel is
left: the packing is then proved saturated.

Parameters
----------
simulator : RSASimulator
    The simulator whose packing grows; its seed, sampler, box and numerical
    options are used. Its stopping criteria are not consulted.
saturation_radius : pint.Quantity, optional
    Radius with respect to which the packing is saturated: at the end no
    sphere of this radius, hence of no larger radius, fits. Defaults to the
    smallest radius the sampler draws. Every radius drawn among the voxels
    must be at least this large.
uniform_phase_rejections : int, default=2000
    The uniform phase ends once this many trials in a row were rejected.
trials_per_voxel : float, default=1.0
    Trials among the voxels of one size, per voxel, before they are halved.
kinetics_points_per_decade : int, default=10
    Kinetics points recorded per decade of dimensionless time.

Notes
-----
Kinetics are recorded against the dimensionless time of the equivalent
uniform process: a trial among the voxels counts as many uniform trials as
the region of possible centres holds voxel volumes, and time is the
equivalent number of trials times the volume of a sphere of the saturation
radius over the box volume. A run made in slices (``run(maximum_trials)``)
equals one uninterrupted run with the same seed. After a reset of the
simulator the next ``run`` starts a new saturation run.
)doc")
        .def(py::init([](std::shared_ptr<Simulator> simulator, py::object saturation_radius,
                         std::uint64_t uniform_phase_rejections, double trials_per_voxel,
                         std::uint32_t kinetics_points_per_decade) {
                 // A Python None converts to an empty shared_ptr, which the radius lookup and the
                 // SaturationRun constructor would dereference, so it is refused first.
                 if (!simulator) {
                     throw std::invalid_argument("simulator must be valid.");
                 }
                 // The replacement radius comes from the Python samplers module and then goes
                 // through the same metre conversion below as a radius the caller supplied.
                 if (saturation_radius.is_none()) {
                     saturation_radius = py::module_::import("Morvane.monte_carlo.samplers")
                                             .attr("smallest_radius")(py::cast(simulator->radius_sampler));
                 }
                 // The keyword defaults declared below are read from a default-constructed
                 // SaturationSettings, so Python's defaults are the C++ ones.
                 SaturationSettings settings;
                 settings.uniform_phase_rejections = uniform_phase_rejections;
                 settings.trials_per_voxel = trials_per_voxel;
                 settings.kinetics_points_per_decade = kinetics_points_per_decade;
                 // The simulator is moved only after its radius_sampler was read above. Swapping
                 // the two steps would read through an empty pointer.
                 return std::make_shared<SaturationRun>(std::move(simulator),
                                                        units::length_to_meters(saturation_radius), settings);
             }),
             py::arg("simulator"), py::arg("saturation_radius") = py::none(), py::kw_only(),
             py::arg("uniform_phase_rejections") = SaturationSettings{}.uniform_phase_rejections,
             py::arg("trials_per_voxel") = SaturationSettings{}.trials_per_voxel,
             py::arg("kinetics_points_per_decade") = SaturationSettings{}.kinetics_points_per_decade)
        .def("run", &run_saturation, py::arg("maximum_trials") = 0, R"doc(
Make trials until the packing is proved saturated, and return a PackingResult.

Parameters
----------
maximum_trials : int, default=0
    Stop after this many trials even if not finished; zero means no limit.
    A later call continues exactly where this one stopped.

Returns
-------
PackingResult
    The packing so far; its ``run_metadata`` adds ``saturate``,
    ``saturation_radius_m`` and ``saturated`` to the keys of
    ``RSASimulator.run``.
)doc")
        .def_property_readonly("saturated", &SaturationRun::saturated,
                               "Whether the run finished with no room left for a sphere, proved.")
        .def_property_readonly(
            "finished", [](const SaturationRun& run) { return run.phase() == SaturationPhase::finished; },
            "Whether the run has ended.")
        .def_property_readonly(
            "phase", [](const SaturationRun& run) { return std::string(phase_name(run.phase())); },
            "\"uniform\", \"voxels\" or \"finished\".")
        .def_property_readonly("voxel_count", &SaturationRun::voxel_count, "Voxels not yet proved covered.")
        .def_property_readonly("voxel_level", &SaturationRun::voxel_level,
                               "How many times the voxels were halved from the first division of the box.")
        .def_property_readonly(
            "unresolved_voxels",
            [](const SaturationRun& run) {
                // A count is reported only once the phase is finished. While the run is still in
                // its uniform or voxel phase this reads zero even though voxels exist, so a
                // non-zero value always means the run ended with voxels unproved.
                return run.phase() == SaturationPhase::finished ? run.voxel_count() : std::size_t{0};
            },
            "Voxels left unproved at the finest resolution when the run ended; zero when saturated.")
        .def_property_readonly(
            "remaining_volume",
            [](const SaturationRun& run) { return units::attach_unit(run.remaining_volume(), "meter**3"); },
            "Upper bound of the volume of centres where a sphere may still fit.")
        .def_property_readonly(
            "remaining_volume_fraction",
            [](const SaturationRun& run) {
                // A region volume of zero or less gives 0.0 instead of a division by it.
                const double region = run.region_volume();
                return region > 0.0 ? run.remaining_volume() / region : 0.0;
            },
            "remaining_volume over the volume of the region of possible centres.")
        .def_property_readonly("trials", &SaturationRun::trials, "Trials made by this saturation run.")
        .def_property_readonly("equivalent_trials", &SaturationRun::equivalent_trials,
                               "Trials of the equivalent uniform process, the engine's earlier trials included.")
        .def_property_readonly("kinetics", &kinetics_arrays,
                               "Dict of arrays \"time\", \"equivalent_trials\", \"sphere_count\" and "
                               "\"packing_fraction\", at logarithmic intervals of time and at the end.")
        .def_property_readonly(
            "saturation_radius",
            [](const SaturationRun& run) { return units::attach_unit(run.saturation_radius(), "meter"); },
            "The radius the packing is saturated with respect to.")
        .def_property_readonly(
            "simulator", [](const SaturationRun& run) { return run.simulator(); }, "The simulator being grown.")
        .def("__repr__", [](const SaturationRun& run) {
            // The sphere count is the length of the simulator configuration's radius list, read
            // through the shared simulator pointer.
            return std::string("<RSASaturation phase=") + phase_name(run.phase()) +
                   " spheres=" + std::to_string(run.simulator()->sphere_configuration->radii_values.size()) +
                   " voxels=" + std::to_string(run.voxel_count()) + ">";
        });
}

}  // namespace morvane
