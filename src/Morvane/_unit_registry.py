"""The one pint unit registry that Morvane's quantities share."""

from __future__ import annotations

import pint

_REGISTRY: pint.UnitRegistry | None = None


def get_ureg() -> pint.UnitRegistry:
    """Return the shared pint ``UnitRegistry`` of the package.

    Quantities from different registries cannot be combined, so every
    quantity Morvane accepts or returns belongs to this registry. It is also
    made pint's application registry, so quantities unpickle into it.
    """
    global _REGISTRY
    if _REGISTRY is None:
        _REGISTRY = pint.UnitRegistry()
        pint.set_application_registry(_REGISTRY)
    return _REGISTRY
