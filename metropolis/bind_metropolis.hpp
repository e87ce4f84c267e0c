#pragma once

#include "binding.hpp"

#include <string>
#include <vector>

#include "swap_moves.hpp"
#include "unit_bridge.hpp"
#include "vector3d.hpp"

namespace morvane {

using FloatRows = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The rows of an (N, 3) array; any other shape is a ValueError naming it.
inline std::vector<Vector3d> rows_of(const FloatRows& array, const char* name) {
    if (array.ndim() != 2 || array.shape(1) != 3) {
        throw py::value_error(std::string(name) + " must have shape (N, 3).");
    }
    std::vector<Vector3d> rows(static_cast<std::size_t>(array.shape(0)));
    const double* data = array.data();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2]};
    }
    return rows;
}

// A fresh (N, 3) float64 array of the vectors.
inline py::array vectors_to_numpy(const std::vector<Vector3d>& vectors) {
    std::vector<double> flat;
    flat.reserve(3 * vectors.size());
    for (const Vector3d& vector : vectors) {
        flat.push_back(vector.x);
        flat.push_back(vector.y);
        flat.push_back(vector.z);
    }
    return units::vector_to_numpy(flat, {static_cast<py::ssize_t>(vectors.size()), 3});
}

// A swap_fraction from Python: a float in [0, 1], ValueError otherwise.
double swap_fraction_from_python(double fraction);
// A swap_partners name from Python: "any" or "neighbouring", ValueError
// otherwise.
SwapPartners swap_partners_from_python(const std::string& name);
// Records swap_partners in a run's metadata unless it is the default, so
// that the records of earlier runs stay as they were.
void record_swap_partners(py::dict& run_metadata, SwapPartners partners);
extern const char* const swap_partners_doc;

void bind_metropolis_options(py::module_& module);
void bind_metropolis_statistics(py::module_& module);
void bind_metropolis_simulator(py::module_& module);
// Adds the save-and-continue hooks to MetropolisSimulator.
void bind_metropolis_checkpoint(py::module_& module);
void bind_metropolis_compressor(py::module_& module);
// Options and statistics, then the simulator with its save-and-continue hooks.
void bind_event_chain_options(py::module_& module);
void bind_event_chain_simulator(py::module_& module);
// The engine behind Morvane.monte_carlo.IsobaricSimulator.
void bind_isobaric_simulator(py::module_& module);

}  // namespace morvane
