"""Event-chain sampling: options, refusals, exactness, saved runs, and the pressure of its liftings."""

import math

import numpy as np
import pytest
from packing_checks import assert_no_overlap_and_contained

import Morvane.monte_carlo as mc
from Morvane.analytical import carnahan_starling_compressibility_factor


def fluid(ureg, radii=(0.5,), spheres=300, fraction=0.3, lengths=None, seed=5):
    """A seeded RSA packing with exact counts per class in a periodic box."""
    counts = [spheres // len(radii)] * len(radii)
    counts[-1] += spheres - sum(counts)
    volume = sum(count * 4.1887902047863905 * radius**3 for count, radius in zip(counts, radii))
    side = (volume / fraction) ** (1.0 / 3.0)
    domain = mc.PackingDomain([length * ureg.m for length in (lengths or (side, side, side))])
    options = mc.RSAOptions()
    options.random_seed = seed
    options.maximum_spheres = spheres
    options.maximum_attempts = 10**8
    sampler = mc.FixedCountRadiusSampler(list(radii) * ureg.m, counts)
    return domain, mc.RSASimulator(domain, sampler, options).run().configuration


def chain_options(ureg, length=3.0, seed=11, chains=30, both_senses=False, newtonian=False):
    options = mc.EventChainOptions()
    options.chain_length = length * ureg.m
    options.random_seed = seed
    options.chains_per_sweep = chains
    options.both_senses = both_senses
    options.newtonian = newtonian
    return options


def state(simulator):
    statistics = simulator.statistics
    return (
        simulator.sphere_configuration.positions.magnitude,
        simulator.cumulative_displacements.magnitude,
        (
            statistics.completed_chains,
            statistics.liftings,
            statistics.completed_sweeps,
            statistics.total_lifting_distance.magnitude,
            statistics.total_chain_length.magnitude,
        ),
    )


def assert_same_state(first, second):
    np.testing.assert_array_equal(first[0], second[0])
    np.testing.assert_array_equal(first[1], second[1])
    assert first[2] == second[2]


class TestEventChainOptions:
    def test_defaults_and_repr(self, ureg):
        options = mc.EventChainOptions()
        assert (options.random_seed, options.number_of_sweeps, options.chains_per_sweep) == (0, 1000, 1)
        assert options.both_senses is False and options.newtonian is False
        assert options.chain_length == 0 * ureg.m
        assert repr(options) == "<EventChainOptions sweeps=1000 chains_per_sweep=1>"

    @pytest.mark.parametrize(
        "name, value, message",
        [
            ("chain_length", -1.0, "chain_length must be finite and positive."),
            ("chain_length", 0.0, "chain_length must be finite and positive."),
            ("chain_length", math.inf, "chain_length must be finite and positive."),
            ("chain_length", math.nan, "chain_length must be finite and positive."),
            ("chains_per_sweep", 0, "chains_per_sweep must be positive."),
        ],
        ids=["negative", "zero", "infinite", "nan", "no-chains"],
    )
    def test_bad_values_keep_the_previous_value(self, ureg, name, value, message):
        options = chain_options(ureg)
        before = getattr(options, name)
        with pytest.raises(ValueError, match=f"^{message}$"):
            setattr(options, name, value * ureg.m if name == "chain_length" else value)
        assert getattr(options, name) == before


class TestEventChainSimulator:
    @pytest.mark.parametrize(
        "case, message",
        [
            ("walls", "event chains need a periodic box."),
            ("small box", "every box length must be at least twice the largest sphere diameter."),
            ("no chain length", "chain_length must be finite and positive."),
            ("overlap", "initial configuration contains overlapping spheres."),
            ("no domain", "domain must be valid."),
            ("no configuration", "initial_configuration must be valid."),
            ("no options", "options must be valid."),
        ],
    )
    def test_refuses_what_it_cannot_sample(self, ureg, case, message):
        positions = np.array([[1.0, 1.0, 1.0], [3.0, 3.0, 3.0]])
        lengths = [10.0, 10.0, 1.9 if case == "small box" else 10.0]
        if case == "overlap":
            positions[1] = [1.5, 1.0, 1.0]
        domain = mc.PackingDomain([length * ureg.m for length in lengths], periodic=case != "walls")
        configuration = mc.PackingConfiguration.from_arrays(positions * ureg.m, [0.5, 0.5] * ureg.m, [0, 0])
        options = mc.EventChainOptions() if case == "no chain length" else chain_options(ureg)
        arguments = {
            "domain": None if case == "no domain" else domain,
            "initial_configuration": None if case == "no configuration" else configuration,
            "options": None if case == "no options" else options,
        }
        with pytest.raises(ValueError, match=f"^{message}$"):
            mc.EventChainSimulator(**arguments)

    @pytest.mark.parametrize(
        "radii, fraction, lengths, kind",
        [
            ((0.5,), 0.35, None, "straight"),
            ((0.25, 0.75), 0.3, None, "straight"),
            ((0.5, 0.7), 0.3, None, "both senses"),
            # Two cells or fewer along every axis: every sphere is a candidate.
            ((0.5,), 0.3, (4.2, 4.5, 5.0), "straight"),
            ((0.25, 0.75), 0.3, None, "newtonian"),
            ((0.5,), 0.3, (4.2, 4.5, 5.0), "newtonian"),
        ],
        ids=["one-species", "radius-ratio-3", "both-senses", "small-box", "newtonian", "newtonian-small-box"],
    )
    def test_chains_leave_no_overlap_and_account_for_every_displacement(self, ureg, radii, fraction, lengths, kind):
        spheres = 20 if lengths else 300
        domain, configuration = fluid(ureg, radii, spheres, fraction, lengths)
        options = chain_options(ureg, both_senses=kind == "both senses", newtonian=kind == "newtonian")
        simulator = mc.EventChainSimulator(domain, configuration, options)
        result = simulator.run_sweeps(300)
        assert simulator.statistics.liftings > 20_000
        assert_no_overlap_and_contained(result)
        # The sum of the flights, folded into the box, is where each sphere is.
        box = domain.lengths.to("m").magnitude
        start = configuration.positions.to("m").magnitude
        moved = simulator.cumulative_displacements.to("m").magnitude
        difference = np.mod(start + moved, box) - result.configuration.positions.to("m").magnitude
        difference -= box * np.round(difference / box)
        assert np.abs(difference).max() < 1e-9
        if kind == "straight":
            # Every chain moves its spheres ahead by its length in total.
            assert moved.min() >= 0.0
            total = simulator.statistics.total_chain_length.to("m").magnitude
            assert moved.sum() == pytest.approx(total, rel=1e-12)

    @pytest.mark.parametrize("newtonian", [False, True], ids=["straight", "newtonian"])
    def test_equal_seeds_slices_and_resets_give_equal_bits(self, ureg, newtonian):
        domain, configuration = fluid(ureg)
        whole = mc.EventChainSimulator(domain, configuration, chain_options(ureg, newtonian=newtonian))
        sliced = mc.EventChainSimulator(domain, configuration, chain_options(ureg, newtonian=newtonian))
        whole.run_sweeps(12)
        sliced.run_sweeps(5)
        sliced.run_sweeps(0)
        sliced.run_sweeps(7)
        assert_same_state(state(whole), state(sliced))
        first = state(whole)
        whole.reset()
        assert not whole.cumulative_displacements.magnitude.any()
        whole.run_sweeps(12)
        assert_same_state(first, state(whole))

    @pytest.mark.parametrize("newtonian", [False, True], ids=["straight", "newtonian"])
    def test_a_saved_run_continues_bit_for_bit(self, ureg, newtonian):
        domain, configuration = fluid(ureg, radii=(0.5, 0.7))
        running = mc.EventChainSimulator(domain, configuration, chain_options(ureg, newtonian=newtonian))
        running.run_sweeps(10)
        positions, displacements, counters = state(running)
        engine_state = running._cpp_random_engine_state
        velocities = running._cpp_velocities
        assert (velocities is not None) == newtonian
        chains, liftings, sweeps, lifting, length = counters
        seconds = running.statistics.total_runtime_seconds

        resumed = mc.EventChainSimulator(domain, configuration, chain_options(ureg, seed=99, newtonian=newtonian))
        resumed._cpp_restore(
            positions, displacements, chains, liftings, sweeps, length, lifting, seconds, engine_state, velocities
        )
        running.run_sweeps(10)
        resumed.run_sweeps(10)
        assert_same_state(state(running), state(resumed))
        if newtonian:
            np.testing.assert_array_equal(running._cpp_velocities, resumed._cpp_velocities)
            with pytest.raises(ValueError, match=r"^checkpoint must hold one velocity per sphere for Newtonian"):
                resumed._cpp_restore(positions, displacements, chains, liftings, sweeps, length, lifting, 0.0, engine_state)
            return

        with pytest.raises(ValueError, match=r"^checkpoint contains overlapping spheres\.$"):
            overlapping = positions.copy()
            overlapping[1] = overlapping[0]
            resumed._cpp_restore(overlapping, displacements, chains, liftings, sweeps, length, lifting, 0.0, engine_state)
        with pytest.raises(ValueError, match=r"^checkpoint chain counters are not consistent\.$"):
            resumed._cpp_restore(positions, displacements, 0, liftings, sweeps, length, lifting, 0.0, engine_state)
        assert_same_state(state(running), state(resumed))

    def test_result_metadata_and_live_statistics(self, ureg):
        domain, configuration = fluid(ureg)
        options = chain_options(ureg, length=2.5, seed=4, chains=8)
        simulator = mc.EventChainSimulator(domain, configuration, options)
        statistics = simulator.statistics
        assert math.isnan(statistics.compressibility_factor)
        result = simulator.run_sweeps(5)
        assert result.source == "event_chain"
        assert result.stopping_criterion == "number_of_sweeps"
        assert dict(result.run_metadata) == {
            "random_seed": 4,
            "number_of_sweeps": 5,
            "chain_length_m": 2.5,
            "chains_per_sweep": 8,
            "both_senses": False,
            "newtonian": False,
        }
        assert (statistics.completed_chains, statistics.completed_sweeps) == (40, 5)
        assert statistics.displacements == statistics.completed_chains + statistics.liftings
        assert statistics.total_chain_length == 40 * 2.5 * ureg.m
        ratio = (statistics.total_lifting_distance / statistics.total_chain_length).to("").magnitude
        assert statistics.compressibility_factor == pytest.approx(1.0 + ratio, rel=1e-15)
        np.testing.assert_array_equal(
            result.configuration.positions.magnitude, simulator.sphere_configuration.positions.magnitude
        )


class TestChainPressure:
    def test_agrees_with_the_contact_value_route_and_carnahan_starling(self, ureg):
        domain, configuration = fluid(ureg, spheres=500, fraction=0.35)
        simulator = mc.EventChainSimulator(domain, configuration, chain_options(ureg, length=5.0, chains=50))
        simulator.run_sweeps(200)
        snapshots = []
        for _ in range(40):
            simulator.run_sweeps(10)
            current = simulator.sphere_configuration
            snapshots.append(
                mc.PackingConfiguration.from_arrays(current.positions, current.radii, list(current.classes_index))
            )
        virial = mc.contact_values(domain, snapshots)
        chains = mc.chain_pressure(simulator, 400, blocks=20)
        assert chains.block_values.shape == (20,)
        combined = math.hypot(chains.error, virial.compressibility_factor_error)
        assert abs(chains.compressibility_factor - virial.compressibility_factor) < 3.0 * combined
        expected = carnahan_starling_compressibility_factor(0.35)
        assert abs(chains.compressibility_factor - expected) < 3.0 * chains.error + 0.01 * expected
        assert chains.error < 0.01 * expected

    @pytest.mark.parametrize(
        "sweeps, blocks, message",
        [
            (10, 0, "blocks must be a positive integer."),
            (10, 2.0, "blocks must be a positive integer."),
            (1, 2, "number_of_sweeps must be an integer of at least one per block."),
            (11, 2, "number_of_sweeps must be a multiple of blocks."),
        ],
        ids=["no-blocks", "float-blocks", "too-few-sweeps", "uneven"],
    )
    def test_refuses_bad_blocks(self, ureg, sweeps, blocks, message):
        domain, configuration = fluid(ureg, spheres=50)
        simulator = mc.EventChainSimulator(domain, configuration, chain_options(ureg))
        with pytest.raises(ValueError, match=f"^{message}$"):
            mc.chain_pressure(simulator, sweeps, blocks)
        assert simulator.statistics.completed_sweeps == 0
