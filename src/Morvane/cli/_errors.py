"""How a command ends: exit statuses, and the user's mistakes shown as one line."""

from __future__ import annotations

import argparse

EXIT_USAGE = 2


# A stage stopped short of the packing fraction asked for; what it reached is saved.
EXIT_SHORTFALL = 3


EXIT_INTERRUPTED = 130


class UserError(Exception):
    """A mistake in what the user asked for; shown as one line."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # one line, status 2, no usage dump
        raise UserError(message)
