"""Files: packing records (checked load against a plain np.load), GSD trajectories, and the cost of checkpoints."""

from __future__ import annotations

import pathlib
import tempfile

import numpy as np

from run import median_seconds

from Morvane import io, study


def _packing(spheres: int):
    domain = study.make_domain(study.StudyParameters(spheres=spheres))
    return study.grow_packing(domain, seed=3)


def _record_round_trip() -> dict:
    spheres = 20000
    packing = _packing(spheres)
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "run.npz"
        packing.save(path)

        def plain() -> None:
            with np.load(path, allow_pickle=False) as data:
                for name in data.files:
                    data[name]

        checked = median_seconds(lambda: io.load_packing(path), repeats=5)
        unchecked = median_seconds(plain, repeats=5)
    return {
        "name": "files.load_packing",
        "parameters": {"spheres": packing.configuration.count},
        "median_seconds": checked,
        "spheres_per_second": packing.configuration.count / checked,
        "plain_np_load_seconds": unchecked,
        "ratio_to_plain_np_load": checked / unchecked,
    }


def _gsd_trajectory() -> dict:
    packing = _packing(3000)
    positions = np.asarray(packing.configuration.positions.to("m").magnitude)
    frames = 50
    trajectory = io.Trajectory.from_result(packing, [positions] * frames)
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "t.gsd"
        write = median_seconds(lambda: io.write_gsd(path, trajectory, "micrometer"), repeats=3)
        read = median_seconds(lambda: io.read_gsd(path), repeats=3)
    return {
        "name": "files.gsd_trajectory",
        "parameters": {"spheres": packing.configuration.count, "frames": frames},
        "median_seconds": write + read,
        "write_seconds": write,
        "read_seconds": read,
        "frames_per_second_written": frames / write,
    }


def _checkpoint_cost() -> dict:
    # The RSA stage captures a checkpoint after every chunk; compared with the
    # same chunked run that captures nothing.
    domain = study.make_domain(study.StudyParameters(spheres=6000))
    kept: list[object] = []
    with_checkpoints = median_seconds(lambda: study.grow_packing(domain, seed=5, on_chunk=kept.append), repeats=3)
    without = median_seconds(lambda: study.grow_packing(domain, seed=5), repeats=3)
    return {
        "name": "files.rsa_checkpoints",
        "parameters": {"spheres": 6000, "chunk_attempts": 500},
        "median_seconds": with_checkpoints,
        "chunks": len(kept) // 3,
        "plain_seconds": without,
        "ratio_to_plain": with_checkpoints / without,
    }


def cases():
    return [_record_round_trip, _gsd_trajectory, _checkpoint_cost]
