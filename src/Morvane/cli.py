"""The ``morvane`` command: the whole study, or one stage at a time.

Stages read and write files in one output folder:

    domain       -> domain.json, domain.txt
    rsa          domain.json -> rsa.npz, rsa.xyz
    equilibrate  rsa.npz -> equilibrated.npz, equilibrated.xyz, trajectory.npz, metropolis.json
    gr           trajectory.npz -> gr_simulation.csv
    py           domain.json or the packing -> gr_percus_yevick.csv
    study        all of them, then one figure for each species pair and summary.json

A user mistake (missing file, bad number, unknown unit) prints one line and
exits with status 2; Ctrl-C between chunks saves what is done and exits 130.
"""

from __future__ import annotations

import argparse
import json
import math
import pathlib
import sys
import time
from typing import Any, Sequence

import numpy as np

from . import study
from ._unit_registry import get_ureg

EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class UserError(Exception):
    """A mistake in what the user asked for; shown as one line."""


def _after_chunk() -> None:
    """Runs between chunks of every long stage (a hook for tests)."""


# --------------------------------------------------------------------------
# Argument parsing
# --------------------------------------------------------------------------


def _length(text: str) -> Any:
    import pint

    ureg = get_ureg()
    try:
        quantity = ureg.Quantity(text)
    except (pint.errors.UndefinedUnitError, pint.errors.DefinitionSyntaxError) as error:
        raise UserError(f"unknown unit in length {text!r}: {error}") from None
    except Exception:
        raise UserError(f"not a length: {text!r}") from None
    if not quantity.check("[length]"):
        raise UserError(f"not a length: {text!r} (give a number and a length unit, e.g. '1.4 um')")
    return quantity


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text!r}")
    return value


def _fraction(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # one line, status 2, no usage dump
        raise UserError(message)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="morvane",
        description="Hard-sphere packings: RSA growth, Metropolis equilibration, g_ab(r) and Percus-Yevick theory.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    def add(name: str, help_text: str, *, physics: bool = False) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help_text, description=help_text)
        sub.add_argument("--out", default="study-output", help="output folder (default: %(default)s)")
        sub.add_argument(
            "--seed", type=_positive_int, default=1, help="random seed, 0 for a fresh one (default: %(default)s)"
        )
        sub.add_argument("--quiet", action="store_true", help="no progress bars")
        if physics:
            sub.add_argument(
                "--radii",
                nargs="+",
                default=["1 micrometer", "1.4 micrometer"],
                help="radius of each size class, with its length unit, e.g. '1 um' '1.4 um' (default: %(default)s)",
            )
            sub.add_argument(
                "--number-fractions",
                nargs="+",
                type=_fraction,
                default=[0.5, 0.5],
                help="number fraction of each size class, dimensionless (default: %(default)s)",
            )
            sub.add_argument(
                "--volume-fraction",
                type=_fraction,
                default=0.3,
                help="total volume fraction of the spheres, dimensionless (default: %(default)s)",
            )
            sub.add_argument(
                "--spheres",
                type=_positive_int,
                default=3000,
                help="about how many spheres the cubic box holds; sets its side (default: %(default)s)",
            )
        return sub

    add("domain", "the polydisperse domain: integer counts per size class", physics=True)
    add(
        "rsa",
        "grow a periodic RSA packing to the domain's volume fraction (reads domain.json if present)",
        physics=True,
    )
    for name, help_text in (
        ("equilibrate", "equilibrate rsa.npz by Metropolis sweeps"),
        ("study", "the whole workflow with figures and a summary"),
    ):
        sub = add(name, help_text, physics=name == "study")
        sub.add_argument(
            "--warmup-sweeps",
            type=_positive_int,
            default=300,
            help="sweeps that tune the maximum displacement (default: %(default)s)",
        )
        sub.add_argument("--sweeps", type=_positive_int, default=5000, help="production sweeps (default: %(default)s)")
        sub.add_argument(
            "--snapshots",
            type=_positive_int,
            default=50,
            help="configurations kept for g(r), evenly spaced (default: %(default)s)",
        )
        if name == "study":
            sub.add_argument(
                "--bins",
                type=_positive_int,
                default=200,
                help="radial bins up to half the box side (default: %(default)s)",
            )
    gr = add("gr", "partial g_ab(r) averaged over trajectory.npz")
    gr.add_argument(
        "--bins", type=_positive_int, default=200, help="radial bins up to half the box side (default: %(default)s)"
    )
    add("py", "Percus-Yevick g_ij(r) of the packing's mixture on the bins of gr_simulation.csv")
    return parser


# --------------------------------------------------------------------------
# Stages
# --------------------------------------------------------------------------


class Progress:
    """tqdm bars on standard error, one per stage, silent when asked."""

    def __init__(self, quiet: bool) -> None:
        self.quiet = quiet
        self.planned: dict[str, tuple[float, str]] = {}
        self.bars: dict[str, Any] = {}

    def open(self, name: str, total: float, unit: str) -> None:
        """Plan a bar; it appears with its first update, so bars don't interleave."""
        if not self.quiet:
            self.planned[name] = (total, unit)

    def __call__(self, done: float, name: str) -> None:
        if name in self.planned:
            from tqdm import tqdm

            for bar in self.bars.values():
                bar.close()
            total, unit = self.planned.pop(name)
            self.bars[name] = tqdm(total=total, desc=name, unit=unit, file=sys.stderr, dynamic_ncols=True)
        bar = self.bars.get(name)
        if bar is not None:
            bar.update(done)
        _after_chunk()

    def close(self) -> None:
        for bar in self.bars.values():
            bar.close()
        self.bars.clear()
        self.planned.clear()


def _parameters(args: argparse.Namespace) -> study.StudyParameters:
    radii = [_length(text) for text in args.radii]
    unit = radii[0].units
    if len(args.number_fractions) != len(radii):
        raise UserError("give one number fraction per radius.")
    return study.StudyParameters(
        radii=[float(r.to(unit).magnitude) for r in radii],
        number_fractions=list(args.number_fractions),
        volume_fraction=args.volume_fraction,
        spheres=args.spheres,
        length_unit=str(unit),
    )


def _require(path: pathlib.Path, made_by: str) -> pathlib.Path:
    if not path.is_file():
        raise UserError(f"{path} not found (run 'morvane {made_by}' first).")
    return path


def stage_domain(parameters: study.StudyParameters, out: pathlib.Path) -> Any:
    domain = study.make_domain(parameters)
    record = study.domain_record(domain)
    record["length_unit"] = parameters.length_unit
    study.write_json(out / "domain.json", record)
    table = domain.bins_table()
    (out / "domain.txt").write_text(table, encoding="utf-8")
    return domain


def _load_domain(args: argparse.Namespace, out: pathlib.Path) -> Any:
    path = out / "domain.json"
    if path.is_file():
        return study.domain_from_record(json.loads(path.read_text(encoding="utf-8")))
    return stage_domain(_parameters(args), out)


def stage_rsa(args: argparse.Namespace, out: pathlib.Path, progress: Progress, domain: Any) -> Any:
    latest: list[Any] = []
    progress.open("rsa", float(domain.volume_fraction), "phi")
    try:
        packing = study.grow_packing(domain, args.seed, progress=progress, on_chunk=latest.append)
    except KeyboardInterrupt:
        if latest:
            latest[-1].save(out / "rsa.partial.npz")
        raise
    finally:
        progress.close()
    packing.save(out / "rsa.npz")
    packing.to_xyz(out / "rsa.xyz")
    return packing


def stage_equilibrate(
    args: argparse.Namespace, out: pathlib.Path, progress: Progress, packing: Any
) -> study.Equilibration:
    latest: list[Any] = []

    def keep(result: Any, snapshots: list[np.ndarray]) -> None:
        latest[:] = [result, list(snapshots)]

    progress.open("warm-up", args.warmup_sweeps, "sweep")
    progress.open("production", args.sweeps, "sweep")
    try:
        run = study.equilibrate(
            packing,
            args.seed,
            warmup_sweeps=args.warmup_sweeps,
            production_sweeps=args.sweeps,
            snapshots=args.snapshots,
            progress=progress,
            on_chunk=keep,
        )
    except KeyboardInterrupt:
        if latest:
            latest[0].save(out / "equilibrated.partial.npz")
            if latest[1]:
                _save_trajectory(out / "trajectory.partial.npz", latest[0], latest[1])
        raise
    finally:
        progress.close()
    run.result.save(out / "equilibrated.npz")
    run.result.to_xyz(out / "equilibrated.xyz")
    snapshots = run.snapshots or [np.asarray(run.result.configuration.positions.to("meter").magnitude)]
    _save_trajectory(out / "trajectory.npz", run.result, snapshots)
    study.write_json(
        out / "metropolis.json",
        {
            "maximum_displacement_m": run.maximum_displacement_m,
            "warmup_acceptance": run.warmup_acceptance,
            "production_acceptance": run.production_acceptance,
            "production_sweeps": run.production_sweeps,
            "snapshots": len(snapshots),
        },
    )
    return run


def _save_trajectory(path: pathlib.Path, result: Any, snapshots: Sequence[np.ndarray]) -> None:
    configuration = result.configuration
    np.savez(
        path,
        box_lengths_m=np.asarray(result.domain.lengths.to("meter").magnitude),
        periodic=np.bool_(result.domain.periodic),
        radii_m=np.asarray(configuration.radii.to("meter").magnitude),
        classes_index=np.asarray(configuration.classes_index, dtype=np.int32),
        positions_m=np.asarray(snapshots, dtype=np.float64).reshape(len(snapshots), -1, 3),
    )


def stage_gr(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> tuple[np.ndarray, np.ndarray]:
    from .monte_carlo import PackingDomain

    ureg = get_ureg()
    with np.load(_require(out / "trajectory.npz", "equilibrate"), allow_pickle=False) as data:
        box = PackingDomain([float(v) * ureg.meter for v in data["box_lengths_m"]], periodic=bool(data["periodic"]))
        radii, labels, snapshots = data["radii_m"], data["classes_index"], data["positions_m"]
    progress.open("g(r)", len(snapshots), "config")
    try:
        centers, g = study.average_pair_correlation(box, radii, labels, list(snapshots), args.bins, progress=progress)
    finally:
        progress.close()
    study.write_gr_csv(out / "gr_simulation.csv", centers, g)
    return centers, g


def _composition(out: pathlib.Path) -> tuple[np.ndarray, np.ndarray]:
    """Class radii (m) and number densities (1/m^3) of the packing."""
    from .monte_carlo import PackingResult

    for name in ("equilibrated.npz", "rsa.npz"):
        if (out / name).is_file():
            packing = PackingResult.load(out / name)
            configuration = packing.configuration
            radii = np.asarray(configuration.radii.to("meter").magnitude)
            labels = np.asarray(configuration.classes_index)
            classes = packing.number_of_classes
            volume = float(packing.domain.volume.to("meter**3").magnitude)
            counts = np.bincount(labels, minlength=classes)
            return study.class_radii(radii, labels, classes), counts / volume
    raise UserError(f"{out / 'rsa.npz'} not found (run 'morvane rsa' first).")


def stage_py(
    out: pathlib.Path, centers: np.ndarray | None = None
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """PY g on the bin centres; returns them, g, and the class radii and densities used."""
    radii, densities = _composition(out)
    if centers is None:
        centers, _ = study.read_gr_csv(_require(out / "gr_simulation.csv", "gr"))
    present = ~np.isnan(radii)
    g_present = study.percus_yevick(radii[present], densities[present], centers)
    g = np.zeros((len(radii), len(radii), len(centers)))
    index = np.flatnonzero(present)
    g[np.ix_(index, index)] = g_present
    study.write_gr_csv(out / "gr_percus_yevick.csv", centers, g)
    return centers, g, radii, densities


def stage_study(args: argparse.Namespace, out: pathlib.Path, progress: Progress) -> dict[str, Any]:
    started = time.perf_counter()
    timings: dict[str, float] = {}

    def lap(name: str, since: float) -> float:
        now = time.perf_counter()
        timings[name] = round(now - since, 3)
        return now

    parameters = _parameters(args)
    domain = stage_domain(parameters, out)
    mark = lap("domain", started)
    packing = stage_rsa(args, out, progress, domain)
    mark = lap("rsa", mark)
    run = stage_equilibrate(args, out, progress, packing)
    mark = lap("equilibrate", mark)
    centers, g_sim = stage_gr(args, out, progress)
    mark = lap("gr", mark)
    _, _, radii, densities = stage_py(out, centers)
    classes = len(radii)
    scale = float(get_ureg().Quantity(1.0, parameters.length_unit).to("meter").magnitude)

    # PY on a fine grid for the figures; its contact values in closed form.
    present = np.flatnonzero(~np.isnan(radii))
    pairs = [(a, b) for a, b in study.species_pairs(classes) if a in present and b in present]
    fine = np.linspace(0.0, float(centers[-1]), 1200)
    g_fine = study.percus_yevick(radii[present], densities[present], fine, float(np.nanmin(radii)) / 100.0)
    contact = study.percus_yevick_contact_values(radii[present], densities[present])
    # The RSA packing before equilibration, for comparison: RSA is no
    # equilibrium ensemble, and its contact values fall below the fluid's.
    _, g_rsa = packing.configuration.compute_partial_pair_correlation_function(
        packing.domain, len(centers), maximum_pairs=0
    )
    contact_rsa: dict[str, float] = {}
    contact_py: dict[str, float] = {}
    contact_sim: dict[str, float] = {}
    for a, b in pairs:
        ia, ib = int(np.searchsorted(present, a)), int(np.searchsorted(present, b))
        key = f"{a}{b}"
        contact_sim[key] = study.contact_value_from_histogram(centers, g_sim[a, b], float(radii[a] + radii[b]))
        contact_py[key] = float(contact[ia, ib])
        contact_rsa[key] = study.contact_value_from_histogram(centers, g_rsa[a, b], float(radii[a] + radii[b]))
        study.plot_pair(
            out / f"gr_{a}{b}.png",
            a,
            b,
            centers,
            g_sim[a, b],
            fine,
            g_fine[ia, ib],
            parameters.length_unit,
            scale,
            float(radii[a] + radii[b]),
        )
    lap("py_and_figures", mark)

    final = run.result
    summary = {
        "spheres": final.configuration.count,
        "box_side_m": float(domain.size.to("meter").magnitude),
        "length_unit": parameters.length_unit,
        "class_radii_m": [float(r) for r in radii],
        "counts_domain": [int(c) for c in domain.number_of_particles_per_radius],
        "counts_packing": [
            int(c) for c in np.bincount(np.asarray(final.configuration.classes_index), minlength=classes)
        ],
        "volume_fraction_target": float(domain.volume_fraction),
        "packing_fraction_rsa": float(packing.statistics.packing_fraction_geometry),
        "packing_fraction_final": float(final.statistics.packing_fraction_geometry),
        "rsa_attempted_insertions": int(packing.statistics.attempted_insertions),
        "maximum_displacement_m": run.maximum_displacement_m,
        "acceptance_warmup": run.warmup_acceptance,
        "acceptance_production": run.production_acceptance,
        "production_sweeps": run.production_sweeps,
        "snapshots": len(run.snapshots),
        "contact_rsa": contact_rsa,
        "contact_simulation": contact_sim,
        "contact_percus_yevick": contact_py,
        "seconds": timings,
        "seed": args.seed,
    }
    study.write_json(out / "summary.json", summary)
    return summary


def format_summary(summary: dict[str, Any]) -> str:
    unit_scale = float(get_ureg().Quantity(1.0, summary["length_unit"]).to("meter").magnitude)
    rows = [
        ("spheres", str(summary["spheres"])),
        ("box side", f"{summary['box_side_m'] / unit_scale:.4g} {summary['length_unit']}"),
        (
            "class radii",
            ", ".join(f"{r / unit_scale:.4g}" for r in summary["class_radii_m"]) + f" {summary['length_unit']}",
        ),
        ("counts (domain)", ", ".join(map(str, summary["counts_domain"]))),
        ("counts (packing)", ", ".join(map(str, summary["counts_packing"]))),
        ("volume fraction (target)", f"{summary['volume_fraction_target']:.4f}"),
        ("packing fraction (RSA)", f"{summary['packing_fraction_rsa']:.4f}"),
        ("packing fraction (final)", f"{summary['packing_fraction_final']:.4f}"),
        ("max displacement", f"{summary['maximum_displacement_m'] / unit_scale:.4g} {summary['length_unit']}"),
        ("acceptance (production)", f"{summary['acceptance_production']:.3f}"),
    ]
    for key in summary["contact_simulation"]:
        rows.append(
            (
                f"g_{key}(contact) RSA / MC / PY",
                f"{summary['contact_rsa'][key]:.3f} / {summary['contact_simulation'][key]:.3f} / "
                f"{summary['contact_percus_yevick'][key]:.3f}",
            )
        )
    width = max(len(label) for label, _ in rows)
    value_width = max(len(value) for _, value in rows)
    border = "+" + "-" * (width + 2) + "+" + "-" * (value_width + 2) + "+"
    lines = [border] + [f"| {label:<{width}} | {value:>{value_width}} |" for label, value in rows] + [border]
    return "\n".join(lines)


# --------------------------------------------------------------------------
# Entry point
# --------------------------------------------------------------------------


def main(argv: Sequence[str] | None = None) -> int:
    import pint

    try:
        args = build_parser().parse_args(argv)
        if args.command is None:
            build_parser().print_help()
            return EXIT_USAGE
        out = pathlib.Path(args.out)
        out.mkdir(parents=True, exist_ok=True)
        progress = Progress(args.quiet)
        if args.command == "domain":
            print(stage_domain(_parameters(args), out).bins_table(), end="")
        elif args.command == "rsa":
            packing = stage_rsa(args, out, progress, _load_domain(args, out))
            print(packing)
        elif args.command == "equilibrate":
            from .monte_carlo import PackingResult

            run = stage_equilibrate(args, out, progress, PackingResult.load(_require(out / "rsa.npz", "rsa")))
            print(f"{run.result}  acceptance={run.production_acceptance:.3f}")
        elif args.command == "gr":
            stage_gr(args, out, progress)
            print(f"wrote {out / 'gr_simulation.csv'}")
        elif args.command == "py":
            stage_py(out)
            print(f"wrote {out / 'gr_percus_yevick.csv'}")
        elif args.command == "study":
            summary = stage_study(args, out, progress)
            print(format_summary(summary))
            print(f"results in {out}/")
        return 0
    except KeyboardInterrupt:
        print("morvane: interrupted; what was done is saved.", file=sys.stderr)
        return EXIT_INTERRUPTED
    except UserError as error:
        print(f"morvane: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except (OSError, ValueError, TypeError, pint.errors.PintError) as error:
        print(f"morvane: error: {error}", file=sys.stderr)
        return EXIT_USAGE


def run() -> None:
    """Console-script entry point."""
    sys.exit(main())
