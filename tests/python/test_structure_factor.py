"""PackingConfiguration.compute_structure_factor: against freud on the same
wave vectors, the ideal gas, Percus-Yevick theory, and at the boundary."""

import numpy as np
import pytest

from Morvane.analytical import mixture_structure_factor
from Morvane.monte_carlo import PackingDomain
from Morvane.monte_carlo.simulator import PackingConfiguration
from Morvane.analysis.structure_factor import StructureFactor


def uniform_configuration(ureg, count, length, classes, seed):
    rng = np.random.default_rng(seed)
    # Exactly representable in single precision, so a float32 peer sees the same points.
    positions = rng.uniform(0.0, length, size=(count, 3)).astype(np.float32).astype(np.float64)
    labels = np.arange(count) % classes
    configuration = PackingConfiguration.from_arrays(positions * ureg.meter, np.full(count, 0.01) * ureg.meter, labels)
    return configuration, PackingDomain(length * ureg.meter), positions


class TestAgainstFreud:
    def test_one_species_equals_freud_on_its_vectors(self, ureg):
        freud = pytest.importorskip("freud")
        length, k_max, bins = 6.0, 12.0, 16
        configuration, domain, positions = uniform_configuration(ureg, 300, length, 1, 3)
        ours = configuration.compute_structure_factor(domain, k_max / ureg.meter, keep_vectors=True)
        # freud samples one octant of the lattice (all n >= 0), which lies in
        # our half space; k_min half a lattice step above zero keeps its k = 0 out.
        k_min = 0.5 * 2.0 * np.pi / length
        peer = freud.diffraction.StaticStructureFactorDirect(bins=bins, k_max=k_max, k_min=k_min)
        peer.compute((freud.box.Box.cube(length), (positions - 0.5 * length).astype(np.float32)))

        n = ours.vector_indices
        k = 2.0 * np.pi / length * np.linalg.norm(n, axis=1)
        octant = np.all(n >= 0, axis=1) & (k >= k_min)
        shell = np.floor((k[octant] - k_min) / ((k_max - k_min) / bins)).astype(int)
        mean = np.bincount(shell, ours.vector_S[octant], bins) / np.bincount(shell, minlength=bins)
        np.testing.assert_allclose(mean, peer.S_k, rtol=0, atol=1e-6)
        # One species: the partial and the number-number are the same thing.
        np.testing.assert_allclose(ours.vector_S_ab[:, 0, 0], ours.vector_S, rtol=1e-13)


class TestStatistics:
    def test_ideal_gas_gives_delta_ab_within_the_errors(self, ureg):
        configuration, domain, _ = uniform_configuration(ureg, 3000, 10.0, 2, 8)
        sf = configuration.compute_structure_factor(domain, 15.0 / ureg.meter)
        assert isinstance(sf, StructureFactor) and sf.source == "simulation"
        used = sf.vector_counts >= 20
        deviation = (sf.S_ab - np.eye(2)[:, :, None]) / sf.S_ab_error
        assert np.all(np.abs(deviation[:, :, used]) < 5.0)
        # The errors are honest: about one standard deviation on average.
        assert 0.5 < np.sqrt(np.mean(deviation[:, :, used] ** 2)) < 1.5
        assert np.all(np.abs(sf.S[used] - 1.0) < 5.0 * sf.S_error[used])
        np.testing.assert_allclose(sf.number_fractions, [0.5, 0.5])
        # The number-number structure factor is the weighted sum of the partials.
        np.testing.assert_allclose(sf.S[used], 0.5 * sf.S_ab[:, :, used].sum(axis=(0, 1)), rtol=1e-12)

    @pytest.mark.slow
    def test_equilibrated_fluid_at_0_30_agrees_with_percus_yevick_beyond_the_first_peak(self, ureg):
        from Morvane.study import StudyParameters, equilibrate, grow_packing, make_domain

        parameters = StudyParameters(radii=(0.5,), number_fractions=(1.0,), volume_fraction=0.30, spheres=4000)
        domain = make_domain(parameters)
        packing = grow_packing(domain, seed=4, chunk_attempts=200_000)
        run = equilibrate(packing, seed=5, warmup_sweeps=200, production_sweeps=600, snapshots=3)
        box = run.result.domain
        sigma = 1e-6  # diameter, metres
        radii = np.asarray(run.result.configuration.radii.to("meter").magnitude)
        labels = np.asarray(run.result.configuration.classes_index)
        measured = []
        for positions in run.snapshots:
            configuration = PackingConfiguration.from_arrays(positions * ureg.meter, radii * ureg.meter, labels)
            measured.append(configuration.compute_structure_factor(box, 16.0 / sigma / ureg.meter, threads=1))
        S = np.mean([m.S for m in measured], axis=0)
        # Snapshots are far apart in sweeps: their errors add as independent ones.
        error = np.sqrt(np.sum([m.S_error**2 for m in measured], axis=0)) / len(measured)
        k = measured[0].k_mean
        beyond = (k.to("1/meter").magnitude * sigma > 8.5) & (measured[0].vector_counts >= 50)
        volume = float(np.prod(box.lengths.to("meter").magnitude))
        theory = mixture_structure_factor(
            np.array([len(radii) / volume]) / ureg.meter**3, np.array([0.5 * sigma]) * ureg.meter, k[beyond]
        )
        z = (S[beyond] - theory.S) / error[beyond]
        assert beyond.sum() > 20
        assert np.mean(np.abs(z) < 3.0) > 0.95
        assert abs(np.mean(z)) < 1.0


class TestInterface:
    def test_threads_do_not_change_a_bit(self, ureg):
        configuration, domain, _ = uniform_configuration(ureg, 500, 7.0, 3, 1)
        runs = [
            configuration.compute_structure_factor(domain, 9.0 / ureg.meter, threads=threads, keep_vectors=True)
            for threads in (1, 2, 5)
        ]
        for other in runs[1:]:
            for name in ("S_ab", "S", "S_ab_error", "vector_S_ab"):
                np.testing.assert_array_equal(getattr(runs[0], name), getattr(other, name))

    def test_units_shells_and_sampling(self, ureg):
        configuration, domain, _ = uniform_configuration(ureg, 200, 5.0, 1, 2)
        in_meters = configuration.compute_structure_factor(domain, 8.0 / ureg.meter, 10, k_min=1.0 / ureg.meter)
        in_mm = configuration.compute_structure_factor(domain, 0.008 / ureg.millimeter, 10, k_min=0.001 / ureg.mm)
        np.testing.assert_allclose(in_mm.S_ab, in_meters.S_ab, rtol=1e-12)
        assert str(in_meters.k.units) == "1 / meter"
        np.testing.assert_allclose(in_meters.k.magnitude, 1.0 + 0.7 * (np.arange(10) + 0.5))
        # Default shells: one reciprocal lattice step wide.
        default = configuration.compute_structure_factor(domain, 8.0 / ureg.meter)
        assert default.S.shape == (int(np.ceil(8.0 / (2 * np.pi / 5.0))),)
        sampled = configuration.compute_structure_factor(
            domain, 8.0 / ureg.meter, 10, maximum_vectors_per_shell=15, random_seed=3
        )
        full = configuration.compute_structure_factor(domain, 8.0 / ureg.meter, 10)
        np.testing.assert_array_equal(sampled.vector_counts, np.minimum(full.vector_counts, 15))
        assert repr(sampled) == "<StructureFactor source='simulation' species=1 points=10>"

    @pytest.mark.parametrize(
        "arguments, error, message",
        [
            ({"k_max": 5.0}, TypeError, "k_max must be a pint.Quantity of inverse length."),
            ({"k_max": "auto"}, TypeError, "k_max must be a pint.Quantity of inverse length."),
            ({"k_max": -1}, TypeError, "k_max must be a pint.Quantity of inverse length."),
            ({"k_max": "negative"}, ValueError, "k_max must be positive and finite."),
            ({"k_min": "above"}, ValueError, "k_min must be non-negative and below k_max."),
            ({"number_of_shells": 0}, ValueError, "number_of_shells must be > 0."),
            ({"walled": True}, ValueError, "the structure factor needs a periodic domain."),
        ],
        ids=["plain-number", "text", "plain-int", "negative", "k_min-above", "no-shells", "walled"],
    )
    def test_bad_arguments(self, ureg, arguments, error, message):
        configuration, _, _ = uniform_configuration(ureg, 10, 4.0, 1, 5)
        domain = PackingDomain(4.0 * ureg.meter, periodic=not arguments.pop("walled", False))
        call = {"k_max": 5.0 / ureg.meter}
        call.update(arguments)
        if call["k_max"] == "negative":
            call["k_max"] = -5.0 / ureg.meter
        if call.get("k_min") == "above":
            call["k_min"] = 6.0 / ureg.meter
        with pytest.raises(error, match=f"^{message}$".replace(".", r"\.")):
            configuration.compute_structure_factor(domain, **call)

    def test_ctrl_c_stops_a_long_calculation(self, ureg):
        import signal
        import time

        configuration, domain, _ = uniform_configuration(ureg, 4000, 12.0, 1, 6)

        def interrupt(signum, frame):
            raise KeyboardInterrupt

        previous = signal.signal(signal.SIGALRM, interrupt)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        started = time.perf_counter()
        try:
            # Seconds of work uninterrupted; the alarm comes long before the end.
            with pytest.raises(KeyboardInterrupt):
                configuration.compute_structure_factor(domain, 60.0 / ureg.meter, threads=2)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        assert time.perf_counter() - started < 20.0
        assert configuration.compute_structure_factor(domain, 2.0 / ureg.meter).S.shape == (4,)

    def test_wavenumber_of_another_dimension_raises_pint_error(self, ureg):
        import pint

        configuration, domain, _ = uniform_configuration(ureg, 10, 4.0, 1, 5)
        with pytest.raises(pint.DimensionalityError):
            configuration.compute_structure_factor(domain, 5.0 * ureg.meter)

    def test_configuration_without_spheres(self, ureg):
        empty = PackingConfiguration.from_arrays(
            np.zeros((0, 3)) * ureg.meter, np.zeros(0) * ureg.meter, np.zeros(0, int)
        )
        with pytest.raises(ValueError, match="at least one particle is required for the structure factor"):
            empty.compute_structure_factor(PackingDomain(4.0 * ureg.meter), 5.0 / ureg.meter)
