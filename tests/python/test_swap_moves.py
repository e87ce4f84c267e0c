"""Swap moves for mixtures in the Metropolis and event-chain engines."""

import hashlib
import math

import numpy as np
import pytest
from packing_checks import assert_no_overlap_and_contained

import Morvane.monte_carlo as mc

ENGINES = {
    "metropolis": (mc.MetropolisOptions, mc.MetropolisSimulator),
    "event_chain": (mc.EventChainOptions, mc.EventChainSimulator),
}


def binary_fluid(ureg, spheres=200, fraction=0.3, seed=5, radii=(0.5, 0.7)):
    """RSA packing of the radii (metres) in equal numbers, periodic box."""
    counts = [spheres // len(radii)] * (len(radii) - 1)
    counts.append(spheres - sum(counts))
    volume = sum(count * 4.1887902047863905 * radius**3 for count, radius in zip(counts, radii))
    domain = mc.PackingDomain((volume / fraction) ** (1 / 3) * ureg.m)
    options = mc.RSAOptions()
    options.random_seed = seed
    options.maximum_spheres = spheres
    options.maximum_attempts = 10**8
    return domain, mc.RSASimulator(domain, mc.FixedCountRadiusSampler(list(radii) * ureg.m, counts), options).run()


def engine_options(ureg, engine, swap_fraction=None, seed=3, partners=None):
    options = ENGINES[engine][0]()
    options.random_seed = seed
    if engine == "metropolis":
        options.maximum_displacement = 0.2 * ureg.m
    else:
        options.chain_length = 3.0 * ureg.m
        options.chains_per_sweep = 20
    if swap_fraction is not None:
        options.swap_fraction = swap_fraction
    if partners is not None:
        options.swap_partners = partners
    return options


def fingerprint(simulator):
    current = simulator.sphere_configuration
    return hashlib.sha256(
        current.positions.magnitude.tobytes()
        + simulator.cumulative_displacements.magnitude.tobytes()
        + current.radii.magnitude.tobytes()
        + np.asarray(current.classes_index, dtype=np.int64).tobytes()
    ).hexdigest()


def composition(configuration):
    return sorted(zip(configuration.radii.to("m").magnitude.tolist(), list(configuration.classes_index)))


@pytest.mark.parametrize("engine", ENGINES)
class TestSwapFraction:
    def test_default_and_setting(self, ureg, engine):
        options = ENGINES[engine][0]()
        assert options.swap_fraction == 0.0
        options.swap_fraction = 0.25
        assert options.swap_fraction == 0.25
        options.swap_fraction = 1
        assert options.swap_fraction == 1.0

    @pytest.mark.parametrize(
        "value", [-0.01, 1.0000001, math.nan, math.inf], ids=["negative", "above-one", "nan", "inf"]
    )
    def test_refusal_keeps_the_previous_value(self, engine, value):
        options = ENGINES[engine][0]()
        options.swap_fraction = 0.5
        with pytest.raises(ValueError, match=r"^swap_fraction must be between 0 and 1\.$"):
            options.swap_fraction = value
        assert options.swap_fraction == 0.5

    def test_zero_gives_the_bits_of_runs_without_swaps(self, ureg, engine):
        """Digests of these runs recorded with the engines as they were before
        swap moves existed: positions and displacements after 20 sweeps."""
        recorded = {"metropolis": "45b20302d8098613", "event_chain": "47a4d235dde4812b"}
        domain, packing = binary_fluid(ureg)
        for swap_fraction in (None, 0.0):
            simulator = ENGINES[engine][1](domain, packing.configuration, engine_options(ureg, engine, swap_fraction))
            result = simulator.run_sweeps(20)
            digest = hashlib.sha256(
                simulator.sphere_configuration.positions.magnitude.tobytes()
                + simulator.cumulative_displacements.magnitude.tobytes()
            ).hexdigest()
            assert digest[:16] == recorded[engine]
            assert "swap_fraction" not in result.run_metadata
            assert simulator.statistics.attempted_swaps == simulator.statistics.accepted_swaps == 0

    def test_swaps_are_counted_keep_the_composition_and_reach_the_result(self, ureg, engine):
        domain, packing = binary_fluid(ureg)
        simulator = ENGINES[engine][1](domain, packing.configuration, engine_options(ureg, engine, 0.3))
        result = simulator.run_sweeps(30)
        statistics = simulator.statistics
        if engine == "metropolis":
            # Every trial is a displacement or a swap.
            assert statistics.attempted_moves + statistics.attempted_swaps == 200 * 30
            assert statistics.attempted_swaps == pytest.approx(0.3 * 200 * 30, rel=0.1)
        else:
            assert statistics.attempted_swaps == 60 * 30
        assert 0 < statistics.accepted_swaps < statistics.attempted_swaps
        assert result.run_metadata["swap_fraction"] == 0.3
        # The result reports the swapped sizes: the same composition, some spheres resized.
        start = packing.configuration
        assert composition(result.configuration) == composition(start)
        assert np.any(result.configuration.radii.magnitude != start.radii.magnitude)
        np.testing.assert_allclose(result.partial_volume_fractions, packing.partial_volume_fractions, rtol=1e-12)
        assert_no_overlap_and_contained(result)

    @pytest.mark.parametrize("partners", ["any", "neighbouring"])
    def test_a_saved_run_continues_bit_for_bit(self, ureg, engine, partners):
        # Three radii, so that neighbouring partners leave out the outer pair.
        domain, packing = binary_fluid(ureg, radii=(0.5, 0.6, 0.7))

        def options(seed=3):
            return engine_options(ureg, engine, 0.3, seed=seed, partners=partners)

        whole = ENGINES[engine][1](domain, packing.configuration, options())
        whole.run_sweeps(25)

        saved = ENGINES[engine][1](domain, packing.configuration, options())
        saved.run_sweeps(10)
        statistics = saved.statistics
        if engine == "metropolis":
            counters = (statistics.attempted_moves, statistics.accepted_moves, statistics.rejected_moves)
            counters += (statistics.completed_sweeps,)
        else:
            counters = (statistics.completed_chains, statistics.liftings, statistics.completed_sweeps)
            counters += (statistics.total_chain_length.magnitude, statistics.total_lifting_distance.magnitude)
        current = saved.sphere_configuration
        resumed = ENGINES[engine][1](domain, packing.configuration, options(seed=99))
        resumed._cpp_restore(
            current.positions.magnitude,
            saved.cumulative_displacements.magnitude,
            *counters,
            statistics.total_runtime_seconds,
            saved._cpp_random_engine_state,
            attempted_swaps=statistics.attempted_swaps,
            accepted_swaps=statistics.accepted_swaps,
            radii_m=current.radii.magnitude,
            class_labels=list(current.classes_index),
        )
        resumed.run_sweeps(15)
        assert fingerprint(resumed) == fingerprint(whole)
        assert resumed.statistics.accepted_swaps == whole.statistics.accepted_swaps

        refusal = r"^checkpoint radii and class labels must be the initial ones in some order\.$"
        with pytest.raises(ValueError, match=refusal):
            resumed._cpp_restore(
                current.positions.magnitude,
                saved.cumulative_displacements.magnitude,
                *counters,
                statistics.total_runtime_seconds,
                saved._cpp_random_engine_state,
                attempted_swaps=statistics.attempted_swaps,
                accepted_swaps=statistics.accepted_swaps,
                radii_m=np.full(200, 0.6),
            )
        assert fingerprint(resumed) == fingerprint(whole)


@pytest.mark.parametrize("engine", ENGINES)
class TestSwapPartners:
    def test_default_setting_and_refusal(self, engine):
        options = ENGINES[engine][0]()
        assert options.swap_partners == "any"
        options.swap_partners = "neighbouring"
        assert options.swap_partners == "neighbouring"
        for wrong in ("nearest", "Neighbouring", ""):
            with pytest.raises(ValueError, match=r"^swap_partners must be 'any' or 'neighbouring'\.$"):
                options.swap_partners = wrong
        assert options.swap_partners == "neighbouring"

    def test_neighbouring_swaps_keep_the_composition_and_are_recorded(self, ureg, engine):
        domain, packing = binary_fluid(ureg, radii=(0.5, 0.6, 0.7))
        default = ENGINES[engine][1](domain, packing.configuration, engine_options(ureg, engine, 0.3))
        assert "swap_partners" not in default.run_sweeps(5).run_metadata
        simulator = ENGINES[engine][1](
            domain, packing.configuration, engine_options(ureg, engine, 0.3, partners="neighbouring")
        )
        result = simulator.run_sweeps(30)
        assert result.run_metadata["swap_partners"] == "neighbouring"
        assert 0 < simulator.statistics.accepted_swaps < simulator.statistics.attempted_swaps
        assert composition(result.configuration) == composition(packing.configuration)
        assert np.any(result.configuration.radii.magnitude != packing.configuration.radii.magnitude)
        assert_no_overlap_and_contained(result)


@pytest.mark.slow
def test_contact_values_and_z_agree_with_and_without_swaps(ureg):
    """Binary mixture (radii 0.5 m and 0.6 m, close enough for about one
    swap in a hundred to pass, equal numbers) at packing fraction 0.45:
    contact values of the three pairs and the virial Z from Metropolis
    without swaps, Metropolis with swaps and event chains with swaps agree
    within three combined standard errors."""
    domain, packing = binary_fluid(ureg, spheres=500, radii=(0.5, 0.6))
    compression = mc.CompressionOptions()
    compression.target_packing_fraction = 0.45
    compression.random_seed = 7
    compression.maximum_sweeps = 200_000
    compression.maximum_displacement = 0.05 * ureg.m
    dense = mc.MetropolisCompressor(packing.domain, packing.configuration, compression).run()
    estimates = []
    for engine, swap_fraction in (("metropolis", 0.0), ("metropolis", 0.2), ("event_chain", 0.2)):
        options = engine_options(ureg, engine, swap_fraction, seed=11)
        if engine == "metropolis":
            options.maximum_displacement = 0.1 * ureg.m
        simulator = ENGINES[engine][1](dense.domain, dense.configuration, options)
        simulator.run_sweeps(300)
        snapshots = []
        for _ in range(200):
            simulator.run_sweeps(20)
            current = simulator.sphere_configuration
            snapshots.append(
                mc.PackingConfiguration.from_arrays(current.positions, current.radii, list(current.classes_index))
            )
        if swap_fraction:
            assert simulator.statistics.accepted_swaps > 1000
        estimates.append(mc.contact_values(dense.domain, snapshots))
    reference = estimates[0]
    for other in estimates[1:]:
        combined = np.hypot(reference.errors, other.errors)
        assert np.all(np.abs(other.values - reference.values) < 3.0 * combined), (other.values, reference.values)
        z_error = math.hypot(reference.compressibility_factor_error, other.compressibility_factor_error)
        assert abs(other.compressibility_factor - reference.compressibility_factor) < 3.0 * z_error
