"""The equilibration's time series, its warm-up of open length and the judgement of equilibrium."""

import json
import re
import sys

import numpy as np
import pytest

import Morvane.monte_carlo as mc
from Morvane import cli, get_ureg, study
from Morvane.cli import _progress
from Morvane.monte_carlo import ContactShellSamples, PackingResult
from Morvane.analysis.time_series import series_statistics
from Morvane.study.equilibrium import judge_equilibrium
from Morvane.study.demixing import composition_errors

ARGS = ["--spheres", "300", "--seed", "4", "--quiet", "--bins", "30", "--sweeps", "400", "--snapshots", "4"]


@pytest.fixture(scope="module")
def packing():
    domain = study.make_domain(study.StudyParameters(spheres=300, volume_fraction=0.3))
    return study.grow_packing(domain, seed=2)


@pytest.fixture(scope="module")
def whole(tmp_path_factory):
    """A study whose warm-up ends when the fluid has relaxed."""
    out = tmp_path_factory.mktemp("whole")
    assert cli.main(["study", "--out", str(out), *ARGS]) == 0
    return out


class TestOpenWarmUp:
    def test_series_and_summary(self, whole):
        summary = json.loads((whole / "summary.json").read_text())
        relaxation = summary["relaxation"]
        with np.load(whole / "timeseries.npz") as series:
            table, contact = series["table"], series["contact"]
            assert list(series["columns"]) == ["sweep", "production", "z", "s_peak", "fs_warmup", "fs_production"]
        warmup, production = table[table[:, 1] == 0], table[table[:, 1] == 1]
        assert warmup[-1, 0] <= summary["warmup_sweeps"] < production[0, 0]
        assert production[-1, 0] == summary["warmup_sweeps"] + summary["production_sweeps"]
        assert len(relaxation["warmup_tau_alpha_sweeps"]) >= 3
        # The per-sample series average to the values fitted from all samples at once.
        assert production[:, 2].mean() == pytest.approx(summary["compressibility_factor"]["simulation"], rel=1e-9)
        assert contact[table[:, 1] == 1, 1].mean() == pytest.approx(summary["contact_simulation"]["01"], rel=1e-9)
        # F_s decays from 1 over the production; tau_alpha lies inside it.
        assert 0 < relaxation["tau_alpha_sweeps"] < summary["production_sweeps"]
        assert production[0, 5] > production[-1, 5]
        z = relaxation["observables"]["z"]
        assert z["plateau"] and z["error"] == summary["compressibility_factor"]["simulation_error"] > 0
        # The composition mode only adds to the errors.
        assert relaxation["composition"]["integrated_time_sweeps"] > 0
        for key, error in summary["contact_simulation_error"].items():
            entry = relaxation["observables"][f"contact_{key}"]
            assert error is None or error == entry["error"] >= entry["windowed_error"]
        assert z["error"] >= z["windowed_error"]
        assert summary["equilibrated"] and relaxation["crystal"]["largest_cluster_fraction"] < 0.05
        assert summary["seconds"]["tau_alpha"] > 0

    def test_a_given_production_too_short_for_the_composition_mode_is_flagged(self, whole):
        summary = json.loads((whole / "summary.json").read_text())
        relaxation = summary["relaxation"]
        final = PackingResult.load(whole / "equilibrated.npz")
        longest = float(final.domain.lengths.to("meter").magnitude.max())
        wanted = 0.6 * (longest / (2.0 * final.configuration.radii.to("meter").magnitude.mean())) ** 2
        spans = relaxation["production_sweeps"] / relaxation["tau_alpha_sweeps"]
        # 400 sweeps of 300 spheres: some 20 tau_alpha where about 40 are needed.
        assert spans < wanted
        note = relaxation["composition"]["note"]
        assert f"spans {spans:.0f} tau_alpha where {wanted:.0f} are needed" in note and "leave --sweeps open" in note

    @pytest.mark.parametrize("stage, chunk", [("warm-up", 25), ("production", 2)])
    def test_resume_equals_the_uninterrupted_run(self, whole, tmp_path, monkeypatch, stage, chunk):
        report = _progress.Progress.__call__
        calls = []

        def interrupt(self, done, name):
            report(self, done, name)
            calls.append(name)
            if calls.count(stage) == chunk:
                raise KeyboardInterrupt

        monkeypatch.setattr(_progress.Progress, "__call__", interrupt)
        assert cli.main(["study", "--out", str(tmp_path), *ARGS]) == 130
        assert (tmp_path / "timeseries.partial.npz").is_file()
        monkeypatch.setattr(_progress.Progress, "__call__", report)
        assert cli.main(["study", "--out", str(tmp_path), "--resume", *ARGS]) == 0
        for name in ("timeseries.npz", "contact_shells.npz"):
            with np.load(tmp_path / name) as resumed, np.load(whole / name) as uninterrupted:
                for field in uninterrupted.files:
                    np.testing.assert_array_equal(resumed[field], uninterrupted[field])
        positions = [
            PackingResult.load(f / "equilibrated.npz").configuration.positions.magnitude for f in (tmp_path, whole)
        ]
        np.testing.assert_array_equal(*positions)
        summaries = [json.loads((f / "summary.json").read_text()) for f in (tmp_path, whole)]
        for summary in summaries:
            summary.pop("seconds")
        assert summaries[0] == summaries[1]


@pytest.fixture(scope="module")
def short_production(packing):
    """50 production sweeps at 0.3, where tau_alpha is some 8 sweeps: fewer than ten relaxations."""
    monitor = study.RelaxationMonitor.for_packing(packing, [(0, 0), (0, 1), (1, 1)], detects=False)
    contact = ContactShellSamples(packing.domain)

    def sample(result):
        contact.add(result.configuration)
        monitor.production_sample(result, contact)

    run = study.equilibrate(
        packing, seed=1, warmup_sweeps=100, production_sweeps=50, snapshots=5, monitor=monitor, on_sample=sample
    )
    run.monitor = monitor
    return run


def test_a_contact_value_that_follows_the_composition_mode_gets_its_spread_as_error():
    # 40 runs of a contact value that follows Y = sum |c(k)|^2 of a mixture (x = 1/2, S_cc = 1/4) whose
    # modes relax over about as many samples as a run holds: the windowed error misses the mode.
    a, n, beta = 0.999, 2000, 0.3
    rng = np.random.default_rng(8)

    def autoregressive(scale):
        x = np.empty(n)
        noise = rng.normal(size=n)
        x[0] = noise[0] / np.sqrt(1 - a * a)
        for t in range(1, n):
            x[t] = a * x[t - 1] + noise[t]
        return scale * x

    means, windowed, quoted = [], [], []
    for _ in range(40):
        modes = np.column_stack([autoregressive(np.sqrt((1 - a * a) * 0.25 / 2)) for _ in range(6)])
        fast = np.convolve(rng.normal(size=n + 3), np.ones(4) / 2, mode="valid")
        series = fast + beta * (modes**2).sum(axis=1)
        observables = {"contact_01": series_statistics(series).record()}
        composition_errors(modes, {"contact_01": series}, observables, 10.0, np.array([0.5]))
        means.append(series.mean())
        windowed.append(observables["contact_01"]["windowed_error"])
        quoted.append(observables["contact_01"]["error"])
    spread = np.std(means, ddof=1)
    assert np.mean(windowed) < 0.7 * spread
    assert 0.9 * spread < np.mean(quoted) < 1.5 * spread


class TestCompositionWarmUp:
    @pytest.mark.parametrize("tau", [12.0, 80.0, 130.0])
    def test_the_last_tau_alpha_is_read_between_samples(self, tau):
        # F_s exp(-t / tau) sampled every 50 sweeps, its origin moved to each sample where it fell to 1/e.
        monitor = study.RelaxationMonitor(None, [(0, 0)], 1.0, np.zeros((1, 3)))
        origin = 0.0
        for sweep in np.arange(50.0, 1050.0, 50.0):
            fs = np.exp(-(sweep - origin) / tau)
            monitor.rows.append([sweep, 0.0, 1.0, 1.0, fs, np.nan])
            origin = sweep if fs <= np.exp(-1.0) else origin
        assert monitor._last_crossing() == pytest.approx(tau, rel=1e-12)

    @staticmethod
    def warm_up(packing, monkeypatch, per_area):
        monkeypatch.setattr(study.relaxation, "COMPOSITION_WARMUP_PER_AREA", per_area)
        monitor = study.RelaxationMonitor.for_packing(packing, [(0, 0), (0, 1), (1, 1)])
        budget = study.warmup_budget_sweeps(0.3)
        run = study.equilibrate(packing, seed=3, warmup_sweeps=budget, production_sweeps=100, monitor=monitor)
        run.monitor = monitor
        return run, budget

    def test_a_mixture_warms_up_for_its_composition_mode_within_the_budget(self, packing, monkeypatch):
        stationary, budget = self.warm_up(packing, monkeypatch, 0.0)
        longer, _ = self.warm_up(packing, monkeypatch, 3.0)
        spent, _ = self.warm_up(packing, monkeypatch, 1e6)
        longest = float(packing.domain.lengths.to("meter").magnitude.max())
        area = (longest / (2.0 * packing.configuration.radii.to("meter").magnitude.mean())) ** 2
        assert stationary.warmup_sweeps < 3.0 * area * longer.monitor._last_crossing() <= longer.warmup_sweeps
        assert longer.warmup_sweeps < spent.warmup_sweeps == budget
        # A budget spent on the composition mode alone is no shortfall.
        assert spent.production_sweeps == 100
        assert judge_equilibrium(spent, budget_sweeps=budget)["reasons"] == []


class TestAgeing:
    @staticmethod
    def monitor(before, after, drift=0.0):
        """A warm-up judged relaxed after the relaxations ``before``, then measuring ``after``; Z drifts by
        ``drift`` over the samples that follow."""
        monitor = study.RelaxationMonitor(None, [(0, 0)], 1.0, np.zeros((1, 3)))
        noise = np.random.default_rng(3).normal(0.0, 0.01, 400)
        crossings = np.cumsum(np.array(before + after) / 50.0).astype(int) - 1
        fs = np.where(np.isin(np.arange(400), crossings), 0.1, 0.9)
        z = 10.0 + noise + drift * np.clip(np.arange(400) - 40, 0, None) / 360.0
        monitor.rows = [[50.0 * (i + 1), 0.0, z[i], 1.0, fs[i], np.nan] for i in range(400)]
        monitor.contact = [[5.0]] * 400
        monitor.warmup_relaxations = [float(t) for t in before + after]
        monitor.relaxed_samples = int(crossings[len(before) - 1]) + 1
        return monitor

    @pytest.mark.parametrize(
        "before, after, grew",
        [([250, 450, 500], [550, 600, 550, 550], None), ([1500] * 3, [1500, 2500, 3150, 3150], (1500, 3150))],
        ids=["steady", "ageing"],
    )
    def test_a_tau_alpha_that_keeps_growing_after_relaxation_is_named(self, before, after, grew):
        monitor = self.monitor(before, after)
        message = monitor.ageing()
        # An ageing fluid skips its production, as a warm-up out of budget does.
        assert monitor.production_length(1000) == (1000 if grew is None else 0)
        if grew is None:
            assert message is None
        else:
            assert message.startswith(f"the fluid ages: tau_alpha grew from {grew[0]} to {grew[1]} sweeps over the ")
            assert message.endswith("of the warm-up after it first relaxed: glassy on the time scale of the run")

    def test_a_warm_up_once_relaxed_stays_so_while_it_runs_on(self):
        # Judged whole, the long series' drift would read as a warm-up that never settled.
        monitor = self.monitor([100] * 3, [100] * 20, drift=1.0)
        assert not monitor.warmup_done() and monitor.warmup_relaxed()
        monitor.relaxed_samples = None
        assert not monitor.warmup_relaxed()


class TestJudgement:
    def test_a_spent_warm_up_budget_skips_the_production_and_stops(self, packing):
        monitor = study.RelaxationMonitor.for_packing(packing, [(0, 0), (0, 1), (1, 1)])
        run = study.equilibrate(packing, seed=1, warmup_sweeps=60, production_sweeps=100, monitor=monitor)
        run.monitor = monitor
        assert run.warmup_sweeps == 60 and run.production_sweeps == 0
        with pytest.raises(study.NotEquilibrated, match="spent its budget of 60 sweeps before the fluid relaxed"):
            judge_equilibrium(run, budget_sweeps=60)

    @pytest.mark.parametrize("budget", [50, 1000, None], ids=["budget spent", "budget left", "length given"])
    def test_a_production_out_of_budget_short_of_its_relaxations_stops(self, short_production, budget):
        if budget != short_production.production_sweeps:
            assert judge_equilibrium(short_production, None, production_budget_sweeps=budget)["reasons"] == []
            return
        message = (
            r"^equilibration: the production spent its budget of 50 sweeps spanning (\d\.\d) tau_alpha "
            r"\(tau_alpha (\d+) sweeps\) where 10 were wanted\.$"
        )
        with pytest.raises(study.NotEquilibrated, match=message) as stop:
            judge_equilibrium(short_production, None, production_budget_sweeps=budget)
        record = judge_equilibrium(short_production, None, accept=True, production_budget_sweeps=budget)
        assert record["reasons"] == stop.value.reasons
        assert float(re.match(message, str(stop.value))[1]) == pytest.approx(50 / record["tau_alpha_sweeps"], abs=0.05)

    def test_a_crystal_stops_the_study_unless_accepted(self, packing):
        run = study.equilibrate(packing, seed=1, warmup_sweeps=0, production_sweeps=20, snapshots=2)
        side = float(run.result.domain.lengths[0].to("meter").magnitude)
        cells = 4
        base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
        fcc = (np.indices((cells,) * 3).reshape(3, -1).T[:, None, :] + base).reshape(-1, 3) * side / cells
        run.snapshots = [run.snapshots[0], fcc]
        with pytest.raises(study.NotEquilibrated, match=r"crystallised: a solid-like cluster of 256 spheres") as stop:
            judge_equilibrium(run, budget_sweeps=None)
        assert isinstance(stop.value, study.StageShortfall)
        record = judge_equilibrium(run, budget_sweeps=None, accept=True)
        assert record["crystal"]["configuration"] == 1 and len(record["reasons"]) == 1


@pytest.fixture(scope="module")
def fcc_crystal():
    """500 spheres of one size on an FCC lattice at packing fraction 0.56, above freezing."""
    ureg = get_ureg()
    cells = 5
    base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    sites = (np.indices((cells,) * 3).reshape(3, -1).T[:, None, :] + base + 0.25).reshape(-1, 3)
    radius = (0.56 * 3 / (16 * np.pi)) ** (1 / 3)
    domain = mc.PackingDomain([cells * ureg.m] * 3, periodic=True)
    configuration = mc.PackingConfiguration.from_arrays(
        sites * ureg.m, np.full(len(sites), radius) * ureg.m, [0] * len(sites)
    )
    options = mc.MetropolisOptions()
    options.maximum_displacement = 0.01 * ureg.m
    return mc.MetropolisSimulator(domain, configuration, options).run_sweeps(0)


class TestCrystalInTheWarmUp:
    def warm_up(self, packing):
        monitor = study.RelaxationMonitor.for_packing(packing, [(0, 0)])
        run = study.equilibrate(packing, seed=1, warmup_sweeps=5000, production_sweeps=500, monitor=monitor)
        run.monitor = monitor
        return run

    def test_a_growing_crystal_ends_the_warm_up_at_the_search_that_finds_it(self, fcc_crystal):
        pytest.importorskip("freud")
        run = self.warm_up(fcc_crystal)
        # The first search, after 20 samples of 50 sweeps, finds the lattice; no production follows.
        assert run.warmup_sweeps == 1000 and run.production_sweeps == 0
        message = (
            r"^equilibration: crystallised: a solid-like cluster of \d+ spheres \(\d+\.\d%\) "
            r"at sweep 1000 of the warm-up\.$"
        )
        with pytest.raises(study.NotEquilibrated, match=message) as stop:
            judge_equilibrium(run, budget_sweeps=5000)
        assert len(stop.value.reasons) == 1
        record = judge_equilibrium(run, budget_sweeps=5000, accept=True)
        assert record["crystal"]["largest_cluster"] > 0.5 * 500 and record["crystal"]["sweep"] == 1000

    def test_without_freud_the_warm_up_runs_on_and_the_verdict_says_it_did_not_look(self, fcc_crystal, monkeypatch):
        monkeypatch.setitem(sys.modules, "freud", None)
        run = self.warm_up(fcc_crystal)
        assert run.warmup_sweeps == 5000 and run.production_sweeps == 0 and run.monitor.crystal is None
        record = judge_equilibrium(run, budget_sweeps=5000, accept=True)
        assert record["crystal"] is None and "needs the freud package" in record["crystal_search"]
        assert record["reasons"][0].startswith("the warm-up spent its budget of 5000 sweeps")


class TestEquilibrateCommand:
    @pytest.mark.parametrize(
        "extra, status",
        [([], cli.EXIT_SHORTFALL), (["--accept-nonequilibrium", "--precision", "0.01"], 0)],
        ids=["stops", "accepted"],
    )
    def test_judges_its_run_as_the_study_does(self, fcc_crystal, tmp_path, capsys, extra, status):
        pytest.importorskip("freud")
        fcc_crystal.save(tmp_path / "compressed.npz")
        argv = ["equilibrate", "--out", str(tmp_path), "--quiet", "--warmup-sweeps", "20", "--sweeps", "40"]
        assert cli.main([*argv, "--snapshots", "2", *extra]) == status
        written = json.loads((tmp_path / "relaxation.json").read_text())
        assert written["equilibrated"] is False and (tmp_path / "equilibrated.npz").is_file()
        # Forty sweeps are also far shorter than tau_alpha; that alone would not stop a production given.
        reasons = written["relaxation"]["reasons"]
        assert reasons[-1].startswith("crystallised: a solid-like cluster of 500 spheres (100.0%) in configuration")
        captured = capsys.readouterr()
        verdict = "; ".join(reasons)
        if status:
            assert captured.err == f"morvane: equilibration: {verdict}. What was reached is saved.\n"
        else:
            assert captured.out.splitlines()[-1] == f"not equilibrated: {verdict}"

    @pytest.mark.parametrize("chunk", [50, 100], ids=["before the crystal is found", "once it is found"])
    def test_a_resumed_warm_up_finds_the_crystal_where_one_run_does(self, fcc_crystal, tmp_path, monkeypatch, chunk):
        pytest.importorskip("freud")
        report = _progress.Progress.__call__
        argv = ["equilibrate", "--quiet", "--snapshots", "2"]
        whole, cut = tmp_path / "whole", tmp_path / "cut"
        for folder in (whole, cut):
            folder.mkdir()
            fcc_crystal.save(folder / "compressed.npz")
        assert cli.main([*argv, "--out", str(whole)]) == cli.EXIT_SHORTFALL
        calls = []

        def interrupt(self, done, name):
            report(self, done, name)
            calls.append(name)
            if calls.count("warm-up") == chunk:
                raise KeyboardInterrupt

        monkeypatch.setattr(_progress.Progress, "__call__", interrupt)
        assert cli.main([*argv, "--out", str(cut)]) == cli.EXIT_INTERRUPTED
        monkeypatch.setattr(_progress.Progress, "__call__", report)
        assert cli.main([*argv, "--out", str(cut), "--resume"]) == cli.EXIT_SHORTFALL
        verdicts = [json.loads((folder / "relaxation.json").read_text()) for folder in (whole, cut)]
        for verdict in verdicts:
            verdict.pop("seconds")
        assert verdicts[0] == verdicts[1]
        assert verdicts[0]["relaxation"]["reasons"][0].endswith("at sweep 1000 of the warm-up")
        with np.load(whole / "timeseries.npz") as uninterrupted, np.load(cut / "timeseries.npz") as resumed:
            for field in uninterrupted.files:
                np.testing.assert_array_equal(resumed[field], uninterrupted[field])


class TestPrecision:
    @pytest.fixture
    def monitor(self):
        """A warm-up of white noise about Z = 10 (variance 0.01), sampled every 50 sweeps, relaxed."""
        monitor = study.RelaxationMonitor(None, [(0, 0)], 1.0, np.zeros((1, 3)), open_production=True)
        noise = np.random.default_rng(5).normal(0.0, 0.1, (400, 2))
        monitor.rows = [[50.0 * (i + 1), 0.0, 10.0 + z, 1.0, 0.5, np.nan] for i, (z, _) in enumerate(noise)]
        monitor.contact = [[10.0 + g] for _, g in noise]
        monitor.warmup_relaxations = [100.0, 100.0, 100.0]
        return monitor

    @pytest.mark.parametrize(
        "precision, expected", [(None, 1000), (0.001, 5000), (1e-4, 20_000)], ids=["none", "needs more", "budget"]
    )
    def test_production_runs_what_the_precision_needs_within_its_budget(self, monitor, precision, expected):
        # g var / (precision mean)^2 samples of 50 sweeps: 0.01 / (0.001 * 10)^2 * 50 = 5000 sweeps.
        monitor.precision = precision
        assert monitor.production_length(1000) == pytest.approx(expected, rel=0.2)


class TestRarePairs:
    def test_samples_without_a_value_leave_their_series_unmeasured_and_the_run_going(self):
        """A class of a wide size distribution can be too rare for a contact value of its own in one sample;
        that sample's Z has no value either. The other series still decide and measure."""
        monitor = study.RelaxationMonitor(None, [(0, 0), (0, 1)], 1.0, np.zeros((1, 3)), open_production=True)
        rng = np.random.default_rng(7)
        gaps = rng.random(600) < 0.1
        z = np.where(gaps, np.nan, 10.0 + rng.normal(0.0, 0.1, 600))
        production = np.arange(600) >= 400
        fs = np.where(production, np.exp(-(np.arange(600) - 400) / 50.0), np.nan)
        monitor.rows = [[50.0 * (i + 1), float(production[i]), z[i], 1.0, 0.5, fs[i]] for i in range(600)]
        monitor.contact = [[5.0 + g, np.nan if gap else 3.0] for g, gap in zip(rng.normal(0.0, 0.1, 600), gaps)]
        monitor.warmup_relaxations = [100.0, 100.0, 100.0]
        monitor.production_origin_sweep = 20_000
        monitor.precision = 0.001
        assert monitor.warmup_done()
        assert monitor.production_length(1000) > 1000  # the measured contact value still sets the length
        record = monitor.production_summary()
        assert set(record["observables"]) == {"s_peak", "contact_00"}
        assert record["unmeasured_observables"] == {"z": int(gaps[400:].sum()), "contact_01": int(gaps[400:].sum())}
