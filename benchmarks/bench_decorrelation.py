"""CPU time to an independent configuration: event chains against Metropolis.

decorrelation  one equilibrated configuration per state point, the same for
               both engines: CPU seconds (one thread, engine calls only)
               until the self-intermediate scattering function
               F_s(k = 2 pi / sigma_mean, t), averaged over spheres and the
               three axes, first drops below 1/e, and until the mean-square
               displacement first reaches sigma_mean^2 (sigma_mean the mean
               diameter), interpolated linearly between measurements. For
               each engine also the cost of one displacement (a Metropolis
               trial move; a sphere moved by a chain) and the displacements
               per sphere needed. Event chains are run at several chain
               lengths (in mean diameters), along +x, +y, +z, and at one
               length along all six directions, and as Newtonian chains
               (along the spheres' velocities) of several durations; the
               fastest is reported beside the scan; Metropolis at its proposal half-widths, the
               fastest reported likewise. The ratio is Metropolis time over
               event-chain time. Goal: 20x at both state points.

The default run is short: 1,000 spheres, one species at packing fraction
0.45 and the binary mixture (radii 0.5 m and 0.7 m, equal numbers) at 0.50.
MORVANE_BENCH_DECORRELATION=full runs the target: 4,000 spheres, one species
at 0.50 and the binary mixture at 0.55, with a wider scan.

Configurations: RSA to 0.30, Metropolis compression to the state point,
then event chains until each sphere has been displaced about 200 times.
"""

from __future__ import annotations

import math
import os
import time

import numpy as np

SPHERE_VOLUME = 4.1887902047863905
FULL = os.environ.get("MORVANE_BENCH_DECORRELATION", "") == "full"
SPHERES = 4000 if FULL else 1000
STATE_POINTS = (
    [("one_species", (0.5,), 0.50), ("binary", (0.5, 0.7), 0.55)]
    if FULL
    else [("one_species", (0.5,), 0.45), ("binary", (0.5, 0.7), 0.50)]
)
CHAIN_LENGTHS = (5.0, 10.0, 20.0, 40.0, 80.0) if FULL else (5.0, 20.0, 60.0)
NEWTONIAN_TIMES = (1.0, 3.0, 10.0, 30.0) if FULL else (3.0, 10.0)
METROPOLIS_DISPLACEMENTS = (0.05, 0.08, 0.12) if FULL else (0.08,)
BUDGET_SECONDS = 600.0 if FULL else 60.0


def _equilibrated(radii: tuple[float, ...], fraction: float):
    import Morvane.monte_carlo as mc
    from Morvane import get_ureg

    ureg = get_ureg()
    counts = [SPHERES // len(radii)] * len(radii)
    counts[-1] += SPHERES - sum(counts)
    volume = sum(count * SPHERE_VOLUME * radius**3 for count, radius in zip(counts, radii))
    domain = mc.PackingDomain((volume / 0.30) ** (1.0 / 3.0) * ureg.m)
    rsa = mc.RSAOptions()
    rsa.random_seed = 5
    rsa.maximum_spheres = SPHERES
    rsa.maximum_attempts = 10**9
    packing = mc.RSASimulator(domain, mc.FixedCountRadiusSampler(list(radii) * ureg.m, counts), rsa).run()
    compression = mc.CompressionOptions()
    compression.random_seed = 3
    compression.target_packing_fraction = fraction
    compression.maximum_displacement = 0.05 * ureg.m
    compression.maximum_sweeps = 20_000
    compressor = mc.MetropolisCompressor(packing.domain, packing.configuration, compression)
    compressed = compressor.run()
    mean_diameter = 2.0 * float(np.mean(compressed.configuration.radii.to("m").magnitude))
    options = mc.EventChainOptions()
    options.random_seed = 7
    options.chain_length = 10.0 * mean_diameter * ureg.m
    options.chains_per_sweep = SPHERES // 10
    chains = mc.EventChainSimulator(compressed.domain, compressed.configuration, options)
    while chains.statistics.displacements < 200 * SPHERES:
        chains.run_sweeps(10)
    return compressed.domain, chains.sphere_configuration, mean_diameter


def _crossing(times, values, level, falling):
    """First time the series crosses ``level``, linear between samples."""
    for i in range(1, len(values)):
        crossed = values[i] < level if falling else values[i] >= level
        if crossed:
            t0, t1, v0, v1 = times[i - 1], times[i], values[i - 1], values[i]
            return t0 + (t1 - t0) * (level - v0) / (v1 - v0) if v1 != v0 else t1
    return None


def _trace(simulator, mean_diameter: float, displacements_of):
    """Runs a simulator in growing slices until F_s < 1/e and MSD >= sigma^2
    (or the budget), recording CPU seconds, F_s, MSD and displacements."""
    k = 2.0 * math.pi / mean_diameter
    times, fs, msd, moved = [0.0], [1.0], [0.0], [0]
    cpu = 0.0
    sweeps = 1
    while cpu < BUDGET_SECONDS:
        start = time.process_time()
        simulator.run_sweeps(sweeps)
        cpu += time.process_time() - start
        shift = simulator.cumulative_displacements.to("m").magnitude
        # Chains along +x, +y, +z carry the whole system along; a common
        # drift is no decorrelation, so it is taken out (for both engines).
        shift = shift - shift.mean(axis=0)
        times.append(cpu)
        fs.append(float(np.cos(k * shift).mean()))
        msd.append(float((shift**2).sum(axis=1).mean()))
        moved.append(displacements_of(simulator.statistics))
        if fs[-1] < 1.0 / math.e and msd[-1] >= mean_diameter**2:
            break
        sweeps = max(sweeps + 1, int(sweeps * 1.25))
    fs_seconds = _crossing(times, fs, 1.0 / math.e, True)
    msd_seconds = _crossing(times, msd, mean_diameter**2, False)
    seconds_per_displacement = cpu / moved[-1]

    def per_sphere(seconds):
        return None if seconds is None else seconds / seconds_per_displacement / SPHERES

    return {
        "seconds_to_fs": fs_seconds,
        "seconds_to_msd": msd_seconds,
        "displacements_per_sphere_to_fs": per_sphere(fs_seconds),
        "displacements_per_sphere_to_msd": per_sphere(msd_seconds),
        "microseconds_per_displacement": 1e6 * seconds_per_displacement,
    }


def _fastest(rows):
    def key(row):
        return max(row["seconds_to_fs"] or math.inf, row["seconds_to_msd"] or math.inf)

    return min(rows, key=key)


def _ratio(slow, fast):
    return None if slow is None or fast is None else slow / fast


def _case(label: str, radii: tuple[float, ...], fraction: float):
    def run() -> dict:
        import Morvane.monte_carlo as mc
        from Morvane import get_ureg

        ureg = get_ureg()
        domain, configuration, mean_diameter = _equilibrated(radii, fraction)
        chain_rows = []

        def displacements(statistics):
            return statistics.displacements

        for length in CHAIN_LENGTHS:
            options = mc.EventChainOptions()
            options.random_seed = 11
            options.chain_length = length * mean_diameter * ureg.m
            # A sweep moves the spheres by a tenth of a diameter each on average.
            options.chains_per_sweep = max(1, round(SPHERES * 0.1 / length))
            simulator = mc.EventChainSimulator(domain, configuration, options)
            row = _trace(simulator, mean_diameter, displacements)
            chain_rows.append({"chain_length_diameters": length, "both_senses": False, **row})
        options.both_senses = True
        options.chain_length = CHAIN_LENGTHS[-1] * mean_diameter * ureg.m
        options.chains_per_sweep = max(1, round(SPHERES * 0.1 / CHAIN_LENGTHS[-1]))
        row = _trace(mc.EventChainSimulator(domain, configuration, options), mean_diameter, displacements)
        chain_rows.append({"chain_length_diameters": CHAIN_LENGTHS[-1], "both_senses": True, **row})
        options.both_senses = False
        options.newtonian = True
        for duration in NEWTONIAN_TIMES:
            # Speeds average sqrt(8 / pi) = 1.6 m/s: a chain moves about 1.6 times its time in metres.
            options.chain_length = duration * mean_diameter * ureg.m
            options.chains_per_sweep = max(1, round(SPHERES * 0.1 / (1.6 * duration)))
            row = _trace(mc.EventChainSimulator(domain, configuration, options), mean_diameter, displacements)
            chain_rows.append({"chain_time_diameters": duration, "newtonian": True, **row})
        metropolis_rows = []
        for displacement in METROPOLIS_DISPLACEMENTS:
            options = mc.MetropolisOptions()
            options.random_seed = 11
            options.maximum_displacement = displacement * mean_diameter * ureg.m
            simulator = mc.MetropolisSimulator(domain, configuration, options)
            row = _trace(simulator, mean_diameter, lambda statistics: statistics.attempted_moves)
            row["acceptance_rate"] = simulator.statistics.acceptance_rate
            metropolis_rows.append({"maximum_displacement_diameters": displacement, **row})
        chains, metropolis = _fastest(chain_rows), _fastest(metropolis_rows)
        return {
            "name": "decorrelation",
            "parameters": {
                "state": label,
                "spheres": SPHERES,
                "radii_m": list(radii),
                "packing_fraction": fraction,
                "budget_cpu_seconds": BUDGET_SECONDS,
                "full": FULL,
            },
            # One trajectory per setting: the event chains' seconds to F_s.
            "median_seconds": chains["seconds_to_fs"],
            "event_chain": chains,
            "metropolis": metropolis,
            "ratio_fs": _ratio(metropolis["seconds_to_fs"], chains["seconds_to_fs"]),
            "ratio_msd": _ratio(metropolis["seconds_to_msd"], chains["seconds_to_msd"]),
            "event_chain_scan": chain_rows,
            "metropolis_scan": metropolis_rows,
            "goal_ratio": 20.0,
        }

    return run


def cases():
    return [_case(label, radii, fraction) for label, radii, fraction in STATE_POINTS]
