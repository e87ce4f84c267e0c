"""The morvane command end to end on a small system."""

import json
import subprocess
import sys

import numpy as np
import pytest

from Morvane import cli, study
from Morvane.cli import _common  # noqa: F401  (the between-chunks hook lives there)
from Morvane.monte_carlo import PackingResult

SMALL = ["--spheres", "150", "--seed", "5", "--quiet"]
SHORT = ["--warmup-sweeps", "20", "--sweeps", "40", "--snapshots", "4"]


@pytest.fixture(scope="module")
def study_folder(tmp_path_factory):
    out = tmp_path_factory.mktemp("study")
    assert cli.main(["study", "--out", str(out), "--bins", "40", *SMALL, *SHORT]) == 0
    return out


class TestStudy:
    def test_writes_every_file(self, study_folder):
        expected = [
            "domain.json",
            "domain.txt",
            "rsa.npz",
            "rsa.xyz",
            "equilibrated.npz",
            "equilibrated.xyz",
            "trajectory.npz",
            "metropolis.json",
            "gr_simulation.csv",
            "gr_percus_yevick.csv",
            "gr_00.png",
            "gr_01.png",
            "gr_11.png",
            "summary.json",
        ]
        for name in expected:
            assert (study_folder / name).is_file(), name
        for name in ("gr_00.png", "gr_01.png", "gr_11.png"):
            assert (study_folder / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    def test_summary_agrees_with_the_api(self, study_folder):
        summary = json.loads((study_folder / "summary.json").read_text())
        final = PackingResult.load(study_folder / "equilibrated.npz")
        assert summary["spheres"] == final.configuration.count
        assert summary["packing_fraction_final"] == final.statistics.packing_fraction_geometry
        labels = np.asarray(final.configuration.classes_index)
        assert summary["counts_packing"] == np.bincount(labels, minlength=2).tolist()
        rsa = PackingResult.load(study_folder / "rsa.npz")
        assert summary["packing_fraction_rsa"] >= summary["volume_fraction_target"]
        assert rsa.statistics.packing_fraction_geometry == summary["packing_fraction_rsa"]
        assert set(summary["contact_percus_yevick"]) == {"00", "01", "11"}
        assert all(value > 1.0 for value in summary["contact_percus_yevick"].values())

    def test_stages_reproduce_the_study(self, study_folder, tmp_path):
        # The stage commands read and write the same files as the study.
        common = ["--out", str(tmp_path), *SMALL]
        assert cli.main(["domain", *common]) == 0
        assert cli.main(["rsa", *common]) == 0
        assert cli.main(["equilibrate", "--out", str(tmp_path), "--seed", "5", "--quiet", *SHORT]) == 0
        assert cli.main(["gr", "--out", str(tmp_path), "--bins", "40", "--quiet"]) == 0
        assert cli.main(["py", "--out", str(tmp_path), "--quiet"]) == 0
        for name in ("gr_simulation.csv", "gr_percus_yevick.csv"):
            assert (tmp_path / name).read_text() == (study_folder / name).read_text()

    def test_module_entry_point(self, tmp_path):
        done = subprocess.run(
            [sys.executable, "-m", "Morvane", "domain", "--out", str(tmp_path), "--spheres", "50"],
            capture_output=True,
            text=True,
            check=False,
        )
        assert done.returncode == 0, done.stderr
        assert "| bin |" in done.stdout


class TestMistakes:
    @pytest.mark.parametrize(
        "argv, fragment",
        [
            (["equilibrate", "--out", "{tmp}/empty"], "rsa.npz not found"),
            (["domain", "--out", "{tmp}", "--volume-fraction", "abc"], "not a number"),
            (["domain", "--out", "{tmp}", "--radii", "1 parsec_of_doom"], "unknown unit"),
            (["domain", "--out", "{tmp}", "--radii", "1 second"], "not a length"),
            (["domain", "--out", "{tmp}", "--volume-fraction", "1.5"], "volume_fraction must be in (0, 1]."),
            (["frobnicate"], "invalid choice"),
        ],
        ids=["missing-file", "bad-number", "unknown-unit", "not-a-length", "out-of-range", "unknown-command"],
    )
    def test_one_line_and_status_two(self, argv, fragment, tmp_path, capsys):
        argv = [a.replace("{tmp}", str(tmp_path)) for a in argv]
        assert cli.main(argv) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and err.startswith("morvane: error:")
        assert fragment in err


def test_gr_csv_round_trip_with_many_classes(tmp_path):
    rng = np.random.default_rng(1)
    g = rng.random((11, 11, 5))
    g = g + g.transpose(1, 0, 2)
    centers = np.linspace(0.1, 0.5, 5)
    study.write_gr_csv(tmp_path / "g.csv", centers, g)
    read_centers, read_g = study.read_gr_csv(tmp_path / "g.csv")
    np.testing.assert_array_equal(read_centers, centers)
    np.testing.assert_array_equal(read_g, g)


class TestPercusYevickContact:
    @pytest.mark.parametrize("eta", [0.1, 0.3, 0.45])
    def test_one_species_closed_form(self, eta):
        radius = 0.5e-6
        density = eta / (np.pi / 6 * (2 * radius) ** 3)
        value = study.percus_yevick_contact_values(np.array([radius]), np.array([density]))[0, 0]
        assert value == pytest.approx((1 + eta / 2) / (1 - eta) ** 2, rel=1e-12)


class TestChunks:
    def test_chunked_rsa_equals_one_run(self):
        domain = study.make_domain(study.StudyParameters(spheres=300))
        chunked = study.grow_packing(domain, seed=9, chunk_attempts=7)
        whole = study.grow_packing(domain, seed=9, chunk_attempts=10**9)
        np.testing.assert_array_equal(
            chunked.configuration.positions.magnitude, whole.configuration.positions.magnitude
        )
        assert chunked.configuration.classes_index == whole.configuration.classes_index
        assert chunked.statistics.attempted_insertions == whole.statistics.attempted_insertions

    def test_chunked_sweeps_equal_one_run(self):
        domain = study.make_domain(study.StudyParameters(spheres=200))
        packing = study.grow_packing(domain, seed=4)
        sliced = study.equilibrate(packing, seed=3, warmup_sweeps=0, production_sweeps=30, snapshots=6)
        whole = study.equilibrate(packing, seed=3, warmup_sweeps=0, production_sweeps=30, snapshots=1)
        assert len(sliced.snapshots) == 6
        np.testing.assert_array_equal(sliced.snapshots[-1], whole.snapshots[-1])
        assert sliced.production_acceptance == whole.production_acceptance

    def test_interrupt_between_chunks_saves_progress(self, tmp_path, monkeypatch, capsys):
        calls = []

        def interrupt():
            calls.append(1)
            if len(calls) == 3:
                raise KeyboardInterrupt

        monkeypatch.setattr(cli._common, "_after_chunk", interrupt)
        code = cli.main(["study", "--out", str(tmp_path), *SMALL, *SHORT])
        assert code == 130
        assert "interrupted" in capsys.readouterr().err
        # The small packing grows in one RSA chunk; the interrupt lands in the
        # warm-up, after the packing was saved and with the sweeps so far kept.
        packing = PackingResult.load(tmp_path / "rsa.npz")
        partial = PackingResult.load(tmp_path / "equilibrated.partial.npz")
        assert partial.source == "metropolis"
        assert partial.configuration.count == packing.configuration.count
        assert not (tmp_path / "equilibrated.npz").exists()
