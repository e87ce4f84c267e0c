"""The tables every stage writes: g(r) columns for each pair of classes, and JSON records."""

from __future__ import annotations

import csv
import json
import pathlib
from typing import Any

import numpy as np


def species_pairs(classes: int) -> list[tuple[int, int]]:
    return [(a, b) for a in range(classes) for b in range(a, classes)]


def write_gr_csv(path: pathlib.Path, centers: np.ndarray, g: np.ndarray) -> None:
    pairs = species_pairs(g.shape[0])
    with open(path, "w", newline="", encoding="ascii") as stream:
        writer = csv.writer(stream)
        writer.writerow(["r_m"] + [f"g_{a}_{b}" for a, b in pairs])
        for k, r in enumerate(centers):
            writer.writerow([repr(float(r))] + [repr(float(g[a, b, k])) for a, b in pairs])


def read_gr_csv(path: pathlib.Path) -> tuple[np.ndarray, np.ndarray]:
    with open(path, newline="", encoding="ascii") as stream:
        rows = list(csv.reader(stream))
    header, body = rows[0], np.array(rows[1:], dtype=float)
    pairs = [tuple(int(index) for index in name.split("_")[1:]) for name in header[1:]]
    classes = max(max(p) for p in pairs) + 1
    g = np.zeros((classes, classes, body.shape[0]))
    for column, (a, b) in enumerate(pairs, start=1):
        g[a, b] = g[b, a] = body[:, column]
    return body[:, 0], g


def write_json(path: pathlib.Path, payload: dict[str, Any]) -> None:
    path.write_text(json.dumps(payload, indent=2) + "\n", encoding="utf-8")
