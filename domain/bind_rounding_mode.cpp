#include "binding.hpp"

#include "bind_domain.hpp"
#include "py_domain.hpp"

namespace morvane {

void bind_rounding_mode(py::module_& module) {
    // The classic enumeration (not a Python enum subclass): integer
    // construction, name/value and a "Members:" docstring come with it, and
    // plain integers are not accepted where a RoundingMode is expected.
    py::enum_<PYDomain::RoundingMode>(module, "RoundingMode", R"doc(
                Rounding mode used when converting expected (non integer) particle counts to integers.

                ``floor`` always rounds down. ``round`` rounds to the nearest
                integer. The selected mode affects particle counts and densities
                derived from the supplied number fractions.
            )doc")
        .value("floor", PYDomain::RoundingMode::floor)
        .value("round", PYDomain::RoundingMode::round);
    refuse_use_before_initialisation<PYDomain::RoundingMode>("RoundingMode");
}

}  // namespace morvane
