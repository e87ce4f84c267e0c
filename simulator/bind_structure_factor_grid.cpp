/*
 * Adds the internal static _grid_shell_sums to PackingConfiguration as a checked bridge from
 * Python arrays to accumulate_grid_shells. It takes one complex fine grid, or None, per class,
 * checks the shapes and scalar ranges, and fills a GridShellProblem with raw pointers into arrays
 * kept alive for the call. The sums come back as a dict of NumPy arrays, indexed by unordered
 * class pair and by shell. PackingConfiguration must already be registered on the module.
 */
#include <array>
#include <complex>
#include <memory>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding.hpp"
#include "bindings.hpp"
#include "sphere_configuration.hpp"
#include "structure_factor_grid_shells.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

using ComplexGrid = py::array_t<std::complex<double>, py::array::c_style>;
using RealArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// values must hold as many elements as the shape's product, since copy writes values.size()
// elements into the freshly allocated buffer.
py::array_t<std::int64_t> integers_to_numpy(const std::vector<std::int64_t>& values, std::vector<py::ssize_t> shape) {
    py::array_t<std::int64_t> out(shape);
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::dict grid_shell_sums(const py::list& grids, const std::array<RealArray, 3>& corrections, std::int64_t shift,
                         const std::array<double, 3>& steps, const std::array<std::int64_t, 3>& limits, double k_low,
                         double k_top, double width, std::uint64_t shells, const RealArray& norms, double total,
                         bool keep_vectors) {
    GridShellProblem problem;
    // Held here so the buffers outlive the loop.
    std::vector<ComplexGrid> held;
    // A None pushes a null pointer rather than being skipped, so the position of each grid in the
    // list remains its class index.
    for (const py::handle grid : grids) {
        if (grid.is_none()) {
            problem.grids.push_back(nullptr);
            continue;
        }
        // The pointer stored in problem points into this array, which is why the array is moved
        // into held instead of being dropped at the end of the iteration.
        ComplexGrid array = py::cast<ComplexGrid>(grid);
        if (array.ndim() != 3) {
            throw std::invalid_argument("the fine grids must be three-dimensional.");
        }
        const std::array<std::int64_t, 3> sizes{array.shape(0), array.shape(1), array.shape(2)};
        // The first real grid sets the sizes, and every later one must match them.
        if (!held.empty() && sizes != problem.sizes) {
            throw std::invalid_argument("the fine grids must have one shape.");
        }
        problem.sizes = sizes;
        problem.grids.push_back(array.data());
        held.push_back(std::move(array));
    }
    const auto classes = static_cast<py::ssize_t>(problem.grids.size());
    // Fails when every entry is None or the list is empty. The norms table counts None classes
    // too, so three entries need nine norms.
    if (held.empty() || norms.size() != classes * classes) {
        throw std::invalid_argument("one grid or None per class and a classes x classes table of norms are needed.");
    }
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // Each axis needs exactly one correction per grid index along that axis, which ties the
        // corrections to the grid shape fixed above.
        if (corrections[axis].size() != problem.sizes[axis]) {
            throw std::invalid_argument("one correction per fine-grid index of each axis is needed.");
        }
        problem.corrections[axis] = corrections[axis].data();
    }
    // Along y and z the modes from -limit to +limit need 2·limit+1 grid indices. For example, a
    // limit of 15 needs a size of at least 31.
    if (shells == 0 || !(width > 0.0) || !(total > 0.0) || !(steps[0] > 0.0 && steps[1] > 0.0 && steps[2] > 0.0) ||
        limits[1] < 0 || limits[2] < 0 ||
        2 * limits[1] + 1 > problem.sizes[1] || 2 * limits[2] + 1 > problem.sizes[2]) {
        throw std::invalid_argument("the modes do not fit the fine grids.");
    }
    problem.shift = shift;
    problem.steps = steps;
    problem.limits = limits;
    problem.k_low = k_low;
    problem.k_top = k_top;
    problem.width = width;
    problem.shells = shells;
    // The norms are copied into the problem, while the grids and corrections stay as pointers into
    // the caller's arrays.
    problem.norms.assign(norms.data(), norms.data() + norms.size());
    problem.total = total;
    problem.keep_vectors = keep_vectors;
    const GridShellSums sums = accumulate_grid_shells(problem);

    // Unordered class pairs including self-pairs: 3 classes give 6 pairs, which form the first
    // dimension of the partial arrays.
    const auto pairs = static_cast<py::ssize_t>(classes * (classes + 1) / 2);
    const auto m = static_cast<py::ssize_t>(shells);
    py::dict out;
    out["partial_sum"] = units::vector_to_numpy(sums.partial_sum, {pairs, m});
    out["partial_squares"] = units::vector_to_numpy(sums.partial_squares, {pairs, m});
    out["number_number_sum"] = units::vector_to_numpy(sums.number_number_sum);
    out["number_number_squares"] = units::vector_to_numpy(sums.number_number_squares);
    out["magnitude_sum"] = units::vector_to_numpy(sums.magnitude_sum);
    // Unlike compute_structure_factor, these counts are returned as signed int64.
    out["vector_counts"] = integers_to_numpy(sums.vector_counts, {m});
    if (keep_vectors) {
        const auto vectors = static_cast<py::ssize_t>(sums.vector_shells.size());
        out["vector_indices"] = integers_to_numpy(sums.vector_indices, {vectors, 3});
        out["vector_shells"] = integers_to_numpy(sums.vector_shells, {vectors});
        out["vector_partial"] = units::vector_to_numpy(sums.vector_partial, {vectors, pairs});
        out["vector_number_number"] = units::vector_to_numpy(sums.vector_number_number);
    }
    return out;
}

}  // namespace

void bind_structure_factor_grid(py::module_& module) {
    // A static method of PackingConfiguration, where the analysis that uses it
    // finds it through the configuration it is given.
    using ConfigurationClass = py::class_<SphereConfiguration, std::shared_ptr<SphereConfiguration>>;
    auto configuration_class = py::reinterpret_borrow<ConfigurationClass>(module.attr("PackingConfiguration"));
    configuration_class.def_static("_grid_shell_sums", &grid_shell_sums, py::arg("grids"), py::arg("corrections"),
                                   py::arg("shift"), py::arg("steps"), py::arg("limits"), py::arg("k_low"),
                                   py::arg("k_top"), py::arg("width"), py::arg("shells"), py::arg("norms"),
                                   py::arg("total"), py::arg("keep_vectors"),
                                   R"doc(
Per shell sums of the partial and number-number structure factors over the
wave vectors of half of reciprocal space with k_low <= |k| < k_top, from the
class densities on the fine grid of a non-uniform FFT (None for a class
without spheres) and the kernel's correction per fine-grid index of each
axis. Used by Morvane.analysis.structure_factor_grid.
)doc");
}

}  // namespace morvane
