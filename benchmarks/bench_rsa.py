"""RSA simulator: saturation throughput, scaling with the sphere count, memory.

rsa_saturation  monodisperse spheres (radius 1 m) in a periodic cube of side
                40 m, run until 2,000,000 trials in a row are rejected;
                trial insertions per second over the whole run.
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


def _rsa_saturation() -> dict:
    trials = []

    def one_run():
        simulator = _simulator(40.0, maximum_consecutive_rejections=2_000_000)
        simulator.run()
        trials.append(simulator._cpp_statistics.attempted_insertions)

    seconds = median_seconds(one_run, 3)
    statistics_of_last = trials[-1]
    return {
        "name": "rsa_saturation",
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


def cases():
    return [_rsa_saturation, _rsa_scaling, _rsa_memory]
