/*
 * Builds the Python constructor and methods of the Percus-Yevick solver. Unit-bearing pint inputs
 * are converted to SI vectors before they reach the native solver. make_solver selects between an
 * automatic wavenumber grid, where the tuning arguments apply, and an explicit grid, where they
 * are refused. compute converts the requested distances and, for explicit grids only, raises a
 * Python RuntimeWarning when the solver reports an under-resolved grid before solving. Two static
 * hooks expose the raw radial transforms on flat SI arrays for testing.
 */
#include "binding.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind_solver.hpp"
#include "percus_yevick_solver.hpp"
#include "resource_ceilings.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

using units::quantity_array_to_vector;

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// forcecast with c_style gives a contiguous double buffer, so the whole array, whatever its shape,
// is copied flat in row-major order.
std::vector<double> to_vector(const DoubleArray& values) {
    const double* data = values.data();
    return std::vector<double>(data, data + values.size());
}

// `radial_resolution.to("meter").magnitude` as a double; a magnitude that is
// not a float goes through Python's float().
double resolution_in_meters(py::handle radial_resolution) {
    // None returns 0.0 here, and the solver constructor receives that value for an unset
    // resolution.
    if (radial_resolution.is_none()) {
        return 0.0;
    }
    // Any error from the conversion or attribute lookup propagates as a Python exception.
    py::object magnitude = radial_resolution.attr("to")(py::str("meter")).attr("magnitude");
    if (PyFloat_Check(magnitude.ptr())) {
        return PyFloat_AS_DOUBLE(magnitude.ptr());
    }
    // PyNumber_Float returns a new reference, or null with a Python error set; reinterpret_steal
    // takes ownership, and the temporary lives until the value has been read.
    PyObject* as_float = PyNumber_Float(magnitude.ptr());
    if (as_float == nullptr) {
        throw py::error_already_set();
    }
    return PyFloat_AS_DOUBLE(py::reinterpret_steal<py::object>(as_float).ptr());
}

std::shared_ptr<PercusYevickSolver> make_solver(py::handle densities, py::handle radii, py::handle wavenumber,
                                                py::handle radial_resolution, std::int32_t samples_per_oscillation) {
    std::vector<double> density_values = quantity_array_to_vector(densities, "1/meter**3");
    std::vector<double> radius_values = quantity_array_to_vector(radii, "meter");
    // Any string selects the automatic path and must be exactly "auto"; every other input is
    // treated as a quantity array.
    if (PyUnicode_Check(wavenumber.ptr())) {
        // Compared without encoding, so text that cannot be encoded is just
        // another wrong word rather than a UnicodeEncodeError.
        if (PyUnicode_CompareWithASCIIString(wavenumber.ptr(), "auto") != 0) {
            throw py::value_error("wavenumber must be a quantity array or 'auto'.");
        }
        const double resolution = resolution_in_meters(radial_resolution);
        return std::make_shared<PercusYevickSolver>(std::move(density_values), std::move(radius_values), resolution,
                                                    samples_per_oscillation);
    }
    // An explicit 12 cannot be told apart from the default and is accepted.
    if (!radial_resolution.is_none() || samples_per_oscillation != 12) {
        throw py::value_error(
            "radial_resolution and samples_per_oscillation are only available when wavenumber='auto'.");
    }
    // Converted only after the argument checks, so a misuse error is reported before any unit
    // conversion of the grid.
    std::vector<double> wavenumber_values = quantity_array_to_vector(wavenumber, "1/meter");
    return std::make_shared<PercusYevickSolver>(std::move(density_values), std::move(radius_values),
                                                std::move(wavenumber_values));
}

// Bound as the compute method; the solver is taken by const reference, so computing does not
// change it.
PercusYevickResult compute(const PercusYevickSolver& solver, py::handle distances) {
    std::vector<double> distance_values = quantity_array_to_vector(distances, "meter");
    // Automatic grids are derived from the distances themselves, so only explicit grids are
    // checked for resolution.
    if (!solver.uses_automatic_wavenumber()) {
        if (const auto warning = solver.radial_grid_warning(distance_values)) {
            // A C++ function has no Python frame of its own, so stack level 1
            // already is the frame of the line that called compute (level 2
            // would blame that line's caller). If the warning is turned into
            // an exception, it propagates and nothing is computed.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, warning->c_str(), 1) != 0) {
                throw py::error_already_set();
            }
        }
    }
    return solver.compute(distance_values);
}

using SolverClass = native_class<PercusYevickSolver, std::shared_ptr<PercusYevickSolver>>;
using RadialTransform = std::vector<double> (*)(const std::vector<double>&, const std::vector<double>&,
                                                const std::vector<double>&, const std::vector<double>&, std::size_t);

// The captured function pointer lets both hooks share one lambda. Each input is copied into a
// vector, and the flat result is returned as a one-dimensional NumPy array.
void add_transform_hook(SolverClass& solver_class, const char* name, RadialTransform transform, const char* doc) {
    solver_class.def_static(
        name,
        [transform](const DoubleArray& H, const DoubleArray& distances, const DoubleArray& wavenumber,
                    const DoubleArray& densities, std::size_t n_species) {
            return units::vector_to_numpy(
                transform(to_vector(H), to_vector(distances), to_vector(wavenumber), to_vector(densities), n_species));
        },
        py::arg("H"), py::arg("distances"), py::arg("wavenumber"), py::arg("densities"), py::arg("n_species"), doc);
}

}  // namespace

void bind_percus_yevick_solver(py::module_& module) {
    py::options options;
    options.disable_function_signatures();

    // Held by shared_ptr, matching what make_solver returns.
    SolverClass solver_class(module, "PercusYevickSolver", R"doc(
Solve the multicomponent Percus-Yevick hard-sphere model.

Parameters
----------
densities : pint.Quantity, shape (n_species,)
    Species number densities, convertible to inverse cubic meters.
radii : pint.Quantity, shape (n_species,)
    Species radii, convertible to meters.
wavenumber : pint.Quantity or "auto", default="auto"
    Strictly increasing wavenumber grid, convertible to inverse meters. ``"auto"``
    derives a grid when :meth:`compute` receives the requested distances.
radial_resolution : pint.Quantity or None, optional
    Smallest real-space feature to resolve when ``wavenumber="auto"``. By
    default this is one twentieth of the smallest particle radius.
samples_per_oscillation : int, default=12
    Reciprocal-space samples per sinc-kernel oscillation at the largest
    requested distance when ``wavenumber="auto"``. Must be at least 8.

Notes
-----
The inverse radial transform must resolve the sinc kernel at the largest
requested distance. :meth:`compute` emits a ``RuntimeWarning`` when this grid
has fewer than eight samples per kernel oscillation. Use
``Morvane.analytical.make_wavenumber_grid`` to construct a balanced grid.
)doc");
    // The Python defaults "auto", None and 12 mirror what make_solver treats as the unset values.
    // The static property reads and writes the process-wide resource_ceilings() setting, so a
    // change applies to every solver.
    solver_class
        .def(py::init([](py::object densities, py::object radii, py::object wavenumber, py::object radial_resolution,
                         std::int32_t samples_per_oscillation) {
                 return make_solver(densities, radii, wavenumber, radial_resolution, samples_per_oscillation);
             }),
             py::arg("densities"), py::arg("radii"), py::arg("wavenumber") = "auto",
             py::arg("radial_resolution") = py::none(), py::arg("samples_per_oscillation") = 12,
             "Create a Percus-Yevick solver.")
        .def("compute", &compute, py::arg("distances"), R"doc(
Compute the correlation functions on a real-space distance grid.

Parameters
----------
distances : pint.Quantity, shape (n_r,)
    Radial positions, convertible to meters.

Returns
-------
PercusYevickResult
    Computed structural and correlation functions.
)doc")
        .def_property_static(
            "maximum_automatic_wavenumber_points",
            [](py::handle) { return resource_ceilings().automatic_wavenumber_points; },
            [](py::handle, std::uint64_t points) { resource_ceilings().automatic_wavenumber_points = points; },
            "Largest automatic wavenumber grid compute builds (default 4194304 points); raise it to allow more.")
        .def("__repr__", [](const PercusYevickSolver& solver) -> std::string {
            // Only the automatic mode is shown, because an explicit grid is not kept in a form
            // shown here.
            return solver.uses_automatic_wavenumber() ? "<PercusYevickSolver wavenumber='auto'>"
                                                      : "<PercusYevickSolver>";
        });
    // Test and benchmark hooks, not part of the public interface: the radial
    // transform and its plain per-pair reference form on flat SI arrays (H as
    // n_species * n_species * len(wavenumber) values).
    add_transform_hook(solver_class, "_cpp_radial_fourier_h_from_H", &PercusYevickSolver::radial_fourier_h_from_H,
                       "Test and benchmark hook: the radial transform on flat SI arrays.");
    // Same signature as the first hook, so the two results can be compared on identical inputs.
    add_transform_hook(solver_class, "_cpp_radial_fourier_h_from_H_reference",
                       &PercusYevickSolver::radial_fourier_h_from_H_reference,
                       "Test and benchmark hook: the plain per-pair form of the radial transform.");
}

}  // namespace morvane
