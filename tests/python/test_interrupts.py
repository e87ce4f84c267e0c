"""Ctrl-C during a long native loop: KeyboardInterrupt at once, the engine whole and able to go on."""

import faulthandler
import signal

import numpy as np
import pytest

import Morvane.monte_carlo as mc
from Morvane.analytical import PercusYevickSolver


@pytest.fixture
def interrupt_soon():
    """Arms a SIGALRM that acts like Ctrl-C; a loop that never checks kills the run instead of hanging it."""
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    faulthandler.dump_traceback_later(120, exit=True)

    def arm(seconds=0.2):
        signal.setitimer(signal.ITIMER_REAL, seconds)

    yield arm
    faulthandler.cancel_dump_traceback_later()
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def endless_rsa(ureg):
    options = mc.RSAOptions()
    options.random_seed = 4
    options.enforce_radii_distribution = False
    options.maximum_consecutive_rejections = 0
    options.maximum_attempts = 2**64 - 1
    return mc.RSASimulator(mc.PackingDomain(3.0 * ureg.m), mc.ConstantRadiusSampler(0.3 * ureg.m), options), options


def metropolis(ureg):
    domain = mc.PackingDomain(6.0 * ureg.m)
    grid = (np.indices((6, 6, 6)).reshape(3, -1).T + 0.5).astype(float)
    configuration = mc.PackingConfiguration.from_arrays(
        grid * ureg.m, np.full(len(grid), 0.4) * ureg.m, [0] * len(grid)
    )
    options = mc.MetropolisOptions()
    options.random_seed = 9
    options.maximum_displacement = 0.1 * ureg.m
    return mc.MetropolisSimulator(domain, configuration, options)


def event_chains(ureg):
    domain = mc.PackingDomain(6.0 * ureg.m)
    grid = (np.indices((6, 6, 6)).reshape(3, -1).T + 0.5).astype(float)
    grid[:, 1] += 0.01 * np.arange(len(grid)) % 0.1
    configuration = mc.PackingConfiguration.from_arrays(
        grid * ureg.m, np.full(len(grid), 0.4) * ureg.m, [0] * len(grid)
    )
    options = mc.EventChainOptions()
    options.random_seed = 9
    options.chain_length = 2.0 * ureg.m
    options.chains_per_sweep = 20
    return mc.EventChainSimulator(domain, configuration, options)


class TestInterrupt:
    def test_rsa_without_stopping_criterion(self, ureg, interrupt_soon):
        simulator, options = endless_rsa(ureg)
        interrupt_soon()
        with pytest.raises(KeyboardInterrupt):
            simulator.run()
        statistics = simulator._cpp_statistics
        placed = simulator.sphere_configuration.positions.magnitude
        assert statistics.attempted_insertions > 0
        assert statistics.accepted_insertions + statistics.rejected_insertions == statistics.attempted_insertions
        assert statistics.sphere_count == len(placed) > 1
        separation = placed[:, None, :] - placed[None, :, :]
        separation -= 3.0 * np.round(separation / 3.0)
        distance = np.sqrt((separation**2).sum(axis=-1))
        assert distance[np.triu_indices(len(placed), 1)].min() >= 0.6

        # The engine goes on from where it stopped.
        attempted = statistics.attempted_insertions
        options.maximum_attempts = 1000
        result = simulator.run()
        assert result.statistics.attempted_insertions == attempted + 1000
        assert result.statistics.sphere_count >= len(placed)

    def test_metropolis_stops_after_whole_sweeps_and_goes_on_bit_for_bit(self, ureg, interrupt_soon):
        interrupted = metropolis(ureg)
        interrupt_soon()
        with pytest.raises(KeyboardInterrupt):
            interrupted.run_sweeps(2**64 - 1)
        sweeps = interrupted.statistics.completed_sweeps
        assert sweeps > 0
        assert interrupted.statistics.attempted_moves == sweeps * 216

        uninterrupted = metropolis(ureg)
        uninterrupted.run_sweeps(sweeps)
        np.testing.assert_array_equal(
            interrupted.sphere_configuration.positions.magnitude, uninterrupted.sphere_configuration.positions.magnitude
        )
        interrupted.run_sweeps(3)
        uninterrupted.run_sweeps(3)
        np.testing.assert_array_equal(
            interrupted.sphere_configuration.positions.magnitude, uninterrupted.sphere_configuration.positions.magnitude
        )

    def test_event_chains_stop_after_whole_sweeps_and_go_on_bit_for_bit(self, ureg, interrupt_soon):
        interrupted = event_chains(ureg)
        interrupt_soon()
        with pytest.raises(KeyboardInterrupt):
            interrupted.run_sweeps(2**64 - 1)
        sweeps = interrupted.statistics.completed_sweeps
        assert sweeps > 0
        assert interrupted.statistics.completed_chains == sweeps * 20

        uninterrupted = event_chains(ureg)
        for sliced in (sweeps, 3):
            uninterrupted.run_sweeps(sliced)
            if sliced == 3:
                interrupted.run_sweeps(3)
            np.testing.assert_array_equal(
                interrupted.sphere_configuration.positions.magnitude,
                uninterrupted.sphere_configuration.positions.magnitude,
            )

    @pytest.mark.parametrize(
        "long_computation",
        [
            lambda ureg: mc.PackingConfiguration.from_arrays(
                np.random.default_rng(1).uniform(0.0, 1.0, (200_000, 3)) * ureg.m,
                np.full(200_000, 1e-4) * ureg.m,
                [0] * 200_000,
            ).compute_partial_pair_correlation_function(mc.PackingDomain(1.0 * ureg.m), 10, maximum_pairs=0),
            lambda ureg: PercusYevickSolver(
                np.array([1e24, 2e24]) / ureg.m**3, np.array([1e-9, 2e-9]) * ureg.m
            ).compute(np.linspace(0.0, 1e-7, 20_000) * ureg.m),
            lambda ureg: mc.PackingConfiguration.from_arrays(
                np.random.default_rng(1).uniform(0.0, 1.0, (200_000, 3)) * ureg.m,
                np.full(200_000, 1e-4) * ureg.m,
                [0] * 200_000,
            ).compute_partial_pair_correlation_function_within(mc.PackingDomain(1.0 * ureg.m), 10, 0.5 * ureg.m, 2),
            lambda ureg: mc.PackingConfiguration.from_arrays(
                np.random.default_rng(1).uniform(0.0, 1.0, (200_000, 3)) * ureg.m,
                np.full(200_000, 0.1) * ureg.m,
                [0] * 200_000,
            ).count_contact_shells(mc.PackingDomain(1.0 * ureg.m), 0.01, 1000),
        ],
        ids=["pair-histogram", "percus-yevick", "pair-histogram-within-range", "contact-shells"],
    )
    def test_analysis_loops(self, ureg, interrupt_soon, long_computation):
        interrupt_soon()
        with pytest.raises(KeyboardInterrupt):
            long_computation(ureg)
