"""Options that several commands share, defined once so the commands cannot drift apart."""

from __future__ import annotations

import argparse

from ..study import COMPRESSION_SWEEPS, ENGINE_CHOICES, StudySettings
from ._types import (
    MAXIMUM_BINS,
    MAXIMUM_COUNT,
    MAXIMUM_SEED,
    MAXIMUM_SPHERES,
    MAXIMUM_THREADS,
    MAXIMUM_WARMUP_SWEEPS,
    bounded_int,
    fraction,
    length,
    relative_precision,
    volume_fraction,
)


def add_common_options(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("--out", default="study-output", help="output folder (default: %(default)s)")
    sub.add_argument(
        "--seed",
        type=bounded_int(0, MAXIMUM_SEED),
        default=1,
        help="random seed, 0 for a fresh one (default: %(default)s)",
    )
    sub.add_argument("--quiet", action="store_true", help="no progress bars")


class _Given(argparse.Action):
    """Stores the value and notes that the user gave the option."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, values)
        namespace.given_mixture_options = [*getattr(namespace, "given_mixture_options", []), option_string]


def add_mixture_options(sub: argparse.ArgumentParser) -> None:
    sub.set_defaults(given_mixture_options=[])
    sub.add_argument(
        "--radii",
        action=_Given,
        nargs="+",
        default=["1 micrometer", "1.4 micrometer"],
        help="radius of each size class, with its length unit, e.g. '1 um' '1.4 um' (default: %(default)s)",
    )
    sub.add_argument(
        "--number-fractions",
        action=_Given,
        nargs="+",
        type=fraction,
        default=[0.5, 0.5],
        help="number fraction of each size class, dimensionless (default: %(default)s)",
    )
    sub.add_argument(
        "--size-distribution",
        default=None,
        metavar="KIND:MEAN:WIDTH:N",
        help=(
            "instead of --radii and --number-fractions: N classes by Gauss quadrature of a schulz or lognormal "
            "number distribution of mean radius MEAN (in micrometers unless --radii names another unit) and "
            "relative width WIDTH, e.g. schulz:1.0:0.1:6"
        ),
    )
    sub.add_argument(
        "--volume-fraction",
        action=_Given,
        type=volume_fraction,
        default=0.3,
        help="total volume fraction of the spheres, dimensionless (default: %(default)s)",
    )
    sub.add_argument(
        "--spheres",
        action=_Given,
        type=bounded_int(1, MAXIMUM_SPHERES),
        default=3000,
        help="about how many spheres the cubic box holds; sets its side (default: %(default)s)",
    )


def add_sweep_options(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--warmup-sweeps",
        type=bounded_int(0, MAXIMUM_WARMUP_SWEEPS),
        default=None,
        help="sweeps that relax the packing and tune the maximum displacement (default: until the fluid has "
        "relaxed three times over and Z and S(k) are stationary, in a mixture also 0.55 (L/sigma)^2 tau_alpha "
        "for its composition mode, within a budget of three times 300 sweeps up to volume fraction 0.45, ten "
        "times more for every further 0.065, at least 5000: about 31000 at 0.55)",
    )
    sub.add_argument(
        "--sweeps",
        type=bounded_int(1, 2**63 - 1),
        default=None,
        help="production sweeps (default: ten times the warm-up's last tau_alpha, at least 5000 up to 3000 "
        "spheres, then 1.5e7 moves in all, at least 500 sweeps, and at most twenty times that)",
    )
    sub.add_argument(
        "--snapshots",
        type=bounded_int(1, 10**6),
        default=50,
        help="configurations kept for g(r), evenly spaced (default: %(default)s)",
    )


def add_engine_option(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--engine",
        choices=ENGINE_CHOICES,
        default=StudySettings.engine,
        help="what equilibrates the fluid: Metropolis sweeps, or Newtonian event chains (a sweep of chains costs "
        "about what a Metropolis sweep does; they reach tau_alpha about 9 times sooner in CPU time at volume "
        "fraction 0.50 and 13 to 18 times at 0.55, no sooner at 0.30); automatic: event chains from volume "
        "fraction 0.35 up, Metropolis below; a run resumes only with the engine it began with, which automatic "
        "keeps (default: %(default)s)",
    )


def add_equilibrium_option(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--accept-nonequilibrium",
        action="store_true",
        help="go on when the fluid did not equilibrate (warm-up budget spent, tau_alpha beyond the production, "
        'a crystal growing) and mark the summary "equilibrated": false, instead of stopping with status 3',
    )
    sub.add_argument(
        "--precision",
        type=relative_precision,
        default=None,
        help="relative error on Z and every contact value (e.g. 0.005) that the production aims at: it runs "
        "longer when the warm-up's samples say it needs to, up to its budget; the summary says whether it was "
        "reached (not with --sweeps)",
    )


def add_resume_option(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--resume",
        action="store_true",
        help="continue from the *.partial.npz of an interrupted run (to exactly its uninterrupted result) "
        "and keep the files of stages already done",
    )


def add_length_unit_option(sub: argparse.ArgumentParser, what: str) -> None:
    sub.add_argument(
        "--length-unit",
        default=None,
        help=f"{what}: a length unit (e.g. um) or 'diameter' (the smallest sphere's diameter is 1)",
    )


TRAJECTORY_FORMATS = ("gsd", "xyz", "npz")


def add_trajectory_format_option(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--trajectory-format",
        choices=TRAJECTORY_FORMATS,
        default="gsd",
        help="file the snapshots go to besides trajectory.npz: trajectory.gsd (needs the gsd package), "
        "multi-frame extended trajectory.xyz, or none (npz) (default: %(default)s)",
    )


def add_compression_options(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--compression-sweeps",
        type=bounded_int(0, MAXIMUM_COUNT),
        default=COMPRESSION_SWEEPS,
        help="sweep budget of the compression to the volume fraction; beyond it the command stops with what it "
        "reached (default: %(default)s)",
    )


def add_bins_option(sub: argparse.ArgumentParser) -> None:
    sub.add_argument(
        "--bins",
        type=bounded_int(1, MAXIMUM_BINS),
        default=None,
        help="radial bins from 0 to the largest distance (default: bins of 1/50 of the smallest diameter)",
    )
    sub.add_argument(
        "--r-max",
        type=length,
        default=None,
        help="largest distance of g(r), with its unit, at most half the box side "
        "(default: 6 largest diameters, or half the box side if shorter)",
    )
    sub.add_argument(
        "--threads",
        type=bounded_int(0, MAXIMUM_THREADS),
        default=None,
        help="threads for g(r) and S(k); the result is the same for any number (default: every core)",
    )


def add_structure_factor_options(sub: argparse.ArgumentParser, threads: bool = True) -> None:
    """S(k) and I(q) options; ``threads`` false where ``add_bins_option`` already gave ``--threads``."""
    sub.add_argument(
        "--sk-configurations",
        type=bounded_int(0, 10**6),
        default=StudySettings.structure_factor_configurations,
        help="configurations S(k) averages over, evenly spaced among the snapshots; 0 skips S(k) and I(q) "
        "(default: every snapshot)",
    )
    sub.add_argument(
        "--sk-method",
        choices=("automatic", "grid", "direct"),
        default=StudySettings.structure_factor_method,
        help="S(k) on every box vector by a non-uniform FFT (grid, needs finufft) or by the direct sum; automatic "
        "takes the grid where it is installed and faster (default: %(default)s)",
    )
    sub.add_argument(
        "--k-max",
        type=fraction,
        default=StudySettings.k_max_diameters,
        help="largest wavenumber of S(k) and I(q), in units of one over the number-mean diameter "
        "(default: %(default)s)",
    )
    sub.add_argument(
        "--vectors-per-shell",
        type=bounded_int(0, MAXIMUM_COUNT),
        default=0,
        help="wave vectors sampled per shell of S(k), 0 for all of them (default: %(default)s)",
    )
    if threads:
        sub.add_argument(
            "--threads",
            type=bounded_int(0, MAXIMUM_THREADS),
            default=None,
            help="threads for S(k); the result is the same for any number (default: every core)",
        )
    sub.add_argument(
        "--contrast",
        default="1e-6 1/angstrom**2",
        help="scattering-length-density contrast of every class against the solvent, for I(q) (default: %(default)s)",
    )


def add_study_options(sub: argparse.ArgumentParser) -> None:
    """Every option of the study's mixture, settings and files: ``study`` and ``ensemble`` take them from
    here, so that neither can gain one the other lacks."""
    add_mixture_options(sub)
    add_compression_options(sub)
    add_sweep_options(sub)
    add_engine_option(sub)
    add_equilibrium_option(sub)
    add_bins_option(sub)
    add_length_unit_option(sub, "unit of lengths in the XYZ and GSD files and the figures (default: that of the radii)")
    add_trajectory_format_option(sub)
    add_structure_factor_options(sub, threads=False)
