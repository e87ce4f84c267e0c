"""The polydisperse hard-sphere plugin model as sasmodels calls it in a fit:
200 q points, width 0.25, q <R> up to 10, 20 and 30, Schulz and log-normal.
In the same run: the model's default (the continuous distribution through the
rank-two factor, its trapezoid nodes), the former route (the interference from
the Gauss classes the width and q range ask for, through the matrix solution
of the discrete mixture, and how far it lies from the default), and sasmodels'
own sphere@hardsphere with Schulz polydispersity of the radius (the
decoupling approximation, its default 35 points).
"""

from __future__ import annotations

import numpy as np
from run import median_seconds

from Morvane.analytical._low_rank_intensity import trapezoid_nodes
from Morvane.analytical.polydisperse_intensity import quadrature_classes
from Morvane.sas import MODEL_PATH

MEAN = 50.0  # Å
WIDTH = 0.25
POINTS = 200
REPEATS = 7


def _case(kind: str, q_mean_radius: float):
    def run() -> dict:
        from sasmodels.core import load_model
        from sasmodels.direct_model import call_kernel

        q = np.linspace(1e-3, q_mean_radius / MEAN, POINTS)
        ours = load_model(str(MODEL_PATH)).make_kernel([q])
        peer = load_model("sphere@hardsphere").make_kernel([q])
        common = {"radius": MEAN, "volfraction": 0.3, "sld": 2.0, "sld_solvent": 1.0}
        mine = {**common, "width": WIDTH, "distribution": ["schulz", "lognormal"].index(kind)}
        classes = quadrature_classes(kind, WIDTH, q_mean_radius)
        former = {**mine, "classes": classes}
        theirs = {**common, "radius_pd": WIDTH, "radius_pd_type": "schulz", "radius_effective_mode": 1}
        default_intensity = call_kernel(ours, mine)
        former_intensity = call_kernel(ours, former)
        call_kernel(peer, theirs)
        ours_seconds = median_seconds(lambda: call_kernel(ours, mine), repeats=REPEATS)
        former_seconds = median_seconds(lambda: call_kernel(ours, former), repeats=REPEATS)
        peer_seconds = median_seconds(lambda: call_kernel(peer, theirs), repeats=REPEATS)
        return {
            "name": f"sas_model_{kind}_qR{q_mean_radius:g}",
            "parameters": {
                "q_points": POINTS,
                "relative_width": WIDTH,
                "largest_q_mean_radius": q_mean_radius,
                "trapezoid_nodes": int(trapezoid_nodes(kind, WIDTH, q_mean_radius)[0].size),
                "gauss_classes_former_route": classes,
                "repeats": REPEATS,
            },
            "median_seconds": ours_seconds,
            "q_points_per_second": POINTS / ours_seconds,
            "former_route_median_seconds": former_seconds,
            "ratio_to_former_route": ours_seconds / former_seconds,
            "former_route_largest_relative_deviation": float(np.max(np.abs(former_intensity / default_intensity - 1.0))),
            "sphere_hardsphere_schulz_median_seconds": peer_seconds,
            "ratio_to_sphere_hardsphere_schulz": ours_seconds / peer_seconds,
        }

    return run


def cases():
    return [_case(kind, x) for kind in ("schulz", "lognormal") for x in (10.0, 20.0, 30.0)]
