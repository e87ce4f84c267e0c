"""The morvane command end to end on a small system."""

import json
import subprocess
import sys

import numpy as np
import pytest
from cli_args import SHORT, SMALL

from Morvane import cli, study
from Morvane.analytical import parse_size_distribution
from Morvane.cli import _progress  # the between-chunks hook lives there
from Morvane.study import saturation
from Morvane.monte_carlo import PackingResult


class TestStudy:
    def test_writes_every_file(self, study_folder):
        expected = [
            "domain.json",
            "domain.txt",
            "rsa.npz",
            "rsa.xyz",
            "compressed.npz",
            "compressed.xyz",
            "equilibrated.npz",
            "equilibrated.xyz",
            "trajectory.npz",
            "metropolis.json",
            "contact_shells.npz",
            "gr_simulation.csv",
            "gr_simulation_error.csv",
            "gr_percus_yevick.csv",
            "gr_rational_function.csv",
            "gr_00.png",
            "gr_01.png",
            "gr_11.png",
            "sk_simulation.csv",
            "sk_percus_yevick.csv",
            "sk_rational_function.csv",
            "sk_00.png",
            "sk_01.png",
            "sk_11.png",
            "iq.csv",
            "iq_simulation.csv",
            "iq.png",
            "summary.json",
        ]
        for name in expected:
            assert (study_folder / name).is_file(), name
        for name in ("gr_00.png", "gr_01.png", "gr_11.png", "sk_01.png", "iq.png"):
            assert (study_folder / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    def test_summary_agrees_with_the_api(self, study_folder):
        summary = json.loads((study_folder / "summary.json").read_text())
        final = PackingResult.load(study_folder / "equilibrated.npz")
        assert summary["spheres"] == final.configuration.count
        assert summary["packing_fraction_final"] == final.statistics.packing_fraction_geometry
        labels = np.asarray(final.configuration.classes_index)
        assert summary["counts_packing"] == np.bincount(labels, minlength=2).tolist()
        rsa = PackingResult.load(study_folder / "rsa.npz")
        assert rsa.statistics.packing_fraction_geometry == summary["packing_fraction_rsa"]
        # RSA at the safe fraction, compressed to the target with the domain's counts.
        assert summary["packing_fraction_rsa"] == pytest.approx(study.SAFE_RSA_FRACTION, rel=1e-12)
        assert summary["packing_fraction_final"] == pytest.approx(summary["volume_fraction_target"], rel=1e-13)
        assert summary["counts_packing"] == summary["counts_domain"]
        assert set(summary["contact_percus_yevick"]) == {"00", "01", "11"}
        assert all(value > 1.0 for value in summary["contact_percus_yevick"].values())
        # Contact values: one sample per production slice here, blocks of them for the errors.
        assert summary["contact_samples"] == 4 and summary["contact_fit"]["blocks"] == 4
        assert set(summary["contact_simulation_error"]) == {"00", "01", "11"}
        z = summary["compressibility_factor"]
        assert z["percus_yevick_virial"] < z["bmcsl"] < z["percus_yevick_compressibility"]
        # Four correlated samples are too few for an honest error; the block error stays beside it.
        assert z["simulation"] > 1.0 and z["simulation_error"] is None and z["simulation_error_blocks"] > 0.0

    def test_range_and_bins_follow_the_smallest_diameter(self, study_folder):
        # 150 spheres: the box is shorter than 12 largest diameters, so the
        # range is half the box; 40 bins were asked for.
        summary = json.loads((study_folder / "summary.json").read_text())
        centers, g = study.read_gr_csv(study_folder / "gr_simulation.csv")
        _, error = study.read_gr_csv(study_folder / "gr_simulation_error.csv")
        width = centers[1] - centers[0]
        assert len(centers) == 40 and error.shape == g.shape
        assert 40 * width == pytest.approx(0.5 * summary["box_side_m"], rel=1e-12)
        assert np.all(error[g > 0] > 0.0)

    def test_gr_refuses_a_range_beyond_half_the_box(self, study_folder, capsys):
        assert cli.main(["gr", "--out", str(study_folder), "--r-max", "1 m", "--quiet"]) == 2
        assert "r_max must be positive and at most half the box side" in capsys.readouterr().err

    def test_api_without_folder_equals_the_command_and_writes_nothing(self, study_folder, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        result = study.run_study(
            study.StudyParameters(spheres=150),
            5,
            study.StudySettings(warmup_sweeps=20, production_sweeps=40, snapshots=4, bins=40),
        )
        assert list(tmp_path.iterdir()) == []
        written = json.loads((study_folder / "summary.json").read_text())
        assert {k: v for k, v in result.summary.items() if k != "seconds"} == {
            k: v for k, v in written.items() if k != "seconds"
        }
        centers, g = study.read_gr_csv(study_folder / "gr_simulation.csv")
        np.testing.assert_array_equal(result.centers_m, centers)
        # The file holds the pairs a <= b; the estimator's g_ba may differ from g_ab in the last digit.
        upper = np.triu_indices(g.shape[0])
        np.testing.assert_array_equal(result.g_simulation[upper], g[upper])

    def test_stages_reproduce_the_study(self, study_folder, tmp_path):
        # The stage commands read and write the same files as the study.
        common = ["--out", str(tmp_path), *SMALL]
        assert cli.main(["domain", *common]) == 0
        assert cli.main(["rsa", *common]) == 0
        assert cli.main(["compress", *common]) == 0
        assert cli.main(["equilibrate", "--out", str(tmp_path), "--seed", "5", "--quiet", *SHORT]) == 0
        assert cli.main(["gr", "--out", str(tmp_path), "--bins", "40", "--quiet"]) == 0
        assert cli.main(["py", "--out", str(tmp_path), "--quiet"]) == 0
        assert cli.main(["sk", "--out", str(tmp_path), "--quiet"]) == 0
        for name in (
            "gr_simulation.csv",
            "gr_percus_yevick.csv",
            "gr_rational_function.csv",
            "sk_simulation.csv",
            "sk_percus_yevick.csv",
            "iq.csv",
            "iq_simulation.csv",
        ):
            assert (tmp_path / name).read_text() == (study_folder / name).read_text()
        for name in ("gr_00.png", "gr_01.png", "gr_11.png"):
            assert (tmp_path / name).read_bytes() == (study_folder / name).read_bytes(), name
        # The command's verdict is the study's.
        verdict = json.loads((tmp_path / "relaxation.json").read_text())
        summary = json.loads((study_folder / "summary.json").read_text())
        assert verdict["relaxation"] == summary["relaxation"] and verdict["equilibrated"] == summary["equilibrated"]

    def test_theory_tables_average_the_bin_that_straddles_contact(self, study_folder):
        summary = json.loads((study_folder / "summary.json").read_text())
        radii = np.array(summary["class_radii_m"])
        for name, contact_values in [
            ("gr_percus_yevick.csv", summary["contact_percus_yevick"]),
            ("gr_rational_function.csv", summary["contact_bmcsl"]),
        ]:
            centers, g = study.read_gr_csv(study_folder / name)
            half = 0.5 * (centers[1] - centers[0])
            for a, b in [(0, 0), (0, 1), (1, 1)]:
                contact = radii[a] + radii[b]
                k = int(np.searchsorted(centers + half, contact))
                low, high = centers[k] - half, centers[k] + half
                assert low < contact < high
                # g falls from its contact value across the rest of the bin and into the next.
                outside = (high**3 - contact**3) / (high**3 - low**3)
                assert g[a, b, k + 1] * outside < g[a, b, k] < contact_values[f"{a}{b}"] * outside
                assert np.all(g[a, b, :k] == 0.0)
        for key, value in summary["contact_bmcsl"].items():
            assert summary["contact_rational_function"][key] == pytest.approx(value, rel=1e-8)
        assert summary["compressibility_factor"]["rational_function"] == summary["compressibility_factor"]["bmcsl"]
        assert 0.0 < summary["rational_function_alpha_m"] < 0.2 * radii.max() and "contact_klm" not in summary

    def test_reciprocal_files_agree_with_the_api(self, study_folder):
        from Morvane.study import reciprocal

        simulated = np.genfromtxt(study_folder / "sk_simulation.csv", delimiter=",", names=True)
        theory = np.genfromtxt(study_folder / "sk_percus_yevick.csv", delimiter=",", names=True)
        shells = ~np.isnan(simulated["k_mean_per_m"])
        np.testing.assert_array_equal(theory["k_per_m"], simulated["k_mean_per_m"][shells])
        # The number-number column is the fraction-weighted sum of the partials.
        final = PackingResult.load(study_folder / "equilibrated.npz")
        x = np.bincount(np.asarray(final.configuration.classes_index), minlength=2) / final.configuration.count
        weighted = x[0] * simulated["S_0_0"] + 2 * np.sqrt(x[0] * x[1]) * simulated["S_0_1"] + x[1] * simulated["S_1_1"]
        np.testing.assert_allclose(simulated["S_nn"][shells], weighted[shells], rtol=1e-10)
        # The theory columns are those of the API for the packing's composition.
        radii = np.asarray(final.configuration.radii.to("m").magnitude)
        labels = np.asarray(final.configuration.classes_index)
        class_radii = study.class_radii(radii, labels, 2)
        densities = np.bincount(labels, minlength=2) / float(final.domain.volume.to("m**3").magnitude)
        api = reciprocal.percus_yevick_structure_factor_at(class_radii, densities, theory["k_per_m"])
        np.testing.assert_allclose(theory["S_nn"], api.S, rtol=1e-12)
        iq = np.genfromtxt(study_folder / "iq.csv", delimiter=",", names=True)
        # Interactions lower the forward intensity of a repulsive fluid; far out, S -> 1.
        assert iq["I_percus_yevick_per_cm"][0] < 0.5 * iq["I_form_factor_per_cm"][0]
        # BMCSL's fluid, which the RFA reproduces, is more compressible than PY's compressibility route.
        assert iq["I_rational_function_per_cm"][0] > iq["I_percus_yevick_per_cm"][0]
        # The simulation's I(q) at its shells, with the theory at the same q: they agree within errors.
        sim = np.genfromtxt(study_folder / "iq_simulation.csv", delimiter=",", names=True)
        np.testing.assert_allclose(sim["q_per_m"], theory["k_per_m"], rtol=1e-15)
        pulls = (sim["I_simulation_per_cm"] - sim["I_percus_yevick_per_cm"]) / sim["error_I_simulation_per_cm"]
        assert np.all(sim["error_I_simulation_per_cm"] > 0) and np.sqrt(np.mean(pulls**2)) < 3.0
        summary = json.loads((study_folder / "summary.json").read_text())
        assert summary["structure_factor"]["shells"] == len(simulated)
        # Every production snapshot enters S(k).
        assert summary["structure_factor"]["configurations"] == summary["snapshots"]

    def test_size_distribution_sets_the_classes(self, tmp_path):
        argv = ["domain", "--out", str(tmp_path), "--size-distribution", "schulz:1.0:0.1:4", "--spheres", "400"]
        assert cli.main(argv) == 0
        record = json.loads((tmp_path / "domain.json").read_text())
        from Morvane import get_ureg
        from Morvane.analytical import schulz_distribution

        expected = schulz_distribution(1.0 * get_ureg().micrometer, 0.1, 4)
        np.testing.assert_allclose(record["radii_m"], expected.radii.to("m").magnitude, rtol=1e-12)
        np.testing.assert_allclose(record["number_fractions"], expected.number_fractions, rtol=1e-12)

    def test_module_entry_point(self, tmp_path):
        done = subprocess.run(
            [sys.executable, "-m", "Morvane", "domain", "--out", str(tmp_path), "--spheres", "50"],
            capture_output=True,
            text=True,
            check=False,
        )
        assert done.returncode == 0, done.stderr
        assert "| bin |" in done.stdout


class TestRsaSaturate:
    def test_writes_packing_kinetics_and_flag(self, tmp_path, capsys):
        assert cli.main(["rsa", "--saturate", "--out", str(tmp_path), *SMALL]) == 0
        assert "proved saturated" in capsys.readouterr().out
        packing = PackingResult.load(tmp_path / "rsa.npz")
        assert packing.run_metadata["saturated"] is True
        record = json.loads((tmp_path / "rsa_saturation.json").read_text())
        assert record["saturated"] is True and record["spheres"] == packing.configuration.count
        assert record["packing_fraction"] == packing.packing_fraction
        kinetics = saturation.read_kinetics_csv(tmp_path / "rsa_kinetics.csv")
        assert kinetics["sphere_count"][-1] == packing.configuration.count
        assert (tmp_path / "rsa_kinetics.png").is_file() and (tmp_path / "rsa.xyz").is_file()

    def test_interrupt_between_slices_saves_the_packing_so_far(self, tmp_path, monkeypatch):
        def interrupt():
            raise KeyboardInterrupt

        monkeypatch.setattr(_progress, "_after_chunk", interrupt)
        assert cli.main(["rsa", "--saturate", "--out", str(tmp_path), *SMALL]) == 130
        assert PackingResult.load(tmp_path / "rsa.partial.npz").configuration.count > 0
        assert not (tmp_path / "rsa.npz").exists()


class TestRsaRetreat:
    def test_a_wide_distribution_starts_lower_and_resumes_there(self, tmp_path):
        # At the safe fraction the largest spheres of this mixture find no room.
        wide = ["--size-distribution", "schulz:50:0.25:6", "--radii", "1 nm", "--volume-fraction", "0.3"]
        assert cli.main(["rsa", "--out", str(tmp_path / "whole"), "--quiet", *wide]) == 0
        whole = PackingResult.load(tmp_path / "whole" / "rsa.npz")
        domain = study.domain_from_record(json.loads((tmp_path / "whole" / "domain.json").read_text()))
        assert whole.configuration.count == domain.number_of_particles_total
        assert whole.statistics.packing_fraction_geometry == pytest.approx(study.SAFE_RSA_FRACTION * 0.8, rel=1e-9)

        # Interrupted in the lower attempt and resumed, it gives the same packing bit for bit.
        class CountingProgress(study.StudyProgress):
            def __init__(self, stop_at=None):
                super().__init__()
                self.calls, self.stop_at = 0, stop_at

            def __call__(self, done, name):
                self.calls += 1
                if self.calls == self.stop_at:
                    raise KeyboardInterrupt

        counting = CountingProgress()
        (tmp_path / "again").mkdir()
        again = study.run_rsa(domain, 1, tmp_path / "again", counting)
        np.testing.assert_array_equal(again.configuration.positions.magnitude, whole.configuration.positions.magnitude)
        with pytest.raises(KeyboardInterrupt):
            study.run_rsa(domain, 1, tmp_path / "again", CountingProgress(counting.calls - 1))
        resumed = study.run_rsa(domain, 1, tmp_path / "again", files=study.StudyFiles(resume=True))
        np.testing.assert_array_equal(
            resumed.configuration.positions.magnitude, whole.configuration.positions.magnitude
        )

    @pytest.mark.slow
    def test_the_whole_study_of_a_wide_distribution_completes(self, tmp_path):
        # Its largest class is too rare for a contact value of its own in any one sample: that series is
        # reported unmeasured, with the error of the blocks, instead of stopping the study.
        wide = ["--size-distribution", "schulz:50:0.25:6", "--radii", "1 nm", "--volume-fraction", "0.3"]
        assert cli.main(["study", "--out", str(tmp_path), "--quiet", *wide]) == 0
        summary = json.loads((tmp_path / "summary.json").read_text())
        unmeasured = summary["relaxation"]["unmeasured_observables"]
        errors, blocks = summary["contact_simulation_error"], summary["contact_simulation_error_blocks"]
        assert unmeasured and all(errors[name[8:]] == blocks[name[8:]] for name in unmeasured)

    def test_the_command_resumes_its_own_checkpoint_of_a_size_distribution(self, tmp_path, monkeypatch):
        # The Gauss fractions of this distribution do not sum to exactly 1 in floating point: a domain that
        # renormalised them again on reading domain.json refused the checkpoint its first run had written.
        wide = ["--size-distribution", "schulz:50:0.25:6", "--radii", "1 nm", "--volume-fraction", "0.3", *SMALL]
        monkeypatch.setattr(_progress, "_after_chunk", lambda: (_ for _ in ()).throw(KeyboardInterrupt))
        assert cli.main(["rsa", "--out", str(tmp_path / "cut"), *wide]) == 130
        monkeypatch.setattr(_progress, "_after_chunk", lambda: None)
        assert cli.main(["rsa", "--out", str(tmp_path / "cut"), "--resume", *wide]) == 0
        assert cli.main(["rsa", "--out", str(tmp_path / "whole"), *wide]) == 0
        resumed, whole = (PackingResult.load(tmp_path / run / "rsa.npz").configuration for run in ("cut", "whole"))
        np.testing.assert_array_equal(resumed.positions.magnitude, whole.positions.magnitude)
        record = json.loads((tmp_path / "cut" / "domain.json").read_text())
        assert study.domain_from_record(record).number_fractions.tolist() == record["number_fractions"]

    @pytest.mark.parametrize(
        "fractions",
        [[0.3, 0.7], [0.25, 0.25, 0.5], [0.1] * 10, [1e-30] + [0.1] * 10, [3.0, 1.0, 1.0], "schulz:50:0.25:6"],
        ids=["exact-pair", "exact-three", "tenths", "tiny-first", "unnormalised", "gauss"],
    )
    def test_domain_fractions_sum_to_exactly_one(self, fractions):
        if isinstance(fractions, str):
            fractions = [float(f) for f in parse_size_distribution(fractions, "nm").number_fractions]
        radii = [0.5 + 0.1 * i for i in range(len(fractions))]
        parameters = study.StudyParameters(radii=radii, number_fractions=fractions)
        domain = study.make_domain(parameters)
        kept = domain.number_fractions
        # The domain rebuilt from its own record holds the same fractions, bit for bit.
        assert study.domain_from_record(study.domain_record(domain)).number_fractions.tolist() == kept.tolist()
        total = 0.0
        for fraction in kept:
            total += fraction
        assert total == 1.0
        np.testing.assert_allclose(kept, np.asarray(fractions) / sum(fractions), rtol=1e-14, atol=0)
        if sum(fractions) == 1.0:
            assert kept.tolist() == fractions


class TestMistakes:
    @pytest.mark.parametrize(
        "argv, fragment",
        [
            (["equilibrate", "--out", "{tmp}/empty"], "rsa.npz not found"),
            (["domain", "--out", "{tmp}", "--volume-fraction", "abc"], "not a number"),
            (["domain", "--out", "{tmp}", "--radii", "1 parsec_of_doom"], "unknown unit"),
            (["domain", "--out", "{tmp}", "--radii", "1 second"], "not a length"),
            (["domain", "--out", "{tmp}", "--volume-fraction", "1.5"], "must be above 0 and below 0.64"),
            (["frobnicate"], "invalid choice"),
            (["domain", "--out", "{tmp}", "--volume-fraction", "0"], "must be above 0 and below 0.64"),
            (["domain", "--out", "{tmp}", "--volume-fraction", "-0.3"], "must be above 0 and below 0.64"),
            (["domain", "--out", "{tmp}", "--volume-fraction", "0.8"], "random close packing ends a fluid"),
            (["domain", "--out", "{tmp}", "--spheres", "1e19"], "not an integer: '1e19'"),
            (["domain", "--out", "{tmp}", "--spheres", str(10**19)], "must be between 1 and 100000000"),
            (["domain", "--out", "{tmp}", "--radii", "nan um"], "a radius must be positive and finite: 'nan um'"),
            (["domain", "--out", "{tmp}", "--radii", "1 um", "1000 nm"], "give each radius once"),
            (["domain", "--out", "{tmp}", "--seed", str(2**64)], "must be between 0 and 18446744073709551615"),
            (["gr", "--out", "{tmp}", "--bins", "0"], "must be between 1 and 1000000"),
            (["gr", "--out", "{tmp}", "--bins", str(2**40)], "must be between 1 and 1000000"),
            (["equilibrate", "--out", "{tmp}", "--sweeps", "0", "--snapshots", "0"], "must be between 1"),
            (["rsa", "--out", "{tmp}", "--saturate", "--resume"], "--resume continues a growth to the volume fraction"),
            (["gr", "--out", "{tmp}", "--input", "{tmp}/none.gsd"], "none.gsd not found"),
            (["equilibrate", "--out", "{tmp}", "--length-unit", "second"], "not a length"),
            (["domain", "--out", "{tmp}", "--size-distribution", "gauss:1:0.1:3"], "KIND:MEAN:WIDTH:N"),
            (["sk", "--out", "{tmp}/empty"], "trajectory.npz not found"),
        ],
        ids=[
            "missing-file",
            "bad-number",
            "unknown-unit",
            "not-a-length",
            "out-of-range",
            "unknown-command",
            "volume-fraction-zero",
            "volume-fraction-negative",
            "volume-fraction-no-fluid",
            "spheres-not-integer",
            "spheres-too-many",
            "radius-nan",
            "duplicate-radii",
            "seed-past-64-bits",
            "no-bins",
            "too-many-bins",
            "no-sampling",
            "resume-saturation",
            "missing-input",
            "unit-not-length",
            "bad-distribution",
            "sk-without-trajectory",
        ],
    )
    def test_one_line_and_status_two(self, argv, fragment, tmp_path, capsys):
        argv = [a.replace("{tmp}", str(tmp_path)) for a in argv]
        assert cli.main(argv) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and err.startswith("morvane: error:")
        assert fragment in err


class TestDamagedFiles:
    @pytest.mark.parametrize(
        "name, content, command",
        [
            ("rsa.npz", b"", "equilibrate"),
            ("rsa.npz", "truncated", "equilibrate"),
            ("trajectory.npz", b"", "gr"),
            ("trajectory.npz", "truncated", "gr"),
            ("gr_simulation.csv", b"", "py"),
            ("gr_simulation.csv", b"r_m,g_0_0\n0.1,", "py"),
            ("domain.json", b"{}", "rsa"),
            ("domain.json", b"[1, 2]", "rsa"),
            ("domain.json", b"{", "rsa"),
        ],
        ids=[
            "empty-rsa",
            "truncated-rsa",
            "empty-trajectory",
            "truncated-trajectory",
            "empty-gr-csv",
            "truncated-gr-csv",
            "empty-domain-record",
            "domain-record-not-an-object",
            "broken-json",
        ],
    )
    def test_one_line_naming_the_file(self, study_folder, tmp_path, capsys, name, content, command):
        (tmp_path / "rsa.npz").write_bytes((study_folder / "rsa.npz").read_bytes())
        if content == "truncated":
            whole = (study_folder / name).read_bytes()
            content = whole[: len(whole) // 2]
        (tmp_path / name).write_bytes(content)
        assert cli.main([command, "--out", str(tmp_path), "--quiet"]) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1
        assert f"{tmp_path / name} is damaged or incomplete" in err

    def test_mixture_options_next_to_a_domain_record_need_force(self, tmp_path, capsys):
        common = ["--out", str(tmp_path), "--spheres", "60", "--quiet"]
        assert cli.main(["domain", *common]) == 0
        capsys.readouterr()
        assert cli.main(["rsa", *common, "--radii", "3 um", "--number-fractions", "1"]) == 2
        assert (
            "already defines another mixture, so --spheres, --radii, --number-fractions would be ignored"
            in capsys.readouterr().err
        )
        assert cli.main(["rsa", *common, "--seed", "3"]) == 0  # the same mixture again is no conflict
        assert cli.main(["rsa", *common, "--radii", "3 um", "--number-fractions", "1", "--force"]) == 0
        record = json.loads((tmp_path / "domain.json").read_text())
        assert record["radii_m"] == [3e-6]

    def test_completed_run_removes_the_partial_file_of_an_earlier_one(self, tmp_path):
        (tmp_path / "rsa.partial.npz").write_bytes(b"left by an interrupted run")
        assert cli.main(["rsa", "--out", str(tmp_path), "--spheres", "60", "--quiet"]) == 0
        assert (tmp_path / "rsa.npz").is_file()
        assert not (tmp_path / "rsa.partial.npz").exists()


def test_gr_csv_round_trip_with_many_classes(tmp_path):
    rng = np.random.default_rng(1)
    g = rng.random((11, 11, 5))
    g = g + g.transpose(1, 0, 2)
    centers = np.linspace(0.1, 0.5, 5)
    study.write_gr_csv(tmp_path / "g.csv", centers, g)
    read_centers, read_g = study.read_gr_csv(tmp_path / "g.csv")
    np.testing.assert_array_equal(read_centers, centers)
    np.testing.assert_array_equal(read_g, g)


class TestPercusYevickResolution:
    def test_the_default_resolution_is_sharp_at_contact(self):
        # The default mixture at 0.3: just outside the 0-1 contact the
        # inverse transform must come near the closed-form contact value
        # (what is left is the transform's overshoot next to the jump), not
        # the value smeared towards the midpoint of the jump that the
        # solver's own grid gives there (1.45 against 2.28).
        radii = np.array([1e-6, 1.4e-6])
        densities = 0.3 / (4 / 3 * np.pi * np.sum(0.5 * radii**3)) * np.array([0.5, 0.5])
        sigma = radii.sum()
        g = study.percus_yevick(radii, densities, np.array([1.003 * sigma]), study.default_radial_resolution(radii))
        contact = study.percus_yevick_contact_values(radii, densities)[0, 1]
        assert g[0, 1, 0] == pytest.approx(contact, rel=0.05)

    def test_py_takes_a_radial_resolution(self, study_folder, tmp_path, capsys):
        for name in ("domain.json", "equilibrated.npz", "rsa.npz", "gr_simulation.csv"):
            (tmp_path / name).write_bytes((study_folder / name).read_bytes())
        assert cli.main(["py", "--out", str(tmp_path), "--radial-resolution", "0.2 um", "--quiet"]) == 0
        assert (tmp_path / "gr_percus_yevick.csv").read_text() != (study_folder / "gr_percus_yevick.csv").read_text()
        assert cli.main(["py", "--out", str(tmp_path), "--radial-resolution", "-1 um"]) == 2
        assert "--radial-resolution must be positive" in capsys.readouterr().err


@pytest.mark.parametrize("spheres, sweeps", [(150, 5000), (3000, 5000), (30_000, 500), (100_000, 500), (6000, 2500)])
def test_default_production_sweeps(spheres, sweeps):
    assert study.default_production_sweeps(spheres) == sweeps


def test_default_gr_range_reaches_six_largest_diameters_in_bins_of_the_smallest():
    r_max, bins = study.default_gr_range([1e-4, 1e-4, 1e-4], [1e-6, np.nan, 1.4e-6])
    assert r_max == pytest.approx(6 * 2.8e-6, rel=1e-12) and bins == 420
    r_max, bins = study.default_gr_range([2e-5, 3e-5, 4e-5], [1e-6, 1.4e-6])
    assert r_max == 1e-5 and bins == 250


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

    @pytest.mark.parametrize(
        "interrupted_call, partial_name, source",
        [(2, "compressed.partial.npz", "compression"), (4, "equilibrated.partial.npz", "metropolis")],
        ids=["compression", "warm-up"],
    )
    def test_interrupt_between_chunks_saves_progress(
        self, tmp_path, monkeypatch, capsys, interrupted_call, partial_name, source
    ):
        calls = []

        def interrupt():
            calls.append(1)
            if len(calls) == interrupted_call:
                raise KeyboardInterrupt

        monkeypatch.setattr(_progress, "_after_chunk", interrupt)
        # The small packing grows in one RSA chunk and compresses to 0.3 in
        # two; the interrupt lands after the packing was saved, with the
        # sweeps so far kept.
        code = cli.main(["study", "--out", str(tmp_path), *SMALL, *SHORT])
        assert code == 130
        assert "interrupted" in capsys.readouterr().err
        packing = PackingResult.load(tmp_path / "rsa.npz")
        partial = PackingResult.load(tmp_path / partial_name)
        assert partial.source == source
        assert partial.configuration.count == packing.configuration.count
        assert not (tmp_path / "equilibrated.npz").exists()


class TestDenseTarget:
    def test_study_reaches_a_dense_target_with_the_domains_counts(self, tmp_path, capsys):
        code = cli.main(["study", "--out", str(tmp_path), "--volume-fraction", "0.45", "--bins", "40", *SMALL, *SHORT])
        assert code == 0
        summary = json.loads((tmp_path / "summary.json").read_text())
        assert summary["packing_fraction_final"] == pytest.approx(0.45, rel=1e-13)
        assert summary["counts_packing"] == summary["counts_domain"]
        assert summary["compression_sweeps"] > 0
        assert set(summary["seconds"]) >= {"rsa", "compression", "equilibrate"}
        table = capsys.readouterr().out
        assert "packing fraction (reached)" in table and "time: compression" in table

    def test_warm_up_lasts_until_relaxed_unless_given(self, tmp_path, capsys):
        # A compressed packing relaxes ever more slowly as it gets denser: the warm-up measures it.
        args = ["study", "--out", str(tmp_path), "--volume-fraction", "0.5", "--bins", "40", *SMALL]
        assert cli.main([*args, "--sweeps", "40", "--snapshots", "4"]) == 0
        summary = json.loads((tmp_path / "summary.json").read_text())
        relaxations = summary["relaxation"]["warmup_tau_alpha_sweeps"]
        assert len(relaxations) >= 3 and sum(relaxations) <= summary["warmup_sweeps"]
        assert summary["warmup_sweeps"] < study.warmup_budget_sweeps(0.5) == 3 * study.default_warmup_sweeps(0.5)
        # Forty production sweeps are far shorter than tau_alpha: said, not hidden, but the caller chose them.
        assert not summary["equilibrated"] and "tau_alpha exceeds" in summary["relaxation"]["reasons"][0]
        assert "warm-up sweeps" in capsys.readouterr().out
        assert cli.main([*args, "--warmup-sweeps", "30", "--sweeps", "40", "--snapshots", "4"]) == 0
        assert json.loads((tmp_path / "summary.json").read_text())["warmup_sweeps"] == 30

    def test_shortfall_names_the_stage_saves_and_exits_non_zero(self, tmp_path, capsys):
        args = ["study", "--out", str(tmp_path), "--volume-fraction", "0.5", "--compression-sweeps", "5"]
        code = cli.main([*args, *SMALL, *SHORT])
        assert code == cli.EXIT_SHORTFALL
        assert code not in (0, cli.EXIT_USAGE)
        lines = capsys.readouterr().err.strip().splitlines()
        assert len(lines) == 1 and lines[0].startswith("morvane: compression stopped at packing fraction 0.")
        partial = PackingResult.load(tmp_path / "compressed.partial.npz")
        assert partial.source == "compression"
        assert f"{partial.statistics.packing_fraction_geometry:.4f}" in lines[0]
        assert not (tmp_path / "compressed.npz").exists() and not (tmp_path / "equilibrated.npz").exists()


class TestProgress:
    def test_fraction_bar_holds_the_reached_value_without_rate_or_warning(self, capsys):
        progress = _progress.Progress(quiet=False)
        progress.open("rsa", 0.3, "phi", fraction=True)
        progress(0.2, "rsa")
        progress(0.1000001, "rsa")  # an overshoot past the total is held at it
        progress.close()
        err = capsys.readouterr().err
        assert "0.3000/0.3000 phi" in err and "/phi" not in err and "phi/s" not in err


@pytest.mark.slow
class TestDenseFluidPhysics:
    """The whole study at volume fraction 0.45: RSA at the safe fraction,
    compression, equilibration, contact values from the shells just outside
    contact against Carnahan-Starling (one species) and
    Boublik-Mansoori-Carnahan-Starling-Leland (the default binary mixture)."""

    @pytest.mark.parametrize(
        "radii, number_fractions, spheres, tolerance",
        [((1.0,), (1.0,), 1500, 0.03), ((1.0, 1.4), (0.5, 0.5), 2000, 0.04)],
        ids=["one-species", "binary"],
    )
    def test_contact_values_at_0_45(self, radii, number_fractions, spheres, tolerance):
        parameters = study.StudyParameters(
            radii=radii, number_fractions=number_fractions, volume_fraction=0.45, spheres=spheres
        )
        settings = study.StudySettings(warmup_sweeps=300, production_sweeps=3000, snapshots=10)
        summary = study.run_study(parameters, seed=11, settings=settings, figures=False).summary
        assert summary["packing_fraction_final"] == pytest.approx(0.45, rel=1e-13)
        assert summary["counts_packing"] == summary["counts_domain"]
        for key, expected in summary["contact_bmcsl"].items():
            assert summary["contact_simulation"][key] == pytest.approx(expected, rel=tolerance), key
        if len(radii) == 1:
            eta = 0.45
            assert summary["contact_bmcsl"]["00"] == pytest.approx((1 - eta / 2) / (1 - eta) ** 3, rel=1e-12)
