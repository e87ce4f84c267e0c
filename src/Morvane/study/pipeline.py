"""``run_study``: the stages of a study, one after the other."""

from __future__ import annotations

import pathlib
import time

import numpy as np

from .compression import run_compression
from .contact import compare_contact_values
from .domain import composition, make_domain, write_domain
from .engines import check_engine
from .equilibration import configurations_of, run_equilibration
from .equilibrium import apply_relaxation, judge_equilibration
from .figures import draw_figures
from .files import write_json
from .limits import check_study_size
from .pair_correlation import run_pair_correlation
from .parameters import StudyFiles, StudyParameters, StudySettings
from .progress import StudyProgress
from .reciprocal import evenly_spaced, run_reciprocal
from .rsa import run_rsa
from .summary import StudyResult, study_summary
from .theory import run_percus_yevick, run_rational_function


class _Laps:
    """Seconds of each stage, for the summary."""

    def __init__(self) -> None:
        self.seconds: dict[str, float] = {}
        self.mark = time.perf_counter()

    def __call__(self, name: str) -> None:
        now = time.perf_counter()
        self.seconds[name] = round(now - self.mark, 3)
        self.mark = now


def run_study(
    parameters: StudyParameters,
    seed: int,
    settings: StudySettings | None = None,
    out: pathlib.Path | None = None,
    progress: StudyProgress | None = None,
    figures: bool = True,
    files: StudyFiles | None = None,
) -> StudyResult:
    """Run the whole study of one mixture from one seed.

    With a folder ``out`` every stage writes its files there, then one figure
    for each pair of classes (unless ``figures`` is false) and ``summary.json``;
    without one nothing is written. Equal parameters, settings and seed give
    equal results, the ``seconds`` timings of the summary aside. ``files``
    sets the files' length unit (default: that of the radii), the trajectory
    format and whether an interrupted study is resumed.
    """
    settings = settings or StudySettings()
    progress = progress or StudyProgress()
    files = files or StudyFiles(length_unit=parameters.length_unit)
    lap = _Laps()

    check_engine(settings.engine)
    domain = make_domain(parameters)
    check_study_size(domain, settings)
    if out is not None:
        write_domain(domain, parameters, out)
    lap("domain")
    packing = run_rsa(domain, seed, out, progress, files)
    lap("rsa")
    compressed = run_compression(
        packing, float(domain.volume_fraction), seed, settings.compression_sweeps, out, progress, files
    )
    lap("compression")
    run = run_equilibration(
        compressed,
        seed,
        settings.warmup_sweeps,
        settings.production_sweeps,
        settings.snapshots,
        out,
        progress,
        files,
        settings.accept_nonequilibrium,
        settings.precision,
        settings.engine,
    )
    lap("equilibrate")
    relaxation = judge_equilibration(
        run, compressed, settings.warmup_sweeps, settings.production_sweeps, settings.accept_nonequilibrium
    )
    lap("relaxation")
    final = run.result
    radii_m = np.asarray(final.configuration.radii.to("meter").magnitude)
    classes_index = np.asarray(final.configuration.classes_index, dtype=np.int32)
    measured = run_pair_correlation(
        final.domain,
        radii_m,
        classes_index,
        configurations_of(run),
        settings.bins,
        out,
        progress,
        settings.r_max_m,
        settings.threads,
        files,
    )
    lap("gr")
    class_radii_m, densities = composition(final)
    g_py = run_percus_yevick(class_radii_m, densities, measured.centers_m, out)
    g_rfa = run_rational_function(class_radii_m, densities, measured.centers_m, out)
    contact = compare_contact_values(packing, run.contact_samples, class_radii_m, densities)
    if figures and out is not None:
        draw_figures(out, measured, class_radii_m, densities, final, files.length_unit)
    lap("py_and_figures")
    reciprocal = None
    if settings.structure_factor_configurations != 0:
        reciprocal = run_reciprocal(
            final.domain,
            radii_m,
            classes_index,
            evenly_spaced(configurations_of(run), settings.structure_factor_configurations),
            class_radii_m,
            densities,
            settings.k_max_diameters,
            settings.vectors_per_shell,
            0 if settings.threads is None else settings.threads,
            settings.contrast_per_m2,
            parameters.length_unit,
            out,
            progress,
            figures,
            settings.structure_factor_method,
        )
        lap("sk_and_iq")

    summary = study_summary(
        parameters, seed, domain, packing, compressed, run, class_radii_m, contact, reciprocal, lap.seconds
    )
    apply_relaxation(summary, relaxation, run.seconds_per_sweep)
    if out is not None:
        write_json(out / "summary.json", summary)
    return StudyResult(
        summary=summary,
        domain=domain,
        packing=packing,
        equilibration=run,
        centers_m=measured.centers_m,
        g_simulation=measured.g,
        g_simulation_error=measured.error,
        g_percus_yevick=g_py,
        g_rational_function=g_rfa,
        contact=contact.simulated,
        class_radii_m=class_radii_m,
        densities_per_m3=densities,
        reciprocal=reciprocal,
    )
