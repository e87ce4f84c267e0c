"""S(0): the Percus-Yevick and BMCSL values of a mixture, and the
extrapolation of a simulation's first shells."""

import numpy as np
import pytest

from Morvane.analysis.structure_factor import StructureFactor
from Morvane.analysis.zero_wavenumber import zero_wavenumber_estimate
from Morvane.analytical import (
    bmcsl_compressibility_factor,
    mixture_structure_factor,
    percus_yevick_compressibility_factor,
)
from Morvane.analytical.zero_wavenumber import zero_wavenumber_structure_factor


class TestTheory:
    @pytest.mark.parametrize("eta", [0.001, 0.05, 0.2, 0.3, 0.5], ids=lambda eta: f"eta={eta}")
    def test_one_species_closed_forms(self, ureg, eta):
        radii, densities = np.array([0.5]) * ureg.m, np.array([eta / (np.pi / 6.0)]) / ureg.m**3
        _, py = zero_wavenumber_structure_factor(radii, densities, "percus-yevick")
        _, bmcsl = zero_wavenumber_structure_factor(radii, densities, "bmcsl")
        assert py == pytest.approx((1 - eta) ** 4 / (1 + 2 * eta) ** 2, rel=1e-13)
        assert bmcsl == pytest.approx((1 - eta) ** 4 / (1 + 4 * eta + 4 * eta**2 - 4 * eta**3 + eta**4), rel=1e-12)

    @pytest.mark.parametrize("eta", [0.05, 0.35], ids=["series", "closed-form"])
    def test_mixture_obeys_gibbs_duhem_with_the_pressure(self, ureg, eta):
        # sum_a sqrt(rho_a / rho_b) [S(0)^-1]_ab = d(beta P)/d rho_b, the
        # pressures of the same theories, differentiated numerically.
        radii = np.array([1.0, 1.4, 0.6])
        shares = np.array([0.3, 0.2, 0.5])
        densities = shares * eta / np.sum(shares * np.pi / 6.0 * (2 * radii) ** 3)
        pressures = {
            "percus-yevick": lambda rho: rho.sum()
            * percus_yevick_compressibility_factor(radii * ureg.m, rho / ureg.m**3, route="compressibility"),
            "bmcsl": lambda rho: rho.sum() * bmcsl_compressibility_factor(radii * ureg.m, rho / ureg.m**3),
        }
        for theory, pressure in pressures.items():
            partial, _ = zero_wavenumber_structure_factor(radii * ureg.m, densities / ureg.m**3, theory)
            inverse = np.linalg.inv(partial)
            for b in range(3):
                step = np.zeros(3)
                step[b] = 1e-6 * densities[b]
                slope = (pressure(densities + step) - pressure(densities - step)) / (2 * step[b])
                assert np.sum(np.sqrt(densities / densities[b]) * inverse[:, b]) == pytest.approx(slope, rel=1e-8)

    def test_percus_yevick_partials_are_the_small_k_limit_of_the_theory(self, ureg):
        radii = np.array([1.0, 1.4]) * ureg.m
        densities = np.array([0.03, 0.01]) / ureg.m**3
        partial, total = zero_wavenumber_structure_factor(radii, densities, "percus-yevick")
        limit = mixture_structure_factor(densities, radii, np.array([1e-3]) / ureg.m)
        np.testing.assert_allclose(partial, limit.S_ab[:, :, 0], rtol=1e-5)
        assert total == pytest.approx(limit.S[0], rel=1e-5)

    def test_species_without_spheres_and_bad_theory(self, ureg):
        radii = np.array([1.0, 1.4]) * ureg.m
        partial, total = zero_wavenumber_structure_factor(radii, np.array([0.05, 0.0]) / ureg.m**3, "bmcsl")
        _, alone = zero_wavenumber_structure_factor(radii[:1], np.array([0.05]) / ureg.m**3, "bmcsl")
        assert partial[1, 1] == 1.0 and partial[0, 1] == 0.0 and total == pytest.approx(alone, rel=1e-14)
        with pytest.raises(ValueError, match=r"^theory must be 'percus-yevick' or 'bmcsl'\.$"):
            zero_wavenumber_structure_factor(radii, np.array([0.05, 0.0]) / ureg.m**3, "virial")


def simulated_shells(ureg, values, errors):
    k = 0.1 * (np.arange(len(values)) + 0.5)
    two = np.stack([np.stack([values, 0.5 * values]), np.stack([0.5 * values, values])])
    return StructureFactor(
        k=k / ureg.m,
        S_ab=two,
        S=values,
        number_fractions=np.array([0.5, 0.5]),
        source="simulation",
        k_mean=k / ureg.m,
        vector_counts=np.full(len(k), 100),
        S_ab_error=np.broadcast_to(errors, (2, 2, len(k))).copy(),
        S_error=errors,
    )


class TestEstimate:
    def test_recovers_the_intercept_with_honest_errors(self, ureg):
        k = 0.1 * (np.arange(40) + 0.5)
        truth = 0.1 + 0.02 * k**2 + 0.003 * k**4
        errors = 0.002 * (1.0 + k)
        exact = zero_wavenumber_estimate(simulated_shells(ureg, truth, errors), 2.5 / ureg.m)
        assert exact.S == pytest.approx(0.1, rel=1e-12) and exact.shells == 25
        np.testing.assert_allclose(exact.S_ab, [[0.1, 0.05], [0.05, 0.1]], rtol=1e-12)
        rng = np.random.default_rng(1)
        pulls = []
        for _ in range(300):
            noisy = truth + errors * rng.standard_normal(len(k))
            estimate = zero_wavenumber_estimate(simulated_shells(ureg, noisy, errors), 2.5 / ureg.m)
            pulls.append((estimate.S - 0.1) / estimate.S_error)
        assert abs(np.mean(pulls)) < 0.2 and 0.75 < np.std(pulls) < 1.15

    def test_too_few_shells(self, ureg):
        shells = simulated_shells(ureg, np.full(10, 0.1), np.full(10, 0.01))
        with pytest.raises(ValueError, match="too few shells with errors below k_fit_max"):
            zero_wavenumber_estimate(shells, 0.35 / ureg.m)


@pytest.mark.slow
def test_equilibrated_fluid_extrapolates_to_the_carnahan_starling_s0():
    from Morvane.study import StudyParameters, equilibrate, grow_packing, make_domain
    from Morvane.study.reciprocal import average_structure_factor, zero_wavenumber_comparison

    parameters = StudyParameters(radii=(0.5,), number_fractions=(1.0,), volume_fraction=0.30, spheres=4000)
    packing = grow_packing(make_domain(parameters), seed=4, chunk_attempts=200_000)
    # Density waves of the box's length relax diffusively, over thousands of
    # sweeps: a short warm-up keeps the random packing's smaller S(0).
    run = equilibrate(packing, seed=5, warmup_sweeps=5000, production_sweeps=5000, snapshots=30)
    radii = np.asarray(run.result.configuration.radii.to("meter").magnitude)
    labels = np.asarray(run.result.configuration.classes_index)
    sigma = 1e-6
    averaged = average_structure_factor(run.result.domain, radii, labels, run.snapshots, 4.0 / sigma)
    density = len(radii) / float(run.result.domain.volume.to("meter**3").magnitude)
    zero = zero_wavenumber_comparison(averaged, np.array([0.5 * sigma]), np.array([density]))
    assert zero["shells_fitted"] >= 6 and zero["S_nn_error"] < 0.15 * zero["S_nn_bmcsl"]
    assert abs(zero["S_nn"] - zero["S_nn_bmcsl"]) < 3.0 * zero["S_nn_error"]
