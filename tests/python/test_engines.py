"""The equilibration's engine: Metropolis or event chains, chosen on every command, resumed only by itself."""

import contextlib
import io
import json
import math

import numpy as np
import pytest

from Morvane import cli, study
from Morvane.cli import _progress
from Morvane.cli._settings import settings_from
from Morvane.ensemble.replicas import Replica
from Morvane.monte_carlo import PackingResult

ARGS = ["--spheres", "300", "--seed", "4", "--quiet", "--bins", "30", "--sweeps", "400", "--snapshots", "4"]
CHAINS = ["--engine", "event-chain"]


@pytest.fixture(scope="module")
def chains(tmp_path_factory):
    """A study equilibrated by event chains, and what it printed."""
    out = tmp_path_factory.mktemp("chains")
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        assert cli.main(["study", "--out", str(out), *ARGS, *CHAINS]) == 0
    return out, printed.getvalue()


@pytest.fixture
def rsa_folder(tmp_path):
    """A folder holding a small RSA packing for ``morvane equilibrate``."""
    domain = study.make_domain(study.StudyParameters(spheres=150, volume_fraction=0.3))
    study.grow_packing(domain, seed=2).save(tmp_path / "rsa.npz")
    return tmp_path


def interrupting(monkeypatch, stage, chunk):
    """Ctrl-C after the ``chunk``-th chunk of ``stage``."""
    report = _progress.Progress.__call__
    calls = []

    def interrupt(self, done, name):
        report(self, done, name)
        calls.append(name)
        if calls.count(stage) == chunk:
            raise KeyboardInterrupt

    monkeypatch.setattr(_progress.Progress, "__call__", interrupt)
    return lambda: monkeypatch.setattr(_progress.Progress, "__call__", report)


class TestEventChainStudy:
    def test_study_names_its_engine(self, chains):
        out, printed = chains
        summary = json.loads((out / "summary.json").read_text())
        assert summary["engine"] == "event-chain"
        assert summary["maximum_displacement_m"] is None and summary["chains_per_sweep"] >= 1
        assert "event-chain" in printed and "chain ends per flight" in printed
        record = json.loads((out / "event_chain.json").read_text())
        assert record["engine"] == "event-chain" and not (out / "metropolis.json").exists()
        contact = summary["contact_simulation"]
        assert all(math.isfinite(value) for value in contact.values())
        assert 0 < summary["acceptance_production"] < 1

    def test_chains_sample_the_same_fluid(self, tmp_path):
        # Z and the contact values near BMCSL at 0.3. 400 sweeps of 300 spheres give a contact value only
        # to some 15 %; 20,000 give it to about 1.5 %.
        argv = [*ARGS, "--sweeps", "20000", "--sk-configurations", "0", *CHAINS]
        assert cli.main(["study", "--out", str(tmp_path), *argv]) == 0
        summary = json.loads((tmp_path / "summary.json").read_text())
        z = summary["compressibility_factor"]
        assert z["simulation"] == pytest.approx(z["bmcsl"], rel=0.03)
        for key, value in summary["contact_simulation"].items():
            assert value == pytest.approx(summary["contact_bmcsl"][key], rel=0.05)

    @pytest.mark.parametrize("stage, chunk", [("warm-up", 25), ("production", 2)])
    def test_resume_equals_the_uninterrupted_run(self, chains, tmp_path, monkeypatch, stage, chunk):
        whole, _ = chains
        restore = interrupting(monkeypatch, stage, chunk)
        assert cli.main(["study", "--out", str(tmp_path), *ARGS, *CHAINS]) == 130
        assert (tmp_path / "equilibrated.partial.npz").is_file()
        restore()
        assert cli.main(["study", "--out", str(tmp_path), "--resume", *ARGS, *CHAINS]) == 0
        for name in ("timeseries.npz", "contact_shells.npz", "trajectory.npz"):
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


class TestCommands:
    def test_equilibrate_by_event_chains(self, rsa_folder, capsys):
        args = ["equilibrate", "--out", str(rsa_folder), "--quiet", "--warmup-sweeps", "20", "--sweeps", "20"]
        assert cli.main([*args, *CHAINS, "--trajectory-format", "npz"]) == 0
        assert "engine=event-chain" in capsys.readouterr().out
        record = json.loads((rsa_folder / "event_chain.json").read_text())
        assert record["engine"] == "event-chain" and record["settings"]["engine"] == "event-chain"
        assert PackingResult.load(rsa_folder / "equilibrated.npz").source == "event_chain"

    def test_ensemble_carries_the_engine_into_its_replicas(self):
        parser = cli.build_parser()
        extras = ([], CHAINS, ["--engine", "metropolis"])
        settings = [settings_from(parser.parse_args(["ensemble", *extra])) for extra in extras]
        assert [s.engine for s in settings] == ["automatic", "event-chain", "metropolis"]
        replicas = [Replica(study.StudyParameters(), s, 1) for s in settings]
        # Metropolis leaves a replica's record (and so its folder name) as it was before engines could be
        # chosen; the others name themselves.
        assert replicas[0].record()["settings"]["engine"] == "automatic"
        assert replicas[1].record()["settings"]["engine"] == "event-chain"
        assert "engine" not in replicas[2].record()["settings"]
        assert len({r.key for r in replicas}) == 3

    @pytest.mark.parametrize("fraction, engine", [(0.30, "metropolis"), (0.3499, "metropolis"), (0.35, "event-chain")])
    def test_automatic_engine_follows_the_packing_fraction(self, fraction, engine):
        from Morvane.study.engines import automatic_engine

        assert automatic_engine(fraction) == engine

    @pytest.mark.parametrize("command", ["study", "ensemble", "equilibrate"])
    def test_unknown_engine_is_refused(self, command, tmp_path, capsys):
        assert cli.main([command, "--out", str(tmp_path), "--engine", "gibbs"]) == cli.EXIT_USAGE
        err = capsys.readouterr().err
        assert "invalid choice: 'gibbs'" in err and "event-chain" in err and "automatic" in err

    def test_unknown_engine_is_refused_in_python(self):
        with pytest.raises(ValueError, match="engine must be one of automatic, metropolis, event-chain"):
            study.run_study(study.StudyParameters(spheres=50), 1, study.StudySettings(engine="gibbs"))


class TestCrossEngineResume:
    @pytest.mark.parametrize(
        "begun, resumed, interrupted",
        [
            ("metropolis", "event-chain", True),
            ("event-chain", "metropolis", True),
            ("metropolis", "event-chain", False),
            ("event-chain", "metropolis", False),
        ],
        ids=["metropolis-checkpoint", "chain-checkpoint", "metropolis-done", "chains-done"],
    )
    def test_neither_engine_continues_the_other(self, rsa_folder, monkeypatch, capsys, begun, resumed, interrupted):
        args = ["equilibrate", "--out", str(rsa_folder), "--quiet", "--warmup-sweeps", "30", "--sweeps", "20"]
        args += ["--trajectory-format", "npz"]
        restore = interrupting(monkeypatch, "warm-up", 2) if interrupted else lambda: None
        assert cli.main([*args, "--engine", begun]) == (130 if interrupted else 0)
        restore()
        left = sorted(p.name for p in rsa_folder.iterdir())
        capsys.readouterr()
        assert cli.main([*args, "--engine", resumed, "--resume"]) == cli.EXIT_USAGE
        err = capsys.readouterr().err.strip()
        assert len(err.splitlines()) == 1
        assert f"written by the {begun} engine" in err and f"asks for the {resumed} engine" in err
        # Nothing was overwritten; the run goes on with its own engine.
        assert sorted(p.name for p in rsa_folder.iterdir()) == left
        assert cli.main([*args, "--engine", begun, "--resume"]) == 0

    @pytest.mark.parametrize("begun", ["metropolis", "event-chain"])
    def test_automatic_goes_on_with_the_engine_a_run_began_with(self, rsa_folder, monkeypatch, begun):
        """At 0.30 the automatic choice is Metropolis; an interrupted event-chain run still continues as one."""
        args = ["equilibrate", "--out", str(rsa_folder), "--quiet", "--warmup-sweeps", "30", "--sweeps", "20"]
        args += ["--trajectory-format", "npz", "--accept-nonequilibrium"]
        restore = interrupting(monkeypatch, "warm-up", 2)
        assert cli.main([*args, "--engine", begun]) == 130
        restore()
        assert cli.main([*args, "--engine", "automatic", "--resume"]) == 0
        written = "metropolis.json" if begun == "metropolis" else "event_chain.json"
        assert (rsa_folder / written).is_file()
