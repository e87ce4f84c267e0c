"""Analytical theory of hard-sphere mixtures: polydisperse domains and the
Percus-Yevick solver."""

from .domain import PercusYevickDomain, RoundingMode

__all__: list[str] = ["PercusYevickDomain", "RoundingMode"]
