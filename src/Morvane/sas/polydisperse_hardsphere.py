r"""
Hard spheres with a continuous distribution of radii, their interactions taken
exactly in the multicomponent Percus-Yevick approximation.

Definition
----------

For number densities $n_i$, radii $R_i$ and the scattering-length-density
contrast $\Delta\rho$ = sld - sld_solvent, the absolute intensity is the
exact mixture sum

.. math::

    I(q) = \text{scale} \sum_{ij} \sqrt{n_i n_j} F_i(q) F_j(q) S_{ij}(q)
           + \text{background},
    \qquad
    F_i(q) = \Delta\rho \, V_i \, \frac{3 (\sin qR_i - qR_i \cos qR_i)}{(qR_i)^3},

with $S_{ij}$ the Ashcroft-Langreth partial structure factors of the
Percus-Yevick hard-sphere mixture. No decoupling or local monodisperse
approximation is made: the sizes of neighbouring spheres are correlated as
the mixture's theory says. The sum over sizes is an average over a Schulz or
log-normal *number* distribution of mean radius *radius* and relative width
*width* = std(R) / <R>, at total volume fraction *volfraction*. With
*scale* = 1 the result is the absolute intensity in 1/cm; *width* = 0 gives
monodisperse spheres (the same I(q) as sphere@hardsphere).

The whole sum, the spheres' own scattering and their interference, is
averaged over the continuous distribution with the trapezoid rule in ln R:
Baxter's factor of the Percus-Yevick mixture is the identity minus a matrix of
rank two, so each q needs one 2 x 2 determinant and sums over the nodes. The
node count follows the width and the largest q of the call for a relative
accuracy of about 1e-10 (up to 6000 nodes; a log-normal distribution wider
than about 0.6 reaches that cap at large q and is less accurate there). A
positive *classes* instead takes the interference from that many Gauss
quadrature classes of the distribution, through the matrix solution of the
discrete mixture; it is not a parameter to fit.

Do not add sasmodels' own polydispersity to this model: the distribution is
already part of it.

Use in SasView
--------------

The model is part of the Morvane package and imports it, so SasView must run
in a Python environment where Morvane is installed (for example
``pip install sasview morvane`` in one environment). ``morvane sas-model
--path`` prints this file's location, ``morvane sas-model --install`` copies
it into SasView's plugin folder; then it appears under Plugin Models.

References
----------

J. L. Lebowitz, Phys. Rev. 133, A895 (1964); N. W. Ashcroft and D. C. Langreth,
Phys. Rev. 156, 685 (1967); R. J. Baxter, J. Chem. Phys. 52, 4559 (1970);
A. Vrij, J. Chem. Phys. 71, 3267 (1979); W. L. Griffith, R. Triolo and
A. L. Compere, Phys. Rev. A 35, 2200 (1987).
"""

from numpy import inf

try:
    from Morvane import get_ureg
    from Morvane.analytical.polydisperse_intensity import polydisperse_scattering_intensity
except ImportError as error:  # SasView's own Python without Morvane
    raise ImportError(
        "the polydisperse_hardsphere model needs the Morvane package in the Python that runs SasView "
        "(pip install morvane there)."
    ) from error

name = "polydisperse_hardsphere"
title = "Polydisperse hard spheres, exact multicomponent Percus-Yevick I(q)"
description = """
    Absolute I(q) of hard spheres with a Schulz or log-normal number distribution
    of radii, their partial structure factors from the Percus-Yevick theory of the
    mixture (no decoupling approximation).
    sld: particle scattering length density
    sld_solvent: solvent scattering length density
    radius: number-mean radius
    width: relative width std(R)/<R> of the distribution (0: one size)
    volfraction: total volume fraction of the spheres
    distribution: schulz or lognormal
"""
category = "shape:sphere"
DISTRIBUTIONS = ["schulz", "lognormal"]

# pylint: disable=bad-whitespace, line-too-long
#             ["name", "units", default, [lower, upper], "type", "description"],
parameters = [
    ["sld", "1e-6/Ang^2", 1.0, [-inf, inf], "", "Particle scattering length density"],
    ["sld_solvent", "1e-6/Ang^2", 6.0, [-inf, inf], "", "Solvent scattering length density"],
    ["radius", "Ang", 50.0, [0.0, inf], "", "Number-mean radius"],
    ["width", "", 0.1, [0.0, 1.0], "", "Relative width std(R)/<R> of the number distribution"],
    ["volfraction", "", 0.2, [0.0, 0.74], "", "Total volume fraction of the spheres"],
    ["distribution", "", 0, [DISTRIBUTIONS], "", "Radius distribution: 0 schulz, 1 lognormal"],
    ["classes", "", 0, [0, 200], "", "Gauss classes of the interference part; 0 averages over the distribution"],
]
# pylint: enable=bad-whitespace, line-too-long


def Iq(q, sld=1.0, sld_solvent=6.0, radius=50.0, width=0.1, volfraction=0.2, distribution=0, classes=0):
    """Absolute I(q) in 1/cm for q in 1/Å, before scale and background."""
    ureg = get_ureg()
    # The optimiser may step onto a limit; a volume fraction of 0.74 has no fluid.
    volfraction = min(float(volfraction), 0.7399)
    intensity = polydisperse_scattering_intensity(
        DISTRIBUTIONS[int(distribution)],
        float(radius) * ureg.angstrom,
        float(width),
        volfraction,
        (float(sld) - float(sld_solvent)) * 1e-6 / ureg.angstrom**2,
        q / ureg.angstrom,
        classes=int(classes) or None,
    )
    return intensity.to("1/centimeter").magnitude


Iq.vectorized = True  # Iq accepts an array of q values
