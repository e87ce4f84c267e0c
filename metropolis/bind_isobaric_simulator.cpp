/*
 * Exposes the isobaric hard-sphere engine to Python as _IsobaricEngine, taking and returning plain
 * SI numbers. The constructor assembles IsobaricOptions from scalar arguments, and the properties
 * copy out the volume series, the current box lengths, the centres and both engines' state
 * strings. The counters property merges volume-move and displacement statistics into one dict.
 * restore reads the same keys back into the two statistics structs, so a dict produced by counters
 * is the form restore accepts. restore passes those structs, along with the box, positions, volume
 * series and both engine states, to restore_checkpoint.
 */
#include "binding.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind_metropolis.hpp"
#include "isobaric_simulator.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

using FloatValues = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Accepts only one-dimensional arrays. Because FloatValues asks for forcecast and C order, integer
// or strided input arrives as a contiguous double array, so a pointer range covers the values. An
// empty array gives an empty vector.
std::vector<double> values_of(const FloatValues& array, const char* name) {
    if (array.ndim() != 1) {
        throw py::value_error(std::string(name) + " must be one-dimensional.");
    }
    return std::vector<double>(array.data(), array.data() + array.shape(0));
}

}  // namespace

void bind_isobaric_simulator(py::module_& module) {
    // The Python face (Morvane.monte_carlo.isobaric.IsobaricSimulator) takes
    // quantities and checks them; this engine takes SI numbers.
    native_class<IsobaricSimulator, std::shared_ptr<IsobaricSimulator>>(module, "_IsobaricEngine", R"doc(
Isobaric hard-sphere engine in SI numbers; use ``Morvane.monte_carlo.IsobaricSimulator``.
)doc")
        .def(py::init([](std::shared_ptr<MCDomain> domain, std::shared_ptr<SphereConfiguration> initial_configuration,
                         std::uint64_t random_seed, double maximum_displacement_m, double beta_pressure_per_m3,
                         double maximum_log_volume_change, std::uint64_t volume_moves_per_sweep) {
                 // Each argument is copied into a fresh options object without any range check at
                 // this level.
                 auto options = std::make_shared<IsobaricOptions>();
                 options->random_seed = random_seed;
                 options->maximum_displacement = maximum_displacement_m;
                 options->beta_pressure = beta_pressure_per_m3;
                 options->maximum_log_volume_change = maximum_log_volume_change;
                 options->volume_moves_per_sweep = volume_moves_per_sweep;
                 return std::make_shared<IsobaricSimulator>(std::move(domain), std::move(initial_configuration),
                                                            std::move(options));
             }),
             py::arg("domain"), py::arg("initial_configuration"), py::arg("random_seed"),
             py::arg("maximum_displacement_m"), py::arg("beta_pressure_per_m3"), py::arg("maximum_log_volume_change"),
             py::arg("volume_moves_per_sweep"))
        .def("reset", &IsobaricSimulator::reset, "Back to the starting box and configuration with a new seed.")
        .def("run_sweeps", &IsobaricSimulator::run_sweeps, py::arg("number_of_sweeps"),
             "Run this many sweeps and return a Result holding copies of the box and configuration.")
        .def_property_readonly(
            "volume_series_m3",
            [](const IsobaricSimulator& simulator) {
                const std::vector<double>& series = simulator.volume_series();
                // The shape is given explicitly as one dimension of the series length, so an empty
                // series gives shape (0,).
                return units::vector_to_numpy(series, {static_cast<py::ssize_t>(series.size())});
            },
            "Box volume after each sweep since the reset, m^3 (a copy).")
        .def_property_readonly(
            "counters",
            [](const IsobaricSimulator& simulator) {
                // Volume-move counts come from statistics() and displacement counts from
                // displacement_statistics(). completed_sweeps and the runtime are reported from
                // the volume side only.
                const IsobaricStatistics& volume = simulator.statistics();
                const MetropolisStatistics& moves = simulator.displacement_statistics();
                py::dict counters;
                counters["completed_sweeps"] = py::int_(volume.completed_sweeps);
                counters["attempted_volume_moves"] = py::int_(volume.attempted_volume_moves);
                counters["accepted_volume_moves"] = py::int_(volume.accepted_volume_moves);
                counters["attempted_moves"] = py::int_(moves.attempted_moves);
                counters["accepted_moves"] = py::int_(moves.accepted_moves);
                counters["rejected_moves"] = py::int_(moves.rejected_moves);
                counters["total_runtime_seconds"] = py::float_(volume.total_runtime_seconds);
                return counters;
            },
            "Move counters since the reset, by name.")
        .def_property_readonly(
            "box_lengths_m",
            [](const IsobaricSimulator& simulator) {
                const MCDomain& box = *simulator.domain();
                // A new three-element array of the domain's current x, y and z lengths.
                return units::vector_to_numpy({box.length_x, box.length_y, box.length_z}, {3});
            },
            "Current box lengths, m.")
        .def_property_readonly(
            "positions_m",
            [](const IsobaricSimulator& simulator) {
                return vectors_to_numpy(simulator.sphere_configuration()->center_positions);
            },
            "Current centres, m, shape (N, 3) (a copy).")
        .def_property_readonly(
            "random_engine_states",
            [](const IsobaricSimulator& simulator) {
                // The order is displacement engine, then volume engine, the same order in which
                // restore takes them as separate arguments.
                return py::make_tuple(simulator.displacement_engine_state(), simulator.volume_engine_state());
            },
            "The displacement and volume engines' states a saved run needs to continue draw for draw.")
        .def(
            "restore",
            [](IsobaricSimulator& simulator, const FloatValues& box_lengths_m, const FloatRows& positions_m,
               const py::dict& counters, const FloatValues& volume_series_m3, const std::string& displacement_engine,
               const std::string& volume_engine) {
                // values_of has already checked that the array is one-dimensional, so this only
                // checks for exactly three entries, x, y and z.
                const std::vector<double> lengths = values_of(box_lengths_m, "box_lengths_m");
                if (lengths.size() != 3) {
                    throw py::value_error("box_lengths_m must hold three lengths.");
                }
                IsobaricStatistics volume;
                // The keys are the ones the counters property writes; a missing key or a value
                // that cannot be cast raises here, before the simulator is touched.
                volume.completed_sweeps = counters["completed_sweeps"].cast<std::uint64_t>();
                volume.attempted_volume_moves = counters["attempted_volume_moves"].cast<std::uint64_t>();
                volume.accepted_volume_moves = counters["accepted_volume_moves"].cast<std::uint64_t>();
                volume.total_runtime_seconds = counters["total_runtime_seconds"].cast<double>();
                MetropolisStatistics moves;
                // The dict has only one completed_sweeps entry, so the displacement statistics
                // take it from the volume side, mirroring how counters reports it.
                moves.completed_sweeps = volume.completed_sweeps;
                moves.attempted_moves = counters["attempted_moves"].cast<std::uint64_t>();
                moves.accepted_moves = counters["accepted_moves"].cast<std::uint64_t>();
                moves.rejected_moves = counters["rejected_moves"].cast<std::uint64_t>();
                // Copied into a plain three-element array, the form restore_checkpoint takes for
                // the box.
                const double box[3] = {lengths[0], lengths[1], lengths[2]};
                simulator.restore_checkpoint(box, rows_of(positions_m, "positions_m"), moves, volume,
                                             values_of(volume_series_m3, "volume_series_m3"), displacement_engine,
                                             volume_engine);
            },
            py::arg("box_lengths_m"), py::arg("positions_m"), py::arg("counters"), py::arg("volume_series_m3"),
            py::arg("displacement_engine_state"), py::arg("volume_engine_state"),
            "Continue a saved run from its box, centres, counters, volume series and engine states.")
        .def("__repr__", [](const IsobaricSimulator&) { return "<_IsobaricEngine>"; });
}

}  // namespace morvane
