"""Structural relaxation of a dense polydisperse fluid with and without swap moves.

swap  a Schulz mixture of relative width 0.15 in 12 classes, 1,500 spheres
      at packing fraction 0.58 (and, for the trend, 0.60 and 0.62), one
      start per state point for every run (RSA to 0.30, then
      Metropolis compression): sweeps and CPU seconds (one thread, engine
      calls only) until the self-intermediate scattering function
      F_s(k = 2 pi / sigma_mean, t), averaged over spheres and the three axes
      with the common drift removed, first drops below 1/e (tau_alpha),
      interpolated linearly between measurements; with and without swaps,
      for Metropolis (swap fractions 0.2, 0.5, 0.8) and for event chains
      (N swap attempts after each sweep, at two sweep sizes); and the
      swaps' acceptance. The speed-up is the time without swaps over the
      shortest time with them.
      A run that does not get there within its CPU budget reports the
      budget as a lower bound ("reached": false) and so does the ratio.
      Goal: tau_alpha 10x shorter in CPU seconds with swaps.

Two ways to cut the distribution into 12 classes, each measured:

gauss      the Gauss quadrature classes (the nodes and weights of the
           distribution's 12-point rule; the outer ones get no sphere of
           1,500), neighbours 13-15% apart in radius;
quantiles  12 classes of equal counts at the quantiles (i + 1/2) / 12 of the
           distribution, stretched about the mean to the exact width 0.15,
           neighbours 3-10% apart.

Partners: "any" draws the second sphere of a swap among all spheres of a
different radius; "neighbouring" among those of the next smaller or next
larger radius only (neighbours cases: quantile classes at 0.58 and 0.60,
both engines, and 0.62, Metropolis; the best setting of each partner
choice against the same run without swaps).

MORVANE_BENCH_SWAP_BUDGET sets the CPU budget of one run in seconds
(default 150).
"""

from __future__ import annotations

import math
import os
import time

import numpy as np

SPHERES = 1500
FRACTION = 0.58
WIDTH = 0.15
CLASSES = 12
BUDGET_SECONDS = float(os.environ.get("MORVANE_BENCH_SWAP_BUDGET", "150"))
SPHERE_VOLUME = 4.1887902047863905
# Metropolis: the probability that a trial is a swap; 0 first, the reference.
METROPOLIS_SETTINGS = (0.0, 0.2, 0.5, 0.8)
# Event chains: (chains per sweep, swap attempts per sphere after each
# sweep); chains of 10 mean diameters, so 15 chains move each sphere a tenth
# of a diameter on average and 3 chains a fiftieth (five times the swaps per
# displacement).
EVENT_CHAIN_SETTINGS = ((15, 0.0), (15, 1.0), (3, 1.0))
# The neighbours case: (swap fraction, partners) for Metropolis and (chains
# per sweep, swap attempts per sphere, partners) for event chains; the first
# of each without swaps.
NEIGHBOURING_METROPOLIS = ((0.0, "any"), (0.2, "any"), (0.2, "neighbouring"), (0.5, "neighbouring"),
                           (0.8, "neighbouring"))
NEIGHBOURING_EVENT_CHAINS = ((15, 0.0, "any"), (3, 1.0, "any"), (15, 1.0, "neighbouring"), (3, 1.0, "neighbouring"))


def _mixture(kind: str) -> tuple[list[float], list[int]]:
    """Radii (metres, mean radius 0.5) and counts of the 12 classes."""
    from Morvane import get_ureg
    from Morvane.analytical import schulz_distribution

    if kind == "gauss":
        distribution = schulz_distribution(0.5 * get_ureg().m, WIDTH, CLASSES)
        radii = distribution.radii.to("m").magnitude
        counts = np.round(distribution.number_fractions * SPHERES).astype(int)
        counts[int(np.argmax(counts))] += SPHERES - int(counts.sum())
        keep = counts > 0
        return radii[keep].tolist(), counts[keep].tolist()
    from scipy.stats import gamma

    shape = 1.0 / WIDTH**2
    quantiles = gamma.ppf((np.arange(CLASSES) + 0.5) / CLASSES, shape, scale=0.5 / shape)
    mean = quantiles.mean()
    radii = 0.5 + (quantiles - mean) * (WIDTH * 0.5 / quantiles.std())
    return radii.tolist(), [SPHERES // CLASSES] * CLASSES


def _start(radii: list[float], counts: list[int], fraction: float):
    import Morvane.monte_carlo as mc
    from Morvane import get_ureg

    ureg = get_ureg()
    volume = sum(count * SPHERE_VOLUME * radius**3 for count, radius in zip(counts, radii))
    domain = mc.PackingDomain((volume / 0.30) ** (1.0 / 3.0) * ureg.m)
    rsa = mc.RSAOptions()
    rsa.random_seed = 5
    rsa.maximum_spheres = SPHERES
    rsa.maximum_attempts = 10**9
    packing = mc.RSASimulator(domain, mc.FixedCountRadiusSampler(radii * ureg.m, counts), rsa).run()
    compression = mc.CompressionOptions()
    compression.random_seed = 3
    compression.target_packing_fraction = fraction
    compression.maximum_displacement = 0.05 * ureg.m
    compression.maximum_sweeps = 200_000
    compressed = mc.MetropolisCompressor(packing.domain, packing.configuration, compression).run()
    return compressed.domain, compressed.configuration


def _crossing(times, values, level):
    for i in range(1, len(values)):
        if values[i] < level:
            t0, t1, v0, v1 = times[i - 1], times[i], values[i - 1], values[i]
            return t0 + (t1 - t0) * (level - v0) / (v1 - v0) if v1 != v0 else t1
    return None


def _tau_alpha(simulator, mean_diameter: float) -> dict:
    """Runs in growing slices until F_s < 1/e or the budget is spent."""
    k = 2.0 * math.pi / mean_diameter
    sweeps_done, cpu = 0, 0.0
    sweeps, seconds, fs = [0.0], [0.0], [1.0]
    step = 5
    while cpu < BUDGET_SECONDS:
        start = time.process_time()
        simulator.run_sweeps(step)
        cpu += time.process_time() - start
        sweeps_done += step
        shift = simulator.cumulative_displacements.to("m").magnitude
        shift = shift - shift.mean(axis=0)
        sweeps.append(float(sweeps_done))
        seconds.append(cpu)
        fs.append(float(np.cos(k * shift).mean()))
        if fs[-1] < 1.0 / math.e:
            break
        step = max(step + 1, int(step * 1.2))
    level = 1.0 / math.e
    reached = fs[-1] < level
    statistics = simulator.statistics
    row = {
        "reached": reached,
        "tau_alpha_sweeps": _crossing(sweeps, fs, level) if reached else sweeps[-1],
        "tau_alpha_cpu_seconds": _crossing(seconds, fs, level) if reached else seconds[-1],
        "last_fs": fs[-1],
        "sweeps_run": sweeps_done,
        "cpu_seconds_per_sweep": cpu / sweeps_done,
        "attempted_swaps": statistics.attempted_swaps,
        "swap_acceptance": (
            statistics.accepted_swaps / statistics.attempted_swaps if statistics.attempted_swaps else None
        ),
    }
    if hasattr(statistics, "acceptance_rate"):
        row["displacement_acceptance"] = statistics.acceptance_rate
    return row


def _speedups(rows: list[dict], partners: str | None = None) -> dict:
    """tau_alpha without swaps over the shortest with swaps (among the runs
    with the given partners, if any), in CPU seconds and in sweeps (chains
    for event chains); a lower bound when the run without swaps ran out of
    budget."""
    without = rows[0]
    reached = [
        row
        for row in rows[1:]
        if row["reached"] and (partners is None or row["setting"].get("swap_partners", "any") == partners)
    ]
    if not reached:
        return {"speedup_cpu": None, "speedup_is_lower_bound": False}
    best = min(reached, key=lambda row: row["tau_alpha_cpu_seconds"])

    def work(row):
        # Sweeps of event chains differ in size between settings; their chains do not.
        return row["tau_alpha_sweeps"] * row["setting"].get("chains_per_sweep", 1)

    return {
        "best_with_swaps": best["setting"],
        "speedup_cpu": without["tau_alpha_cpu_seconds"] / best["tau_alpha_cpu_seconds"],
        ("speedup_chains" if "chains_per_sweep" in best["setting"] else "speedup_sweeps"): work(without) / work(best),
        "speedup_is_lower_bound": not without["reached"],
    }


def _case(
    kind: str,
    fraction: float,
    engines: tuple[str, ...],
    metropolis_settings=METROPOLIS_SETTINGS,
    event_chain_settings=EVENT_CHAIN_SETTINGS,
    by_partners: bool = False,
):
    def run() -> dict:
        import Morvane.monte_carlo as mc
        from Morvane import get_ureg

        ureg = get_ureg()
        radii, counts = _mixture(kind)
        domain, configuration = _start(radii, counts, fraction)
        sizes = configuration.radii.to("m").magnitude
        mean_diameter = 2.0 * float(sizes.mean())
        results = {}
        for engine in engines:
            rows = []
            for setting in metropolis_settings if engine == "metropolis" else event_chain_settings:
                # A setting without partners swaps among any, the default.
                partners = setting[-1] if isinstance(setting, tuple) and isinstance(setting[-1], str) else "any"
                if partners != "any":
                    setting = setting[:-1]
                if engine == "metropolis":
                    if isinstance(setting, tuple):
                        setting = setting[0]
                    options = mc.MetropolisOptions()
                    options.maximum_displacement = 0.04 * mean_diameter * ureg.m
                    options.swap_fraction = setting
                    simulator_class = mc.MetropolisSimulator
                    label = {"swap_fraction": setting}
                else:
                    chains, swap_fraction = setting[:2]
                    options = mc.EventChainOptions()
                    options.chain_length = 10.0 * mean_diameter * ureg.m
                    options.chains_per_sweep = chains
                    options.swap_fraction = swap_fraction
                    simulator_class = mc.EventChainSimulator
                    label = {"chains_per_sweep": chains, "swap_fraction": swap_fraction}
                options.random_seed = 11
                if partners != "any":
                    options.swap_partners = partners
                    label["swap_partners"] = partners
                simulator = simulator_class(domain, configuration, options)
                rows.append({"setting": label, **_tau_alpha(simulator, mean_diameter)})
            results[engine] = {"runs": rows, **_speedups(rows)}
            if by_partners:
                results[engine]["by_partners"] = {
                    partners: _speedups(rows, partners) for partners in ("any", "neighbouring")
                }
        return {
            "name": "swap",
            "parameters": {
                "classes": kind,
                "spheres": SPHERES,
                "packing_fraction": fraction,
                "relative_width": WIDTH,
                "radii_m": [round(r, 4) for r in radii],
                "counts": counts,
                "budget_cpu_seconds": BUDGET_SECONDS,
            },
            # One trajectory per setting: the first engine's seconds to tau_alpha without swaps.
            "median_seconds": results[engines[0]]["runs"][0]["tau_alpha_cpu_seconds"],
            **results,
            "goal_speedup": 10.0,
        }

    return run


def cases():
    return [
        _case("quantiles", FRACTION, ("metropolis", "event_chain")),
        _case("gauss", FRACTION, ("metropolis", "event_chain")),
        # Denser, where the fluid without swaps slows down faster.
        _case("quantiles", 0.60, ("metropolis", "event_chain")),
        _case("quantiles", 0.62, ("metropolis",), (0.0, 0.5, 0.8)),
        *neighbouring_cases(),
    ]


def neighbouring_cases():
    """Swaps among neighbouring size classes against swaps among any."""
    return [
        _case(
            "quantiles", fraction, ("metropolis", "event_chain"), NEIGHBOURING_METROPOLIS, NEIGHBOURING_EVENT_CHAINS,
            by_partners=True,
        )
        for fraction in (FRACTION, 0.60)
    ] + [
        # Where Metropolis alone barely relaxes within the budget.
        _case(
            "quantiles", 0.62, ("metropolis",), ((0.0, "any"), (0.2, "neighbouring"), (0.5, "neighbouring")),
            by_partners=True,
        )
    ]
