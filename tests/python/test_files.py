"""Files other programs read (GSD, extended XYZ), Morvane's own records, and runs that resume."""

import json
import re
import zipfile

import numpy as np
import pytest
from cli_args import SHORT

from Morvane import cli, io, study
from Morvane.cli import _progress
from Morvane.monte_carlo import PackingConfiguration, PackingDomain, PackingResult

gsd_hoomd = pytest.importorskip("gsd.hoomd")



@pytest.fixture
def packing(ureg):
    domain = study.make_domain(study.StudyParameters(spheres=120))
    return study.grow_packing(domain, seed=3)


class TestGsd:
    def test_study_trajectory_reads_back_bit_for_bit_with_gsd(self, study_folder):
        trajectory = io.load_trajectory(study_folder / "trajectory.npz")
        with gsd_hoomd.open(str(study_folder / "trajectory.gsd")) as frames:
            assert len(frames) == len(trajectory.frames_m) == 4
            for frame, positions in zip(frames, trajectory.frames_m):
                scale = float(frame.log["morvane/length_scale_m"][0])
                assert str(frame.log["morvane/length_unit"]) == "micrometer" and scale == 1e-6
                box = trajectory.box_lengths_m / scale
                np.testing.assert_array_equal(frame.configuration.box[:3], box.astype(np.float32))
                np.testing.assert_array_equal(
                    frame.particles.position, (positions / scale - 0.5 * box).astype(np.float32)
                )
                np.testing.assert_array_equal(
                    frame.particles.diameter, (2 * trajectory.radii_m / scale).astype(np.float32)
                )
                assert [frame.particles.types[t] for t in frame.particles.typeid] == [
                    "AB"[c] for c in trajectory.classes_index
                ]
        # Morvane reads its own GSD back exactly, metres and steps included.
        again = io.read_trajectory(study_folder / "trajectory.gsd")
        np.testing.assert_array_equal(again.frames_m, trajectory.frames_m)
        np.testing.assert_array_equal(again.radii_m, trajectory.radii_m)
        assert again.steps() == trajectory.steps() == [30, 40, 50, 60]

    def test_foreign_gsd_gives_the_g_of_its_arrays(self, ureg, tmp_path):
        rng = np.random.default_rng(4)
        side = 12.0
        # A jittered lattice: no two spheres overlap, since overlapping ones are no packing to read.
        spacing = side / 7
        lattice = np.stack(np.meshgrid(*[np.arange(7)] * 3, indexing="ij"), axis=-1).reshape(-1, 3)[:300]
        jitter = rng.uniform(-0.05, 0.05, (300, 3))
        positions = ((lattice + 0.5) * spacing - side / 2 + jitter).astype(np.float32)
        diameters = np.where(rng.random(300) < 0.5, 1.0, 1.4).astype(np.float32)
        typeid = (diameters > 1.2).astype(np.uint32)
        frame = gsd_hoomd.Frame()
        frame.configuration.box = [side, side, side, 0, 0, 0]
        frame.particles.N = 300
        frame.particles.types = ["small", "large"]
        frame.particles.typeid = typeid
        frame.particles.diameter = diameters
        frame.particles.position = positions
        with gsd_hoomd.open(str(tmp_path / "their.gsd"), "w") as stream:
            stream.append(frame)

        with pytest.raises(ValueError, match="states no length unit"):
            io.read_trajectory(tmp_path / "their.gsd")
        read = io.read_packing(tmp_path / "their.gsd", length_unit="micrometer")
        box = PackingDomain([side * ureg.um] * 3, periodic=True)
        direct = PackingConfiguration.from_arrays(
            positions.astype(np.float64) * ureg.um, diameters.astype(np.float64) / 2 * ureg.um, typeid.astype(np.int32)
        )
        expected = direct.compute_partial_pair_correlation_function(box, 30, maximum_pairs=0)
        got = read.configuration.compute_partial_pair_correlation_function(read.domain, 30, maximum_pairs=0)
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_array_equal(got[1], expected[1])

        assert (
            cli.main(
                [
                    "gr",
                    "--out",
                    str(tmp_path),
                    "--input",
                    str(tmp_path / "their.gsd"),
                    "--length-unit",
                    "um",
                    "--bins",
                    "30",
                    "--quiet",
                ]
            )
            == 0
        )
        centers, g = study.read_gr_csv(tmp_path / "gr_simulation.csv")
        np.testing.assert_array_equal(g, expected[1])

    def test_single_packing_round_trips_exactly(self, packing, tmp_path):
        packing.to_gsd(tmp_path / "p.gsd", length_unit="diameter")
        again = io.read_packing(tmp_path / "p.gsd")
        assert again.source == "rsa" and again.stopping_criterion == "maximum_spheres"
        for name in ("positions", "radii"):
            np.testing.assert_array_equal(
                getattr(again.configuration, name).magnitude, getattr(packing.configuration, name).magnitude
            )
        np.testing.assert_array_equal(again.domain.lengths.magnitude, packing.domain.lengths.magnitude)
        assert again.configuration.classes_index == packing.configuration.classes_index


class TestXyz:
    @pytest.mark.parametrize(
        "unit, scale", [("micrometer", 1e-6), ("nm", 1e-9), ("diameter", None)], ids=["um", "nm", "diameter"]
    )
    def test_ase_reads_positions_in_the_stated_unit(self, packing, tmp_path, unit, scale):
        ase_io = pytest.importorskip("ase.io")
        path = tmp_path / "p.xyz"
        packing.to_xyz(path, length_unit=unit)
        atoms = ase_io.read(path, format="extxyz")
        radii = packing.configuration.radii.to("m").magnitude
        scale = scale or 2 * radii.min()
        assert atoms.info["length_scale_m"] == pytest.approx(scale, rel=1e-15)
        np.testing.assert_allclose(
            atoms.get_positions(), packing.configuration.positions.to("m").magnitude / scale, rtol=1e-15
        )
        np.testing.assert_allclose(atoms.arrays["radius"], radii / scale, rtol=1e-15)
        assert set(atoms.arrays["type"]) == {"A", "B"}
        np.testing.assert_allclose(atoms.cell.lengths(), packing.domain.lengths.to("m").magnitude / scale, rtol=1e-15)
        # And Morvane reads it back to metres.
        again = io.read_packing(path)
        np.testing.assert_allclose(
            again.configuration.positions.magnitude, packing.configuration.positions.magnitude, rtol=1e-14
        )
        assert again.configuration.classes_index == packing.configuration.classes_index

    def test_header_strings_cannot_inject_lines(self, packing, tmp_path):
        crafted = 'rsa"\nA 0 0 0 1 0\r\\ café\u2028\x00\U000e0001'
        result = PackingResult(binding=packing.binding, source=crafted, run_metadata={"note": "x\ny"})
        path = tmp_path / "p.xyz"
        result.to_xyz(path)
        lines = path.read_text(encoding="utf-8").split("\n")
        assert len(lines) == packing.configuration.count + 3 and lines[-1] == ""
        header = io.xyz.parse_header(lines[1])
        assert header["source"] == crafted
        assert json.loads(header["run_metadata"]) == {"note": "x\ny"}

    def test_multi_frame_round_trip(self, study_folder, tmp_path):
        trajectory = io.load_trajectory(study_folder / "trajectory.npz")
        io.write_xyz(tmp_path / "t.xyz", trajectory, "micrometer")
        again = io.read_trajectory(tmp_path / "t.xyz")
        assert again.frames_m.shape == trajectory.frames_m.shape
        np.testing.assert_allclose(again.frames_m, trajectory.frames_m, rtol=1e-14)
        assert again.steps() == [30, 40, 50, 60]


def _rewrite(path, **changes):
    """The record at ``path`` with some fields replaced (None removes one)."""
    with np.load(path, allow_pickle=False) as data:
        fields = {name: data[name] for name in data.files}
    for name, value in changes.items():
        if value is None:
            fields.pop(name)
        else:
            fields[name] = value
    np.savez(path, **fields)


class TestPackingRecords:
    def test_save_appends_npz_and_load_accepts_both(self, packing, tmp_path):
        packing.save(tmp_path / "x")
        assert (tmp_path / "x.npz").is_file()
        for name in ("x", "x.npz"):
            loaded = PackingResult.load(tmp_path / name)
            assert loaded.configuration.classes_index == packing.configuration.classes_index
        assert loaded.stopping_criterion == "maximum_spheres"
        assert loaded.run_metadata["chunks"] == 1

    def test_version_one_files_still_load(self, packing, tmp_path):
        path = tmp_path / "old.npz"
        packing.save(path)
        state = packing.statistics.__getstate__()
        with np.load(path) as data:
            old = {k: data[k] for k in ("box_lengths_m", "box_volume_m3", "periodic", "positions_m", "radii_m")}
            old.update(classes_index=data["classes_index"], number_of_classes=data["number_of_classes"])
        np.savez(
            path,
            format_version=np.int64(1),
            statistics_counts=np.asarray(state[:5], dtype=np.uint64),
            statistics_figures=np.asarray(state[5:], dtype=np.float64),
            source=np.str_("rsa"),
            run_metadata_json=np.str_(json.dumps({"random_seed": 3})),
            **old,
        )
        loaded = PackingResult.load(path)
        assert loaded.statistics.__getstate__() == state
        np.testing.assert_array_equal(
            loaded.configuration.positions.magnitude, packing.configuration.positions.magnitude
        )

    @pytest.mark.parametrize(
        "changes, fragment",
        [
            ({"format_version": np.int64(3)}, "'format_version' is 3; this Morvane reads versions 1 to 2"),
            ({"radii_m": None}, "field 'radii_m' is missing"),
            ({"radii_m": np.array(["a"])}, "field 'radii_m' has type <U1"),
            ({"positions_m": np.zeros((2, 2))}, "field 'positions_m' has shape (2, 2)"),
            ({"box_lengths_m": np.array([1.0, np.nan, 1.0])}, "field 'box_lengths_m' holds a value that is not finite"),
            ({"number_of_classes": np.uint64(2**40)}, "field 'number_of_classes' is 1099511627776, outside"),
            ({"number_of_classes": np.uint64(1)}, "field 'number_of_classes' is 1, but a sphere has label 1"),
            ({"classes_index": "huge-label"}, "field 'classes_index' holds a label outside [0, 65536)"),
            ({"statistics_sphere_count": np.uint64(7)}, "'statistics_sphere_count' counts 7 spheres"),
            (
                {"positions_m": "overlap"},
                "field 'positions_m' does not describe a packing: contains overlapping spheres",
            ),
            ({"run_metadata_json": np.str_("[" * 100000)}, "field 'run_metadata_json' is not JSON"),
            ({"run_metadata_json": np.str_("[1]")}, "field 'run_metadata_json' is not a JSON object"),
            ({"box_volume_m3": np.float64(1.0)}, "field 'box_volume_m3' does not match box_lengths_m"),
        ],
        ids=[
            "newer-version",
            "missing",
            "wrong-type",
            "wrong-shape",
            "not-finite",
            "huge-class-count",
            "class-count-below-labels",
            "label-range",
            "sphere-count",
            "overlap",
            "deep-json",
            "json-list",
            "volume",
        ],
    )
    def test_damaged_fields_are_named(self, packing, tmp_path, changes, fragment):
        path = tmp_path / "run.npz"
        packing.save(path)
        with np.load(path) as data:
            positions, labels = data["positions_m"], data["classes_index"]
        if isinstance(changes.get("positions_m"), str):
            positions = positions.copy()
            positions[1] = positions[0]
            changes["positions_m"] = positions
        if isinstance(changes.get("classes_index"), str):
            changes["classes_index"] = np.where(labels == 1, 2**31 - 1, labels).astype(np.int64)
            changes["number_of_classes"] = np.uint64(2**31)
        _rewrite(path, **changes)
        with pytest.raises(ValueError) as raised:
            PackingResult.load(path)
        assert str(path) in str(raised.value) and fragment in str(raised.value)

    @pytest.mark.parametrize("damage", ["empty", "truncated", "text", "bomb", "lying-header"])
    def test_damaged_files_raise_value_error_before_allocating(self, packing, tmp_path, damage):
        path = tmp_path / "run.npz"
        packing.save(path)
        data = path.read_bytes()
        if damage == "empty":
            path.write_bytes(b"")
        elif damage == "truncated":
            path.write_bytes(data[: len(data) // 2])
        elif damage == "text":
            path.write_text("positions_m = 1, 2, 3\n")
        elif damage == "bomb":
            # 1 GB of zeros in a file of about a megabyte.
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
                with archive.open("positions_m.npy", "w", force_zip64=True) as member:
                    np.lib.format.write_array_header_1_0(
                        member, {"descr": "<f8", "fortran_order": False, "shape": (2**27,)}
                    )
                    chunk = bytes(2**24)
                    for _ in range(2**30 // 2**24):
                        member.write(chunk)
        else:
            with zipfile.ZipFile(path, "w") as archive:
                header = "{'descr': '<f8', 'fortran_order': False, 'shape': (100000000000,), }"
                archive.writestr(
                    "positions_m.npy",
                    b"\x93NUMPY\x01\x00" + len(header + "\n").to_bytes(2, "little") + (header + "\n").encode(),
                )
        with pytest.raises(ValueError) as raised:
            PackingResult.load(path)
        assert str(path) in str(raised.value)


RESUME_ARGS = ["--spheres", "1200", "--seed", "8", "--quiet", "--bins", "30", *SHORT]


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    out = tmp_path_factory.mktemp("whole")
    assert cli.main(["study", "--out", str(out), *RESUME_ARGS]) == 0
    return out


class TestResume:
    ARGS = RESUME_ARGS

    @pytest.mark.parametrize(
        "interrupt_at, partial",
        [
            (2, "rsa.partial.npz"),
            (4, "compressed.partial.npz"),
            (5, "equilibrated.partial.npz"),
            (8, "equilibrated.partial.npz"),
            (12, "gr.partial.npz"),
        ],
        ids=["rsa", "compression", "warm-up", "production", "gr"],
    )
    def test_resume_equals_the_uninterrupted_run(self, uninterrupted, tmp_path, monkeypatch, interrupt_at, partial):
        calls = []

        def interrupt():
            calls.append(1)
            if len(calls) == interrupt_at:
                raise KeyboardInterrupt

        monkeypatch.setattr(_progress, "_after_chunk", interrupt)
        assert cli.main(["study", "--out", str(tmp_path), *self.ARGS]) == 130
        assert (tmp_path / partial).is_file()
        monkeypatch.setattr(_progress, "_after_chunk", lambda: None)
        assert cli.main(["study", "--out", str(tmp_path), "--resume", *self.ARGS]) == 0
        assert not (tmp_path / partial).exists()
        for name in ("rsa.npz", "equilibrated.npz"):
            resumed, whole = PackingResult.load(tmp_path / name), PackingResult.load(uninterrupted / name)
            np.testing.assert_array_equal(
                resumed.configuration.positions.magnitude, whole.configuration.positions.magnitude
            )
            assert resumed.configuration.classes_index == whole.configuration.classes_index
            # All but the three clock fields.
            assert resumed.statistics.__getstate__()[:12] == whole.statistics.__getstate__()[:12]
            assert dict(resumed.run_metadata) == dict(whole.run_metadata)
        np.testing.assert_array_equal(
            io.load_trajectory(tmp_path / "trajectory.npz").frames_m,
            io.load_trajectory(uninterrupted / "trajectory.npz").frames_m,
        )
        for name in ("gr_simulation.csv", "gr_simulation_error.csv", "gr_percus_yevick.csv", "metropolis.json"):
            assert (tmp_path / name).read_text() == (uninterrupted / name).read_text(), name
        for record in ("contact_shells.npz", "timeseries.npz"):
            with np.load(tmp_path / record) as resumed, np.load(uninterrupted / record) as whole:
                for name in whole.files:
                    np.testing.assert_array_equal(resumed[name], whole[name])
        summaries = [json.loads((folder / "summary.json").read_text()) for folder in (tmp_path, uninterrupted)]
        for summary in summaries:
            summary.pop("seconds")
        assert summaries[0] == summaries[1]

    def test_a_checkpoint_of_other_settings_is_refused(self, tmp_path, monkeypatch, capsys):
        monkeypatch.setattr(_progress, "_after_chunk", lambda: (_ for _ in ()).throw(KeyboardInterrupt))
        assert cli.main(["rsa", "--out", str(tmp_path), *self.ARGS[:5]]) == 130
        monkeypatch.setattr(_progress, "_after_chunk", lambda: None)
        assert cli.main(["rsa", "--out", str(tmp_path), "--resume", "--spheres", "1200", "--seed", "9", "--quiet"]) == 2
        assert "other settings (seed)" in capsys.readouterr().err


class TestCheckpointHooks:
    @pytest.mark.parametrize(
        "change, message",
        [
            ({"positions_m": np.zeros((3, 2))}, "positions_m must have shape (N, 3)."),
            ({"random_engine_state": "1 2 3"}, "random engine state is not valid."),
            ({"accepted_moves": 10**6}, "checkpoint move counters are not consistent."),
        ],
        ids=["shape", "engine", "counters"],
    )
    def test_metropolis_restore_refuses(self, packing, ureg, change, message):
        from Morvane.monte_carlo import MetropolisOptions, MetropolisSimulator

        options = MetropolisOptions()
        options.random_seed = 2
        options.maximum_displacement = 0.1 * ureg.um
        simulator = MetropolisSimulator(packing.domain, packing.configuration, options)
        simulator.run_sweeps(2)
        statistics = simulator.statistics
        arguments = {
            "positions_m": simulator.sphere_configuration.positions.magnitude,
            "displacements_m": simulator.cumulative_displacements.magnitude,
            "attempted_moves": statistics.attempted_moves,
            "accepted_moves": statistics.accepted_moves,
            "rejected_moves": statistics.rejected_moves,
            "completed_sweeps": statistics.completed_sweeps,
            "total_runtime_seconds": 0.0,
            "random_engine_state": simulator._cpp_random_engine_state,
        }
        fresh = MetropolisSimulator(packing.domain, packing.configuration, options)
        fresh._cpp_restore(**arguments)
        assert fresh.statistics.completed_sweeps == 2
        with pytest.raises(ValueError, match=re.escape(message)):
            fresh._cpp_restore(**{**arguments, **change})
