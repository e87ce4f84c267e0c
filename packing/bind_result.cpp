/*
 * Exposes the Statistics and Result records to Python. Statistics is read-only field by field and
 * pickles as a fifteen-value tuple: statistics_state writes the fields in a fixed order, and
 * statistics_from_state reads them back in the same order, which is also the path saved runs take
 * through _cpp_from_state. Result is built from a shared domain, a shared configuration, a class
 * count and a statistics record. It exposes these together with the per-class volumes, attaching
 * cubic metres where a value is a volume.
 */
#include "binding.hpp"

#include <string>
#include <tuple>
#include <utility>

#include "bind_packing.hpp"
#include "number_format.hpp"
#include "result.hpp"
#include "statistics.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

py::tuple statistics_state(const Statistics& s) {
    // This field order is the state format. statistics_from_state reads index k into the same
    // field, so adding or reordering a field means changing both functions and the size check
    // together.
    return py::make_tuple(s.attempted_insertions, s.accepted_insertions, s.rejected_insertions,
                          s.consecutive_rejections, s.sphere_count, s.radius_min, s.radius_max, s.radius_mean,
                          s.radius_median, s.radius_std, s.packing_fraction_geometry, s.packing_fraction_simulator,
                          s.total_runtime, s.start_time, s.end_time);
}

std::shared_ptr<Statistics> statistics_from_state(const py::tuple& state) {
    // Refuses a tuple of any other length before reading, so every index read below exists.
    if (state.size() != 15) {
        throw py::value_error("PackingStatistics state must hold fifteen values.");
    }
    auto s = std::make_shared<Statistics>();
    // Each cast checks the Python value: a negative number or a float in a counter slot fails the
    // conversion to std::uint64_t.
    s->attempted_insertions = state[0].cast<std::uint64_t>();
    s->accepted_insertions = state[1].cast<std::uint64_t>();
    s->rejected_insertions = state[2].cast<std::uint64_t>();
    s->consecutive_rejections = state[3].cast<std::uint64_t>();
    s->sphere_count = state[4].cast<std::uint64_t>();
    // A Python float holds a double exactly, so a figure written by statistics_state comes back
    // bit for bit.
    s->radius_min = state[5].cast<double>();
    s->radius_max = state[6].cast<double>();
    s->radius_mean = state[7].cast<double>();
    s->radius_median = state[8].cast<double>();
    s->radius_std = state[9].cast<double>();
    s->packing_fraction_geometry = state[10].cast<double>();
    s->packing_fraction_simulator = state[11].cast<double>();
    s->total_runtime = state[12].cast<double>();
    s->start_time = state[13].cast<double>();
    s->end_time = state[14].cast<double>();
    return s;
}

}  // namespace

// Every field is bound read-only, so from Python a record changes only by building a new one from
// a state tuple.
void bind_statistics(py::module_& module) {
    native_class<Statistics, std::shared_ptr<Statistics>>(module, "PackingStatistics", R"doc(
Counters and figures of an RSA packing run.

Radii are plain meters, times plain seconds. A Metropolis run fills only
sphere_count, the two packing fractions and the five radius figures.
)doc")
        .def_readonly("attempted_insertions", &Statistics::attempted_insertions, "Trials made.")
        .def_readonly("accepted_insertions", &Statistics::accepted_insertions, "Trials that placed a sphere.")
        .def_readonly("rejected_insertions", &Statistics::rejected_insertions,
                      "Trials rejected because the sphere did not fit or overlapped.")
        .def_readonly("consecutive_rejections", &Statistics::consecutive_rejections,
                      "Rejections since the last accepted trial.")
        .def_readonly("sphere_count", &Statistics::sphere_count, "Number of spheres in the configuration.")
        .def_readonly("radius_min", &Statistics::radius_min, "Smallest placed radius (meters).")
        .def_readonly("radius_max", &Statistics::radius_max, "Largest placed radius (meters).")
        .def_readonly("radius_mean", &Statistics::radius_mean, "Mean placed radius (meters).")
        .def_readonly("radius_median", &Statistics::radius_median, "Median placed radius (meters).")
        .def_readonly("radius_std", &Statistics::radius_std,
                      "Population standard deviation of the placed radii (meters).")
        .def_readonly("packing_fraction_geometry", &Statistics::packing_fraction_geometry,
                      "Sphere volume over box volume, computed at the end of the run.")
        .def_readonly("packing_fraction_simulator", &Statistics::packing_fraction_simulator,
                      "Sphere volume over box volume, updated at every acceptance.")
        .def_readonly("total_runtime", &Statistics::total_runtime, "Seconds from start_time to end_time.")
        .def_readonly("start_time", &Statistics::start_time, "Wall-clock start, seconds since the epoch.")
        .def_readonly("end_time", &Statistics::end_time, "Wall-clock end, seconds since the epoch.")
        .def(py::init<>(), "A record with every field zero.")
        // The fifteen fields as a tuple in record order: lets records be
        // pickled and saved runs restore their statistics exactly.
        .def(py::pickle(&statistics_state, &statistics_from_state))
        .def_static("_cpp_from_state", &statistics_from_state, py::arg("state"),
                    "Rebuild a record from the tuple that __getstate__ returns.")
        .def("__repr__", [](const Statistics& statistics) {
            // Shows the end-of-run geometry fraction, not the one the simulator updates at each
            // acceptance.
            return "<PackingStatistics spheres=" + std::to_string(statistics.sphere_count) +
                   ", packing_fraction=" + format_general(statistics.packing_fraction_geometry) +
                   ", attempted=" + std::to_string(statistics.attempted_insertions) + ">";
        });
}

void bind_result(py::module_& module) {
    native_class<Result, std::shared_ptr<Result>>(module, "Result", R"doc(
Native record of one packing run: box, configuration, class count,
statistics and per-class volumes. Wrapped by Morvane.monte_carlo.results.PackingResult.

Built by the simulators; building one from Python (for example when a saved
run is loaded) applies the same checks and computes the per-class volumes.
)doc")
        .def(py::init([](std::shared_ptr<MCDomain> domain, std::shared_ptr<SphereConfiguration> configuration,
                         std::uint64_t number_of_classes, const Statistics& statistics) {
                 // A None argument arrives as an empty shared_ptr, so both are refused before
                 // Result is built.
                 if (!domain || !configuration) {
                     throw py::value_error("domain and sphere_configuration must be given.");
                 }
                 // Ownership of both objects is shared with the caller: the Result keeps them
                 // alive, and its domain and sphere_configuration properties return these same
                 // objects.
                 return std::make_shared<Result>(std::move(domain), std::move(configuration), number_of_classes,
                                                 statistics);
             }),
             py::arg("domain"), py::arg("sphere_configuration"), py::arg("number_of_classes"), py::arg("statistics"))
        .def_readonly("domain", &Result::domain, "The box (PackingDomain), shared with the producer.")
        .def_readonly("sphere_configuration", &Result::sphere_configuration,
                      "The configuration (PackingConfiguration), shared with the producer.")
        .def_readonly("number_of_classes", &Result::number_of_classes, "Number of size classes.")
        .def_readonly("statistics", &Result::statistics, "Copy of the run's statistics (PackingStatistics).")
        .def_property_readonly(
            "partial_volume_fractions",
            [](const Result& result) { return units::vector_to_numpy(result.partial_volume_fractions); },
            "Per class: summed sphere volume over the box volume.")
        .def_property_readonly(
            "partial_sphere_volumes",
            [](const Result& result) { return units::attach_unit(result.partial_sphere_volumes, "meter**3"); },
            "Per class: summed sphere volume, in cubic meters.")
        .def("__repr__", [](const Result& result) {
            // Dereferences sphere_configuration; a Result built through the constructor above
            // never holds a null one.
            return "<Result spheres=" + std::to_string(result.sphere_configuration->sphere_count()) +
                   ", classes=" + std::to_string(result.number_of_classes) + ">";
        });
}

}  // namespace morvane
