"""The polydisperse hard-sphere plugin model as sasmodels calls it in a fit:
200 q points, width 0.25, q <R> up to 10 and 20, Schulz and log-normal, against
sasmodels' own sphere@hardsphere with Schulz polydispersity of the radius
(the decoupling approximation, its default 35 points) in the same run.
"""

from __future__ import annotations

import numpy as np
from run import median_seconds

from Morvane.analytical.polydisperse_intensity import quadrature_classes
from Morvane.sas import MODEL_PATH

MEAN = 50.0  # Å
WIDTH = 0.25
POINTS = 200


def _case(kind: str, q_mean_radius: float):
    def run() -> dict:
        from sasmodels.core import load_model
        from sasmodels.direct_model import call_kernel

        q = np.linspace(1e-3, q_mean_radius / MEAN, POINTS)
        ours = load_model(str(MODEL_PATH)).make_kernel([q])
        peer = load_model("sphere@hardsphere").make_kernel([q])
        common = {"radius": MEAN, "volfraction": 0.3, "sld": 2.0, "sld_solvent": 1.0}
        mine = {**common, "width": WIDTH, "distribution": ["schulz", "lognormal"].index(kind)}
        theirs = {**common, "radius_pd": WIDTH, "radius_pd_type": "schulz", "radius_effective_mode": 1}
        call_kernel(ours, mine)
        call_kernel(peer, theirs)
        ours_seconds = median_seconds(lambda: call_kernel(ours, mine), repeats=7)
        peer_seconds = median_seconds(lambda: call_kernel(peer, theirs), repeats=7)
        return {
            "name": f"sas_model_{kind}_qR{q_mean_radius:g}",
            "parameters": {
                "q_points": POINTS,
                "relative_width": WIDTH,
                "largest_q_mean_radius": q_mean_radius,
                "gauss_classes": quadrature_classes(kind, WIDTH, q_mean_radius),
                "repeats": 7,
            },
            "median_seconds": ours_seconds,
            "q_points_per_second": POINTS / ours_seconds,
            "sphere_hardsphere_schulz_median_seconds": peer_seconds,
            "ratio_to_sphere_hardsphere_schulz": ours_seconds / peer_seconds,
        }

    return run


def cases():
    return [_case(kind, x) for kind in ("schulz", "lognormal") for x in (10.0, 20.0)]
