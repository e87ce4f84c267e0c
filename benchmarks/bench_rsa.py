"""RSA simulator: trial throughput, saturated packings, scaling with the sphere count, memory.

rsa_rejection_limit
                monodisperse spheres (radius 1 m) in a periodic cube of side
                40 m, run until 2,000,000 trials in a row are rejected (the
                packing is then close to, but not proved, saturated); trial
                insertions per second over the whole run.
rsa_saturate    spheres of volume 1 m^3 in a periodic cube of volume 1e5 m^3
                grown by RSASaturation until proved saturated, one thread,
                seeds 1, 2, 3, each in a fresh interpreter: median wall and
                CPU seconds, peak resident memory of the process, the
                saturated packing fraction, and the time of a plain uniform
                run making as many trials, in the same process.
rsa_scaling     N = 100,000 and 2N spheres of radius 1 m placed with
                maximum_spheres in periodic cubes sized for packing fraction
                0.15; the ratio time(2N) / time(N).
rsa_memory      peak resident memory per placed sphere at one million
                spheres (fraction 0.15), measured in a fresh interpreter as
                ru_maxrss after the run minus ru_maxrss before it.
"""

from __future__ import annotations

import json
import subprocess
import sys

from run import median_seconds

SPHERE_VOLUME = 4.1887902047863905


def _simulator(side_m: float, **fields):
    import Morvane.monte_carlo as mc
    from Morvane import get_ureg

    ureg = get_ureg()
    options = mc.RSAOptions()
    options.random_seed = 12345
    for name, value in fields.items():
        setattr(options, name, value)
    return mc.RSASimulator(mc.PackingDomain(side_m * ureg.m), mc.ConstantRadiusSampler(1.0 * ureg.m), options)


def _side_for(spheres: int, packing_fraction: float) -> float:
    return (spheres * SPHERE_VOLUME / packing_fraction) ** (1.0 / 3.0)


def _rsa_rejection_limit() -> dict:
    trials = []

    def one_run():
        simulator = _simulator(40.0, maximum_consecutive_rejections=2_000_000)
        simulator.run()
        trials.append(simulator._cpp_statistics.attempted_insertions)

    seconds = median_seconds(one_run, 3)
    statistics_of_last = trials[-1]
    return {
        "name": "rsa_rejection_limit",
        "parameters": {
            "box_side_m": 40.0,
            "radius_m": 1.0,
            "periodic": True,
            "maximum_consecutive_rejections": 2_000_000,
            "seed": 12345,
        },
        "median_seconds": seconds,
        "trial_insertions": statistics_of_last,
        "trial_insertions_per_second": statistics_of_last / seconds,
        "goal_trial_insertions_per_second": 3.0e6,
    }


def _rsa_scaling() -> dict:
    n = 100_000
    packing_fraction = 0.15

    def placing(spheres: int):
        side = _side_for(spheres, packing_fraction)
        return lambda: _simulator(side, maximum_spheres=spheres).run()

    time_n = median_seconds(placing(n), 5)
    time_2n = median_seconds(placing(2 * n), 5)
    return {
        "name": "rsa_scaling",
        "parameters": {"spheres": [n, 2 * n], "packing_fraction": packing_fraction, "radius_m": 1.0, "periodic": True},
        "median_seconds": time_n,
        "median_seconds_2n": time_2n,
        "spheres_per_second": n / time_n,
        "ratio_time_2n_over_n": time_2n / time_n,
        "goal_ratio_at_most": 2.3,
    }


# Peak resident memory is read as VmHWM of this process's own address space:
# ru_maxrss would carry over the parent's peak through fork and exec.
_MEMORY_PROBE = """
import json
import numpy, pint
import Morvane.monte_carlo as mc
from Morvane import get_ureg

def peak_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

ureg = get_ureg()
options = mc.RSAOptions()
options.random_seed = 12345
options.maximum_spheres = {spheres}
simulator = mc.RSASimulator(mc.PackingDomain({side!r} * ureg.m), mc.ConstantRadiusSampler(1.0 * ureg.m), options)
before = peak_kib()
result = simulator.run()
after = peak_kib()
print(json.dumps({{"before_kib": before, "after_kib": after, "spheres": result.configuration.count}}))
"""


def _rsa_memory() -> dict:
    spheres = 1_000_000
    packing_fraction = 0.15
    side = _side_for(spheres, packing_fraction)
    code = _MEMORY_PROBE.format(spheres=spheres, side=side)
    import time

    start = time.perf_counter()
    output = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    seconds = time.perf_counter() - start
    measured = json.loads(output)
    bytes_per_sphere = (measured["after_kib"] - measured["before_kib"]) * 1024 / measured["spheres"]
    return {
        "name": "rsa_memory",
        "parameters": {"spheres": spheres, "packing_fraction": packing_fraction, "radius_m": 1.0, "periodic": True},
        "median_seconds": seconds,
        "peak_resident_bytes_per_sphere": bytes_per_sphere,
        "goal_bytes_per_sphere_at_most": 150,
    }


# One saturation per fresh interpreter, so that the peak memory is that run's.
_SATURATE_PROBE = """
import json, math, time
import Morvane.monte_carlo as mc
from Morvane import get_ureg

def peak_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

ureg = get_ureg()
radius = (3.0 / (4.0 * math.pi)) ** (1.0 / 3.0)
side = 1e5 ** (1.0 / 3.0)

def simulator(**fields):
    options = mc.RSAOptions()
    options.random_seed = {seed}
    for name, value in fields.items():
        setattr(options, name, value)
    return mc.RSASimulator(mc.PackingDomain(side * ureg.m), mc.ConstantRadiusSampler(radius * ureg.m), options)

run = mc.RSASaturation(simulator())
before = peak_kib()
wall, cpu = time.perf_counter(), time.process_time()
result = run.run()
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
peak = peak_kib()
plain = simulator(maximum_attempts=run.trials, maximum_consecutive_rejections=0, enforce_radii_distribution=False)
plain_wall = time.perf_counter()
plain.run()
plain_wall = time.perf_counter() - plain_wall
print(json.dumps({{"seconds": wall, "cpu_seconds": cpu, "peak_kib": peak, "before_kib": before,
                  "saturated": run.saturated, "spheres": result.configuration.count,
                  "packing_fraction": result.packing_fraction, "trials": run.trials,
                  "plain_seconds": plain_wall}}))
"""


def _rsa_saturate() -> dict:
    import statistics

    seeds = (1, 2, 3)
    runs = []
    for seed in seeds:
        code = _SATURATE_PROBE.format(seed=seed)
        output = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
        runs.append(json.loads(output))
    seconds = statistics.median(run["seconds"] for run in runs)
    return {
        "name": "rsa_saturate",
        "parameters": {"box_volume_m3": 1e5, "sphere_volume_m3": 1.0, "periodic": True, "threads": 1, "seeds": seeds},
        "median_seconds": seconds,
        "median_cpu_seconds": statistics.median(run["cpu_seconds"] for run in runs),
        "seconds_per_seed": [run["seconds"] for run in runs],
        "peak_resident_mib": max(run["peak_kib"] for run in runs) / 1024,
        "peak_resident_mib_of_the_run": max(run["peak_kib"] - run["before_kib"] for run in runs) / 1024,
        "all_proved_saturated": all(run["saturated"] for run in runs),
        "packing_fractions": [run["packing_fraction"] for run in runs],
        "spheres_per_second": statistics.median(run["spheres"] / run["seconds"] for run in runs),
        "ratio_to_plain_run_of_equal_trials": statistics.median(run["seconds"] / run["plain_seconds"] for run in runs),
        "goal_median_seconds_below": 8.0,
        "goal_peak_resident_mib_below": 100.0,
    }


def cases():
    return [_rsa_rejection_limit, _rsa_saturate, _rsa_scaling, _rsa_memory]
