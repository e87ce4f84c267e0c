"""The RSA stage: a periodic packing of the domain's exact counts at a safe packing fraction."""

from __future__ import annotations

import math
import pathlib
from typing import Any, Callable

import numpy as np

from .._unit_registry import get_ureg
from ..monte_carlo import PackingDomain, RSAOptions, RSASimulator, sampler_from_domain
from .checkpoints import RSA_PARTIAL, RSACheckpoint, rsa_resume_point
from .domain import domain_record
from .parameters import SAFE_RSA_FRACTION, StudyFiles
from .progress import Progress, StageShortfall, StudyProgress, no_progress

# A wide size distribution jams RSA below the safe fraction (its largest
# spheres, dealt late, find no room); the stage then starts again in a larger
# box, by this factor in packing fraction at a time, and the compression takes
# the packing up to the target.
RSA_RETREAT = 0.8
LOWEST_RSA_FRACTION = 0.05


def rsa_stopping_criterion(statistics: Any, options: Any) -> str:
    """The RSA stopping criterion other than the attempt limit that holds ("" when none), in the engine's order."""
    if options.maximum_spheres and statistics.sphere_count >= options.maximum_spheres:
        return "maximum_spheres"
    if options.target_packing_fraction > 0 and options.target_packing_fraction <= statistics.packing_fraction_simulator:
        return "target_packing_fraction"
    if options.maximum_consecutive_rejections and (
        statistics.consecutive_rejections >= options.maximum_consecutive_rejections
    ):
        return "maximum_consecutive_rejections"
    return ""


def rsa_finished(statistics: Any, options: Any) -> bool:
    """Whether one of the RSA stopping criteria other than the attempt limit holds."""
    return bool(rsa_stopping_criterion(statistics, options))


def _sphere_volume(domain: Any) -> float:
    radii = np.asarray(domain.radii.to("meter").magnitude, dtype=float)
    counts = np.asarray(domain.number_of_particles_per_radius, dtype=float)
    return float(np.sum(counts * (4.0 / 3.0) * math.pi * radii**3))


def rsa_box_side(domain: Any, rsa_fraction: float = SAFE_RSA_FRACTION) -> float:
    """Side (metres) of the cube that holds the domain's counts at the RSA fraction.

    The fraction is the lower of the domain's volume fraction and ``rsa_fraction``.
    """
    fraction = min(float(domain.volume_fraction), rsa_fraction)
    return (_sphere_volume(domain) / fraction) ** (1.0 / 3.0)


def rsa_fractions(domain: Any, reached: float | None = None) -> list[float]:
    """The packing fractions the RSA stage tries in turn: the safe one, then lower ones.

    With ``reached``, the fraction of a checkpoint's box, the list starts at
    the fraction of the sequence that box was made for.
    """
    fraction = min(float(domain.volume_fraction), SAFE_RSA_FRACTION)
    fractions = [fraction]
    while fraction * RSA_RETREAT >= LOWEST_RSA_FRACTION:
        fraction *= RSA_RETREAT
        fractions.append(fraction)
    if reached is not None:
        del fractions[: int(np.argmin([abs(f - reached) for f in fractions]))]
    return fractions


def grow_packing(
    domain: Any,
    seed: int,
    chunk_attempts: int = 500,
    progress: Progress = no_progress,
    maximum_chunks: int = 1_000_000,
    on_chunk: Callable[[RSACheckpoint], None] | None = None,
    resume: RSACheckpoint | None = None,
    rsa_fraction: float = SAFE_RSA_FRACTION,
) -> Any:
    """Grow a periodic RSA packing that holds exactly the domain's counts per class.

    The box is the cube of :func:`rsa_box_side`: the packing fraction is the
    lower of the domain's and ``rsa_fraction``, and :func:`compress_packing`
    takes the packing on to a denser target. The radii are dealt in a seeded
    random order (``sampler_from_domain(domain, exact=True)``).

    The run proceeds in slices of ``chunk_attempts`` radii; as the RSA engine
    continues its packing and its random sequence from one ``run`` to the
    next, the slices give exactly the packing of one uninterrupted run.
    ``progress`` receives the growth of the packing fraction after each slice,
    ``on_chunk`` a checkpoint of the run so far, from which ``resume``
    continues it (in this or another process) to the same packing. The
    result's metadata records the ``stopping_criterion`` that ended the run
    and the number of ``chunks``.

    Raises
    ------
    StageShortfall
        If the packing jams before every sphere is placed.
    """
    ureg = get_ureg()
    box = PackingDomain(rsa_box_side(domain, rsa_fraction) * ureg.meter, periodic=True)
    if resume is not None:
        # The checkpoint's own box, to the bit (a wide mixture may have moved to a larger one).
        box = PackingDomain(resume.packing.domain.length_x, periodic=True)
    options = RSAOptions()
    options.random_seed = int(seed)
    options.maximum_spheres = int(domain.number_of_particles_total)
    options.maximum_attempts = int(chunk_attempts)
    sampler = sampler_from_domain(domain, exact=True)
    simulator = RSASimulator(box, sampler, options)
    chunks = 0
    reached = 0.0
    if resume is not None:
        resume.restore(simulator)
        # A chunk ends with every radius it drew placed, so the deck still
        # holds exactly the radii the saved packing lacks.
        placed = np.bincount(
            np.asarray(resume.packing.configuration.classes_index, dtype=np.int64), minlength=len(sampler.counts)
        )
        sampler.deal_from([int(count) - int(done) for count, done in zip(sampler.counts, placed)])
        chunks = resume.chunks
        reached = resume.packing.statistics.packing_fraction_simulator
        progress(reached, "rsa")
    result = None
    criterion = "maximum_attempts"
    while chunks < maximum_chunks:
        result = simulator.run()
        chunks += 1
        statistics = result.statistics
        if on_chunk is not None:
            on_chunk(RSACheckpoint.capture(simulator, result, chunks))
        progress(statistics.packing_fraction_simulator - reached, "rsa")
        reached = statistics.packing_fraction_simulator
        held = rsa_stopping_criterion(statistics, options)
        if held:
            criterion = held
            break
    if result is None:
        options.maximum_attempts = 0
        result = simulator.run()
    if result.configuration.count < options.maximum_spheres:
        raise StageShortfall(
            "rsa",
            reached,
            min(float(domain.volume_fraction), rsa_fraction),
            result,
            f"{result.configuration.count} of {options.maximum_spheres} spheres placed",
        )
    return result.with_metadata(stopping_criterion=criterion, chunks=chunks)


def run_rsa(
    domain: Any,
    seed: int,
    out: pathlib.Path | None = None,
    progress: StudyProgress | None = None,
    files: StudyFiles | None = None,
) -> Any:
    """The RSA packing of the domain's exact counts (:func:`grow_packing`);
    ``rsa.npz`` and ``rsa.xyz`` in ``out``, or the checkpoint ``rsa.partial.npz``
    when interrupted between chunks or short of room for every sphere."""
    progress = progress or StudyProgress()
    files = files or StudyFiles()
    settings = {"seed": seed, "domain": domain_record(domain)}
    resume = None
    if out is not None and files.resume:
        resume, done = rsa_resume_point(out, settings)
        if done is not None:
            return done
    latest: list[RSACheckpoint] = []
    # A checkpoint continues at the fraction its box was made for.
    reached = None
    if resume is not None:
        reached = _sphere_volume(domain) / float(resume.packing.domain.volume.to("m**3").magnitude)
    fractions = rsa_fractions(domain, reached)
    for attempt, fraction in enumerate(fractions):
        progress.open("rsa", fraction, "phi", fraction=True)
        try:
            packing = grow_packing(
                domain,
                seed,
                progress=progress,
                on_chunk=lambda c: latest.__setitem__(slice(None), [c]),
                resume=resume,
                rsa_fraction=fraction,
            )
            break
        except StageShortfall:
            if attempt + 1 < len(fractions):
                latest.clear()
                resume = None
                continue
            if latest and out is not None:
                latest[-1].save(out / RSA_PARTIAL, settings)
            raise
        except KeyboardInterrupt:
            if latest and out is not None:
                latest[-1].save(out / RSA_PARTIAL, settings)
            raise
        finally:
            progress.close()
    if out is not None:
        # A compression of an earlier RSA packing is stale now.
        (out / "compressed.npz").unlink(missing_ok=True)
        packing.save(out / "rsa.npz")
        packing.to_xyz(out / "rsa.xyz", files.length_unit)
        # What an earlier interrupted run saved is superseded now.
        (out / RSA_PARTIAL).unlink(missing_ok=True)
    return packing
