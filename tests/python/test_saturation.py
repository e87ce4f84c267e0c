"""Saturated RSA packings: RSASaturation and the saturation pipeline."""

import math
import signal

import numpy as np
import pytest
from packing_checks import assert_no_overlap_and_contained, points_farther_than

import Morvane.monte_carlo as mc
from Morvane import study
from Morvane.study import saturation

# Sphere volume 1.
UNIT_VOLUME_RADIUS = (3.0 / (4.0 * math.pi)) ** (1.0 / 3.0)
SATURATION_FRACTION = 0.3841307


def simulator(ureg, side, sampler, seed=3, **fields):
    options = mc.RSAOptions()
    options.random_seed = seed
    for name, value in fields.items():
        setattr(options, name, value)
    return mc.RSASimulator(mc.PackingDomain(side * ureg.m), sampler, options)


def constant(ureg, radius=UNIT_VOLUME_RADIUS):
    return mc.ConstantRadiusSampler(radius * ureg.m)


def state(result, run):
    return (
        result.configuration.positions.magnitude.tolist(),
        result.configuration.classes_index,
        {name: values.tolist() for name, values in run.kinetics.items()},
        run.trials,
    )


class TestRSASaturation:
    def test_run_proves_saturation_and_reports_it(self, ureg):
        engine = simulator(ureg, 8.0, constant(ureg, 0.5))
        run = mc.RSASaturation(engine)
        assert run.saturation_radius == 0.5 * ureg.m
        assert run.phase == "uniform" and not run.finished
        assert run.remaining_volume == 512.0 * ureg.m**3
        result = run.run()
        assert isinstance(result, mc.PackingResult) and result.source == "rsa"
        assert list(result.run_metadata) == [
            "random_seed",
            "maximum_attempts",
            "maximum_spheres",
            "target_packing_fraction",
            "saturate",
            "saturation_radius_m",
            "saturated",
        ]
        assert result.run_metadata["saturated"] is True and result.run_metadata["saturation_radius_m"] == 0.5
        assert run.saturated and run.finished and run.phase == "finished"
        assert run.voxel_count == 0 and run.unresolved_voxels == 0
        assert run.remaining_volume == 0.0 * ureg.m**3 and run.remaining_volume_fraction == 0.0
        count = result.configuration.count
        assert engine.sphere_configuration.count == count == result.statistics.sphere_count
        assert repr(run) == f"<RSASaturation phase=finished spheres={count} voxels=0>"
        assert_no_overlap_and_contained(result)

        kinetics = run.kinetics
        assert list(kinetics) == ["time", "equivalent_trials", "sphere_count", "packing_fraction"]
        assert kinetics["sphere_count"].dtype == np.uint64 and kinetics["time"].dtype == np.float64
        assert kinetics["sphere_count"][-1] == count
        assert kinetics["packing_fraction"][-1] == result.statistics.packing_fraction_simulator
        assert np.all(np.diff(kinetics["time"]) > 0) and np.all(np.diff(kinetics["sphere_count"].astype(int)) >= 0)
        np.testing.assert_allclose(kinetics["time"], kinetics["equivalent_trials"] * (4 / 3 * math.pi * 0.125) / 512)
        # A further run of a finished saturation adds nothing.
        trials = run.trials
        assert run.run().configuration.count == count and run.trials == trials

    def test_polydisperse_saturation_is_with_respect_to_the_smallest_drawn_radius(self, ureg):
        # The bin of radius 0.3 has number fraction 0: it is never drawn.
        sampler = mc.DiscreteRadiusSampler([0.8, 0.3, 0.5] * ureg.m, [0.5, 0.0, 0.5])
        assert mc.smallest_radius(sampler) == 0.5 * ureg.m
        side = 9.0
        engine = simulator(ureg, side, sampler, enforce_radii_distribution=True)
        run = mc.RSASaturation(engine)
        result = run.run()
        assert run.saturated and run.saturation_radius == 0.5 * ureg.m
        assert set(result.configuration.classes_index) == {0, 2}
        assert_no_overlap_and_contained(result)
        # No room for a sphere of radius 0.5: every probe point lies within
        # the contact distance of some sphere, which depends on its radius.
        probes = np.random.default_rng(1).random((100_000, 3)) * side
        contact = result.configuration.radii.magnitude + 0.5
        assert points_farther_than(probes, result.configuration.positions.magnitude, side, contact) == 0

    def test_slices_equal_one_run(self, ureg):
        def made(slice_trials):
            run = mc.RSASaturation(simulator(ureg, 7.0, constant(ureg, 0.45), seed=11))
            result = run.run(maximum_trials=slice_trials)
            while not run.finished:
                result = run.run(maximum_trials=slice_trials)
            return state(result, run)

        whole = made(0)
        assert made(997) == whole
        assert made(50_000) == whole

    def test_interrupted_run_resumes_exactly(self, ureg):
        def fresh():
            return mc.RSASaturation(simulator(ureg, 1e4 ** (1 / 3), constant(ureg), seed=2))

        reference = fresh()
        expected = state(reference.run(), reference)

        # A timer raises KeyboardInterrupt, as Ctrl-C would, but only while
        # armed: around the call of run, never in the loop's own code.
        armed = [False]

        def interrupt(signum, frame):
            if armed[0]:
                armed[0] = False
                raise KeyboardInterrupt

        run = fresh()
        interruptions = 0
        previous = signal.signal(signal.SIGALRM, interrupt)
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        try:
            while not run.finished:
                try:
                    armed[0] = True
                    run.run()
                    armed[0] = False
                except KeyboardInterrupt:
                    interruptions += 1
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        assert interruptions > 0
        assert state(run.run(), run) == expected

    def test_reset_starts_a_new_saturation(self, ureg):
        engine = simulator(ureg, 6.0, constant(ureg, 0.5))
        run = mc.RSASaturation(engine)
        first = run.run()
        engine.reset()
        assert engine.sphere_configuration.count == 0
        second = run.run()
        assert run.saturated and second.configuration.count > 0
        assert first.configuration.count > 0
        assert second.configuration.positions.magnitude.tolist() != first.configuration.positions.magnitude.tolist()

    @pytest.mark.parametrize(
        "arguments, error, message",
        [
            (lambda ureg: {"saturation_radius": -1.0 * ureg.m}, ValueError, "saturation_radius must be finite and"),
            (lambda ureg: {"saturation_radius": 0.5}, TypeError, "length must be a pint.Quantity"),
            (lambda ureg: {"trials_per_voxel": 0.0}, ValueError, "trials_per_voxel must be finite and positive."),
            (lambda ureg: {"kinetics_points_per_decade": 0}, ValueError, "kinetics_points_per_decade must be"),
        ],
        ids=["negative-radius", "radius-without-unit", "no-trials-per-voxel", "no-kinetics-points"],
    )
    def test_bad_arguments(self, ureg, arguments, error, message):
        with pytest.raises(error, match=message):
            mc.RSASaturation(simulator(ureg, 5.0, constant(ureg, 0.5)), **arguments(ureg))

    def test_options_without_meaning_are_refused_as_by_run(self, ureg):
        engine = simulator(ureg, 5.0, constant(ureg, 0.5), minimum_center_separation_addition=float("nan"))
        with pytest.raises(ValueError, match="minimum_center_separation_addition must not be NaN."):
            mc.RSASaturation(engine).run()
        assert engine.sphere_configuration.count == 0

    def test_saturation_radius_above_a_drawn_radius_is_refused(self, ureg):
        sampler = mc.DiscreteRadiusSampler([0.3, 0.5] * ureg.m, [0.5, 0.5])
        run = mc.RSASaturation(simulator(ureg, 5.0, sampler), 0.5 * ureg.m, uniform_phase_rejections=10)
        with pytest.raises(RuntimeError, match="A trial radius is smaller than the saturation radius."):
            run.run()


def test_probe_agrees_with_brute_force_on_an_unsaturated_packing(ureg):
    side = 12.0
    engine = simulator(ureg, side, constant(ureg), seed=5, maximum_spheres=400)
    centers = engine.run().configuration.positions.magnitude
    probes = np.random.default_rng(2).random((5000, 3)) * side
    delta = probes[:, None, :] - centers[None, :, :]
    delta -= side * np.round(delta / side)
    brute = int((np.sqrt((delta**2).sum(axis=2)).min(axis=1) >= 2 * UNIT_VOLUME_RADIUS).sum())
    assert brute > 0
    assert points_farther_than(probes, centers, side, 2 * UNIT_VOLUME_RADIUS, chunk=777) == brute


class TestSaturationPipeline:
    def test_kinetics_csv_round_trip_and_record(self, tmp_path):
        domain = study.make_domain(study.StudyParameters(spheres=120))
        packing = saturation.run_saturation(domain, seed=4, out=tmp_path)
        assert packing.saturated
        assert packing.result.packing_fraction > domain.volume_fraction
        table = saturation.read_kinetics_csv(tmp_path / "rsa_kinetics.csv")
        for name, values in packing.kinetics.items():
            np.testing.assert_array_equal(table[name], values)
        record = saturation.saturation_record(packing)
        assert record["saturated"] is True and record["spheres"] == packing.result.configuration.count
        assert record["saturation_radius_m"] == pytest.approx(1e-6)
        assert (tmp_path / "rsa_kinetics.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.slow
def test_saturation_fraction_of_monodisperse_spheres(ureg):
    side = 1e4 ** (1 / 3)
    fractions = []
    for seed in range(1, 11):
        run = mc.RSASaturation(simulator(ureg, side, constant(ureg), seed=seed))
        result = run.run()
        assert run.saturated
        assert_no_overlap_and_contained(result)
        probes = np.random.default_rng(seed).random((1_000_000, 3)) * side
        centers = result.configuration.positions.to("m").magnitude
        assert points_farther_than(probes, centers, side, 2 * UNIT_VOLUME_RADIUS) == 0
        fractions.append(result.packing_fraction)
    mean = np.mean(fractions)
    standard_error = np.std(fractions, ddof=1) / np.sqrt(len(fractions))
    assert abs(mean - SATURATION_FRACTION) <= max(3 * standard_error, 0.001), (mean, standard_error)
