"""Shared fixtures: the package's unit registry and small boxes."""

import pytest

from Morvane import get_ureg


@pytest.fixture(scope="session")
def ureg():
    return get_ureg()
