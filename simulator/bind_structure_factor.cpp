/*
 * Adds compute_structure_factor to PackingConfiguration. It turns pint wavenumbers into 1/m, fills
 * a StructureFactorOptions, calls compute_structure_factor, and repacks the flat result vectors as
 * shaped NumPy arrays passed by keyword to the Python StructureFactor record. It also adds the
 * class-wide maximum_wave_vectors property, whose setter writes the process-wide resource_ceilings
 * record, so a new value holds for every later computation. The class must already be registered
 * on the module, since it is looked up by name.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binding.hpp"
#include "bindings.hpp"
#include "mc_domain.hpp"
#include "resource_ceilings.hpp"
#include "sphere_configuration.hpp"
#include "structure_factor.hpp"
#include "unit_bridge.hpp"

namespace morvane {

namespace {

// A scalar wavenumber quantity in 1/m; plain numbers are refused, since a
// bare 20 could mean 1/m, 1/nm or 1/sigma.
double inverse_meters(py::handle value, const char* name) {
    // A Python bool is an int subclass and is refused here too. Objects with a to method pass this
    // check, and the conversion below raises if their unit is not an inverse length.
    if (py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value) || !py::hasattr(value, "to")) {
        throw py::type_error(std::string(name) + " must be a pint.Quantity of inverse length.");
    }
    py::object magnitude = value.attr("to")(py::str("1/meter")).attr("magnitude");
    // Wrapping in py::float_ accepts NumPy scalars as well as Python floats as the magnitude.
    return py::float_(magnitude).cast<double>();
}

py::array_t<std::uint64_t> counts_to_numpy(const std::vector<std::uint64_t>& values) {
    py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::object structure_factor_of_configuration(const std::shared_ptr<SphereConfiguration>& configuration,
                                             const std::shared_ptr<MCDomain>& domain, py::handle k_max,
                                             py::object number_of_shells, py::object k_min,
                                             std::uint64_t maximum_vectors_per_shell, std::uint64_t random_seed,
                                             std::uint64_t threads, bool keep_vectors) {
    StructureFactorOptions options;
    options.k_max = inverse_meters(k_max, "k_max");
    options.k_min = k_min.is_none() ? 0.0 : inverse_meters(k_min, "k_min");
    if (number_of_shells.is_none()) {
        // Shells one reciprocal-lattice step of the longest box side wide.
        const double longest = std::max({domain->length_x, domain->length_y, domain->length_z});
        // 2π over the longest side is the smallest reciprocal-lattice step along that side. For
        // example, a longest side of 10 m gives a step of about 0.628 1/m, and k_max = 2π 1/m with
        // k_min = 0 gives ceil(10) = 10 shells.
        const double step = 6.283185307179586 / longest;
        const double shells = std::ceil((options.k_max - options.k_min) / step);
        // Falls back to one shell when the count is NaN or infinite, below one (k_max not above
        // k_min) or at least 1e9, so the integer cast below stays in range.
        options.number_of_shells =
            std::isfinite(shells) && shells >= 1.0 && shells < 1e9 ? static_cast<std::uint64_t>(shells) : 1;
    } else {
        // pybind11's own cast text names no argument; this one does.
        if (py::isinstance<py::bool_>(number_of_shells) || !py::hasattr(number_of_shells, "__index__")) {
            throw py::type_error("number_of_shells must be an integer.");
        }
        const py::int_ shells(number_of_shells.attr("__index__")());
        if (shells < py::int_(1)) {
            throw py::value_error("number_of_shells must be > 0.");
        }
        // The bound is 2 to the 40th, about 1.1e12.
        if (shells > py::int_(std::uint64_t{1} << 40)) {
            throw py::value_error("number_of_shells is too large.");
        }
        options.number_of_shells = shells.cast<std::uint64_t>();
    }
    options.maximum_vectors_per_shell = maximum_vectors_per_shell;
    options.random_seed = random_seed;
    options.threads = threads;
    options.keep_vectors = keep_vectors;
    const std::int32_t labelled_classes = configuration->number_of_classes();
    // A negative class count is clamped to zero, so both cases below raise instead of sizing the
    // result with a wrapped unsigned value.
    const auto classes = static_cast<std::uint64_t>(std::max<std::int32_t>(labelled_classes, 0));
    // With no classes the message depends on the cause: an empty configuration asks for particles,
    // and otherwise the labels are reported as unset.
    if (classes == 0) {
        if (configuration->center_positions.empty()) {
            throw py::value_error("at least one particle is required for the structure factor.");
        }
        throw py::value_error("class_index_values must be set for the structure factor.");
    }
    const StructureFactorResult result = compute_structure_factor(*domain, *configuration, classes, options);

    // The native result is flat. S_ab and its error are reshaped to (classes, classes, shells),
    // and the per-vector partials to (vectors, classes, classes).
    const auto c = static_cast<py::ssize_t>(result.number_of_classes);
    const auto m = static_cast<py::ssize_t>(result.number_of_shells);
    std::vector<double> fractions(result.class_counts.size());
    double total = 0.0;
    // The fractions are class counts over their total. For example, counts [30, 10] give [0.75,
    // 0.25].
    for (const std::uint64_t n : result.class_counts) {
        total += static_cast<double>(n);
    }
    for (std::size_t a = 0; a < fractions.size(); ++a) {
        fractions[a] = static_cast<double>(result.class_counts[a]) / total;
    }

    py::dict arguments;
    arguments["k"] = units::attach_unit(result.shell_centers, "meter", true);
    arguments["S_ab"] = units::vector_to_numpy(result.partial, {c, c, m});
    arguments["S"] = units::vector_to_numpy(result.number_number);
    arguments["number_fractions"] = units::vector_to_numpy(fractions);
    arguments["source"] = py::str("simulation");
    arguments["k_mean"] = units::attach_unit(result.mean_wavenumber, "meter", true);
    arguments["vector_counts"] = counts_to_numpy(result.vector_counts);
    arguments["S_ab_error"] = units::vector_to_numpy(result.partial_standard_error, {c, c, m});
    arguments["S_error"] = units::vector_to_numpy(result.number_number_standard_error);
    if (keep_vectors) {
        const auto vectors = static_cast<py::ssize_t>(result.vector_shells.size());
        // vector_indices is flat, three integers per kept vector, so it becomes a (vectors, 3)
        // int64 array.
        py::array_t<std::int64_t> indices({vectors, static_cast<py::ssize_t>(3)});
        std::copy(result.vector_indices.begin(), result.vector_indices.end(), indices.mutable_data());
        arguments["vector_indices"] = indices;
        arguments["vector_shells"] = counts_to_numpy(result.vector_shells);
        arguments["vector_S_ab"] = units::vector_to_numpy(result.vector_partial, {vectors, c, c});
        arguments["vector_S"] = units::vector_to_numpy(result.vector_number_number);
    }
    py::object record = py::module_::import("Morvane.analysis.structure_factor").attr("StructureFactor");
    // Every entry becomes a keyword argument. The four per-vector keys are present only when
    // keep_vectors is true.
    return record(**arguments);
}

}  // namespace

void bind_structure_factor(py::module_& module) {
    using ConfigurationClass = py::class_<SphereConfiguration, std::shared_ptr<SphereConfiguration>>;
    // Looks up the already registered PackingConfiguration by name, so bind_sphere_configuration
    // must run before this or the attribute lookup fails.
    auto configuration_class = py::reinterpret_borrow<ConfigurationClass>(module.attr("PackingConfiguration"));
    configuration_class.def_property_static(
        "maximum_wave_vectors", [](py::handle) { return resource_ceilings().wave_vectors; },
        [](py::handle, std::uint64_t points) { resource_ceilings().wave_vectors = points; },
        "Largest number of reciprocal-lattice points up to k_max one structure factor visits "
        "(default 268435456); raise it to allow more.");
    // none(false) makes pybind11 reject a None domain before the body reads its side lengths.
    configuration_class.def("compute_structure_factor", &structure_factor_of_configuration,
                            py::arg("domain").none(false), py::arg("k_max"), py::arg("number_of_shells") = py::none(),
                            py::arg("k_min") = py::none(), py::arg("maximum_vectors_per_shell") = 0,
                            py::arg("random_seed") = 0, py::arg("threads") = 0, py::arg("keep_vectors") = false,
                            R"doc(
Partial structure factors S_ab(k) of the spheres in a periodic box.

The wave vectors are those the box allows, k = 2 pi (n_x / L_x, n_y / L_y,
n_z / L_z) with integers n, taken with k_min <= |k| < k_max (k = 0
excluded) and averaged in equal-width shells of |k|. k and -k give the same
value, so each pair is evaluated once.

Parameters
----------
domain : PackingDomain
    The periodic box of the configuration.
k_max : pint.Quantity
    Upper end of the last shell, an inverse length.
number_of_shells : int, optional
    Shells on [k_min, k_max). By default each shell is one reciprocal
    lattice step 2 pi / L of the longest box side wide.
k_min : pint.Quantity, optional
    Lower end of the first shell; zero by default.
maximum_vectors_per_shell : int, default=0
    Zero uses every vector. Otherwise a shell holding more vectors is
    represented by this many, drawn uniformly without replacement.
random_seed : int, default=0
    Seed of that sample; zero is an ordinary seed.
threads : int, default=0
    Worker threads, zero for every core. The result is identical, bit for
    bit, for any number of threads.
keep_vectors : bool, default=False
    Also return the single-vector values and the vectors' integer indices.

Returns
-------
Morvane.analysis.structure_factor.StructureFactor
    Shell centres ``k``, ``S_ab`` (Ashcroft-Langreth normalisation,
    rho_a rho_b* / sqrt(N_a N_b)), the number-number ``S``, their standard
    errors, the mean |k| and the number of vectors of each shell.

Notes
-----
The phase factors exp(i k.r) come from a recurrence along each axis, and
every vector's sums run over the spheres in a fixed order.
)doc");
}

}  // namespace morvane
