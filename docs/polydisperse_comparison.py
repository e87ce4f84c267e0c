"""Draws docs/polydisperse_hardsphere.png: the exact Percus-Yevick I(q) of
Schulz-polydisperse hard spheres against sasmodels' sphere@hardsphere in its
decoupling (P S) and beta modes, for widths 0.1 and 0.25 (mean radius 50 nm,
volume fraction 0.3, contrast 1e-6/Å²). Run: python docs/polydisperse_comparison.py
"""

from __future__ import annotations

import pathlib

import numpy as np


def main() -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from sasmodels.core import load_model
    from sasmodels.direct_model import call_kernel

    from Morvane.sas import MODEL_PATH

    radius, phi = 500.0, 0.3  # Å
    q = np.geomspace(1e-4, 0.03, 300)  # 1/Å, q <R> up to 15
    exact = load_model(str(MODEL_PATH)).make_kernel([q])
    combined = load_model("sphere@hardsphere").make_kernel([q])
    common = {"radius": radius, "volfraction": phi, "sld": 2.0, "sld_solvent": 1.0, "background": 0.0}
    figure, rows = plt.subplots(2, 2, figsize=(9.0, 5.6), dpi=110, sharex=True, height_ratios=[3, 1])
    for column, width in enumerate((0.1, 0.25)):
        ours = call_kernel(exact, {**common, "width": width})
        modes = {}
        for mode, label in ((0, "decoupling P(q) S(q)"), (1, "beta approximation")):
            modes[label] = call_kernel(
                combined,
                {
                    **common,
                    "radius_pd": width,
                    "radius_pd_type": "schulz",
                    "radius_pd_n": 80,
                    "radius_pd_nsigma": 8,
                    "radius_effective_mode": 1,
                    "structure_factor_mode": mode,
                },
            )
        top, bottom = rows[0, column], rows[1, column]
        top.loglog(q, ours, "-", color="black", lw=1.6, label="exact multicomponent PY (Morvane)")
        for (label, values), style in zip(modes.items(), ("--", ":")):
            top.loglog(q, values, style, lw=1.3, label=f"sphere@hardsphere, {label}")
            bottom.semilogx(q, values / ours - 1.0, style, lw=1.3)
        top.set_title(f"Schulz, <R> = 50 nm, width {width}, phi = {phi}", fontsize=10)
        bottom.axhline(0.0, color="black", lw=0.8)
        bottom.set_xlabel("q (1/Å)")
        bottom.set_ylim(-0.6, 0.6)
    rows[0, 0].set_ylabel("I(q) (1/cm)")
    rows[1, 0].set_ylabel("relative to exact")
    rows[0, 0].legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(pathlib.Path(__file__).with_name("polydisperse_hardsphere.png"))


if __name__ == "__main__":
    main()
