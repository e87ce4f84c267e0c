"""The isobaric simulator: ideal-gas volume, refusals, save and resume, and the fluid against its equation of state."""

import faulthandler
import json
import math
import signal

import numpy as np
import pytest

import Morvane.monte_carlo as mc
from Morvane import cli
from Morvane.cli import _progress
from Morvane.analytical.equation_of_state import carnahan_starling_compressibility_factor


def cloud(ureg, count, length, radius, seed=1):
    """Spheres of one radius at seeded random centres of a periodic cube (metres): valid when they are tiny."""
    positions = np.random.default_rng(seed).uniform(0.0, length, (count, 3))
    configuration = mc.PackingConfiguration.from_arrays(
        positions * ureg.m, np.full(count, radius) * ureg.m, np.zeros(count, dtype=int)
    )
    return mc.PackingDomain([length * ureg.m] * 3), configuration


def fluid(ureg, fraction, count=108, seed=3):
    """A hard-sphere fluid of diameter 1 m compressed to the packing fraction from an RSA packing at 0.3."""
    length = (count * math.pi / 6.0 / 0.3) ** (1.0 / 3.0)
    domain = mc.PackingDomain([length * ureg.m] * 3)
    options = mc.RSAOptions()
    options.random_seed = seed
    options.target_packing_fraction = 0.3
    options.maximum_attempts = 10**7
    rsa = mc.RSASimulator(domain, mc.ConstantRadiusSampler(0.5 * ureg.m), options).run()
    compression = mc.CompressionOptions()
    compression.random_seed = seed
    compression.target_packing_fraction = fraction
    compression.maximum_displacement = 0.1 * ureg.m
    compressed = mc.MetropolisCompressor(rsa.domain, rsa.configuration, compression).run()
    return compressed.domain, compressed.configuration


def block_mean_and_error(series, blocks):
    means = np.asarray(series[: len(series) // blocks * blocks]).reshape(blocks, -1).mean(axis=1)
    return float(means.mean()), float(means.std(ddof=1) / math.sqrt(blocks))


class TestIsobaricSimulator:
    def test_ideal_gas_volume_is_n_plus_one_over_beta_p(self, ureg):
        # Spheres 1e-5 of the box across almost never meet: the weight is V^N exp(-beta P V), whose mean
        # volume is (N + 1) / (beta P); a Jacobian of N or N + 2 would miss it by 5 %.
        domain, configuration = cloud(ureg, 19, 10.0, 1e-4)
        beta_pressure = 0.05
        simulator = mc.IsobaricSimulator(
            domain, configuration, beta_pressure / ureg.m**3, maximum_log_volume_change=0.3, random_seed=3
        )
        simulator.run_sweeps(60000)
        volumes = simulator.volume_series.to("m**3").magnitude[1000:]
        mean, error = block_mean_and_error(volumes, 20)
        expected = (19 + 1) / beta_pressure
        assert abs(mean - expected) < 3.0 * error
        assert error < 0.01 * expected
        # Volume moves are attempted once a sweep and often accepted.
        statistics = simulator.statistics
        assert statistics["attempted_volume_moves"] == 60000
        assert 0.3 < statistics["volume_acceptance_rate"] < 0.95

    def test_result_is_the_state_reached_with_its_settings(self, ureg):
        domain, configuration = fluid(ureg, 0.35, count=40)
        simulator = mc.IsobaricSimulator(domain, configuration, 3.0 / ureg.m**3, random_seed=8)
        result = simulator.run_sweeps(200)
        assert result.source == "isobaric"
        assert result.stopping_criterion == "number_of_sweeps"
        metadata = result.run_metadata
        assert metadata["beta_pressure_per_m3"] == 3.0
        assert metadata["maximum_log_volume_change"] == 0.5 / configuration.count
        assert metadata["maximum_displacement_m"] == pytest.approx(0.1)
        assert metadata["completed_sweeps"] == 200
        volume = result.domain.volume.to("m**3").magnitude
        assert volume == simulator.volume_series.to("m**3").magnitude[-1]
        assert result.statistics.packing_fraction_simulator == pytest.approx(simulator.packing_fraction_series[-1])
        # At this pressure the fluid is denser than 0.35: the box shrank, keeping its shape.
        assert volume < domain.volume.to("m**3").magnitude
        np.testing.assert_allclose(result.domain.lengths.magnitude, volume ** (1 / 3), rtol=1e-12)
        simulator.run_sweeps(50)
        assert result.domain.volume.to("m**3").magnitude == volume, "a returned run keeps its own box"

    def test_equal_seeds_slices_and_checkpoints_give_one_run(self, ureg, tmp_path):
        domain, configuration = fluid(ureg, 0.4, count=40)

        def simulator(seed=21):
            return mc.IsobaricSimulator(domain, configuration, 5.0 / ureg.m**3, random_seed=seed)

        whole = simulator()
        whole.run_sweeps(300)
        resumed = simulator()
        resumed.run_sweeps(120)
        resumed.save_checkpoint(tmp_path / "state.npz")
        fresh = simulator()
        fresh.restore_checkpoint(tmp_path / "state.npz")
        fresh.run_sweeps(0)
        fresh.run_sweeps(180)
        resumed.run_sweeps(180)
        for other in (resumed, fresh):
            np.testing.assert_array_equal(other.volume_series.magnitude, whole.volume_series.magnitude)
            np.testing.assert_array_equal(other._engine.positions_m, whole._engine.positions_m)
            counters, expected = other.statistics, whole.statistics
            for name in ("accepted_moves", "accepted_volume_moves", "completed_sweeps"):
                assert counters[name] == expected[name]
        assert whole.statistics["accepted_volume_moves"] > 0
        # Another seed differs.
        other = simulator(seed=22)
        other.run_sweeps(300)
        assert not np.array_equal(other.volume_series.magnitude, whole.volume_series.magnitude)

    def test_checkpoint_of_other_settings_is_refused_and_changes_nothing(self, ureg, tmp_path):
        domain, configuration = fluid(ureg, 0.4, count=40)
        saved = mc.IsobaricSimulator(domain, configuration, 5.0 / ureg.m**3, random_seed=4)
        saved.run_sweeps(20)
        saved.save_checkpoint(tmp_path / "state.npz")
        other = mc.IsobaricSimulator(domain, configuration, 6.0 / ureg.m**3, random_seed=4)
        with pytest.raises(ValueError, match="was saved by a simulator with other spheres or settings"):
            other.restore_checkpoint(tmp_path / "state.npz")
        assert other.statistics["completed_sweeps"] == 0
        np.savez(tmp_path / "foreign.npz", x=np.zeros(3))
        with pytest.raises(ValueError, match="is not an isobaric checkpoint"):
            other.restore_checkpoint(tmp_path / "foreign.npz")


    def test_ctrl_c_stops_between_sweeps_and_the_run_goes_on(self, ureg):
        domain, configuration = fluid(ureg, 0.4, count=40)

        def simulator():
            return mc.IsobaricSimulator(domain, configuration, 5.0 / ureg.m**3, random_seed=6)

        interrupted = simulator()
        previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
        # A loop that never looks at the signal kills the test instead of hanging it.
        faulthandler.dump_traceback_later(120, exit=True)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            with pytest.raises(KeyboardInterrupt):
                interrupted.run_sweeps(10**12)
        finally:
            faulthandler.cancel_dump_traceback_later()
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        done = interrupted.statistics["completed_sweeps"]
        assert done > 0 and interrupted.statistics["attempted_volume_moves"] == done
        assert interrupted.volume_series.magnitude.shape == (done,)
        interrupted.run_sweeps(5)
        whole = simulator()
        whole.run_sweeps(done + 5)
        np.testing.assert_array_equal(interrupted.volume_series.magnitude, whole.volume_series.magnitude)
        np.testing.assert_array_equal(interrupted._engine.positions_m, whole._engine.positions_m)


RESUMABLE = ["--pressure", "3 / m**3", "--seed", "4", "--quiet", "--sweeps", "250", "--warmup-sweeps", "50"]


@pytest.fixture(scope="module")
def whole(ureg, tmp_path_factory):
    """A folder's compressed packing and the files of its run uninterrupted (300 sweeps: three chunks)."""
    out = tmp_path_factory.mktemp("whole")
    domain, configuration = fluid(ureg, 0.35, count=40)
    mc.IsobaricSimulator(domain, configuration, 3.0 / ureg.m**3).run_sweeps(0).save(out / "compressed.npz")
    assert cli.main(["isobaric", "--out", str(out), *RESUMABLE]) == 0
    return out


def interrupted(whole, out, monkeypatch, cut):
    """The run of ``whole`` in ``out``, Ctrl-C after ``cut`` chunks (a fraction: that far into the next)."""
    out.mkdir(exist_ok=True)
    (out / "compressed.npz").write_bytes((whole / "compressed.npz").read_bytes())
    chunks = []
    with monkeypatch.context() as patch:
        report, run = _progress.Progress.__call__, mc.IsobaricSimulator.run_sweeps

        def interrupt(self, done, name):
            report(self, done, name)
            chunks.append(done)
            if len(chunks) == cut:
                raise KeyboardInterrupt

        def run_part_way(self, sweeps):
            if sweeps and len(chunks) == int(cut):
                run(self, int(sweeps * (cut % 1)))
                raise KeyboardInterrupt
            return run(self, sweeps)

        patch.setattr(_progress.Progress, "__call__", interrupt)
        if cut % 1:
            patch.setattr(mc.IsobaricSimulator, "run_sweeps", run_part_way)
        assert cli.main(["isobaric", "--out", str(out), *RESUMABLE]) == cli.EXIT_INTERRUPTED
    assert (out / "isobaric.partial.npz").is_file() and (out / "isobaric.json").is_file()


class TestIsobaricCommand:
    def test_reads_the_compressed_packing_and_writes_the_series(self, ureg, tmp_path, capsys):
        domain, configuration = fluid(ureg, 0.35, count=40)
        simulator = mc.IsobaricSimulator(domain, configuration, 3.0 / ureg.m**3, random_seed=1)
        simulator.run_sweeps(0).save(tmp_path / "compressed.npz")
        arguments = ["isobaric", "--out", str(tmp_path), "--pressure", "3 / m**3", "--seed", "4", "--quiet"]
        arguments += ["--sweeps", "250", "--warmup-sweeps", "50"]
        assert cli.main(arguments) == 0
        line = capsys.readouterr().out.strip()
        assert line.startswith("isobaric: packing fraction ") and "isobaric.npz, isobaric.json" in line
        record = json.loads((tmp_path / "isobaric.json").read_text())
        series = np.asarray(record["packing_fraction_series"])
        assert series.shape == (300,) and record["completed_sweeps"] == 300
        fraction = record["packing_fraction"]
        blocks = series[50:].reshape(10, 25).mean(axis=1)
        assert fraction["mean"] == pytest.approx(blocks.mean(), rel=1e-12)
        assert fraction["error"] == pytest.approx(blocks.std(ddof=1) / math.sqrt(10), rel=1e-9)
        assert record["beta_pressure_per_m3"] == 3.0
        # The saved packing is the state after the last sweep, and the same seed repeats the run.
        final = mc.PackingResult.load(tmp_path / "isobaric.npz")
        assert final.source == "isobaric"
        assert final.statistics.packing_fraction_simulator == pytest.approx(series[-1], rel=1e-12)
        assert cli.main(arguments) == 0
        assert json.loads((tmp_path / "isobaric.json").read_text())["packing_fraction_series"] == list(series)

    @pytest.mark.parametrize("cut", [1, 1.37, 3], ids=["after-a-chunk", "within-a-chunk", "after-the-last"])
    def test_resume_equals_the_uninterrupted_run(self, whole, tmp_path, monkeypatch, capsys, cut):
        interrupted(whole, tmp_path, monkeypatch, cut)
        done = json.loads((tmp_path / "isobaric.json").read_text())["completed_sweeps"]
        assert done == round(100 * cut)
        capsys.readouterr()
        # The resumed run goes on from the checkpoint: it runs only the sweeps the interrupted one had left.
        run, swept = mc.IsobaricSimulator.run_sweeps, []
        with monkeypatch.context() as patch:
            patch.setattr(mc.IsobaricSimulator, "run_sweeps", lambda self, n: swept.append(n) or run(self, n))
            assert cli.main(["isobaric", "--out", str(tmp_path), "--resume", *RESUMABLE]) == 0
        assert sum(swept) == 300 - done
        line = capsys.readouterr().out
        with np.load(tmp_path / "isobaric.npz") as resumed, np.load(whole / "isobaric.npz") as uninterrupted:
            assert resumed.files == uninterrupted.files
            for field in uninterrupted.files:
                np.testing.assert_array_equal(resumed[field], uninterrupted[field])
        assert (tmp_path / "isobaric.json").read_bytes() == (whole / "isobaric.json").read_bytes()
        assert not (tmp_path / "isobaric.partial.npz").exists()
        # Resumed once more, the completed run is kept as it is and reported again.
        written = (tmp_path / "isobaric.npz").stat().st_mtime_ns
        assert cli.main(["isobaric", "--out", str(tmp_path), "--resume", *RESUMABLE]) == 0
        assert capsys.readouterr().out == line and line.startswith("isobaric: packing fraction ")
        assert (tmp_path / "isobaric.npz").stat().st_mtime_ns == written

    @pytest.mark.parametrize(
        "change, message",
        [
            (["--seed", "5"], "isobaric.partial.npz was saved by a run with other settings (seed); "),
            (["--sweeps", "300"], "isobaric.partial.npz was saved by a run with other settings (production_sweeps); "),
            (["--volume-moves", "2"], "isobaric.json was made with other settings; start again without resuming."),
        ],
        ids=["seed", "sweeps", "completed-run"],
    )
    def test_a_run_with_other_settings_is_not_resumed(self, whole, tmp_path, monkeypatch, capsys, change, message):
        if "partial" in message:
            interrupted(whole, tmp_path, monkeypatch, 1)
        else:
            for name in ("compressed.npz", "isobaric.npz", "isobaric.json"):
                (tmp_path / name).write_bytes((whole / name).read_bytes())
        capsys.readouterr()
        before = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
        assert cli.main(["isobaric", "--out", str(tmp_path), "--resume", *RESUMABLE, *change]) == cli.EXIT_USAGE
        error = capsys.readouterr().err.strip()
        assert message in error and "start again without resuming" in error and len(error.splitlines()) == 1
        assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == before

    @pytest.mark.parametrize(
        "options, message",
        [
            (["--pressure", "1 m"], "not an inverse volume: '1 m'"),
            (["--pressure", "-2 / um**3"], "the pressure must be finite and positive"),
            (["--pressure", "1 / um**3", "--volume-step", "0.9"], "must lie in (0, ln 2]"),
            (["--pressure", "1 / um**3", "--sweeps", "0"], "must be between 1"),
            (["--pressure", "1 / um**3"], "compressed.npz not found (run 'morvane compress' first)"),
        ],
        ids=["length", "negative", "volume-step", "sweeps", "no-packing"],
    )
    def test_mistakes_are_one_line(self, tmp_path, capsys, options, message):
        assert cli.main(["isobaric", "--out", str(tmp_path), "--quiet", *options]) == cli.EXIT_USAGE
        error = capsys.readouterr().err.strip()
        assert message in error and len(error.splitlines()) == 1


@pytest.mark.parametrize(
    "change, message",
    [
        ({"beta_pressure": 2.0}, "beta_pressure must be a quantity in units of 1 / meter**3, e.g. 0.46 / um**3."),
        ({"beta_pressure": "pressure"}, "beta_pressure must be a quantity in units of 1 / meter**3"),
        ({"beta_pressure": "1 pascal"}, "beta_pressure must be a quantity in units of 1 / meter**3"),
        ({"beta_pressure": "0 / um**3"}, "beta_pressure must be finite and positive."),
        ({"beta_pressure": "-1 / um**3"}, "beta_pressure must be finite and positive."),
        ({"beta_pressure": "nan / um**3"}, "beta_pressure must be finite and positive."),
        ({"maximum_displacement": 0.1}, "maximum_displacement must be a quantity in units of meter"),
        ({"maximum_displacement": "0 um"}, "maximum_displacement must be finite and positive."),
        ({"maximum_log_volume_change": 0.0}, "maximum_log_volume_change must be positive and at most ln 2."),
        ({"maximum_log_volume_change": 0.7}, "maximum_log_volume_change must be positive and at most ln 2."),
        ({"maximum_log_volume_change": math.nan}, "maximum_log_volume_change must be positive and at most ln 2."),
        ({"maximum_log_volume_change": "0.1"}, "maximum_log_volume_change must be a plain number."),
        ({"volume_moves_per_sweep": 0}, "volume_moves_per_sweep must lie between 1 and"),
        ({"volume_moves_per_sweep": 1.5}, "volume_moves_per_sweep must be an integer."),
        ({"random_seed": -1}, "random_seed must lie between 0 and"),
        ({"walled": True}, "the isobaric ensemble needs a periodic domain."),
        ({"overlapping": True}, "initial configuration contains overlapping spheres."),
    ],
    ids=lambda value: next(iter(value)) if isinstance(value, dict) else "",
)
def test_refusals(ureg, change, message):
    domain, configuration = cloud(ureg, 5, 10.0, 0.5)
    if change.pop("walled", False):
        domain = mc.PackingDomain([10.0 * ureg.m] * 3, periodic=False)
        configuration = mc.PackingConfiguration.from_arrays(
            np.full((1, 3), 5.0) * ureg.m, np.full(1, 0.5) * ureg.m, [0]
        )
    if change.pop("overlapping", False):
        configuration = mc.PackingConfiguration.from_arrays(
            np.array([[1.0, 1.0, 1.0], [1.5, 1.0, 1.0]]) * ureg.m, np.full(2, 0.5) * ureg.m, [0, 0]
        )
    arguments = {"beta_pressure": 1.0 / ureg.m**3, **change}
    for name in ("beta_pressure", "maximum_displacement"):
        if isinstance(arguments.get(name), str):
            arguments[name] = ureg.Quantity(arguments[name]) if arguments[name] != "pressure" else "pressure"
    beta_pressure = arguments.pop("beta_pressure")
    with pytest.raises(ValueError) as raised:
        mc.IsobaricSimulator(domain, configuration, beta_pressure, **arguments)
    assert str(raised.value).startswith(message)


@pytest.mark.slow
def test_fluid_density_at_the_carnahan_starling_pressure(ureg):
    # One species at the Carnahan-Starling pressure of packing fraction 0.45 (beta P sigma^3 = 8.07). The
    # volume of 108 spheres decorrelates over about a thousand sweeps: 12 blocks of 10000 sweeps each.
    eta = 0.45
    domain, configuration = fluid(ureg, eta)
    beta_pressure = 6.0 * eta / math.pi * carnahan_starling_compressibility_factor(eta)
    simulator = mc.IsobaricSimulator(domain, configuration, beta_pressure / ureg.m**3, random_seed=7)
    simulator.run_sweeps(130000)
    mean, error = block_mean_and_error(simulator.packing_fraction_series[10000:], 12)
    assert error < 0.003
    assert abs(mean - eta) < 3.0 * error, (mean, error)
