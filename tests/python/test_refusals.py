"""Arguments that used to crash, hang, exhaust memory or pass silently: each now a clear error."""

import json

import numpy as np
import pytest

import Morvane.monte_carlo as mc
from Morvane import cli, ensemble, get_ureg, study
from Morvane.analytical import (
    lognormal_distribution,
    mixture_structure_factor,
    parse_size_distribution,
    scattering_intensity,
    schulz_distribution,
)
from Morvane.io import Trajectory, read_packing, read_trajectory, resolve_length_unit, write_gsd, write_xyz

ureg = get_ureg()


def periodic_box(side=10.0):
    return mc.PackingDomain(side * ureg.m, periodic=True)


def spread_spheres(count=50, side=10.0, radius=0.1):
    grid = (np.arange(count)[:, None] * np.array([1.0, 3.0, 7.0]) * 0.37) % side
    return mc.PackingConfiguration.from_arrays(grid * ureg.m, np.full(count, radius) * ureg.m, [0] * count)


def dense_densities(fraction):
    return np.array([fraction / (4.0 / 3.0 * np.pi * 1e-18)]) / ureg.m**3


def saturation_below_every_radius():
    options = mc.RSAOptions()
    options.random_seed = 1
    simulator = mc.RSASimulator(mc.PackingDomain(6 * ureg.m), mc.ConstantRadiusSampler(1 * ureg.m), options)
    return mc.RSASaturation(simulator, saturation_radius=0.5 * ureg.m).run()


class TestPythonCalls:
    @pytest.mark.parametrize(
        "call, error, fragment",
        [
            (lambda: lognormal_distribution(1 * ureg.um, 3.0, 40), ValueError, "breaks down at 40 classes"),
            (lambda: lognormal_distribution(1 * ureg.um, 100, 5), ValueError, "relative_width must lie between"),
            (lambda: schulz_distribution(1 * ureg.um, 1e-300, 3), ValueError, "relative_width must lie between"),
            (lambda: schulz_distribution(1 * ureg.um, 1e300, 3), ValueError, "relative_width must lie between"),
            (lambda: schulz_distribution(1 * ureg.um, 0.1, 100_000), ValueError, "classes must be at most 256."),
            (lambda: schulz_distribution(1.0, 0.1, 3), TypeError, "mean_radius must be a pint.Quantity"),
            (lambda: parse_size_distribution("schulz:1 s:0.1:3"), ValueError, "is not a length"),
            (
                lambda: mixture_structure_factor(dense_densities(1.2), np.array([1e-6]) * ureg.m, np.array([1.0]) / ureg.um),
                ValueError,
                "the packing fraction must be below 1.",
            ),
            (
                lambda: scattering_intensity(dense_densities(3.0), np.array([1e-6]) * ureg.m, 1e-6 / ureg.angstrom**2,
                                             np.array([1.0]) / ureg.um),
                ValueError,
                "the packing fraction must be below 1.",
            ),
            (
                lambda: spread_spheres().compute_structure_factor(periodic_box(), 1000 / ureg.m,
                                                                  maximum_vectors_per_shell=10),
                ValueError,
                "raise PackingConfiguration.maximum_wave_vectors",
            ),
            (
                lambda: spread_spheres().compute_structure_factor(periodic_box(), 10 / ureg.m, number_of_shells=10**7),
                ValueError,
                "number_of_shells is too large",
            ),
            (
                lambda: spread_spheres().compute_structure_factor(periodic_box(), 10 / ureg.m, number_of_shells=2.5),
                TypeError,
                "number_of_shells must be an integer.",
            ),
            (
                lambda: spread_spheres().compute_structure_factor(periodic_box(), 10 / ureg.m, number_of_shells=-1),
                ValueError,
                "number_of_shells must be > 0.",
            ),
            (
                lambda: spread_spheres().count_contact_shells(periodic_box(), 0.01, 2**40),
                ValueError,
                "raise PackingConfiguration.maximum_histogram_entries",
            ),
            (lambda: mc.DiscreteRadiusSampler([1, 2], [0.5, 0.5]), TypeError, "radii must be a pint.Quantity"),
            (lambda: mc.FixedCountRadiusSampler([1, 2], [3, 3]), TypeError, "radii must be a pint.Quantity"),
            (lambda: resolve_length_unit("m**", np.ones(1)), ValueError, "unknown length unit 'm**'."),
            (lambda: resolve_length_unit("(", np.ones(1)), ValueError, "unknown length unit '('."),
            (lambda: resolve_length_unit("um**0", np.ones(1)), ValueError, "unknown length unit 'um**0'."),
            (lambda: ensemble.run_ensemble([], seeds=[2**64]), ValueError, "seeds must be at most"),
            (lambda: ensemble.run_ensemble([], seeds=[1], workers=-1), ValueError, "workers must be between 0"),
            (lambda: ensemble.run_ensemble([], seeds=[1.5]), TypeError, "seeds must be integers."),
        ],
        ids=[
            "lognormal-breakdown",
            "lognormal-too-wide",
            "schulz-too-narrow",
            "schulz-too-wide",
            "too-many-classes",
            "mean-without-unit",
            "mean-not-a-length",
            "structure-factor-beyond-one",
            "intensity-beyond-one",
            "wave-vectors-beyond-ceiling",
            "shells-beyond-ceiling",
            "shells-float",
            "shells-negative",
            "contact-shells-beyond-ceiling",
            "discrete-sampler-without-units",
            "fixed-count-sampler-without-units",
            "unit-dangling-power",
            "unit-open-bracket",
            "unit-power-zero",
            "seed-past-64-bits",
            "negative-workers",
            "seed-not-integer",
        ],
    )
    def test_clear_error(self, call, error, fragment):
        with pytest.raises(error, match=None) as raised:
            call()
        assert fragment in str(raised.value)

    def test_saturation_below_every_drawn_radius_stops_at_the_voxel_ceiling(self):
        with pytest.raises(ValueError, match="no smaller than the smallest radius the sampler draws"):
            saturation_below_every_radius()

    def test_the_grid_structure_factor_has_the_ceiling_too(self):
        pytest.importorskip("finufft")
        from Morvane.analysis.structure_factor_grid import compute_structure_factor

        with pytest.raises(ValueError, match="raise PackingConfiguration.maximum_wave_vectors"):
            compute_structure_factor(spread_spheres(), periodic_box(), 1000 / ureg.m, method="grid")

    def test_a_distribution_mean_takes_its_own_unit(self):
        given = parse_size_distribution("schulz:50nm:0.1:6", "micrometer")
        plain = schulz_distribution(50 * ureg.nm, 0.1, 6)
        assert np.array_equal(given.radii.to("m").magnitude, plain.radii.to("m").magnitude)


def trajectory(box, periodic, radii, frames, labels=None):
    return Trajectory(
        box_lengths_m=np.array(box, dtype=float),
        periodic=periodic,
        radii_m=np.array(radii, dtype=float),
        classes_index=np.zeros(len(radii), dtype=int) if labels is None else np.array(labels),
        frames_m=np.array(frames, dtype=float),
    )


class TestReaders:
    @pytest.mark.parametrize("suffix, write", [(".xyz", write_xyz), (".gsd", write_gsd)])
    @pytest.mark.parametrize(
        "spheres, fragment",
        [
            (trajectory([5, 5, 5], True, [1, 1], [[[1, 1, 1], [1.5, 1, 1]]]), "contains overlapping spheres"),
            (trajectory([5, 5, 5], False, [1, 1], [[[0.5, 2, 2], [3.5, 3.5, 3.5]]]), "contains a sphere outside the non-periodic domain"),
            (trajectory([0.1, 0.1, 0.1], True, [1], [[[0.05, 0.05, 0.05]]]), "contains a sphere overlapping its own periodic image"),
        ],
        ids=["overlapping", "through-a-wall", "box-smaller-than-a-sphere"],
    )
    def test_a_file_that_is_no_packing_is_refused(self, tmp_path, suffix, write, spheres, fragment):
        path = tmp_path / f"p{suffix}"
        write(path, spheres, "meter")
        with pytest.raises(ValueError, match=f"frame 0 is not a packing: {fragment}"):
            read_packing(path)

    def test_a_class_label_past_the_ceiling_is_refused_before_naming_classes(self, tmp_path):
        path = tmp_path / "labels.xyz"
        path.write_text(
            '1\nLattice="9 0 0 0 9 0 0 0 9" Properties=pos:R:3:radius:R:1:class:I:1 length_unit=m\n'
            "1 1 1 0.5 2147483646\n"
        )
        with pytest.raises(ValueError, match="class labels must be below 65536."):
            read_trajectory(path)

    def gsd_frame(self, path, **log):
        import gsd.hoomd

        frame = gsd.hoomd.Frame()
        frame.configuration.box = [4.0, 4.0, 4.0, 0, 0, 0]
        frame.particles.N = 2
        frame.particles.types = ["A"]
        frame.particles.position = np.array([[0, 0, 0], [1.5, 1.5, 1.5]], dtype=np.float32)
        frame.log = log
        with gsd.hoomd.open(path, "w") as stream:
            stream.append(frame)

    @pytest.mark.parametrize("chunk", ["morvane/periodic", "morvane/length_scale_m"])
    def test_an_empty_log_chunk_names_the_file(self, tmp_path, chunk):
        pytest.importorskip("gsd")
        path = tmp_path / "empty-log.gsd"
        log = {"morvane/length_scale_m": np.array([1.0]), "morvane/periodic": np.array([1], dtype=np.uint8)}
        log[chunk] = np.zeros(0, dtype=log[chunk].dtype)
        self.gsd_frame(path, **log)
        with pytest.raises(ValueError, match=f"{path}: the log chunk {chunk} holds no number."):
            read_trajectory(path, "meter")

    def test_a_particle_count_the_file_cannot_hold_is_refused(self, tmp_path):
        gsd_fl = pytest.importorskip("gsd.fl")
        path = tmp_path / "huge.gsd"
        with gsd_fl.open(str(path), "w", application="test", schema="hoomd", schema_version=[1, 4]) as file:
            file.write_chunk("configuration/box", np.array([4, 4, 4, 0, 0, 0], dtype=np.float32))
            file.write_chunk("particles/N", np.array([2**26], dtype=np.uint32))
            file.end_frame()
        with pytest.raises(ValueError, match="declares 67108864 particles but does not hold their positions"):
            read_trajectory(path, "meter")


def damaged_replicas():
    """Replica files that still open and have the right keys, spoiled one field at a time."""
    return {
        "summary-empty-object": {"summary_json": np.str_("{}")},
        "summary-list": {"summary_json": np.str_("[]")},
        "summary-deeply-nested": {"summary_json": np.str_("[" * 100_000 + "]" * 100_000)},
        "g-wrong-shape": {"g_simulation": np.zeros((2, 3))},
        "g-nan": {"g_simulation": "nan"},
    }


class TestReplicaFiles:
    @pytest.mark.parametrize("name", list(damaged_replicas()))
    def test_a_damaged_replica_file_is_run_again(self, tmp_path, name):
        parameters = study.StudyParameters(spheres=60)
        settings = study.StudySettings(warmup_sweeps=5, production_sweeps=10, snapshots=2,
                                       structure_factor_configurations=0)
        first = ensemble.run_ensemble(parameters, [3], settings, tmp_path, workers=0, figures=False)
        path = next((tmp_path / "replicas").iterdir()) / ensemble.REPLICA_FILE
        with np.load(path) as data:
            fields = dict(data)
        change = damaged_replicas()[name]
        if isinstance(change.get("g_simulation"), str):
            fields["g_simulation"] = fields["g_simulation"].copy()
            fields["g_simulation"].flat[0] = np.nan
        else:
            fields.update(change)
        np.savez(path, **fields)
        again = ensemble.run_ensemble(parameters, [3], settings, tmp_path, workers=0, figures=False)
        assert again.computed == 1 and again.reused == 0
        assert np.array_equal(again.points[0].g_mean, first.points[0].g_mean)
        assert ensemble.ReplicaResult.load(path).summary.keys() == first.points[0].replicas[0].summary.keys()


    def test_an_empty_class_s_nan_is_no_damage(self, tmp_path):
        parameters = study.StudyParameters(spheres=60)
        settings = study.StudySettings(warmup_sweeps=5, production_sweeps=10, snapshots=2,
                                       structure_factor_configurations=0)
        ensemble.run_ensemble(parameters, [3], settings, tmp_path, workers=0, figures=False)
        path = next((tmp_path / "replicas").iterdir()) / ensemble.REPLICA_FILE
        with np.load(path) as data:
            fields = dict(data)
        for name in ("class_radii_m", "densities_per_m3"):
            fields[name] = fields[name].copy()
            fields[name][1] = np.nan
        for name in ("g_simulation", "g_percus_yevick"):
            fields[name] = fields[name].copy()
            fields[name][1, :, :] = fields[name][:, 1, :] = np.nan
        np.savez(path, **fields)
        again = ensemble.run_ensemble(parameters, [3], settings, tmp_path, workers=0, figures=False)
        assert again.reused == 1 and again.computed == 0


class TestCommandLine:
    @pytest.mark.parametrize(
        "argv, fragment",
        [
            (["domain", "--size-distribution", "schulz:1:1e-300:3"], "relative_width must lie between"),
            (["domain", "--size-distribution", "schulz:1:0.1:100000"], "classes must be at most 256."),
            (["domain", "--size-distribution", "lognormal:1:3:40"], "breaks down at 40 classes"),
            (["domain", "--number-fractions", "0.5", "0.6"], "these sum to 1.1."),
            (["gr", "--length-unit", "m**", "--input", "{tmp}/two.xyz"], "unknown length unit 'm**'."),
            (["gr", "--input", "{tmp}/none.xyz"], "holds 0 spheres; g(r) needs at least two."),
            (["gr", "--threads", str(2**63)], "must be between 0 and 4096"),
            (["compress", "--compression-sweeps", str(2**64)], "must be between 0 and 9223372036854775807"),
            (["sk", "--vectors-per-shell", str(2**64)], "must be between 0 and 9223372036854775807"),
            (["equilibrate", "--warmup-sweeps", str(2**64)], "must be between 0 and 10000000"),
            (["ensemble", "--workers", "100000"], "must be between 0 and 1024"),
            (["study", "--volume-fraction", "1e-9", "--spheres", "40"], "S(k) up to 20 over the mean diameter"),
            (["study", "--spheres", "5"], "half of it is shorter than the largest contact distance"),
            (["study", "--radii", "1 furlong", "1.4 um"], "the radii span 1.44e+08 to 1"),
            (["gr", "--input", "{tmp}/wide.xyz"], "the radii span 1e+06 to 1"),
            (["domain", "--radii", "1", "1.4"], "so the smallest radius is 0.5: give 0.5 0.7 for these sizes"),
        ],
        ids=[
            "distribution-too-narrow",
            "distribution-too-many-classes",
            "distribution-breakdown",
            "fractions-not-summing-to-one",
            "length-unit-malformed",
            "input-without-spheres",
            "threads-past-ceiling",
            "compression-sweeps-past-64-bits",
            "vectors-per-shell-past-64-bits",
            "warmup-sweeps-past-ceiling",
            "workers-past-ceiling",
            "study-reciprocal-lattice-too-large",
            "study-box-too-small",
            "study-histogram-too-large",
            "input-histogram-too-large",
            "reduced-radii-not-from-half",
        ],
    )
    def test_one_line_and_status_two(self, argv, fragment, tmp_path, capsys):
        (tmp_path / "two.xyz").write_text('2\nLattice="5 0 0 0 5 0 0 0 5" Properties=pos:R:3:radius:R:1\n'
                                          "1 1 1 0.5\n3 3 3 0.5\n")
        write_xyz(tmp_path / "wide.xyz", trajectory([1000] * 3, True, [1e-6, 1.0], [[[1, 1, 1], [10, 10, 10]]], [0, 1]),
                  "meter")
        (tmp_path / "none.xyz").write_text('0\nLattice="5 0 0 0 5 0 0 0 5" Properties=pos:R:3:radius:R:1 '
                                           "length_unit=m\n")
        argv = [a.replace("{tmp}", str(tmp_path)) for a in argv] + ["--out", str(tmp_path / "out"), "--quiet"]
        assert cli.main(argv) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and err.startswith("morvane: error:")
        assert fragment in err

    def test_sk_refuses_a_k_max_beyond_the_ceiling_in_the_command_s_terms(self, study_folder, tmp_path, capsys):
        for name in ("trajectory.npz", "domain.json", "equilibrated.npz"):
            (tmp_path / name).write_bytes((study_folder / name).read_bytes())
        assert cli.main(["sk", "--out", str(tmp_path), "--k-max", "1000", "--quiet"]) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and "S(k) up to 1000 over the mean diameter would visit" in err
        assert "PackingConfiguration" not in err

    def test_ensemble_and_study_share_every_study_option(self):
        def options(command):
            parser = cli.build_parser()
            sub = parser._subparsers._group_actions[0].choices[command]
            return {flag for action in sub._actions for flag in action.option_strings}

        own = {"--seeds", "--volume-fractions", "--workers", "--scheduler"}
        assert options("study") - {"--resume"} == options("ensemble") - own

    def test_rsa_and_compress_write_gsd_and_one_line(self, tmp_path, capsys):
        pytest.importorskip("gsd")
        common = ["--out", str(tmp_path), "--spheres", "60", "--volume-fraction", "0.35", "--quiet"]
        for command in ("rsa", "compress"):
            assert cli.main([command, *common]) == 0
        lines = capsys.readouterr().out.splitlines()
        assert lines[0].startswith("rsa: 59 spheres (30, 29 per class) in a periodic box of side ")
        assert lines[0].endswith("packing fraction 0.2500; wrote rsa.npz, rsa.xyz, rsa.gsd")
        assert lines[1].startswith("compress: 59 spheres") and "packing fraction 0.3500" in lines[1]
        assert read_trajectory(tmp_path / "compressed.gsd").radii_m.size == 59

    def test_radii_without_a_unit_are_in_smallest_diameters_and_files_say_so(self, tmp_path, capsys):
        common = ["--out", str(tmp_path), "--quiet"]
        assert cli.main(["domain", *common, "--spheres", "60", "--radii", "0.5", "0.7"]) == 0
        assert cli.main(["rsa", *common, "--trajectory-format", "npz"]) == 0
        assert json.loads((tmp_path / "domain.json").read_text())["length_unit"] == "diameter"
        assert 'length_unit="diameter"' in (tmp_path / "rsa.xyz").read_text().splitlines()[1]
        packing = read_packing(tmp_path / "rsa.xyz")
        assert sorted(set(packing.configuration.radii.to("m").magnitude)) == [0.5, 0.7]

    def test_sparse_classes_get_no_contact_value(self, tmp_path, capsys):
        argv = ["study", "--out", str(tmp_path), "--spheres", "120", "--radii", "1 um", "1.2 um",
                "--number-fractions", "0.98", "0.02", "--warmup-sweeps", "10", "--sweeps", "20", "--snapshots", "2",
                "--sk-configurations", "0", "--quiet"]
        assert cli.main(argv) == 0
        summary = json.loads((tmp_path / "summary.json").read_text())
        assert "simulation.11" in summary["contact_unmeasured"]
        assert summary["contact_simulation"]["11"] is None
        out = capsys.readouterr().out
        assert "g_11(contact) MC n/a" in out and "fewer than 30" in out
