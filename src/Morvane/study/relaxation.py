"""The equilibration's time series: what the fluid's observables did sweep by sweep, when the warm-up may
end, and how long the fluid takes to forget its configuration.

During the warm-up (after every chunk) and the production (with every contact-shell sample) one row is
recorded: the sweep, Z and the contact values of that sample alone, S(k) near its first peak, and
F_s(k = 2 pi / sigma, t) (sigma: the number-mean diameter) of the displacements since the warm-up's
latest time origin and since the start of the production.

A warm-up of open length ends once (1) the spheres have forgotten their positions ``RELAXATIONS``
times over: F_s from a time origin falls to 1/e, the origin moves there and the clock starts again, and
(2) the warm-up's series of Z and of S(k) are stationary: the start that leaves the most effectively
independent samples lies in the first half of what has been recorded. Its length is then decided by
the sampled observables alone, so equal seeds still give equal bits and a resumed run the same end.
Every ``CRYSTAL_SEARCH_SAMPLES`` warm-up samples the warm-up of open length also looks for a growing
crystal (Steinhardt q6, with freud), and ends at the first one it finds: a solid-like cluster of that
size does not melt back at the density that grew it, so the rest of the budget would buy nothing.
"""

from __future__ import annotations

import json
import math
import pathlib
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..analysis import ContactShellSamples
from ..analysis.bond_order import crystallinity
from ..analysis.relaxation import (
    box_wave_vectors,
    concentration_modes,
    peak_wave_vectors,
    self_intermediate_scattering,
    structure_factor_on,
)
from ..analysis.time_series import detect_equilibration, relaxation_time, series_statistics
from .demixing import composition_errors

# Structural relaxations a warm-up of open length lasts at least.
RELAXATIONS = 3
# Structural relaxations a production of open length spans at least, so that its samples hold many
# independent ones even of the slowest observables.
PRODUCTION_RELAXATIONS = 10
# Most sweeps of a production of open length, in units of the default production.
PRODUCTION_BUDGET_FACTOR = 20
# Sweeps between warm-up samples (at least one chunk).
WARMUP_SAMPLE_SWEEPS = 50
# A long production samples at most about this often (sweeps), and in all about at most this many times:
# contact shells cost about as much as ten sweeps.
PRODUCTION_SAMPLE_SWEEPS = 10
PRODUCTION_SAMPLES = 2000
# How long a production of open length in a mixture runs at least, in tau_alpha per (L / sigma)^2 (L
# the box's longest side, sigma the number-mean diameter): the composition mode relaxes by
# interdiffusion, in 1 / (D k^2), so beside tau_alpha its time grows with the square of the box. At 0.55
# in a box of 3,000 spheres this is 130 tau_alpha (some 60,000 sweeps of event chains), long enough
# for the slope of the contact values against the mode to be measured; at 0.30 it is shorter than the
# least production.
COMPOSITION_RELAXATIONS_PER_AREA = 0.6
# How long a warm-up of open length in a mixture lasts at least (within its budget), in tau_alpha per
# (L / sigma)^2 as above: about one integrated time of the composition mode. The compression leaves the
# box's composition modes as the dilute packing had them, and what they carry relaxes by interdiffusion,
# long after the structure and Z look stationary. Measured with 8 seeds of the default mixture, 3,000
# spheres, at 0.45: a warm-up of three tau_alpha (500 sweeps; the mode's integrated time 2,600-4,700)
# left the contact values' errors too small (reduced chi-square up to 5.0), and so did 0.4 of this
# length (3,550-3,700 sweeps; up to 5.8); one of 5,000 sweeps with the same production brought all four
# into the band.
COMPOSITION_WARMUP_PER_AREA = 0.55
# A fluid whose warm-up tau_alpha grows by more than this factor after it was first judged relaxed is
# ageing, no equilibrium fluid: at 0.55 (default mixture, event chains, 8 seeds) the median of the last
# three is at most 1.22 times the median of those up to that point over a 31,000-sweep warm-up; at 0.58
# it is 2.25 (1,400 to 3,150 sweeps).
AGEING_FACTOR = 1.75
# Warm-up samples (chunks) before stationarity is judged at all.
FEWEST_WARMUP_SAMPLES = 10
LEVEL = math.exp(-1.0)
# A solid-like cluster of more than this fraction of the spheres is a crystal growing, not a fluctuation
# of the fluid (in a dense fluid the largest is a few tens of spheres of thousands).
CRYSTAL_CLUSTER_FRACTION = 0.05
# Warm-up samples between searches for a crystal: about every 1,000 sweeps, so a crystal that grows
# within a budget of tens of thousands of sweeps stops the warm-up soon after it appears, while the
# search (some 50 ms for 3,000 spheres) costs next to nothing beside the sweeps between searches.
CRYSTAL_SEARCH_SAMPLES = 20

TIMESERIES = "timeseries.npz"
TIMESERIES_PARTIAL = "timeseries.partial.npz"

COLUMNS = ("sweep", "production", "z", "s_peak", "fs_warmup", "fs_production")


@dataclass
class RelaxationMonitor:
    """Records the observables of an equilibration and decides when its warm-up may end.

    ``pairs`` are the class pairs (a, b) whose contact values are recorded.
    """

    domain: Any
    pairs: list[tuple[int, int]]
    k_per_m: float
    wave_vectors_per_m: np.ndarray
    # Whether the monitor may end the warm-up (else it only records), set the production's length from
    # tau_alpha, and skip the production after a warm-up that spent its budget unrelaxed.
    detects: bool = True
    open_production: bool = False
    stop_unrelaxed: bool = True
    # Relative error of Z and every contact value the production of open length aims at (None: none).
    precision: float | None = None
    rows: list[list[float]] = field(default_factory=list)
    contact: list[list[float]] = field(default_factory=list)
    # Time origin of the warm-up's successive F_s decays, and the decay times measured so far (sweeps).
    origin_m: np.ndarray | None = None
    origin_sweep: int = 0
    warmup_relaxations: list[float] = field(default_factory=list)
    production_origin_m: np.ndarray | None = None
    production_origin_sweep: int = 0
    # The solid-like cluster that ended the warm-up (a record of ``summary.json``'s ``crystal``), if any.
    crystal: dict[str, Any] | None = None
    # Samples recorded when the warm-up was first judged relaxed and stationary (None: not yet). A mixture's
    # warm-up goes on for its composition mode, and a verdict taken again over a series that long would
    # see its slow fluctuations as a drift.
    relaxed_samples: int | None = None
    simulator: Any = None
    # Each sphere's class, and per row the concentration modes c(k) at the box's smallest wave vectors
    # (``concentration_modes``; rows stay empty for one class or without classes).
    classes: np.ndarray | None = None
    composition: list[list[float]] = field(default_factory=list)

    @classmethod
    def for_packing(cls, packing: Any, pairs: list[tuple[int, int]], detects: bool = True) -> RelaxationMonitor:
        radii = np.asarray(packing.configuration.radii.to("meter").magnitude, dtype=float)
        lengths = np.asarray(packing.domain.lengths.to("meter").magnitude, dtype=float)
        diameter = 2.0 * float(radii.mean()) if radii.size else float(lengths.min())
        monitor = cls(packing.domain, pairs, 2.0 * math.pi / diameter, peak_wave_vectors(lengths, diameter), detects)
        monitor.classes = np.asarray(packing.configuration.classes_index, dtype=np.int64)
        return monitor

    def __len__(self) -> int:
        return len(self.rows)

    def start(self, simulator: Any) -> None:
        """Watch this simulator (freshly built, or restored from a checkpoint)."""
        self.simulator = simulator
        if self.origin_m is None:
            self.origin_m = self._displacements()

    def _displacements(self) -> np.ndarray:
        return np.asarray(self.simulator.cumulative_displacements.to("meter").magnitude, dtype=float)

    def _record(self, result: Any, samples: ContactShellSamples, production: bool) -> None:
        sweep = int(self.simulator.statistics.completed_sweeps)
        values, z = samples.sample_values(len(samples) - 1)
        displacements = self._displacements()
        positions = np.asarray(result.configuration.positions.to("meter").magnitude, dtype=float)
        fs_warmup = self_intermediate_scattering(displacements - self.origin_m, self.k_per_m)
        fs_production = float("nan")
        if self.production_origin_m is not None:
            fs_production = self_intermediate_scattering(displacements - self.production_origin_m, self.k_per_m)
        self.rows.append(
            [
                sweep,
                float(production),
                float(z[0]),
                structure_factor_on(positions, self.wave_vectors_per_m),
                fs_warmup,
                fs_production,
            ]
        )
        self.contact.append([float(values[0, a, b]) for a, b in self.pairs])
        modes = np.empty(0)
        if self.classes is not None:
            lengths = np.asarray(self.domain.lengths.to("meter").magnitude, dtype=float)
            modes = concentration_modes(positions, self.classes, box_wave_vectors(lengths))
        self.composition.append([float(m) for m in modes])
        if not production and fs_warmup <= LEVEL:
            # Known to the warm-up's sampling interval: the chunk in which F_s crossed 1/e.
            self.warmup_relaxations.append(float(sweep - self.origin_sweep))
            self.origin_m, self.origin_sweep = displacements, sweep

    def warmup_sample(self, result: Any) -> bool:
        """Record a warm-up sample (every ``WARMUP_SAMPLE_SWEEPS`` or so); True once the warm-up may end."""
        sweep = int(self.simulator.statistics.completed_sweeps)
        last = self.rows[-1][0] if self.rows else 0
        if sweep - last < WARMUP_SAMPLE_SWEEPS:
            return False
        scratch = ContactShellSamples(self.domain)
        scratch.add(result.configuration)
        self._record(result, scratch, production=False)
        if self.detects and len(self.rows) % CRYSTAL_SEARCH_SAMPLES == 0:
            self._search_crystal(result, sweep)
        if self.detects and self.relaxed_samples is None and self.warmup_done():
            self.relaxed_samples = len(self.rows)
        return self.detects and (self.crystal is not None or (self.warmup_relaxed() and self._composition_settled()))

    def _search_crystal(self, result: Any, sweep: int) -> None:
        lengths = np.asarray(self.domain.lengths.to("meter").magnitude, dtype=float)
        try:
            found = crystallinity(lengths, result.configuration.positions.to("meter").magnitude)
        except ImportError:
            # Without freud the warm-up runs on; the verdict says it could not look.
            return
        if found.largest_cluster_fraction > CRYSTAL_CLUSTER_FRACTION:
            self.crystal = {
                "where": f"sweep {sweep} of the warm-up",
                "sweep": sweep,
                "largest_cluster": found.largest_cluster,
                "largest_cluster_fraction": found.largest_cluster_fraction,
                "solid_fraction": found.solid_fraction,
                "cluster_threshold_fraction": CRYSTAL_CLUSTER_FRACTION,
            }

    def begin_production(self) -> None:
        self.production_origin_m = self._displacements()
        self.production_origin_sweep = int(self.simulator.statistics.completed_sweeps)

    def production_sample(self, result: Any, samples: ContactShellSamples) -> None:
        """Record a production sample whose contact shells ``samples`` has just counted."""
        self._record(result, samples, production=True)

    def warmup_relaxed(self) -> bool:
        """Whether the warm-up has been judged relaxed and stationary at one of its samples so far (a series
        recorded before that was remembered is judged whole, as it was then)."""
        return self.relaxed_samples is not None or self.warmup_done()

    def ageing(self) -> str | None:
        """Why the fluid ages, if its warm-up's tau_alpha grew by more than ``AGEING_FACTOR`` after it was
        first judged relaxed (judged once three more relaxations were measured)."""
        if self.relaxed_samples is None:
            return None
        measured = sum(1 for row in self.rows[: self.relaxed_samples] if not row[1] and row[4] <= LEVEL)
        after = self.warmup_relaxations[measured:]
        if measured == 0 or len(after) < RELAXATIONS:
            return None
        before = float(np.median(self.warmup_relaxations[:measured]))
        last = float(np.median(self.warmup_relaxations[-RELAXATIONS:]))
        if last <= AGEING_FACTOR * before:
            return None
        relaxed_at = self.rows[self.relaxed_samples - 1][0]
        warmed = max(row[0] for row in self.rows if not row[1])
        return (
            f"the fluid ages: tau_alpha grew from {before:.0f} to {last:.0f} sweeps over the "
            f"{warmed - relaxed_at:.0f} sweeps of the warm-up after it first relaxed: glassy on the time "
            "scale of the run"
        )

    def warmup_done(self) -> bool:
        warmup = [row for row in self.rows if not row[1]]
        if len(warmup) < FEWEST_WARMUP_SAMPLES or len(self.warmup_relaxations) < RELAXATIONS:
            return False
        table = np.array(warmup)
        return all(_stationary(table[:, column]) for column in (2, 3) if _measured(table[:, column]))

    def _composition_settled(self) -> bool:
        """Whether a mixture's warm-up has lasted ``COMPOSITION_WARMUP_PER_AREA`` (L / sigma)^2 tau_alpha
        (the warm-up's budget ends it anyway; the verdict on equilibrium does not depend on this)."""
        if not self._mixture():
            return True
        tau = self._last_crossing()
        return tau is not None and self.rows[-1][0] >= COMPOSITION_WARMUP_PER_AREA * self._area() * tau

    def _last_crossing(self) -> float | None:
        """The warm-up's last tau_alpha in sweeps, read between the sample before the crossing (or the time
        origin, F_s = 1) and the crossing with ln F_s taken as linear there. ``warmup_relaxations`` holds it
        to the sampling interval, which in a fluid relaxing within fewer sweeps than that says 50 for 12."""
        # Only the last two crossings matter: look back from the end.
        crossings: list[int] = []
        for index in range(len(self.rows) - 1, -1, -1):
            if not self.rows[index][1] and self.rows[index][4] <= LEVEL:
                crossings.append(index)
                if len(crossings) == 2:
                    break
        if not crossings:
            return None
        last = crossings[0]
        origin = self.rows[crossings[1]][0] if len(crossings) > 1 else 0.0
        before, f_before = origin, 1.0
        if last > 0 and self.rows[last - 1][0] > origin:
            before, f_before = self.rows[last - 1][0], self.rows[last - 1][4]
        sweep, fs = self.rows[last][0], self.rows[last][4]
        if not (0.0 < fs < f_before):
            return sweep - origin
        share = (math.log(f_before) + 1.0) / (math.log(f_before) - math.log(fs))
        return before - origin + (sweep - before) * min(1.0, max(0.0, share))

    def production_length(self, default_sweeps: int) -> int:
        """Sweeps of the production, decided when the warm-up ends."""
        unrelaxed = self.crystal is not None or not self.warmup_relaxed() or self.ageing() is not None
        if self.detects and self.stop_unrelaxed and unrelaxed:
            return 0
        if not self.open_production or not self.warmup_relaxations:
            return default_sweeps
        wanted = math.ceil(PRODUCTION_RELAXATIONS * self.warmup_relaxations[-1])
        if self._mixture():
            # tau_alpha read between samples: at 0.30 the sampling interval alone would say 50 sweeps for 12.
            crossing = self._last_crossing() or self.warmup_relaxations[-1]
            wanted = max(wanted, math.ceil(self._composition_relaxations() * crossing))
        if self.precision is not None:
            wanted = max(wanted, self._sweeps_for_precision(self.precision))
        return int(min(PRODUCTION_BUDGET_FACTOR * default_sweeps, max(default_sweeps, wanted)))

    def _mixture(self) -> bool:
        return self.classes is not None and np.unique(self.classes).size > 1

    def _area(self) -> float:
        """(L / sigma)^2: L the box's longest side, sigma the number-mean diameter."""
        longest = float(np.max(self.domain.lengths.to("meter").magnitude))
        return (longest * self.k_per_m / (2.0 * math.pi)) ** 2

    def _composition_relaxations(self) -> float:
        """tau_alpha a production must span for the slope of the contact values against the composition mode."""
        return COMPOSITION_RELAXATIONS_PER_AREA * self._area()

    def _fractions(self) -> np.ndarray:
        """Number fractions of every class but the last, in the order of ``concentration_modes``."""
        labels = np.asarray(self.classes)
        return np.array([np.mean(labels == kind) for kind in np.unique(labels)[:-1]])

    def samples_per_slice(self, slice_sweeps: int, production_sweeps: int, default_parts: int) -> int:
        """Samples in a production slice: those asked for, or more in a production of open length, so that
        the samples stay dense enough for the errors a longer production is meant to shrink."""
        if not self.open_production:
            return default_parts
        interval = max(PRODUCTION_SAMPLE_SWEEPS, production_sweeps / PRODUCTION_SAMPLES)
        return max(default_parts, round(slice_sweeps / interval))

    def _sweeps_for_precision(self, precision: float) -> int:
        """Sweeps whose samples would give Z and every contact value to ``precision`` (relative), judged
        from the stationary part of the warm-up: g var / (precision mean)^2 samples of its interval."""
        table = self.table()
        warmup = table[table[:, 1] == 0]
        contact = np.array(self.contact, dtype=float).reshape(len(self.rows), -1)[table[:, 1] == 0]
        if warmup.shape[0] < 2:
            return 0
        interval = float(np.mean(np.diff(warmup[:, 0])))
        needed = 0.0
        for series in [warmup[:, 2]] + [contact[:, i] for i in range(contact.shape[1])]:
            if not _measured(series):
                continue
            start, g, _ = detect_equilibration(series)
            tail = series[start:]
            if tail.size < 2 or tail.mean() == 0.0:
                continue
            needed = max(needed, g * interval * float(np.var(tail, ddof=1)) / (precision * tail.mean()) ** 2)
        return math.ceil(needed)

    def table(self) -> np.ndarray:
        return np.array(self.rows, dtype=float).reshape(-1, len(COLUMNS))

    # -- files ---------------------------------------------------------------------------------------

    def state(
        self,
    ) -> tuple[int, np.ndarray | None, int, int, np.ndarray | None, int, dict[str, Any] | None, int | None]:
        """What a checkpoint must remember of the monitor (the arrays are replaced, never changed)."""
        return (
            len(self.rows),
            self.origin_m,
            self.origin_sweep,
            len(self.warmup_relaxations),
            self.production_origin_m,
            self.production_origin_sweep,
            self.crystal,
            self.relaxed_samples,
        )

    def save(self, path: pathlib.Path, state: tuple[Any, ...] | None = None) -> None:
        rows, origin, origin_sweep, relaxations, production_origin, production_sweep, crystal, relaxed = (
            state or self.state()
        )
        arrays: dict[str, Any] = {
            "format": np.str_("morvane.timeseries"),
            "columns": np.array(COLUMNS),
            "table": self.table()[:rows],
            "contact_pairs": np.array([f"{a}{b}" for a, b in self.pairs]),
            "contact": np.array(self.contact[:rows], dtype=float).reshape(rows, len(self.pairs)),
            "k_per_m": np.float64(self.k_per_m),
            "wave_vectors_per_m": self.wave_vectors_per_m,
            "warmup_relaxations": np.array(self.warmup_relaxations[:relaxations], dtype=float),
            "origin_sweep": np.int64(origin_sweep),
            "production_origin_sweep": np.int64(production_sweep),
        }
        if origin is not None:
            arrays["origin_m"] = origin
        if production_origin is not None:
            arrays["production_origin_m"] = production_origin
        if crystal is not None:
            arrays["crystal"] = np.str_(json.dumps(crystal))
        if relaxed is not None:
            arrays["relaxed_samples"] = np.int64(relaxed)
        if any(self.composition[:rows]):
            arrays["composition"] = np.array(self.composition[:rows], dtype=float)
        np.savez(path, **arrays)

    def load(self, path: pathlib.Path, rows: int | None = None) -> None:
        """Continue from a saved series (``rows`` of them, when given)."""
        with np.load(path, allow_pickle=False) as data:
            if str(data["format"]) != "morvane.timeseries":
                raise ValueError(f"{path} is not a Morvane time series.")
            table = data["table"]
            if rows is not None and table.shape[0] != rows:
                raise ValueError(f"{path} holds {table.shape[0]} samples where its checkpoint counts {rows}.")
            self.rows = [list(map(float, row)) for row in table]
            self.contact = [list(map(float, row)) for row in data["contact"]]
            self.warmup_relaxations = [float(t) for t in data["warmup_relaxations"]]
            self.origin_m = data["origin_m"] if "origin_m" in data else None
            self.origin_sweep = int(data["origin_sweep"])
            self.production_origin_m = data["production_origin_m"] if "production_origin_m" in data else None
            self.production_origin_sweep = int(data["production_origin_sweep"])
            self.crystal = json.loads(str(data["crystal"])) if "crystal" in data else None
            self.relaxed_samples = int(data["relaxed_samples"]) if "relaxed_samples" in data else None
            modes = data["composition"] if "composition" in data else np.empty((len(self.rows), 0))
            self.composition = [list(map(float, row)) for row in modes]

    # -- what the series say -------------------------------------------------------------------------

    def production_summary(self) -> dict[str, Any]:
        """tau_alpha, the observables' statistics and autocorrelation times (samples, sweeps)."""
        table = self.table()
        production = table[table[:, 1] > 0]
        record: dict[str, Any] = {"samples": int(production.shape[0])}
        if production.shape[0] == 0:
            return record
        sweeps = production[:, 0]
        interval = float(np.mean(np.diff(sweeps))) if sweeps.size > 1 else float(sweeps[0])
        tau_alpha = relaxation_time(sweeps - self.production_origin_sweep, production[:, 5])
        length = float(sweeps[-1] - self.production_origin_sweep)
        record.update(
            {
                "sample_interval_sweeps": interval,
                "production_sweeps": length,
                "tau_alpha_sweeps": _number(tau_alpha),
                # F_s never fell to 1/e: the production is shorter than tau_alpha.
                "tau_alpha_exceeds_production": not math.isfinite(tau_alpha),
                "warmup_tau_alpha_sweeps": [float(t) for t in self.warmup_relaxations],
            }
        )
        columns = {"z": production[:, 2], "s_peak": production[:, 3]}
        contact = np.array(self.contact, dtype=float)[table[:, 1] > 0]
        for index, (a, b) in enumerate(self.pairs):
            columns[f"contact_{a}{b}"] = contact[:, index]
        observables = {}
        unmeasured = {}
        for name, series in columns.items():
            if not _measured(series):
                unmeasured[name] = int(np.count_nonzero(~np.isfinite(series)))
                continue
            statistics = series_statistics(series)
            entry = statistics.record()
            entry["integrated_time_sweeps"] = statistics.inefficiency * interval
            entry["transient_samples"] = detect_equilibration(series)[0]
            observables[name] = entry
        record["observables"] = observables
        if unmeasured:
            # Samples without a value (a pair too rare to fit in one sample): no series statistics, and the
            # errors stay those of the blocks.
            record["unmeasured_observables"] = unmeasured
        modes = np.array(self.composition, dtype=float)
        if modes.size and modes.shape[0] == table.shape[0]:
            record["composition"] = composition_errors(
                modes[table[:, 1] > 0], columns, observables, interval, self._fractions()
            )
            wanted = self._composition_relaxations()
            if math.isfinite(tau_alpha) and tau_alpha > 0.0 and length < wanted * tau_alpha:
                # A production of open length is sized to it, and falls short only where its budget ended it.
                why = (
                    "(the production's budget ended it)"
                    if self.open_production
                    else "(leave --sweeps open to size the production)"
                )
                record["composition"]["note"] = (
                    f"the production spans {length / tau_alpha:.0f} tau_alpha where {wanted:.0f} are needed to "
                    "tell the contact values' dependence on the box's composition from their drift: their "
                    f"errors may be far too large or too small {why}"
                )
        if self.precision is not None:
            relative = [
                entry["error"] / abs(entry["mean"]) if entry["error"] is not None and entry["mean"] else math.inf
                for name, entry in observables.items()
                if name == "z" or name.startswith("contact_")
            ]
            worst = max(relative, default=math.inf)
            record["precision"] = {
                "target": self.precision,
                "reached": worst <= self.precision,
                "worst": _number(worst),
            }
        return record


def _measured(series: np.ndarray) -> bool:
    """Whether every sample has a value: a pair of a rare class can have too few pairs near contact in one
    sample for a fit of its own."""
    return bool(np.all(np.isfinite(series)))


def _stationary(series: np.ndarray) -> bool:
    start, _, _ = detect_equilibration(series)
    return start <= series.size // 2


def _number(value: float) -> float | None:
    return float(value) if math.isfinite(value) else None
