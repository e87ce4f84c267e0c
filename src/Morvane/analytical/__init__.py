"""Analytical theory of hard-sphere mixtures: polydisperse domains and the
Percus-Yevick solver."""

__all__: list[str] = []
