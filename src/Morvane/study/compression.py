"""The compression stage: Metropolis sweeps between isotropic shrinks up to the domain's volume fraction."""

from __future__ import annotations

import pathlib
from typing import Any, Callable

import numpy as np

from .._unit_registry import get_ureg
from ..monte_carlo import CompressionError, CompressionOptions, MetropolisCompressor
from .parameters import COMPRESSION_SWEEPS, StudyFiles
from .progress import Progress, StageShortfall, StudyProgress, no_progress


def compress_packing(
    packing: Any,
    target: float,
    seed: int,
    chunk_sweeps: int = 100,
    maximum_sweeps: int = COMPRESSION_SWEEPS,
    progress: Progress = no_progress,
    on_chunk: Callable[[Any], None] | None = None,
) -> Any:
    """Compress a packing to the packing fraction ``target`` (or expand it to a lower one).

    Metropolis sweeps alternate with isotropic shrinks of the box
    (``MetropolisCompressor``); the last step lands on the target. The run
    proceeds in slices of ``chunk_sweeps`` sweeps, which give exactly the
    result of one uninterrupted compression. ``progress`` receives the growth
    of the packing fraction after each slice, ``on_chunk`` the packing so far.

    Raises
    ------
    StageShortfall
        If ``maximum_sweeps`` sweeps do not reach the target; its ``result``
        is the packing reached.
    """
    ureg = get_ureg()
    radii = np.asarray(packing.configuration.radii.to("meter").magnitude)
    options = CompressionOptions()
    options.random_seed = int(seed)
    options.target_packing_fraction = float(target)
    options.maximum_sweeps = int(maximum_sweeps)
    options.maximum_displacement = 0.1 * float(radii.min()) * ureg.meter
    compressor = MetropolisCompressor(packing.domain, packing.configuration, options)
    reached = compressor.packing_fraction
    while True:
        try:
            result = compressor.run_sweeps(max(1, chunk_sweeps))
        except CompressionError as error:
            if on_chunk is not None:
                on_chunk(error.result)
            raise StageShortfall(
                "compression", error.packing_fraction, target, error.result, f"budget of {maximum_sweeps} sweeps spent"
            ) from None
        if on_chunk is not None:
            on_chunk(result)
        progress(compressor.packing_fraction - reached, "compression")
        reached = compressor.packing_fraction
        if compressor.target_reached:
            return result


def run_compression(
    packing: Any,
    target: float,
    seed: int,
    maximum_sweeps: int = COMPRESSION_SWEEPS,
    out: pathlib.Path | None = None,
    progress: StudyProgress | None = None,
    files: StudyFiles | None = None,
) -> Any:
    """The packing compressed to ``target`` (:func:`compress_packing`);
    ``compressed.npz`` and ``compressed.xyz`` in ``out``, or
    ``compressed.partial.npz`` when interrupted between chunks or out of
    sweeps."""
    progress = progress or StudyProgress()
    files = files or StudyFiles()
    latest: list[Any] = []
    progress.open("compression", target, "phi", fraction=True, initial=packing.packing_fraction)
    try:
        compressed = compress_packing(
            packing, target, seed, maximum_sweeps=maximum_sweeps, progress=progress, on_chunk=latest.append
        )
    except (KeyboardInterrupt, StageShortfall):
        if latest and out is not None:
            latest[-1].save(out / "compressed.partial.npz")
        raise
    finally:
        progress.close()
    if out is not None:
        compressed.save(out / "compressed.npz")
        compressed.to_xyz(out / "compressed.xyz", files.length_unit)
        (out / "compressed.partial.npz").unlink(missing_ok=True)
    return compressed
