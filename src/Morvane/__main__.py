"""``python -m Morvane``: the same as the ``morvane`` command."""

from .cli import run

run()
