"""What a study is asked to do: the mixture, how long and how finely to measure, how to write files,
and the defaults that fill what is not given."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Sequence

# RSA grows every packing at no more than this fraction. Dealing exact counts
# means the last, often large, spheres must still find room: a 5-class
# mixture with radii 1 to 2 only just places them all at 0.30 (one species
# jams near 0.38), so RSA stops well below; compression takes the packing on
# to denser targets.
SAFE_RSA_FRACTION = 0.25


# Sweep budget of a compression; a few hundred sweeps take the RSA packing
# to 0.5 whatever the number of spheres.
COMPRESSION_SWEEPS = 20_000


@dataclass
class StudyParameters:
    """The mixture of a study; lengths in ``length_unit``."""

    radii: Sequence[float] = (1.0, 1.4)
    number_fractions: Sequence[float] = (0.5, 0.5)
    volume_fraction: float = 0.3
    spheres: int = 3000
    length_unit: str = "micrometer"


@dataclass
class StudySettings:
    """How long a study runs and how finely it measures."""

    # None: default_warmup_sweeps of the packing fraction.
    warmup_sweeps: int | None = None
    # None: default_production_sweeps of the packing's sphere count.
    production_sweeps: int | None = None
    # Sweep budget of the compression to the volume fraction.
    compression_sweeps: int = COMPRESSION_SWEEPS
    snapshots: int = 50
    # g(r) bins and range: None takes default_gr_range (bins of 1/50 of the
    # smallest diameter up to 6 largest diameters or half the box side).
    bins: int | None = None
    r_max_m: float | None = None
    # Threads for g(r) and S(k); None uses every core. Results do not depend on it.
    threads: int | None = None
    # S(k) and I(q): configurations averaged (evenly spaced among the
    # snapshots; None: every snapshot; 0 skips the stage), the largest
    # wavenumber in units of one over the number-mean diameter, wave vectors
    # per shell (0: all), the contrast of every class, 1/m^2 (1e14 is
    # 1e-6 / Å^2), and how S(k) is computed ("automatic", "grid" or
    # "direct"). S(k) uses ``threads`` too.
    structure_factor_configurations: int | None = None
    k_max_diameters: float = 20.0
    vectors_per_shell: int = 0
    contrast_per_m2: float = 1e14
    structure_factor_method: str = "automatic"
    # Go on with a run that is no equilibrium fluid (a warm-up out of budget, tau_alpha beyond the
    # production, a crystal), marking the summary "equilibrated": false, instead of stopping.
    accept_nonequilibrium: bool = False
    # With production_sweeps None: the relative error on Z and every contact value the production aims at
    # (it runs longer when the warm-up's samples say so, within its budget); None aims at none.
    precision: float | None = None
    # What equilibrates the fluid: "metropolis", "event-chain" (Newtonian event chains, whose sweep costs
    # about what a Metropolis sweep does; see ``engines``) or "automatic" (event chains from packing
    # fraction 0.35 up, where they relax the fluid sooner; Metropolis below; a resumed run keeps the
    # engine it began with). Compression is Metropolis either way.
    engine: str = "automatic"


@dataclass
class StudyFiles:
    """How the stages write their files and continue interrupted runs.

    ``length_unit``: lengths in the XYZ and GSD files and on the figures' axes
    (a pint unit, or ``"diameter"`` for the smallest sphere's diameter);
    ``trajectory_format``: ``"gsd"`` (``trajectory.gsd``, needs the ``gsd``
    package), ``"xyz"`` (multi-frame ``trajectory.xyz``) or ``"npz"`` (only
    ``trajectory.npz``, which is always written); ``resume``: continue from
    the checkpoints of an interrupted run and keep the results of stages
    already done.
    """

    length_unit: str = "meter"
    trajectory_format: str = "npz"
    resume: bool = False


WARMUP_BUDGET_FACTOR = 3
WARMUP_BUDGET_FLOOR = 5000


def default_warmup_sweeps(packing_fraction: float) -> int:
    """Warm-up sweeps of the study: 300 up to packing fraction 0.45, then ten
    times more for every further 0.065 (about 1,760 at 0.50 and 10,400 at
    0.55), at most 100,000. A compressed packing is no equilibrium state, and
    a dense fluid relaxes ever more slowly: at 0.55, 300 sweeps leave the
    contact values about 10% high and 2,000 about 5%."""
    excess = max(0.0, float(packing_fraction) - 0.45)
    return int(min(100_000, round(300 * 10 ** (excess / 0.065))))


def warmup_budget_sweeps(packing_fraction: float) -> int:
    """Most sweeps a warm-up of open length may take: WARMUP_BUDGET_FACTOR times
    ``default_warmup_sweeps``, at least ``WARMUP_BUDGET_FLOOR``. A fluid that
    has not relaxed by then is glassy on the time scale of the study. The
    floor leaves a mixture's warm-up room to outlast its composition mode
    (some 4,000 sweeps at 0.45) where the fluid itself relaxes within
    hundreds."""
    return int(max(WARMUP_BUDGET_FLOOR, WARMUP_BUDGET_FACTOR * default_warmup_sweeps(packing_fraction)))


def default_production_sweeps(spheres: int) -> int:
    """Production sweeps of the study: 5000 up to 3000 spheres, then the
    same number of moves (at least 500 sweeps), since each configuration of a
    larger box holds proportionally more pairs."""
    if spheres <= 3000:
        return 5000
    return max(500, int(round(5000 * 3000 / spheres)))
