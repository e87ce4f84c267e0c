"""Checks of finished packings that share nothing with the engines but the data."""

from itertools import product

import numpy as np


def assert_no_overlap_and_contained(result, separation=0.0, padding=0.0):
    """Independent check of a finished packing: every pair, minimum image by
    numpy rounding, and every sphere inside the walls."""
    domain = result.domain
    lengths = domain.lengths.to("m").magnitude
    positions = result.configuration.positions.to("m").magnitude
    radii = result.configuration.radii.to("m").magnitude
    assert len(radii) > 1
    for i in range(len(radii) - 1):
        delta = positions[i + 1 :] - positions[i]
        if domain.periodic:
            delta -= lengths * np.round(delta / lengths)
        distance = np.sqrt((delta**2).sum(axis=1))
        contact = radii[i + 1 :] + radii[i] + separation
        assert np.all(distance >= contact * (1 - 1e-12)), f"sphere {i} overlaps"
    if domain.periodic:
        assert np.all((positions >= 0) & (positions < lengths))
    else:
        margin = (radii + padding)[:, None]
        assert np.all(positions >= margin) and np.all(positions <= lengths - margin)


def points_farther_than(points, centers, box_length, distance, chunk=200_000):
    """How many points of a periodic cube lie at least ``distance`` (one value,
    or one per centre) from every centre: centres binned into cells at least
    the largest distance wide, each point tested against the 27 cells around
    it, minimum image by rounding."""
    centers = np.asarray(centers, dtype=float)
    reach = np.broadcast_to(np.asarray(distance, dtype=float), (len(centers),))
    cells = max(1, int(box_length // reach.max()))
    width = box_length / cells

    def flat_cell(index):
        index = np.mod(index, cells)
        return (index[..., 0] * cells + index[..., 1]) * cells + index[..., 2]

    owner = flat_cell(np.floor(centers / width).astype(np.int64))
    order = np.argsort(owner, kind="stable")
    counts = np.bincount(owner, minlength=cells**3)
    starts = np.concatenate(([0], np.cumsum(counts)[:-1]))
    table = np.full((cells**3, max(1, counts.max())), -1, dtype=np.int64)
    slot = np.arange(len(order)) - starts[owner[order]]
    table[owner[order], slot] = order

    # Own cell first, then faces, edges and corners: most points are near a
    # centre of a close cell and leave the search early.
    offsets = sorted(product((-1, 0, 1), repeat=3), key=lambda offset: sum(map(abs, offset)))
    far = 0
    for first in range(0, len(points), chunk):
        block = np.asarray(points[first : first + chunk], dtype=float)
        home = np.floor(block / width).astype(np.int64)
        pending = np.arange(len(block))
        for offset in offsets:
            candidates = table[flat_cell(home[pending] + np.asarray(offset))]
            delta = block[pending][:, None, :] - centers[candidates]
            delta -= box_length * np.round(delta / box_length)
            inside = ((delta**2).sum(axis=2) < reach[candidates] ** 2) & (candidates >= 0)
            pending = pending[~inside.any(axis=1)]
            if pending.size == 0:
                break
        far += int(pending.size)
    return far
