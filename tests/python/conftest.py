"""Shared fixtures: the package's unit registry and one small study's folder."""

import pytest
from cli_args import SHORT, SMALL

from Morvane import cli, get_ureg


@pytest.fixture(scope="session")
def ureg():
    return get_ureg()


@pytest.fixture(scope="session")
def study_folder(tmp_path_factory):
    """The files of one small study; tests read them and write elsewhere."""
    out = tmp_path_factory.mktemp("study")
    assert cli.main(["study", "--out", str(out), "--bins", "40", *SMALL, *SHORT]) == 0
    return out
